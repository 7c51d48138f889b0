// The elements of executable content: one handler each, in a table that a
// new element joins with RegisterElement (from a file of its own, at
// start-up). A handler returns true when the walk is to go into the
// element's children; elements without a handler have their content walked.
#include <algorithm>
#include <map>
#include <string>

#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

namespace {

// Registration and lookup both go through here, which is what makes element names match in any
// case.
std::string Key(const PString& name)
{
  return std::string(PCaselessString(name).ToLower().c_str());
}

// ---------------------------------------------------------------- output

bool Audio(PVXMLSession& session, PXMLElement& element)
{
  // The content is the alternative for a file that cannot be played.
  return !session.PlayAudio(element);
}

bool Break(PVXMLSession& session, PXMLElement& element)
{
  session.ProcessBreak(&element);
  return false;
}

bool Value(PVXMLSession& session, PXMLElement& element)
{
  // The class attribute plays the part that interpret-as has in <say-as>; both end in the
  // session's SayAs.
  session.SayAs(element.GetAttribute("class"), session.EvaluateExpr(element.GetAttribute("expr")));
  return false;
}

bool SayAs(PVXMLSession& session, PXMLElement& element)
{
  session.SayAs(element.GetAttribute("interpret-as"), PVXMLSession::GetContent(element).Trim());
  return false;
}

bool Prompt(PVXMLSession& session, PXMLElement& element)
{
  bool ok = true;
  // There are two ways out: the condition could not be evaluated, or it was and does not hold.
  // Either way the timeout below stays untouched, so a skipped prompt has no effect on it.
  if (!session.EvaluateCondition(element, ok) || !ok)
    return false;
  if (element.HasAttribute("timeout"))
    session.SetTimeout(PVXMLUtil::ParseDuration(element.GetAttribute("timeout")));
  return true;
}

bool Enumerate(PVXMLSession& session, PXMLElement& element)
{
  // The choices come from the nearest menu or field around the element, however deep it is nested.
  // Outside both there is nothing to list and the element is ignored.
  PXMLElement* owner = element.GetParent();
  while (owner != nullptr && !owner->IsNamed("menu") && !owner->IsNamed("field"))
    owner = owner->GetParent();
  if (owner == nullptr)
    return false;
  const std::vector<PVXMLSession::Choice> choices = session.GetChoices(*owner);
  if (choices.empty())
    return false;

  // With no content of its own the element speaks a fixed sentence per choice: prompt "Sales" with
  // key 1 gives "For Sales, press 1." Choices without a key are passed over.
  if (element.GetSize() == 0) {
    for (const auto& choice : choices)
      if (!choice.dtmf.IsEmpty())
        session.PlayText("For " + choice.prompt + ", press " + choice.dtmf + ".");
    return false;
  }

  // The content once per choice, with _prompt and _dtmf set.
  PString list = "[";
  // Builds the source of a script array with one object per choice, p for the prompt and d for the
  // key. Quote turns document text into string literals, so quotes in a prompt do not end the
  // literal early.
  for (size_t i = 0; i < choices.size(); ++i)
    list += PString(i > 0 ? "," : "") + "{p:" + PVXMLScript::Quote(choices[i].prompt) + ",d:" + PVXMLScript::Quote(choices[i].dtmf) + "}";
  list += "]";
  PString error;
  PVXMLScript& script = session.GetScript();
  // _prompt and _dtmf are declared empty first, so that the assignments made in each round find
  // variables of this scope.
  if (!script.Declare("_vx_choices", list, PVXMLScript::Anonymous, error) ||
      !script.Declare("_prompt", "", PVXMLScript::Anonymous, error) ||
      !script.Declare("_dtmf", "", PVXMLScript::Anonymous, error)) {
    session.Throw("error.semantic", error);
    return false;
  }
  // The content is handed over for one round per choice, each starting with the given script.
  // Hence the false below: returning true would have the children walked once more.
  session.PushRounds(element, int(choices.size()), "_prompt = _vx_choices[$i].p; _dtmf = _vx_choices[$i].d;");
  return false;
}

// ---------------------------------------------------------------- variables

bool Var(PVXMLSession& session, PXMLElement& element)
{
  PString error;
  // The scope follows from where the element stands in the document. <assign> passes none, as it
  // changes a variable that is declared already.
  if (!session.GetScript().Declare(element.GetAttribute("name"), element.GetAttribute("expr"),
                                   session.ScopeOf(element), error))
    session.Throw("error.semantic", error);
  return false;
}

bool Assign(PVXMLSession& session, PXMLElement& element)
{
  PString error;
  if (!session.GetScript().Assign(element.GetAttribute("name"), element.GetAttribute("expr"), error))
    session.Throw("error.semantic", error);
  return false;
}

bool Clear(PVXMLSession& session, PXMLElement& element)
{
  PString error;
  // A missing namelist and an empty one come out the same here: both mean the whole form.
  PStringArray names = element.GetAttribute("namelist").Tokenise(" \t\r\n", false);
  if (names.IsEmpty() && session.GetCurrentForm() != nullptr) {
    // Every form item of the dialog, which is then visited anew.
    for (PXMLElement* item : session.GetFormItems(*session.GetCurrentForm()))
      names.AppendString(session.GetItemName(*item));
    session.ClearVisited();
  }
  for (PINDEX i = 0; i < names.GetSize(); ++i) {
    // Names that were not declared are skipped without an event.
    if (!session.GetScript().IsDeclared(names[i]))
      continue;
    // The first failure ends the loop. Names before it remain cleared, and those after it keep
    // their values.
    if (!session.GetScript().Clear(names[i], error)) {
      session.Throw("error.semantic", error);
      break;
    }
    // Told for each cleared name, so that the session can bring what it keeps about that item in
    // line with the variable.
    session.OnItemCleared(names[i]);
  }
  return false;
}

bool Script(PVXMLSession& session, PXMLElement& element)
{
  PString source;
  // An external source takes precedence: the element's own content is not looked at when either
  // attribute is present.
  if (element.HasAttribute("src") || element.HasAttribute("srcexpr")) {
    PString src;
    if (!session.GetAttributeOrExpr(element, "src", "srcexpr", src))
      return false;
    PBYTEArray data;
    PString contentType;
    // A named object, so that the age limit taken from the element lasts until the fetch below is
    // over.
    PVXMLSession::MaxAge maxAge(session, session.GetMaxAgeFor(element, "scriptmaxage"));
    const PURL url = session.MakeURL(src);
    // MayFetch is asked first, so a refused URL is not requested at all. Refusal and failed fetch
    // raise the same event.
    if (!session.MayFetch(url) || !session.RetrieveResource(url, data, contentType)) {
      session.Throw("error.badfetch", "cannot fetch script " + src);
      return false;
    }
    source = PString(reinterpret_cast<const char*>(data.data()), data.size());
  }
  else
    source = PVXMLSession::GetContent(element);
  PString error;
  if (!session.GetScript().Run(source, session.ScopeOf(element), error))
    session.Throw("error.semantic", error);
  return false;
}

bool If(PVXMLSession& session, PXMLElement& element)
{
  // Branches start at the <if> and at each <elseif> and <else>; the first
  // whose condition holds is walked, up to the next branch.
  bool ok = true;
  // When the condition cannot be evaluated, no branch runs, not even <else>.
  if (!session.EvaluateCondition(element, ok))
    return false;
  // Takes the children as one flat list and looks for the range [start, i) to walk. With text,
  // <elseif>, text, <else>, text at 0 to 4, a true <elseif> gives 2 to 3, while <else> gives 4 to
  // 5, the end of the list.
  PINDEX start = 0;
  bool chosen = ok;
  PINDEX i = 0;
  for (; i < element.GetSize(); ++i) {
    PXMLObject* node = element.GetElement(i);
    if (node == nullptr || !node->IsElement())
      continue;
    auto* branch = static_cast<PXMLElement*>(node);
    if (!branch->IsNamed("elseif") && !branch->IsNamed("else"))
      continue;
    // Comes before the next condition is evaluated, so conditions after the chosen branch do not
    // run and cannot have side effects or raise errors.
    if (chosen)
      break;
    if (branch->IsNamed("else"))
      chosen = true;
    else if (!session.EvaluateCondition(*branch, chosen))
      return false;
    start = i + 1;
  }
  // Without an <else>, all conditions may have failed; the element then does nothing. The range
  // can also be empty, when a branch has no content.
  if (chosen)
    session.PushContent(element, start, i);
  return false;
}

bool Foreach(PVXMLSession& session, PXMLElement& element)
{
  const PString item = element.GetAttribute("item");
  PString error;
  PVXMLScript& script = session.GetScript();
  PVXMLScript::Value length;
  // The array expression is evaluated once, into _vx_array, and the loop variable is declared
  // before the rounds assign to it. The chain stops at the first failure, and error then holds its
  // message.
  if (!script.Declare("_vx_array", element.GetAttribute("array"), PVXMLScript::Anonymous, error) ||
      !script.Declare(item, "", PVXMLScript::Anonymous, error) ||
      !script.Evaluate("_vx_array.length", length, error)) {
    session.Throw("error.semantic", error);
    return false;
  }
  // The cap bounds the rounds that one document can ask for: an array of 250000 entries is walked
  // for its first 100000.
  const int count = int(std::min<long>(length.text.AsInteger(), 100000));
  // A nested <foreach> overwrites _vx_array while the outer one still has rounds to go. The
  // element's address makes a name of its own for each loop, which keeps the outer array within
  // reach.
  const std::string arrayName = "_vx_array" + std::to_string(size_t(&element));
  if (!script.Declare(arrayName.c_str(), "_vx_array", PVXMLScript::Anonymous, error)) {
    session.Throw("error.semantic", error);
    return false;
  }
  // Each round first sets the loop variable from the array and then walks the content. The handler
  // returns false because the children are already handed over.
  session.PushRounds(element, count, std::string(item.c_str()) + " = " + arrayName + "[$i];");
  return false;
}

// ---------------------------------------------------------------- control

bool Goto(PVXMLSession& session, PXMLElement&)
{
  session.ProcessGotoElement();
  return false;
}

bool Exit(PVXMLSession& session, PXMLElement& element)
{
  // The value goes to the trace alone. The session exits even if the expression cannot be
  // evaluated.
  if (element.HasAttribute("expr")) {
    PString value;
    if (session.EvaluateString(element.GetAttribute("expr"), value))
      PTRACE(3, "PVXML\tExit with " << value);
  }
  session.Exit();
  return false;
}

bool Disconnect(PVXMLSession& session, PXMLElement&)
{
  session.Exit();
  return false;
}

bool Reprompt(PVXMLSession& session, PXMLElement&)
{
  session.Reprompt();
  session.ClearWalk();
  return false;
}

bool Throw(PVXMLSession& session, PXMLElement& element)
{
  PString event;
  PString message;
  // Event and message are both settled before anything is thrown, so a failing messageexpr keeps
  // the event itself from being raised.
  if (!session.GetAttributeOrExpr(element, "event", "eventexpr", event) ||
      !session.GetAttributeOrExpr(element, "message", "messageexpr", message))
    return false;
  if (event.IsEmpty()) {
    session.Throw("error.semantic", "<throw> without an event");
    return false;
  }
  session.Throw(event, message);
  return false;
}

// Joins the pieces of a message: the document's spacing between text and
// values is gone once it is parsed.
void AppendPiece(PString& text, const PString& piece)
{
  // Pieces are joined with one space, except before closing punctuation and after "(": "Total",
  // "5" and "." become "Total 5.", and "(", "x" and ")" become "(x)". The test for an empty piece
  // has to come before trimmed[0] is read.
  const PString trimmed = piece.Trim();
  if (trimmed.IsEmpty())
    return;
  if (!text.IsEmpty() && PString(",.;:!?)").Find(trimmed[0]) == P_MAX_INDEX && text.Right(1) != "(")
    text += ' ';
  text += trimmed;
}

bool Log(PVXMLSession& session, PXMLElement& element)
{
  // Text and <value> children are joined in document order, and the expr attribute comes last.
  // Other child elements are left out. If one expression fails, nothing is logged.
  PString text;
  for (PINDEX i = 0; i < element.GetSize(); ++i) {
    PXMLObject* node = element.GetElement(i);
    if (node == nullptr)
      continue;
    if (!node->IsElement())
      AppendPiece(text, static_cast<PXMLData*>(node)->GetString());
    else if (static_cast<PXMLElement*>(node)->IsNamed("value")) {
      PString value;
      if (!session.EvaluateString(static_cast<PXMLElement*>(node)->GetAttribute("expr"), value))
        return false;
      AppendPiece(text, value);
    }
  }
  if (element.HasAttribute("expr")) {
    PString value;
    if (!session.EvaluateString(element.GetAttribute("expr"), value))
      return false;
    AppendPiece(text, value);
  }
  const PString label = element.GetAttribute("label");
  // With the label "order" and the text "Total 5." the line ends in "order: Total 5."; without a
  // label, the label and its colon are dropped.
  const PString line = "PVXML\tLog: " + (label.IsEmpty() ? PString() : label + ": ") + text;
  PTRACE(2, line);
  PSYSTEMLOG(Debug, line);
  return false;
}

bool Return(PVXMLSession& session, PXMLElement& element)
{
  PString event;
  PString message;
  if (!session.GetAttributeOrExpr(element, "event", "eventexpr", event) ||
      !session.GetAttributeOrExpr(element, "message", "messageexpr", message))
    return false;
  // A false result is taken to mean that no subdialog is there to return from, and becomes an
  // event in the current document.
  if (!session.ReturnFromSubdialog(element.GetAttribute("namelist"), event, message))
    session.Throw("error.semantic", "<return> outside a subdialog");
  return false;
}

// This handler, like Record and Transfer, sits in the form item table. It returns nothing, as the
// session's collecting method deals with the item and its content.
void Subdialog(PVXMLSession& session, PXMLElement& item)
{
  session.CollectSubdialog(item);
}

bool Submit(PVXMLSession& session, PXMLElement& element)
{
  session.ProcessSubmit(element);
  return false;
}

bool Data(PVXMLSession& session, PXMLElement& element)
{
  session.ProcessData(element);
  return false;
}

// Declarations and handlers are found where they are needed, not walked.
bool NotWalked(PVXMLSession&, PXMLElement&)
{
  // <elseif> and <else> are in the table for this too: If hands over just the content between
  // them, so one met in the walk stands outside its place and is skipped.
  return false;
}

bool Unsupported(PVXMLSession& session, PXMLElement& element)
{
  // <object> raises "error.unsupported.object". The event name is in lower case whatever the
  // document wrote, while the message keeps the original spelling.
  session.Throw("error.unsupported." + PString(PCaselessString(element.GetName()).ToLower()),
                "<" + element.GetName() + "> is not supported");
  return false;
}

std::map<std::string, PVXMLElementHandler>& ElementHandlers()
{
  // Built on the first call, so a registration made while another file's globals are initialised
  // finds the table complete, in whatever order the files start. Keys must be in lower case, as
  // Key makes them. The table has no lock, so changes belong before sessions run.
  static std::map<std::string, PVXMLElementHandler> table = {
      {"audio", Audio},       {"break", Break},         {"value", Value},       {"say-as", SayAs},
      {"prompt", Prompt},     {"enumerate", Enumerate}, {"var", Var},           {"assign", Assign},
      {"clear", Clear},       {"script", Script},       {"if", If},             {"foreach", Foreach},
      {"goto", Goto},         {"exit", Exit},           {"disconnect", Disconnect}, {"reprompt", Reprompt},
      {"throw", Throw},       {"log", Log},             {"grammar", NotWalked}, {"property", NotWalked},
      {"catch", NotWalked},   {"error", NotWalked},     {"help", NotWalked},    {"noinput", NotWalked},
      {"nomatch", NotWalked}, {"filled", NotWalked},    {"link", NotWalked},    {"option", NotWalked},
      {"choice", NotWalked},  {"meta", NotWalked},      {"metadata", NotWalked}, {"elseif", NotWalked},
      {"else", NotWalked},    {"submit", Submit},       {"data", Data},  {"return", Return},
      {"object", Unsupported},
  };
  return table;
}

void Record(PVXMLSession& session, PXMLElement& item)
{
  session.CollectRecord(item);
}

void Transfer(PVXMLSession& session, PXMLElement& item)
{
  session.CollectTransfer(item);
}

void UnsupportedItem(PVXMLSession& session, PXMLElement& item)
{
  // The item is marked done before the event is thrown, so that the form does not pick the same
  // item again once the event has been handled.
  session.MarkItemDone(item, "true");
  Unsupported(session, item);
}

}  // namespace

std::map<std::string, PVXMLFormItemHandler>& PVXMLSession::FormItemHandlers()
{
  // Separate from the element table, because a name can need different treatment as a form item:
  // <object> is also marked done here, whereas in executable content it just raises the event.
  static std::map<std::string, PVXMLFormItemHandler> table = {
      {"record", Record},
      {"subdialog", Subdialog},
      {"transfer", Transfer},
      {"object", UnsupportedItem},
      {"initial", UnsupportedItem},
  };
  return table;
}

void PVXMLSession::RegisterElement(const char* name, PVXMLElementHandler handler)
{
  // A handler registered for a name already in the table replaces the earlier one, so built-in
  // elements can be overridden too.
  ElementHandlers()[Key(name)] = handler;
}

void PVXMLSession::RegisterFormItem(const char* name, PVXMLFormItemHandler handler)
{
  FormItemHandlers()[Key(name)] = handler;
}

bool PVXMLSession::RunElementHandler(PXMLElement& element)
{
  auto& table = ElementHandlers();
  auto it = table.find(Key(element.GetName()));
  // The content of an unknown element is still walked, so text inside unfamiliar markup is not
  // lost.
  if (it == table.end())
    return true;
  return it->second(*this, element);
}

// ---------------------------------------------------------------- output

void PVXMLSession::ProcessOutputNode()
{
  if (currentNode == nullptr)
    return;
  if (!currentNode->IsElement()) {
    PlayText(static_cast<PXMLData*>(currentNode)->GetString());
    return;
  }
  // The handler's answer about the children is dropped: this call deals with the current node
  // alone.
  RunElementHandler(*static_cast<PXMLElement*>(currentNode));
}

void PVXMLSession::ProcessBreak(PXMLElement* element)
{
  // The first attribute present wins, in the order msecs, time, size. Negative lengths become 0
  // before the conversion to PINDEX.
  if (element->HasAttribute("msecs"))
    PlaySilence(PINDEX(std::max<long>(element->GetAttribute("msecs").AsInteger(), 0)));
  else if (element->HasAttribute("time"))
    PlaySilence(PINDEX(std::max(PVXMLUtil::ParseDuration(element->GetAttribute("time")), 0)));
  else if (element->HasAttribute("size")) {
    const PCaselessString size = element->GetAttribute("size");
    if (size == "none")
      return;
    // Sizes other than small and large, "medium" among them, give 2500 ms, the same as a <break>
    // without attributes.
    PlaySilence(size == "small" ? 1000 : size == "large" ? 5000 : 2500);
  }
  else
    PlaySilence(2500);
}

void PVXMLSession::ProcessAudio(PXMLElement* element)
{
  // The result is dropped, so the alternative content is not played from here; Audio is the one
  // that uses it.
  PlayAudio(*element);
}

// True means that the file was handed on for playing. Each false makes Audio walk the element's
// content as the alternative, so a prompt that cannot be had raises no event here.
bool PVXMLSession::PlayAudio(PXMLElement& element)
{
  PString src;
  if (!GetAttributeOrExpr(element, "src", "expr", src) || src.IsEmpty())
    return false;

  const PURL url = MakeURL(src);
  const PCaselessString scheme = url.GetScheme();
  PFilePath fileName;
  // Has to outlive the RetrieveResource call below, which goes by the session's age limit.
  MaxAge maxAge(*this, GetMaxAgeFor(element, "audiomaxage"));
  if (scheme == "http" || scheme == "https") {
    PBYTEArray data;
    PString contentType;
    // The overload that gives the file name is enough, since playing starts from the file. The
    // bytes of a fresh download go unused.
    if (!RetrieveResource(url, data, contentType, fileName))
      return false;
  }
  else if (scheme == "file")
    fileName = url.AsFilePath();
  else
    return false;

  if (outgoingChannel == nullptr)
    return false;
  // A trial opening, to learn now whether the channel takes the format, while the alternative
  // content can still be chosen. A refused file comes back as null, and one that failed to open as
  // an object that is not open. The object is ours to delete.
  PWAVFile* file = outgoingChannel->OpenWAVFile(fileName);
  if (file == nullptr) {
    PTRACE(3, "PVXML\tCannot create audio file " << fileName);
    return false;
  }
  const bool opened = file->IsOpen();
  delete file;
  if (!opened)
    return false;

  // The file is played once with no pause and is not deleted afterwards: it may belong to the
  // fetch cache, from which other sessions can still play it.
  PlayFile(fileName, 1, 0, false);
  return true;
}
