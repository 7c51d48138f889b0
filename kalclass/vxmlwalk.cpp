// The interpreter: the walk through a document, one node per step, and the
// elements it processes.
#include <algorithm>

#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

using PVXMLUtil::ParseDuration;

namespace {

PString GrammarEventName(PVXMLGrammar::GrammarState state)
{
  switch (state) {
    case PVXMLGrammar::Filled:
      return "filled";
    case PVXMLGrammar::NoMatch:
      return "nomatch";
    case PVXMLGrammar::NoInput:
      break;
  }
  return "noinput";
}

}  // namespace

// ---------------------------------------------------------------- steps

bool PVXMLSession::Execute()
{
  PWaitAndSignal m(sessionMutex);

  if (stepThread != nullptr && stepThread->IsTerminated()) {
    stepThread->WaitForTermination();
    delete stepThread;
    stepThread = nullptr;
  }

  if (finished) {
    OnEndSession();
    return false;
  }

  if (loaded && stepThread == nullptr && !held && outgoingChannel != nullptr && !closing)
    stepThread = PThread::Create(PNotifier::Make(this, &PVXMLSession::OnStepThread), 0, PThread::NoAutoDeleteThread,
                                 PThread::NormalPriority, "", StepThreadStackSize);

  return true;
}

void PVXMLSession::OnStepThread(PThread&, INT)
{
  ExecuteStep();
}

void PVXMLSession::ExecuteStep()
{
  if (closing)
    return;

  // Phase 1: the outcome of the active grammar. The grammar is shared with
  // the thread that delivers input, so it is read and deleted under the
  // session's lock; the queue is looked at before taking it.
  const bool playingNow = IsPlaying();
  PString event;
  PXMLElement* grammarField = nullptr;
  {
    PWaitAndSignal m(sessionMutex);
    if (grammar != nullptr) {
      bool settled = grammar->GetState() != PVXMLGrammar::NoInput;
      if (!settled && listening) {
        if (playingNow)
          return;
        grammar->OnTimeout();
        settled = true;
      }
      if (settled) {
        event = GrammarEventName(grammar->GetState());
        grammarField = grammar->GetField();
        delete grammar;
        grammar = nullptr;
        listening = false;
      }
    }
  }

  if (!event.IsEmpty()) {
    if (outgoingChannel != nullptr)
      outgoingChannel->FlushQueue();
    // The walk may have passed the end of the document, or stand on text:
    // the handlers are then looked for from the field, or the text's parent.
    PXMLObject* saved = currentNode;
    if (currentNode == nullptr)
      currentNode = grammarField;
    else if (!currentNode->IsElement())
      currentNode = currentNode->GetParent();
    PXMLElement* handler = currentNode != nullptr ? FindHandler(event) : nullptr;
    PTRACE(3, "PVXML\tGrammar outcome \"" << event << "\"" << (handler != nullptr ? "" : ", no handler"));
    currentNode = handler != nullptr ? handler : saved;
  }

  // Phase 2: the current node.
  if (currentNode != nullptr) {
    if (currentNode->IsElement()) {
      auto* element = static_cast<PXMLElement*>(currentNode);
      const PCaselessString name = element->GetName();
      PTRACE(3, "PVXML\t**** Processing VoiceXML element: <" << name << "> ***");
      if (name == "audio" || name == "break" || name == "value")
        ProcessOutputNode();
      else if (name == "disconnect")
        currentNode = nullptr;
      else if (name == "field") {
        currentField = element;
        timeout = 10000;
        LoadGrammar();
      }
      else if (name == "form") {
        currentForm = element;
        currentField = nullptr;
      }
      else if (name == "goto") {
        ProcessGotoElement();
        // A document that was fetched but did not load has taken the old
        // one with it: nothing is left to walk.
        if (!loaded)
          return;
      }
      else if (name == "grammar")
        LoadGrammar();
      else if (name == "prompt") {
        if (element->HasAttribute("timeout"))
          timeout = ParseDuration(element->GetAttribute("timeout"));
      }
    }
    else
      ProcessOutputNode();
  }

  if (closing)
    return;

  // Phase 3: moving on.
  if (currentNode == nullptr) {
    if (IsPlaying())
      return;
  }
  else if (currentNode->IsElement() && static_cast<PXMLElement*>(currentNode)->GetSize() > 0)
    currentNode = static_cast<PXMLElement*>(currentNode)->GetElement(0);
  else {
    while (currentNode != nullptr && currentNode->GetNextObject() == nullptr) {
      currentNode = currentNode->GetParent();
      if (currentNode != nullptr && static_cast<PXMLElement*>(currentNode)->GetName() == "field") {
        listening = true;
        PlaySilence(timeout);
      }
    }
    if (currentNode != nullptr)
      currentNode = currentNode->GetNextObject();
  }

  bool hasGrammar;
  {
    PWaitAndSignal m(sessionMutex);
    hasGrammar = grammar != nullptr;
  }
  if (currentNode == nullptr && !hasGrammar && !IsPlaying() && !IsRecording() && IsFinishedHook())
    finished = true;
}

PXMLElement* PVXMLSession::FindHandler(const PString& event)
{
  if (!PAssert(currentNode != nullptr && currentNode->IsElement(), "Expected 'PXMLElement' in PVXMLSession::FindHandler"))
    return nullptr;

  for (auto* node = static_cast<PXMLElement*>(currentNode); node != nullptr; node = node->GetParent()) {
    if (PXMLElement* handler = node->GetElement(PCaselessString(event)))
      return handler;
    PXMLElement* handler = node->GetElement(PCaselessString("catch"));
    if (handler != nullptr && handler->GetAttribute("cond").Find(event) != P_MAX_INDEX)
      return handler;
  }
  return nullptr;
}

bool PVXMLSession::ProcessGotoElement()
{
  if (!PAssert(currentNode != nullptr, "ProcessGotoElement(): Expected valid node"))
    return false;
  if (!PAssert(currentNode->IsElement(), "ProcessGotoElement(): Expected element"))
    return false;

  auto* element = static_cast<PXMLElement*>(currentNode);

  const PString nextItem = element->GetAttribute("nextitem");
  if (!nextItem.IsEmpty()) {
    currentForm = FindForm(nextItem);
    currentNode = currentForm;
    return currentForm != nullptr;
  }

  const PString next = element->GetAttribute("next");
  if (!next.IsEmpty()) {
    if (!LoadURL(MakeURL(next)))
      return false;
    currentNode = currentForm;
    return currentForm != nullptr;
  }

  return false;
}

void PVXMLSession::ProcessOutputNode()
{
  if (currentNode == nullptr)
    return;

  if (!currentNode->IsElement()) {
    PlayText(static_cast<PXMLData*>(currentNode)->GetString());
    return;
  }

  auto* element = static_cast<PXMLElement*>(currentNode);
  const PCaselessString name = element->GetName();
  if (name == "value")
    SayAs(element->GetAttribute("class"), EvaluateExpr(element->GetAttribute("expr")));
  else if (name == "break")
    ProcessBreak(element);
  else if (name == "audio")
    ProcessAudio(element);
}

void PVXMLSession::ProcessBreak(PXMLElement* element)
{
  if (element->HasAttribute("msecs"))
    PlaySilence(PINDEX(std::max<long>(element->GetAttribute("msecs").AsInteger(), 0)));
  else if (element->HasAttribute("time"))
    PlaySilence(PINDEX(std::max(ParseDuration(element->GetAttribute("time")), 0)));
  else if (element->HasAttribute("size")) {
    const PCaselessString size = element->GetAttribute("size");
    if (size == "none")
      return;
    PlaySilence(size == "small" ? 1000 : size == "large" ? 5000 : 2500);
  }
  else
    PlaySilence(2500);
}

void PVXMLSession::ProcessAudio(PXMLElement* element)
{
  if (!element->HasAttribute("src"))
    return;

  const PURL url = MakeURL(element->GetAttribute("src"));
  const PCaselessString scheme = url.GetScheme();
  PFilePath fileName;
  if (scheme == "http" || scheme == "https") {
    PBYTEArray data;
    PString contentType;
    if (!RetrieveResource(url, data, contentType, fileName))
      return;
  }
  else if (scheme == "file")
    fileName = url.AsFilePath();
  else
    return;

  if (outgoingChannel == nullptr)
    return;
  PWAVFile* file = outgoingChannel->OpenWAVFile(fileName);
  if (file == nullptr) {
    PTRACE(3, "PVXML\tCannot create audio file " << fileName);
    return;
  }
  const bool opened = file->IsOpen();
  delete file;
  if (!opened)
    return;

  PlayFile(fileName, 1, 0, false);
  // The content is the alternative for a file that cannot be played.
  if (element->GetSize() > 0)
    currentNode = element->GetElement(element->GetSize() - 1);
}
