// The interpreter: the form interpretation algorithm, and the walk through
// executable content one node per step.
//
// A step runs when the audio is idle (or input arrived). It settles the
// active grammar's outcome first, then executes one node of the walk (the
// content of a block, of the prompts being queued, of a handler), or, when
// the walk is empty and no input is awaited, takes one turn of the form
// interpretation: the next form item whose guard lets it be visited is
// selected and collected.
#include <algorithm>

#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

namespace {

PString GrammarEventName(PVXMLGrammar::GrammarState state)
{
  // A state that is neither Filled nor NoMatch counts as "noinput"; ExecuteStep asks only once the
  // grammar has settled or timed out.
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

// Children of a form that are neither form items nor executed on their own.
bool IsFormDeclaration(const PXMLElement& element)
{
  // GetFormItems takes an element that is neither a form item nor in this list for executable
  // content and runs it as a block. A new kind of declaration therefore has to be added here.
  static const char* const names[] = {"var",   "script",  "data",    "property", "grammar", "catch", "error",
                                      "help",  "noinput", "nomatch", "filled",   "link",    "meta",  "metadata"};
  for (const char* name : names)
    if (element.IsNamed(name))
      return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- steps

bool PVXMLSession::Execute()
{
  PWaitAndSignal m(sessionMutex);

  // One step thread exists at a time. It is created without auto-delete, so it is joined and
  // deleted here before the next one can start.
  if (stepThread != nullptr && stepThread->IsTerminated()) {
    stepThread->WaitForTermination();
    delete stepThread;
    stepThread = nullptr;
  }

  if (finished) {
    OnEndSession();
    return false;
  }

  // Steps get a thread of their own because they can take long: they fetch documents, and
  // BeginTransfer sleeps until the prompts have played. Until the thread has ended, further calls
  // start nothing.
  if (loaded && stepThread == nullptr && !held && outgoingChannel != nullptr && !closing && !hungUp)
    stepThread = PThread::Create(PNotifier::Make(this, &PVXMLSession::OnStepThread), 0, PThread::NoAutoDeleteThread,
                                 PThread::NormalPriority, "", StepThreadStackSize);

  return true;
}

void PVXMLSession::OnStepThread(PThread&, INT)
{
  ExecuteStep();
  // The ended thread waits for the next step to be joined, often while a
  // long prompt plays: what it touched goes back now.
  PThread::ReleaseUnusedStack();
}

void PVXMLSession::ExecuteStep()
{
  if (closing || hungUp)
    return;

  // Phase 1: the outcome of the active grammar. The grammar is shared with
  // the thread that delivers input, so it is read and deleted under the
  // session's lock; the queue is looked at before taking it.
  const bool input = inputArrived.exchange(false);
  const bool playingNow = IsPlaying();
  PString event;
  PString value;
  PString valueScript;
  bool restartTimer = false;
  bool waitingForTerm = false;
  {
    PWaitAndSignal m(sessionMutex);
    if (grammar != nullptr) {
      // A grammar still in NoInput has three ways on: new keys restart the timer, an idle queue
      // while listening is the timeout, and otherwise the step goes on to queue prompts.
      bool settled = grammar->GetState() != PVXMLGrammar::NoInput;
      if (!settled) {
        if (input) {
          restartTimer = true;
          waitingForTerm = grammar->IsWaitingForTerm();
        }
        else if (listening) {
          // The input timer is silence in the play queue (see StartListening), so as long as
          // something plays the time is not up.
          if (playingNow)
            return;
          grammar->OnTimeout();
          settled = true;
        }
      }
      if (settled) {
        // The state is read after OnTimeout, so its effect counts, and everything needed is copied
        // out before the grammar is deleted.
        event = GrammarEventName(grammar->GetState());
        value = grammar->GetValue();
        valueScript = grammar->GetValueScript();
        delete grammar;
        grammar = nullptr;
        listening = false;
      }
    }
  }

  if (restartTimer) {
    // Keys that do not complete the input yet: with barge-in they stop the
    // prompts, and the time between keys starts over.
    if (bargeIn || listening) {
      // The flush also drops what is left of the previous silence; without it the new wait would
      // be added to the old one.
      if (outgoingChannel != nullptr)
        outgoingChannel->FlushQueue();
      // The walk must not reach its end after this, or OnWalkDone would start listening again with
      // the full timeout.
      if (afterWalk == After::Prompts) {
        ClearWalk();
        afterWalk = After::Nothing;
      }
      listening = true;
      // When just the terminating key is awaited, termtimeout applies (0 by default), otherwise
      // interdigittimeout (5000 ms by default).
      PlaySilence(waitingForTerm ? termTimeout : interDigitTimeout);
    }
    return;
  }

  if (!event.IsEmpty()) {
    if (outgoingChannel != nullptr)
      outgoingChannel->FlushQueue();
    PTRACE(3, "PVXML\tGrammar outcome \"" << event << "\"");
    // Prompts of the item not yet queued are not wanted any more.
    if (afterWalk == After::Prompts) {
      ClearWalk();
      afterWalk = After::Nothing;
    }
    // For a menu the value is the index of the choice, for other items the input itself. "nomatch"
    // and "noinput" are thrown as events, which leaves the item unfilled so that it can be
    // collected again.
    PXMLElement* item = currentItem;
    if (item != nullptr && event == "filled") {
      if (item->IsNamed("menu"))
        OnMenuChoice(item, value);
      else
        OnInputFilled(item, value, valueScript);
    }
    else if (item != nullptr)
      Throw(event);
  }

  // Phase 2: one node of the walk, or one turn of the form interpretation.
  if (!exiting && loaded) {
    bool waiting;
    {
      // An active grammar does not hold up the walk, so prompts go on being queued while keys are
      // accepted. It does hold up the form interpretation, which would otherwise select an item
      // before this one has its outcome.
      PWaitAndSignal m(sessionMutex);
      waiting = grammar != nullptr;
    }
    // WalkStep comes first and returns true when it did something, so recording and form
    // interpretation get their turn only with an empty walk.
    if (!WalkStep() && !waiting && !exiting) {
      if (recordPhase != RecordPhase::None)
        RecordStep();
      else
        InterpretForm();
    }
  }

  if (closing)
    return;

  // Phase 3: the end, once everything queued has been heard.
  bool hasGrammar;
  {
    PWaitAndSignal m(sessionMutex);
    hasGrammar = grammar != nullptr;
  }
  // Exit leaves the queue alone, so a last prompt is still heard. The next Execute sees `finished`
  // and ends the session.
  if (exiting && walk.empty() && !hasGrammar && !IsPlaying() && !IsRecording() && IsFinishedHook())
    finished = true;
}

// ---------------------------------------------------------------- the walk

void PVXMLSession::PushContent(PXMLElement& element, PINDEX from, PINDEX to)
{
  // The range is [from, end), cut to the children there are. The frame keeps a pointer into the
  // document, so it must be off the walk before that document is replaced.
  walk.push_back(Frame{&element, from, std::min(to, element.GetSize()), 0, 1, std::string()});
}

// Runs the element's content `count` times, with `setup` as a script before each round. The first
// round is started here, the later ones by WalkStep; a count of zero or less pushes nothing.
void PVXMLSession::PushRounds(PXMLElement& element, int count, const std::string& setup)
{
  if (count <= 0)
    return;
  walk.push_back(Frame{&element, 0, element.GetSize(), 0, count, setup});
  StartRound(walk.back());
}

bool PVXMLSession::StartRound(Frame& frame)
{
  std::string text = frame.setup;
  const std::string round = std::to_string(frame.round);
  // In round 2 the setup "x = list[$i]" runs as "x = list[2]"; rounds count from 0. The search
  // goes on behind the inserted number.
  for (size_t at = text.find("$i"); at != std::string::npos; at = text.find("$i", at + round.size()))
    text.replace(at, 2, round);
  PString error;
  if (GetScript().Run(text.c_str(), PVXMLScript::Anonymous, error))
    return true;
  // Throw may change the walk that `frame` lives in, so the frame is not touched after this.
  Throw("error.semantic", error);
  return false;
}

// What was to follow the walk stays in afterWalk; a jump has to reset that as well, or it would
// happen at the end of the next walk.
void PVXMLSession::ClearWalk()
{
  walk.clear();
  currentNode = nullptr;
}

bool PVXMLSession::WalkStep()
{
  while (!walk.empty()) {
    Frame& frame = walk.back();
    // With a count of 3 the rounds are 0, 1 and 2: after round 2 the test 2 + 1 < 3 fails and the
    // frame is popped below. Starting a round takes a step of its own, as its script may throw.
    if (frame.next >= frame.end && frame.round + 1 < frame.count) {
      ++frame.round;
      frame.next = 0;
      StartRound(frame);
      return true;
    }
    if (frame.next >= frame.end) {
      walk.pop_back();
      // The last frame's end triggers what afterWalk asks for. If frames remain, the loop carries
      // on in the enclosing one within the same step.
      if (walk.empty()) {
        OnWalkDone();
        return true;
      }
      continue;
    }
    // The position moves on before the node runs: its handler may push frames or clear the walk,
    // after which `frame` is no longer valid.
    PXMLObject* node = frame.parent->GetElement(frame.next++);
    if (node == nullptr)
      continue;
    ExecuteNode(node);
    return true;
  }
  return false;
}

void PVXMLSession::ExecuteNode(PXMLObject* node)
{
  // ProcessGotoElement and GetCurrentElement read the running node from here.
  currentNode = node;
  if (!node->IsElement()) {
    const PString text = static_cast<PXMLData*>(node)->GetString();
    if (!text.Trim().IsEmpty())
      PlayText(text);
    return;
  }

  auto* element = static_cast<PXMLElement*>(node);
  PTRACE(3, "PVXML\t**** Processing VoiceXML element: <" << element->GetName() << "> ***");
  const unsigned generation = documentGeneration;
  // A handler that pushes frames itself, as with PushRounds, changes the depth, and the content is
  // then not pushed a second time. The generation is compared before the element is looked at
  // again, since a new document may have freed it.
  const size_t depth = walk.size();
  const bool descend = RunElementHandler(*element);
  // A handler that left the walk (a goto, a throw, a new document) has
  // made the element's content irrelevant, or gone with it.
  if (descend && generation == documentGeneration && walk.size() == depth && !exiting && element->GetSize() > 0)
    PushContent(*element);
}

void PVXMLSession::OnWalkDone()
{
  currentNode = nullptr;
  // The follow-up is taken and cleared before it runs, because beginning a recording or a transfer
  // may throw and so set up a new walk. After a block or a <filled> there is nothing to do: the
  // next step selects an item.
  const After after = afterWalk;
  afterWalk = After::Nothing;
  if (after == After::Prompts)
    StartListening();
  else if (after == After::RecordPrompts)
    BeginRecording();
  else if (after == After::TransferPrompts)
    BeginTransfer();
}

void PVXMLSession::StartListening()
{
  // The wait for input is silence of that length in the play queue. When it has run out and
  // `listening` is set, ExecuteStep takes the idle queue for the timeout.
  listening = true;
  PlaySilence(timeout);
}

void PVXMLSession::Exit()
{
  // This stops the walk and the input but not the audio; ExecuteStep sets `finished` once the
  // queue has run dry. The grammar goes under the lock because the input thread uses it too.
  ClearWalk();
  afterWalk = After::Nothing;
  exiting = true;
  PWaitAndSignal m(sessionMutex);
  delete grammar;
  grammar = nullptr;
  listening = false;
}

PXMLElement* PVXMLSession::GetCurrentElement() const
{
  // A text node stands for its parent element. Between nodes the innermost frame's element is
  // taken, then the item, then the form, so the result is null when there is no form either.
  if (currentNode != nullptr)
    return currentNode->IsElement() ? static_cast<PXMLElement*>(currentNode) : currentNode->GetParent();
  if (!walk.empty())
    return walk.back().parent;
  return currentItem != nullptr ? currentItem : currentForm;
}

// ---------------------------------------------------------------- form items

bool PVXMLSession::IsFormItem(PXMLElement& element)
{
  static const char* const names[] = {"field", "block", "record", "subdialog", "transfer", "object", "initial"};
  for (const char* name : names)
    if (element.IsNamed(name))
      return true;
  // Further item kinds come from the handler table, whose keys are looked up in lower case.
  return FormItemHandlers().count(std::string(PCaselessString(element.GetName()).ToLower())) > 0;
}

std::vector<PXMLElement*> PVXMLSession::GetFormItems(PXMLElement& dialog)
{
  std::vector<PXMLElement*> items;
  // A menu is its own single item, so the rest of the interpreter can treat it like a form with
  // one field.
  if (dialog.IsNamed("menu")) {
    items.push_back(&dialog);
    return items;
  }
  // Executable content directly in a form, which older documents of ours
  // have, runs as a block of its own when its turn comes.
  for (PINDEX i = 0; i < dialog.GetSize(); ++i) {
    PXMLObject* node = dialog.GetElement(i);
    if (node == nullptr || !node->IsElement())
      continue;
    auto* element = static_cast<PXMLElement*>(node);
    if (IsFormItem(*element) || !IsFormDeclaration(*element))
      items.push_back(element);
  }
  return items;
}

PString PVXMLSession::GetItemName(PXMLElement& item)
{
  const PString name = item.GetAttribute("name");
  // A missing or unusable name, such as one with a dot, gets a made one: "_vx_item1" for the
  // first, "_vx_item2" for the next. It is remembered by element, so later calls give the same
  // name.
  if (!name.IsEmpty() && PVXMLScript::IsValidName(name) && name.Find('.') == P_MAX_INDEX)
    return name;
  auto it = itemNames.find(&item);
  if (it != itemNames.end())
    return it->second;
  const PString made = PString::Printf("_vx_item%u", unsigned(itemNames.size() + 1));
  itemNames[&item] = made;
  return made;
}

void PVXMLSession::EnterDocument()
{
  // Set before anything can fail, so that a later turn does not enter the document again.
  documentEntered = true;
  PVXMLScript& engine = GetScript();
  PXMLElement* root = xml.GetRootElement();
  if (root == nullptr)
    return;
  // The application's variables have to exist before the document's own scripts run. On false the
  // event is already thrown.
  if (!LoadApplicationRoot(root->GetAttribute("application")))
    return;
  engine.ResetScope(PVXMLScript::Document);
  const unsigned generation = documentGeneration;
  // An element may throw, exit or load another document. A handler then waits on the walk, or
  // `root` is gone, so the loop ends at once.
  for (PINDEX i = 0; i < root->GetSize() && !exiting && generation == documentGeneration && walk.empty(); ++i) {
    PXMLObject* node = root->GetElement(i);
    if (node == nullptr || !node->IsElement())
      continue;
    auto* element = static_cast<PXMLElement*>(node);
    if (element->IsNamed("var") || element->IsNamed("script") || element->IsNamed("data"))
      ExecuteNode(element);
  }
  currentNode = nullptr;
}

bool PVXMLSession::LoadApplicationRoot(const PString& reference)
{
  PVXMLScript& engine = GetScript();
  if (reference.Trim().IsEmpty()) {
    // Leaving an application leaves its scope.
    if (appRoot != nullptr) {
      appRoot.reset();
      appRootURL = PURL();
      engine.ResetScope(PVXMLScript::Application);
    }
    return true;
  }
  const PURL url = MakeURL(reference.Trim());
  // Documents that name the same root share its variables, so the scope is kept and nothing is
  // fetched.
  if (appRoot != nullptr && url == appRootURL)
    return true;

  PBYTEArray data;
  PString contentType;
  auto root = std::make_unique<PXML>();
  // The new root is loaded and parsed on the side; if that fails, the old one and its scope
  // remain.
  if (!MayFetch(url) || !RetrieveResource(url, data, contentType) ||
      !root->Load(PString(reinterpret_cast<const char*>(data.data()), data.size())) ||
      root->GetRootElement() == nullptr) {
    Throw("error.badfetch", "cannot load the application root " + url.AsString());
    return false;
  }
  PTRACE(3, "PVXML\tApplication root " << url);
  appRoot = std::move(root);
  appRootURL = url;
  engine.ResetScope(PVXMLScript::Application);
  PXMLElement* element = appRoot->GetRootElement();
  for (PINDEX i = 0; i < element->GetSize(); ++i) {
    PXMLObject* node = element->GetElement(i);
    if (node == nullptr || !node->IsElement())
      continue;
    auto* child = static_cast<PXMLElement*>(node);
    PString error;
    bool ok = true;
    // Of the root's content, just variables and inline scripts are run here; a script with src is
    // passed over.
    if (child->IsNamed("var"))
      ok = engine.Declare(child->GetAttribute("name"), child->GetAttribute("expr"), PVXMLScript::Application, error);
    else if (child->IsNamed("script") && !child->HasAttribute("src"))
      ok = engine.Run(GetContent(*child), PVXMLScript::Application, error);
    if (!ok) {
      Throw("error.semantic", error);
      return false;
    }
  }
  return true;
}

void PVXMLSession::EnterDialog(PXMLElement* dialog)
{
  ClearWalk();
  afterWalk = After::Nothing;
  currentForm = dialog;
  currentItem = nullptr;
  currentField = nullptr;
  nextItem = nullptr;
  reprompt = true;
  // With the counters cleared, a dialog that is entered again starts with its first prompts and
  // first event handlers.
  promptCounts.clear();
  eventCounts.clear();
  visitedItems.clear();
  dialogEntered = true;
  if (dialog == nullptr)
    return;
  OnDialogEntered(rootURL, dialog->GetAttribute("id"));

  PVXMLScript& engine = GetScript();
  engine.ResetScope(PVXMLScript::Dialog);
  if (dialog->IsNamed("menu"))
    return;

  // The form's variables and those of its items, in document order.
  const unsigned generation = documentGeneration;
  for (PINDEX i = 0; i < dialog->GetSize() && !exiting && generation == documentGeneration && walk.empty(); ++i) {
    PXMLObject* node = dialog->GetElement(i);
    if (node == nullptr || !node->IsElement())
      continue;
    auto* element = static_cast<PXMLElement*>(node);
    if (element->IsNamed("var") || element->IsNamed("script") || element->IsNamed("data"))
      ExecuteNode(element);
    else if (IsFormItem(*element)) {
      // Asking for the name before the test below also numbers the unnamed items in document
      // order. Those get no variable; IsItemDone goes by visitedItems for them.
      const PString name = GetItemName(*element);
      if (!element->HasAttribute("name"))
        continue;
      PString error;
      // An `expr` that gives a value makes the item count as done: <field name="pin" expr="'12'">
      // is not asked for until it is cleared.
      if (!engine.Declare(name, element->GetAttribute("expr"), PVXMLScript::Dialog, error)) {
        Throw("error.semantic", error);
        break;
      }
    }
  }
  currentNode = nullptr;
  // A subdialog's <param> values take the place of its variables' own.
  if (carryParams) {
    carryParams = false;
    // This comes after the declarations, which would otherwise overwrite the values passed in.
    engine.CarryInto(PVXMLScript::Dialog);
  }
}

bool PVXMLSession::IsItemDone(PXMLElement& item)
{
  // A menu is never done: it is collected again until a choice or a handler leads elsewhere.
  if (item.IsNamed("menu"))
    return false;
  // For a named item its variable decides, so giving it a value skips the item and clearing it
  // brings the item back.
  if (item.HasAttribute("name") && PVXMLScript::IsValidName(item.GetAttribute("name")))
    return GetScript().IsDefined(GetItemName(item));
  return visitedItems.count(&item) > 0;
}

// `valueScript` is an expression, so text needs its own quotes: "true" sets a boolean, "'unknown'"
// a string. With "undefined" a named item can be selected again, as IsItemDone looks at the
// variable.
void PVXMLSession::MarkItemDone(PXMLElement& item, const PString& valueScript)
{
  visitedItems.insert(&item);
  if (item.HasAttribute("name")) {
    PString error;
    if (!GetScript().Declare(GetItemName(item), valueScript, PVXMLScript::Dialog, error))
      PTRACE(2, "PVXML\tCannot set " << GetItemName(item) << ": " << error);
  }
}

void PVXMLSession::OnItemCleared(const PString& name)
{
  if (currentForm == nullptr)
    return;
  // The item is treated as if not yet visited: prompt and event counts start over. eventCounts is
  // keyed by item and event, so all entries of this item are removed.
  for (PXMLElement* item : GetFormItems(*currentForm))
    if (GetItemName(*item) == name) {
      visitedItems.erase(item);
      promptCounts.erase(item);
      for (auto it = eventCounts.begin(); it != eventCounts.end();)
        it = it->first.first == item ? eventCounts.erase(it) : std::next(it);
    }
}

PXMLElement* PVXMLSession::SelectItem()
{
  if (currentForm == nullptr)
    return nullptr;
  // The first item in document order that is not done and whose guard holds is taken. Null means
  // that none is left or that a guard threw; InterpretForm tells the two apart by the walk and
  // `exiting`.
  for (PXMLElement* item : GetFormItems(*currentForm)) {
    if (IsItemDone(*item))
      continue;
    bool ok = true;
    if (!EvaluateCondition(*item, ok))
      return nullptr;
    if (ok)
      return item;
  }
  return nullptr;
}

void PVXMLSession::InterpretForm()
{
  // Entering the document, entering the dialog and collecting an item are separate turns, so a
  // handler thrown by one of them runs before the next begins.
  if (!documentEntered) {
    EnterDocument();
    return;
  }
  if (!dialogEntered) {
    EnterDialog(currentForm);
    return;
  }
  if (currentForm == nullptr) {
    Exit();
    return;
  }

  // An item named by GotoItem is taken once, without regard to its guard or to whether it is done.
  PXMLElement* item = nextItem;
  nextItem = nullptr;
  if (item == nullptr) {
    item = SelectItem();
    if (!walk.empty() || exiting)
      return;  // a guard threw: its handler runs first
  }
  if (item == nullptr) {
    // Every item is done and nothing moved on: the document ends.
    PTRACE(3, "PVXML\tDialog complete");
    Exit();
    return;
  }
  CollectItem(item);
}

void PVXMLSession::CollectItem(PXMLElement* item)
{
  // Going to another item plays its prompts; coming back to the same one leaves `reprompt` as it
  // was set.
  if (item != currentItem)
    reprompt = true;
  currentItem = item;

  if (item->IsNamed("field") || item->IsNamed("menu")) {
    currentField = item;
    CollectInput(item);
    return;
  }

  auto handler = FormItemHandlers().find(std::string(PCaselessString(item->GetName()).ToLower()));
  if (handler != FormItemHandlers().end()) {
    handler->second(*this, *item);
    return;
  }

  // A block, or executable content standing in for one: it counts as
  // visited before it runs, so that an event in it does not bring it back.
  GetScript().ResetScope(PVXMLScript::Anonymous);
  MarkItemDone(*item, "true");
  afterWalk = After::Block;
  if (item->IsNamed("block"))
    PushContent(*item);
  else {
    PXMLElement* parent = item->GetParent();
    const PINDEX index = parent->FindObject(item);
    PushContent(*parent, index, index + 1);
  }
}

void PVXMLSession::CollectInput(PXMLElement* item)
{
  // Properties are read again at every collection, so a change made by a script or handler counts
  // from the next one.
  timeout = GetPropertyDuration("timeout", 10000);
  interDigitTimeout = GetPropertyDuration("interdigittimeout", 5000);
  termTimeout = GetPropertyDuration("termtimeout", 0);
  termChar = GetProperty("termchar", "#");
  bargeIn = !(PCaselessString(GetProperty("bargein", "true")) == "false");

  // The grammar is loaded before the prompts are queued, so that keys pressed during them can
  // already match.
  LoadItemGrammar(*item);
  GetScript().ResetScope(PVXMLScript::Anonymous);

  QueuePrompts(item, After::Prompts);
}

void PVXMLSession::QueuePrompts(PXMLElement* item, After after)
{
  // Without a reprompt the item's counter does not rise, and what follows the prompts happens at
  // once.
  if (!reprompt) {
    afterWalk = after;
    OnWalkDone();
    return;
  }
  reprompt = true;
  const int count = ++promptCounts[item];

  // The prompts of the highest count not above the item's counter.
  struct Candidate {
    PINDEX index;
    int count;
  };
  std::vector<Candidate> candidates;
  for (PINDEX i = 0; i < item->GetSize(); ++i) {
    PXMLObject* node = item->GetElement(i);
    if (node == nullptr)
      continue;
    if (!node->IsElement()) {
      if (!static_cast<PXMLData*>(node)->GetString().Trim().IsEmpty())
        candidates.push_back({i, 1});
      continue;
    }
    auto* element = static_cast<PXMLElement*>(node);
    if (element->IsNamed("prompt")) {
      bool ok = true;
      if (!EvaluateCondition(*element, ok))
        return;
      if (!ok)
        continue;
      const int promptCount = element->HasAttribute("count") ? int(element->GetAttribute("count").AsInteger()) : 1;
      candidates.push_back({i, promptCount});
    }
    else if (element->IsNamed("audio") || element->IsNamed("value") || element->IsNamed("enumerate"))
      candidates.push_back({i, 1});
  }
  // With prompts of count 1 and 3, the second visit plays those of count 1 and the third just
  // those of count 3. Plain text, <audio>, <value> and <enumerate> have count 1, so they fall
  // silent as well once a higher count applies.
  int best = 0;
  for (const auto& c : candidates)
    if (c.count <= count)
      best = std::max(best, c.count);

  afterWalk = after;
  // The walk is a stack: pushed in reverse, the first prompt ends up on top and plays first.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
    if (it->count == best)
      PushContent(*item, it->index, it->index + 1);
  // WalkStep reports the end of a walk only when it pops the last frame, so with no prompt to play
  // the follow-up is started here.
  if (walk.empty())
    OnWalkDone();
}

void PVXMLSession::OnInputFilled(PXMLElement* item, const PString& value, const PString& valueScript)
{
  const PString name = GetItemName(*item);
  PTRACE(3, "PVXML\tField " << name << " = \"" << value << '"');
  MarkItemDone(*item, valueScript);
  PVXMLScript& engine = GetScript();
  // These describe the input next to its value: a field "pin" has pin$.utterance with the keys as
  // entered, while its own variable may hold another value from `valueScript`.
  engine.SetObject(PVXMLScript::Dialog, name + "$", {{"utterance", value}, {"inputmode", "dtmf"}, {"confidence", "1"}});
  engine.SetObject(PVXMLScript::Application, "lastresult$",
                   {{"utterance", value}, {"inputmode", "dtmf"}, {"confidence", "1"}});
  RunFilled(item);
}

void PVXMLSession::RunFilled(PXMLElement* item)
{
  const PString name = GetItemName(*item);
  PVXMLScript& engine = GetScript();
  engine.ResetScope(PVXMLScript::Anonymous);
  reprompt = true;

  // The item's own <filled>, then the form's whose names it completes.
  std::vector<PXMLElement*> handlers;
  for (PINDEX i = 0; i < item->GetSize(); ++i) {
    PXMLObject* node = item->GetElement(i);
    if (node != nullptr && node->IsElement() && static_cast<PXMLElement*>(node)->IsNamed("filled"))
      handlers.push_back(static_cast<PXMLElement*>(node));
  }
  if (currentForm != nullptr && currentForm != item) {
    std::vector<PString> inputNames;
    for (PXMLElement* other : GetFormItems(*currentForm))
      if (!other->IsNamed("block") && IsFormItem(*other) && other->HasAttribute("name"))
        inputNames.push_back(GetItemName(*other));
    for (PINDEX i = 0; i < currentForm->GetSize(); ++i) {
      PXMLObject* node = currentForm->GetElement(i);
      if (node == nullptr || !node->IsElement() || !static_cast<PXMLElement*>(node)->IsNamed("filled"))
        continue;
      auto* filled = static_cast<PXMLElement*>(node);
      std::vector<PString> names = inputNames;
      if (filled->HasAttribute("namelist")) {
        names.clear();
        const PStringArray list = filled->GetAttribute("namelist").Tokenise(" \t\r\n", false);
        for (PINDEX n = 0; n < list.GetSize(); ++n)
          names.push_back(list[n]);
      }
      // Unnamed fields are part of the default list too.
      if (!filled->HasAttribute("namelist") && !item->HasAttribute("name"))
        names.push_back(name);
      if (std::find(names.begin(), names.end(), name) == names.end())
        continue;
      bool trigger = true;
      // Unless the mode is "any", the other names must be defined too. With fields a and b,
      // filling a runs nothing yet and filling b then runs the handler; in mode "any" both would
      // run it.
      if (!(PCaselessString(filled->GetAttribute("mode")) == "any"))
        for (const PString& n : names)
          if (n != name && !engine.IsDefined(n))
            trigger = false;
      if (trigger)
        handlers.push_back(filled);
    }
  }
  afterWalk = After::Filled;
  // Pushed in reverse, so the item's own <filled> runs before those of the form.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
    PushContent(**it);
}

void PVXMLSession::OnMenuChoice(PXMLElement* menu, const PString& value)
{
  const std::vector<Choice> choices = GetChoices(*menu);
  // The value is a position in the list of choices, counted from 0, not the key that was pressed.
  const PINDEX index = PINDEX(value.AsInteger());
  if (index >= choices.size()) {
    Throw("nomatch");
    return;
  }
  PXMLElement& choice = *choices[index].element;
  PTRACE(3, "PVXML\tMenu choice " << choices[index].dtmf << ": \"" << choices[index].prompt << '"');
  reprompt = true;
  PString target;
  // An event takes precedence over a target: a choice that has both throws and goes nowhere.
  if (choice.HasAttribute("event") || choice.HasAttribute("eventexpr")) {
    PString event;
    if (!GetAttributeOrExpr(choice, "event", "eventexpr", event))
      return;
    PString message;
    if (!GetAttributeOrExpr(choice, "message", "messageexpr", message))
      return;
    Throw(event, message);
    return;
  }
  if (!GetAttributeOrExpr(choice, "next", "expr", target))
    return;
  if (target.IsEmpty()) {
    Throw("error.badfetch", "choice without a target");
    return;
  }
  GotoURL(target);
}

// ---------------------------------------------------------------- jumps

bool PVXMLSession::GotoItem(const PString& name)
{
  // A dialog of that id first: our older documents name forms here, and
  // give fields the names of the forms they lead to.
  if (FindForm(name) != nullptr)
    return GotoDialog(name);
  if (currentForm != nullptr)
    for (PXMLElement* item : GetFormItems(*currentForm))
      if (GetItemName(*item) == name) {
        ClearWalk();
        afterWalk = After::Nothing;
        // The next turn of InterpretForm picks this up; the item is not collected here because the
        // current node is still being executed.
        nextItem = item;
        reprompt = true;
        return true;
      }
  PTRACE(2, "PVXML\tNo form item or dialog \"" << name << "\": the dialogue ends");
  currentForm = nullptr;
  Exit();
  return false;
}

bool PVXMLSession::GotoDialog(const PString& id)
{
  PXMLElement* dialog = FindForm(id);
  if (dialog == nullptr) {
    Throw("error.badfetch", "no dialog \"" + id + "\"");
    return false;
  }
  ClearWalk();
  afterWalk = After::Nothing;
  // Entered by the next turn, after the document when it is new.
  currentForm = dialog;
  currentItem = nullptr;
  // This makes the next turn run EnterDialog, so a jump to the dialog already running also resets
  // its variables and counters.
  dialogEntered = false;
  return true;
}

bool PVXMLSession::GotoURL(const PString& target)
{
  if (target.GetLength() > 0 && target[0] == '#')
    return GotoDialog(target.Mid(1));

  // "next.vxml#main" is split into the document "next.vxml" and the dialog "main". A target that
  // begins with "#" was dealt with above and needs no fetch.
  const PINDEX hash = target.Find('#');
  const PString document = hash == P_MAX_INDEX ? target : target.Left(hash);
  const PString fragment = hash == P_MAX_INDEX ? PString() : target.Mid(hash + 1);
  const PURL url = MakeURL(document);
  if (!MayFetch(url)) {
    Throw("error.badfetch", "cannot load " + url.AsString());
    return false;
  }
  if (!LoadURL(url)) {
    if (!loaded)
      return false;  // fetched but not a document: nothing is left to walk
    Throw("error.badfetch", "cannot load " + url.AsString(), true);
    return false;
  }
  // The dialog can be looked up only now, as FindForm has to search the new document.
  if (!fragment.IsEmpty())
    return GotoDialog(fragment);
  return true;
}

bool PVXMLSession::ProcessGotoElement()
{
  if (!PAssert(currentNode != nullptr, "ProcessGotoElement(): Expected valid node"))
    return false;
  if (!PAssert(currentNode->IsElement(), "ProcessGotoElement(): Expected element"))
    return false;

  auto* element = static_cast<PXMLElement*>(currentNode);
  // An item takes precedence over a URL; if its name comes out empty, next or expr is tried.
  if (element->HasAttribute("nextitem") || element->HasAttribute("expritem")) {
    PString item;
    if (!GetAttributeOrExpr(*element, "nextitem", "expritem", item))
      return false;
    if (!item.IsEmpty())
      return GotoItem(item);
  }

  PString next;
  if (!GetAttributeOrExpr(*element, "next", "expr", next))
    return false;
  if (next.IsEmpty())
    return false;
  // The object lives until the function returns, so it covers the whole of the GotoURL call.
  MaxAge maxAge(*this, GetMaxAgeFor(*element, "documentmaxage"));
  return GotoURL(next);
}
