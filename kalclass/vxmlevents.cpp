// Events: throwing, finding the handler that catches one (by name, count
// and condition, from the element where it was thrown outward), the
// handlers that apply when none does, and the properties that enclosing
// elements set.
#include <algorithm>

#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

namespace {

// FindCatch looks at children with these names and passes over the others. Apart from catch, each
// name is itself the event handled, as HandledEvents has it.
bool IsHandlerElement(const PXMLElement& element)
{
  return element.IsNamed("catch") || element.IsNamed("error") || element.IsNamed("help") ||
         element.IsNamed("noinput") || element.IsNamed("nomatch");
}

// Older documents of ours name the events of a catch in its cond
// ("noinput nomatch"); such a cond is a list of event names, not a script.
bool IsEventListCond(const PString& cond)
{
  // Passing false treats a run of blanks or line breaks as one separator, so spacing in the
  // attribute makes no empty words.
  const PStringArray words = cond.Tokenise(" \t\r\n", false);
  if (words.IsEmpty())
    return false;
  // Every word must look like an event name, and at least one must be a known one. "noinput
  // nomatch" is a list; "ready" has only letters but names no event, so it stays a script; "x ==
  // 1" fails on its '='.
  bool named = false;
  for (PINDEX i = 0; i < words.GetSize(); ++i) {
    const PCaselessString word = words[i];
    for (PINDEX c = 0; c < word.GetLength(); ++c) {
      const char ch = word[c];
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' || ch == '_'))
        return false;
    }
    if (word == "noinput" || word == "nomatch" || word == "help" || word == "filled" || word == "error" ||
        word.Left(6) == "error." || word.Left(11) == "connection.")
      named = true;
  }
  return named;
}

// The event names an element handles; an empty name catches everything.
PStringArray HandledEvents(const PXMLElement& element, bool& legacyCond)
{
  legacyCond = false;
  if (!element.IsNamed("catch"))
    return PStringArray{PString(PCaselessString(element.GetName()).ToLower())};
  if (element.HasAttribute("event"))
    return element.GetAttribute("event").Tokenise(" \t\r\n", false);
  if (IsEventListCond(element.GetAttribute("cond"))) {
    // Tells FindCatch not to run this cond as a script. A catch with an event attribute never gets
    // here, so its cond remains a condition whatever its words.
    legacyCond = true;
    return element.GetAttribute("cond").Tokenise(" \t\r\n", false);
  }
  // A catch with neither an event attribute nor a list in cond gets one empty name, which
  // EventMatches accepts for any event.
  return PStringArray{PString()};
}

// "error" catches "error.semantic"; names compare token by token.
bool EventMatches(const PString& handled, const PString& event)
{
  if (handled.IsEmpty() || handled == ".")
    return true;
  PString prefix = handled;
  // A trailing dot adds nothing: "error." is compared as "error".
  if (prefix.Right(1) == ".")
    prefix = prefix.Left(prefix.GetLength() - 1);
  // The character after the prefix must be a dot, so "error" matches "error.semantic" but not
  // "errors".
  return event == prefix || (event.GetLength() > prefix.GetLength() && event.Left(prefix.GetLength()) == prefix &&
                             event[prefix.GetLength()] == '.');
}

}  // namespace

// Gathers all matching handlers first, from the inside out, and only then compares counts. An
// outer handler with a higher fitting count therefore beats an inner one: on the second noinput, a
// form's count 2 wins over the field's count 1. The application root is asked only when the
// document has no fitting handler, so its counts never compete with the document's.
PXMLElement* PVXMLSession::FindCatch(const PString& event, int count, PXMLElement* from)
{
  struct Candidate {
    PXMLElement* element;
    int count;
  };
  std::vector<Candidate> candidates;
  for (PXMLElement* node = from; node != nullptr; node = node->GetParent()) {
    for (PINDEX i = 0; i < node->GetSize(); ++i) {
      PXMLObject* child = node->GetElement(i);
      if (child == nullptr || !child->IsElement())
        continue;
      auto* handler = static_cast<PXMLElement*>(child);
      if (!IsHandlerElement(*handler))
        continue;
      bool legacy;
      const PStringArray names = HandledEvents(*handler, legacy);
      bool matches = false;
      for (PINDEX n = 0; n < names.GetSize() && !matches; ++n)
        matches = EventMatches(names[n], event);
      if (!matches)
        continue;
      // Conditions run while the handler is being looked for, before Throw sets _event and
      // _message for this event. One that fails to evaluate is logged and counts as false;
      // throwing from here would start another search.
      if (!legacy && handler->HasAttribute("cond")) {
        bool ok = false;
        PString error;
        if (!GetScript().EvaluateBool(handler->GetAttribute("cond"), ok, error)) {
          PTRACE(2, "PVXML\tCondition of <" << handler->GetName() << "> failed: " << error);
          ok = false;
        }
        if (!ok)
          continue;
      }
      // A count of 0, a negative one or text that reads as 0 becomes 1. That keeps 0 free to mean
      // "none found" below.
      const int handlerCount =
          handler->HasAttribute("count") ? std::max(1, int(handler->GetAttribute("count").AsInteger())) : 1;
      candidates.push_back({handler, handlerCount});
    }
  }

  // Takes the highest count not above the number of throws: with handlers for 1, 2 and 5, the
  // third throw gives 2. If none fits, best stays 0, which no candidate has.
  int best = 0;
  for (const auto& c : candidates)
    if (c.count <= count)
      best = std::max(best, c.count);
  // Candidates are in order from the inside out and, within an element, in document order, so the
  // first of equal counts is the nearest.
  for (const auto& c : candidates)
    if (c.count == best)
      return c.element;
  // Then the application root document's.
  if (appRoot != nullptr && appRoot->GetRootElement() != nullptr && from != appRoot->GetRootElement() &&
      from->GetParent() != appRoot->GetRootElement())
    return FindCatch(event, count, appRoot->GetRootElement());
  return nullptr;
}

// Does not run the handler itself: it pushes the handler's content, and later walk steps carry it
// out. With orGoOn set and no handler found, the walk is left as it was.
void PVXMLSession::Throw(const PString& event, const PString& message, bool orGoOn)
{
  PTRACE(3, "PVXML\tEvent \"" << event << '"' << (message.IsEmpty() ? PString() : ": " + message));
  PXMLElement* from = GetCurrentElement();
  // Counts are kept per item, or per form outside an item, and per full event name. A second
  // noinput in the same field counts 2, while "error.semantic" and "error.badfetch" count
  // separately even if one handler takes both. The count rises even when no handler is found.
  PXMLElement* key = currentItem != nullptr ? currentItem : currentForm;
  const int count = ++eventCounts[{key, std::string(event.c_str())}];
  PXMLElement* handler = from != nullptr ? FindCatch(event, count, from) : nullptr;

  if (handler != nullptr) {
    ClearWalk();
    PVXMLScript& engine = GetScript();
    // The reset must come before the two variables are set, or it would take them away again.
    engine.ResetScope(PVXMLScript::Anonymous);
    engine.SetString(PVXMLScript::Anonymous, "_event", event);
    engine.SetString(PVXMLScript::Anonymous, "_message", message);
    // A handler that ends without <reprompt> collects its item again
    // without its prompts.
    reprompt = false;
    afterWalk = After::Handler;
    PushContent(*handler);
    return;
  }

  if (orGoOn) {
    PTRACE(2, "PVXML\tNo handler for \"" << event << "\": the walk goes on");
    return;
  }
  ClearWalk();
  afterWalk = After::Nothing;
  // Without a handler these three have the item prompted again; any other event gets to Exit
  // below.
  if (event == "noinput" || event == "nomatch" || event == "help") {
    reprompt = true;
    return;
  }
  if (event.Left(11) != "connection.")
    PTRACE(2, "PVXML\tNo handler for \"" << event << '"' << (message.IsEmpty() ? PString() : ": " + message)
                                         << ": the session ends");
  Exit();
}

void PVXMLSession::OnHangUp()
{
  PThread* thread = nullptr;
  {
    PWaitAndSignal m(sessionMutex);
    // A second hang-up, or one before a document is loaded or during the end of the session, does
    // nothing.
    if (hungUp || finished || exiting || !loaded)
      return;
    hungUp = true;
    // The pointer is taken under the lock, but the wait comes after its release, since the step
    // thread may need sessionMutex to finish. If the hang-up arrives on the step thread itself
    // there is no wait, as a thread cannot wait for its own end.
    if (stepThread != nullptr && stepThread != PThread::Current()) {
      thread = stepThread;
      stepThread = nullptr;
    }
    delete grammar;
    grammar = nullptr;
    listening = false;
  }
  if (thread != nullptr) {
    // From here on the step thread no longer runs, so the loop below can step the walk on the
    // calling thread.
    thread->WaitForTermination();
    delete thread;
  }
  // A recording in progress keeps what was said.
  if (recordPhase == RecordPhase::Recording && recordItem != nullptr)
    FinishRecording(false, PString(), false);
  recordPhase = RecordPhase::None;

  // The channels may have closed already; the handler's fetches may still go.
  closing = false;
  PTRACE(3, "PVXML\tCaller hung up");
  ClearWalk();
  // By EventMatches, a catch of "connection.disconnect" or just "connection" takes this event too.
  Throw("connection.disconnect.hangup");
  // The handler runs here, step by step, before OnHangUp returns. The limit on nodes ends a
  // handler that would go round forever.
  for (int nodes = 0; nodes < HangUpNodes && !walk.empty() && !exiting && !closing; ++nodes)
    WalkStep();
  Exit();
  closing = true;
  finished = true;
}

// Looks with a count of 1, so a handler meant for the second or a later throw is never returned.
// Unlike Throw, it leaves eventCounts unchanged.
PXMLElement* PVXMLSession::FindHandler(const PString& event)
{
  if (!PAssert(currentNode != nullptr && currentNode->IsElement(), "Expected 'PXMLElement' in PVXMLSession::FindHandler"))
    return nullptr;
  return FindCatch(event, 1, static_cast<PXMLElement*>(currentNode));
}

// ---------------------------------------------------------------- properties

namespace {

// The last <property> of that name among the element's children.
bool PropertyOf(const PXMLElement& element, const PString& name, PString& value)
{
  // The value is written only on a hit, and the loop goes on after one, so that a later property
  // replaces an earlier one.
  bool found = false;
  for (PINDEX i = 0; i < element.GetSize(); ++i) {
    PXMLObject* child = element.GetElement(i);
    if (child == nullptr || !child->IsElement())
      continue;
    auto* property = static_cast<PXMLElement*>(child);
    if (property->IsNamed("property") && property->GetAttribute("name") == name) {
      value = property->GetAttribute("value");
      found = true;
    }
  }
  return found;
}

}  // namespace

// The innermost setting wins: one in a field hides the form's, and that hides the document's. The
// application root comes next, and dflt last.
PString PVXMLSession::GetProperty(const PString& name, const PString& dflt) const
{
  PString value;
  for (PXMLElement* node = GetCurrentElement(); node != nullptr; node = node->GetParent())
    if (PropertyOf(*node, name, value))
      return value;
  if (appRoot != nullptr && appRoot->GetRootElement() != nullptr && PropertyOf(*appRoot->GetRootElement(), name, value))
    return value;
  return dflt;
}

int PVXMLSession::GetPropertyDuration(const PString& name, int dflt) const
{
  // An empty setting counts as no setting here and gives dflt, although GetProperty itself returns
  // it as found.
  const PString value = GetProperty(name, PString()).Trim();
  if (value.IsEmpty())
    return dflt;
  return std::max(0, PVXMLUtil::ParseDuration(value));
}
