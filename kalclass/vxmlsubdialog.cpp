// <subdialog> and <return>: a dialog of another document (or of this one)
// runs as a call of its own; <param> gives it values, <return> hands values
// back to the caller's subdialog item, whose <filled> then runs. The
// caller's document is kept as text and parsed again on return, with its
// scopes, so that any number of nested calls hold no stale pointers.
#include "kalclass/vxml.h"

namespace {

// Where `element` sits, as child indexes from the root.
std::vector<PINDEX> PathOf(PXMLElement* element)
{
  std::vector<PINDEX> path;
  for (PXMLElement* node = element; node != nullptr && node->GetParent() != nullptr; node = node->GetParent())
    path.insert(path.begin(), node->GetParent()->FindObject(node));
  return path;
}

PXMLElement* ElementAt(PXMLElement* root, const std::vector<PINDEX>& path)
{
  PXMLElement* node = root;
  for (PINDEX index : path) {
    if (node == nullptr)
      return nullptr;
    PXMLObject* child = node->GetElement(index);
    node = child != nullptr && child->IsElement() ? static_cast<PXMLElement*>(child) : nullptr;
  }
  return node;
}

}  // namespace

void PVXMLSession::CollectSubdialog(PXMLElement& item)
{
  if (callers.size() >= MaxSubdialogDepth) {
    MarkItemDone(item, "undefined");
    Throw("error.semantic", "subdialogs nested too deeply");
    return;
  }
  PString src;
  if (!GetAttributeOrExpr(item, "src", "srcexpr", src))
    return;
  if (src.IsEmpty()) {
    MarkItemDone(item, "undefined");
    Throw("error.badfetch", "<subdialog> without src");
    return;
  }

  // The values for the subdialog, evaluated here.
  PVXMLScript& engine = GetScript();
  engine.ClearCarried();
  for (PINDEX i = 0; i < item.GetSize(); ++i) {
    PXMLObject* node = item.GetElement(i);
    if (node == nullptr || !node->IsElement() || !static_cast<PXMLElement*>(node)->IsNamed("param"))
      continue;
    auto* param = static_cast<PXMLElement*>(node);
    const PString expr = param->HasAttribute("expr") ? param->GetAttribute("expr")
                                                     : PVXMLScript::Quote(param->GetAttribute("value"));
    PString error;
    if (!engine.Carry(param->GetAttribute("name"), expr, error)) {
      Throw("error.semantic", error);
      return;
    }
  }

  Caller caller;
  caller.documentText = documentText;
  caller.rootURL = rootURL;
  caller.itemPath = PathOf(&item);
  caller.formPath = PathOf(currentForm);
  for (PXMLElement* visited : visitedItems)
    caller.visited.push_back(PathOf(visited));

  const PString fragment = src.Find('#') != P_MAX_INDEX ? src.Mid(src.Find('#') + 1) : PString();
  PString text = documentText;
  PURL url = rootURL;
  if (src[0] != '#') {
    PString type;
    const bool hasNamelist = item.HasAttribute("namelist");
    if (!SendToServer(item, "src", "srcexpr", text, type, url, hasNamelist)) {
      MarkItemDone(item, "undefined");
      return;
    }
  }
  PTRACE(3, "PVXML\tSubdialog " << GetItemName(item) << ": " << src);
  engine.PushScopes();
  callers.push_back(std::move(caller));
  carryParams = true;
  if (!LoadFetchedDocument(text, url)) {
    // Back to the caller, where the event is then thrown.
    const PString message = "cannot run the subdialog " + src;
    ReturnFromSubdialog(PString(), PString(), PString());
    Throw("error.badfetch", message);
    return;
  }
  if (!fragment.IsEmpty())
    GotoDialog(fragment);
}

bool PVXMLSession::ReturnFromSubdialog(const PString& namelist, const PString& event, const PString& message)
{
  if (callers.empty())
    return false;
  PVXMLScript& engine = GetScript();
  engine.ClearCarried();
  const PStringArray names = namelist.Tokenise(" \t\r\n", false);
  for (PINDEX i = 0; i < names.GetSize(); ++i) {
    PString error;
    if (!engine.Carry(names[i], names[i], error)) {
      Throw("error.semantic", error);
      return false;
    }
  }

  Caller caller = std::move(callers.back());
  callers.pop_back();
  carryParams = false;
  if (!LoadVXML(caller.documentText)) {
    Exit();
    return false;
  }
  {
    PWaitAndSignal m(sessionMutex);
    rootURL = caller.rootURL;
  }
  engine.PopScopes();
  documentEntered = true;
  dialogEntered = true;
  PXMLElement* root = xml.GetRootElement();
  currentForm = ElementAt(root, caller.formPath);
  PXMLElement* item = ElementAt(root, caller.itemPath);
  for (const auto& path : caller.visited)
    if (PXMLElement* visited = ElementAt(root, path))
      visitedItems.insert(visited);
  if (currentForm == nullptr || item == nullptr) {
    Exit();
    return false;
  }
  currentItem = item;
  if (!event.IsEmpty()) {
    MarkItemDone(*item, "undefined");
    Throw(event, message);
    return true;
  }
  const PString name = GetItemName(*item);
  engine.CarryAsObject(PVXMLScript::Dialog, name);
  visitedItems.insert(item);
  PTRACE(3, "PVXML\tReturned to " << name);
  RunFilled(item);
  return true;
}
