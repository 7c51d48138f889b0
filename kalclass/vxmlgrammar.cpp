// DTMF grammars, and the session's loading of a form item's grammar.
#include <algorithm>

#include "kalclass/vxml.h"
#include "kalclass/vxmlsrgs.h"
#include "kalclass/vxmlutil.h"

namespace {

PString Quote(const PString& text)
{
  return PVXMLScript::Quote(text);
}

// Only capital A to D count as keys; PVXMLDTMFGrammar skips characters that fail this test.
bool IsKey(char c)
{
  return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

// The digits builtins: `point` lets '*' stand for a decimal point.
class DigitsMatcher : public PVXMLKeyMatcher {
 public:
  DigitsMatcher(PINDEX minDigits, PINDEX maxDigits, bool point)
      : minDigits(minDigits), maxDigits(maxDigits), point(point)
  {
  }

  PVXMLMatch Match(const PString& keys) const override
  {
    // The first '*' counts as a point only after at least one digit. With 1 to 100 digits, "12*5"
    // has length 3 and is CompleteExtendable, while "*5" and "1*2*" are NoMatch.
    PINDEX points = 0;
    for (PINDEX i = 0; i < keys.GetLength(); ++i) {
      if (point && keys[i] == '*' && ++points == 1 && i > 0)
        continue;
      if (keys[i] < '0' || keys[i] > '9')
        return PVXMLMatch::NoMatch;
    }
    const PINDEX length = keys.GetLength() - points;
    if (length > maxDigits)
      return PVXMLMatch::NoMatch;
    // An entry that ends in the point still needs a digit, so "12*" is only a Prefix even though
    // it has enough digits.
    if (length < minDigits || (points > 0 && keys.Right(1) == "*"))
      return PVXMLMatch::Prefix;
    return length == maxDigits ? PVXMLMatch::Complete : PVXMLMatch::CompleteExtendable;
  }

  PString Value(const PString& keys) const override
  {
    PString value = keys;
    if (point)
      value.Replace("*", ".", true);
    return value;
  }

  // The value goes to the script quoted, so an entry such as 007 keeps its zeros.
  PString ValueScript(const PString& keys) const override { return Quote(Value(keys)); }

 private:
  PINDEX minDigits;
  PINDEX maxDigits;
  bool point;
};

// Grammars that let nothing through: the item still waits for its time-out.
class NothingMatcher : public PVXMLKeyMatcher {
 public:
  // The first key already settles the grammar as NoMatch; with no key at all it stays at NoInput.
  PVXMLMatch Match(const PString&) const override { return PVXMLMatch::NoMatch; }
};

}  // namespace

PString PVXMLGrammar::GetValueScript() const
{
  return Quote(value);
}

PString PVXMLKeyMatcher::ValueScript(const PString& keys) const
{
  return Quote(Value(keys));
}

// ---------------------------------------------------------------- grammars

PVXMLGrammar::PVXMLGrammar(PXMLElement* field)
    : field(field), state(NoInput)
{
}

// The result says whether the grammar is done with input. The base class is done at once and
// leaves its state unchanged.
bool PVXMLGrammar::OnUserInput(const PString& /*input*/)
{
  return true;
}

void PVXMLGrammar::OnTimeout()
{
}

PVXMLDigitsGrammar::PVXMLDigitsGrammar(PXMLElement* field, PINDEX minDigits, PINDEX maxDigits,
                                       const PString& terminators)
    : PVXMLGrammar(field), minDigits(minDigits), maxDigits(maxDigits), terminators(terminators)
{
  PAssert(maxDigits >= minDigits, "Error - invalid grammar parameter");
}

bool PVXMLDigitsGrammar::OnUserInput(const PString& input)
{
  if (state == Filled || state == NoMatch)
    return true;

  const PINDEX pos = terminators.IsEmpty() ? P_MAX_INDEX : input.FindOneOf(terminators.c_str());
  if (pos == P_MAX_INDEX) {
    value += input;
    if (value.GetLength() == maxDigits) {
      state = Filled;
      return true;
    }
    return false;
  }

  // Only what precedes the terminator counts: with 1 to 4 digits, "12#9" gives "12" and Filled. A
  // terminator with nothing before it gives NoMatch when minDigits is above 0.
  value += input.Left(pos);
  state = (value.GetLength() < minDigits || value.GetLength() > maxDigits) ? NoMatch : Filled;
  return true;
}

void PVXMLDigitsGrammar::OnTimeout()
{
  // An entry begun but not ended is a NoMatch here even if it has reached minDigits;
  // PVXMLDTMFGrammar instead asks its matcher. With nothing entered the state stays NoInput.
  if (!value.IsEmpty())
    state = NoMatch;
}

// ---------------------------------------------------------------- builtins

std::unique_ptr<PVXMLKeyMatcher> PVXMLMakeBuiltinGrammar(const PString& typeText)
{
  PString type = typeText.Trim();
  // The longer prefix has to come first: "builtin:" would also fit "builtin:dtmf/digits" and leave
  // "dtmf/digits", which is no known name.
  static const PCaselessString prefixes[] = {"builtin:dtmf/", "builtin:"};
  for (const auto& prefix : prefixes)
    if (PCaselessString(type.Left(prefix.GetLength())) == prefix) {
      type = type.Mid(prefix.GetLength());
      break;
    }
  // "digits?minlength=3;maxlength=5" splits into the name and two parameters. An unknown name ends
  // in nullptr, which LoadItemGrammar takes as no grammar given.
  const PStringArray tokens = type.Tokenise("?;", true);
  if (tokens.IsEmpty())
    return nullptr;
  const PCaselessString name = tokens[0];

  PStringToString parameters;
  for (PINDEX i = 1; i < tokens.GetSize(); ++i) {
    // A parameter without exactly one '=' is ignored. Names are put in lower case because the
    // lookups below use lower case.
    const PStringArray parts = tokens[i].Tokenise("=", true);
    if (parts.GetSize() == 2)
      parameters.SetAt(PString(PCaselessString(parts[0]).ToLower()), parts[1]);
  }
  // Negative lengths and other numbers that are not read as 0.
  auto number = [&](const char* key, PINDEX dflt) {
    const PString* text = parameters.GetAt(key);
    return text == nullptr ? dflt : PINDEX(std::max<long>(text->AsInteger(), 0));
  };

  if (name == "digits" || name == "number" || name == "currency" || name == "phone") {
    // A length overrides both limits: "digits?length=4" gives 4 and 4, so the fourth key completes
    // the entry instead of leaving it extendable.
    PINDEX minDigits = number("minlength", 1);
    PINDEX maxDigits = number("maxlength", 100);
    if (parameters.Contains("length"))
      minDigits = maxDigits = number("length", 0);
    if (maxDigits < minDigits)
      PTRACE(2, "PVXML\tGrammar " << typeText << " has maxlength below minlength");
    return std::make_unique<DigitsMatcher>(minDigits, maxDigits, name == "number" || name == "currency");
  }
  // With equal limits, date and time complete on their last digit, and the value is the digits as
  // keyed.
  if (name == "date")
    return std::make_unique<DigitsMatcher>(8, 8, false);
  if (name == "time")
    return std::make_unique<DigitsMatcher>(4, 4, false);
  if (name == "boolean") {
    // The parameters y and n change the keys, so "boolean?y=7;n=9" takes 7 for true. The third
    // member of each entry goes to the script unquoted, making the result a boolean and not a
    // string.
    const PString yes = parameters("y", "1");
    const PString no = parameters("n", "2");
    return std::make_unique<PVXMLChoiceMatcher>(
        std::vector<PVXMLChoiceMatcher::Entry>{{yes, "true", "true"}, {no, "false", "false"}});
  }
  return nullptr;
}

// ---------------------------------------------------------------- choices

PVXMLMatch PVXMLChoiceMatcher::Match(const PString& keys) const
{
  // Both flags are needed, so the whole list is read. With entries "1" and "12", the key 1 is
  // CompleteExtendable, 12 is Complete and 13 is NoMatch.
  bool equal = false;
  bool longer = false;
  for (const auto& entry : entries) {
    if (entry.keys == keys)
      equal = true;
    else if (entry.keys.GetLength() > keys.GetLength() && entry.keys.Left(keys.GetLength()) == keys)
      longer = true;
  }
  if (equal)
    return longer ? PVXMLMatch::CompleteExtendable : PVXMLMatch::Complete;
  return longer ? PVXMLMatch::Prefix : PVXMLMatch::NoMatch;
}

PString PVXMLChoiceMatcher::Value(const PString& keys) const
{
  // If two entries have the same keys, the first one wins, here and in ValueScript.
  for (const auto& entry : entries)
    if (entry.keys == keys)
      return entry.value;
  return keys;
}

PString PVXMLChoiceMatcher::ValueScript(const PString& keys) const
{
  for (const auto& entry : entries)
    if (entry.keys == keys)
      return entry.valueScript.IsEmpty() ? Quote(entry.value) : entry.valueScript;
  return Quote(keys);
}

// ---------------------------------------------------------------- DTMF grammar

PVXMLDTMFGrammar::PVXMLDTMFGrammar(PXMLElement* field, std::unique_ptr<PVXMLKeyMatcher> matcher,
                                   const PString& termChar, bool waitForTerm)
    : PVXMLGrammar(field), matcher(matcher != nullptr ? std::move(matcher) : std::make_unique<NothingMatcher>()),
      termChar(termChar.Left(1)), waitForTerm(waitForTerm && !termChar.IsEmpty())
{
}

// Ends the entry. Filled stores the matcher's value, NoMatch the raw keys. A Prefix also ends as
// NoMatch, since no further key will be taken.
void PVXMLDTMFGrammar::Settle(PVXMLMatch match)
{
  if (match == PVXMLMatch::Complete || match == PVXMLMatch::CompleteExtendable) {
    state = Filled;
    value = matcher->Value(keys);
  }
  else {
    state = NoMatch;
    value = keys;
  }
}

bool PVXMLDTMFGrammar::OnUserInput(const PString& input)
{
  for (PINDEX i = 0; i < input.GetLength(); ++i) {
    // Once the state is settled, the rest of the input is dropped.
    if (state != NoInput)
      return true;
    const char key = input[i];
    if (!IsKey(key))
      continue;
    // Tested before the matcher sees the key, so the termination character never becomes part of
    // an entry. Pressed first, it gives NoMatch even where the grammar would accept no digits.
    if (!termChar.IsEmpty() && key == termChar[0]) {
      Settle(keys.IsEmpty() ? PVXMLMatch::NoMatch : matcher->Match(keys));
      return true;
    }
    // Past a complete match only the termination character fits.
    if (waiting) {
      // With four digits complete and '#' to end them, a fifth digit lands here and turns the
      // entry into NoMatch.
      keys += key;
      Settle(PVXMLMatch::NoMatch);
      return true;
    }
    keys += key;
    value = keys;
    // The limit stops a grammar that could be extended without end: past MaxKeys the entry is
    // NoMatch whatever the matcher would say.
    const PVXMLMatch match = keys.GetLength() > MaxKeys ? PVXMLMatch::NoMatch : matcher->Match(keys);
    // The entry is complete but not yet Filled; the termination character or OnTimeout settles it.
    if (match == PVXMLMatch::Complete && waitForTerm) {
      waiting = true;
      continue;
    }
    // Prefix and CompleteExtendable fall through to the next key, since more input can still
    // change the result.
    if (match == PVXMLMatch::NoMatch || match == PVXMLMatch::Complete) {
      Settle(match);
      return true;
    }
  }
  return state != NoInput;
}

void PVXMLDTMFGrammar::OnTimeout()
{
  // Silence without any key stays NoInput. Otherwise the keys so far decide: "42" for 1 to 100
  // digits becomes Filled, an unfinished Prefix becomes NoMatch.
  if (state != NoInput || keys.IsEmpty())
    return;
  Settle(matcher->Match(keys));
}

PString PVXMLDTMFGrammar::GetValueScript() const
{
  // The matcher is given the keys and not the value, because its entries are looked up by key.
  return state == Filled ? matcher->ValueScript(keys) : PVXMLGrammar::GetValueScript();
}

// ---------------------------------------------------------------- loading

std::vector<PVXMLSession::Choice> PVXMLSession::GetChoices(PXMLElement& owner)
{
  std::vector<Choice> choices;
  const bool menu = owner.IsNamed("menu");
  const bool numbered = menu && PCaselessString(owner.GetAttribute("dtmf")) == "true";
  int number = 0;
  for (PINDEX i = 0; i < owner.GetSize(); ++i) {
    PXMLObject* node = owner.GetElement(i);
    if (node == nullptr || !node->IsElement())
      continue;
    auto* element = static_cast<PXMLElement*>(node);
    if (!element->IsNamed(menu ? "choice" : "option"))
      continue;
    Choice choice;
    choice.element = element;
    choice.dtmf = element->GetAttribute("dtmf").Trim();
    // The words, without the spacing of the document.
    const PStringArray words = GetContent(*element).Tokenise(" \t\r\n", false);
    for (PINDEX w = 0; w < words.GetSize(); ++w)
      choice.prompt += (w > 0 ? " " : "") + words[w];
    // The number rises only for choices without a key of their own: none, "5", none become 1, 5
    // and 2. After nine, further ones get no key.
    if (choice.dtmf.IsEmpty() && numbered && number < 9)
      choice.dtmf = PString::Printf("%i", ++number);
    // Choices without a key are kept too, because a menu's grammar refers to them by their place
    // in this list.
    choices.push_back(choice);
  }
  return choices;
}

bool PVXMLSession::LoadGrammar()
{
  if (currentNode == nullptr || !currentNode->IsElement())
    return false;
  return LoadItemGrammar(*static_cast<PXMLElement*>(currentNode));
}

// The old grammar goes first, so a load that fails leaves none behind. A failed fetch or parse has
// already thrown error.badfetch when this returns false, so the walk may have changed by then. An
// item without a usable grammar still returns true, with a matcher that accepts nothing.
bool PVXMLSession::LoadItemGrammar(PXMLElement& item)
{
  {
    // The lock is held only for the swap and not while grammars are fetched, so GetGrammarState
    // and OnHangUp need not wait for a slow fetch.
    PWaitAndSignal m(sessionMutex);
    delete grammar;
    grammar = nullptr;
  }

  std::unique_ptr<PVXMLKeyMatcher> matcher;
  // The last usable grammar wins. An unknown builtin arrives as nullptr and leaves the earlier one
  // in place.
  auto replace = [&](std::unique_ptr<PVXMLKeyMatcher> next) {
    if (next == nullptr)
      return;
    if (matcher != nullptr)
      PTRACE(2, "PVXML\tWarning: can only process one grammar at a time, ignoring previous grammar");
    matcher = std::move(next);
  };

  if (item.IsNamed("menu")) {
    std::vector<PVXMLChoiceMatcher::Entry> entries;
    const std::vector<Choice> choices = GetChoices(item);
    // The value is the index in the list from GetChoices, counting choices without a key: if the
    // second of three has none, the values are "0" and "2".
    for (size_t i = 0; i < choices.size(); ++i)
      if (!choices[i].dtmf.IsEmpty())
        entries.push_back({choices[i].dtmf, PString::Printf("%u", unsigned(i)), PString()});
    matcher = std::make_unique<PVXMLChoiceMatcher>(std::move(entries));
  }
  else {
    // Read before the child elements, so a usable grammar child replaces the one from the type
    // attribute.
    if (item.HasAttribute("type"))
      replace(PVXMLMakeBuiltinGrammar(item.GetAttribute("type")));

    for (PINDEX i = 0; i < item.GetSize(); ++i) {
      PXMLObject* node = item.GetElement(i);
      if (node == nullptr || !node->IsElement() || !static_cast<PXMLElement*>(node)->IsNamed("grammar"))
        continue;
      auto* element = static_cast<PXMLElement*>(node);
      // A grammar without a mode is taken as DTMF; other modes are skipped.
      const PCaselessString mode = element->GetAttribute("mode");
      if (!mode.IsEmpty() && mode != "dtmf")
        continue;
      // An inline grammar whose type does not mention srgs names a builtin in it, such as
      // "digits?length=4".
      if (element->HasAttribute("type") && !element->HasAttribute("src") &&
          PCaselessString(element->GetAttribute("type")).Find("srgs") == P_MAX_INDEX) {
        replace(PVXMLMakeBuiltinGrammar(element->GetAttribute("type")));
        continue;
      }
      PString src;
      if (!GetAttributeOrExpr(*element, "src", "srcexpr", src))
        return false;
      if (!src.IsEmpty() && PCaselessString(src.Left(8)) == "builtin:") {
        replace(PVXMLMakeBuiltinGrammar(src));
        continue;
      }
      auto srgs = std::make_unique<PVXMLSRGSGrammar>();
      PString error;
      if (!src.IsEmpty()) {
        PBYTEArray data;
        PString contentType;
        MaxAge maxAge(*this, GetMaxAgeFor(*element, "grammarmaxage"));
        const PURL url = MakeURL(src);
        // MayFetch is asked first, so a URL it refuses is never requested. Both failures throw the
        // same event.
        if (!MayFetch(url) || !RetrieveResource(url, data, contentType)) {
          Throw("error.badfetch", "cannot fetch grammar " + src);
          return false;
        }
        // The size is passed along because the fetched bytes need not end in a zero.
        if (!srgs->Load(PString(reinterpret_cast<const char*>(data.data()), data.size()), error)) {
          Throw("error.badfetch", "grammar " + src + ": " + error);
          return false;
        }
      }
      else if (!srgs->Parse(*element, error)) {
        Throw("error.badfetch", "grammar: " + error);
        return false;
      }
      replace(std::move(srgs));
    }

    // Options make a grammar of their own when nothing else is given.
    if (matcher == nullptr) {
      std::vector<PVXMLChoiceMatcher::Entry> entries;
      for (const Choice& choice : GetChoices(item))
        if (!choice.dtmf.IsEmpty())
          entries.push_back({choice.dtmf,
                             choice.element->HasAttribute("value") ? choice.element->GetAttribute("value")
                                                                   : choice.prompt,
                             PString()});
      // Without any keyed option the matcher stays null, and the PVXMLDTMFGrammar constructor puts
      // a NothingMatcher in its place.
      if (!entries.empty())
        matcher = std::make_unique<PVXMLChoiceMatcher>(std::move(entries));
    }
  }

  // With a termTimeout above 0, a complete entry waits for the termination character or the
  // time-out; this has no effect when termChar is empty.
  auto* newGrammar = new PVXMLDTMFGrammar(&item, std::move(matcher), termChar, termTimeout > 0);
  PWaitAndSignal m(sessionMutex);
  // The lock was released during loading, so the pointer is checked off again before it is
  // replaced; deleting null does nothing.
  delete grammar;
  grammar = newGrammar;
  return true;
}

PVXMLGrammar::GrammarState PVXMLSession::GetGrammarState(bool& hasGrammar)
{
  // The state is copied out under the lock, so the caller never holds a grammar that another
  // thread may delete. hasGrammar tells a missing grammar from one still at NoInput.
  PWaitAndSignal m(sessionMutex);
  hasGrammar = grammar != nullptr;
  return hasGrammar ? grammar->GetState() : PVXMLGrammar::NoInput;
}
