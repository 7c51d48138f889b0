// DTMF grammars on their own: SRGS rules and the builtins, as a table of
// key strings and what each grammar says of them.
#include <gtest/gtest.h>

#include "kalclass/vxmlsrgs.h"

namespace {

using M = PVXMLMatch;

// Expected and actual results both pass through here, so a failed comparison prints two phrases
// rather than two enum numbers. Every enumerator needs a text of its own: two different values
// that both ended at "?" would compare as equal.
const char* Name(M match)
{
  switch (match) {
    case M::NoMatch:
      return "no match";
    case M::Prefix:
      return "prefix";
    case M::Complete:
      return "complete";
    case M::CompleteExtendable:
      return "complete, extendable";
  }
  return "?";
}

}  // namespace

TEST(GrammarMatch, SRGSRules)
{
  // Two or three digits and then a required #. That makes "12" only a Prefix, "1#" a NoMatch
  // because the minimum is not reached, and "1234" a NoMatch because after three digits nothing
  // but # fits.
  const char* const pin =
      "<grammar mode=\"dtmf\" root=\"pin\"><rule id=\"digit\"><one-of><item>0</item><item>1</item><item>2</item>"
      "<item>3</item><item>4</item><item>5</item><item>6</item><item>7</item><item>8</item><item>9</item></one-of>"
      "</rule><rule id=\"pin\"><item repeat=\"2-3\"><ruleref uri=\"#digit\"/></item> #</rule></grammar>";
  // The alternatives overlap on purpose: "1" is complete but also begins "1 2", hence
  // CompleteExtendable, while "12" can grow no further. The open range "2-" makes one 0 a Prefix
  // and leaves any longer run of zeros extendable.
  const char* const menu =
      "<grammar mode=\"dtmf\" root=\"m\"><rule id=\"m\"><one-of><item>1</item><item>1 2</item>"
      "<item><token>*</token> 9</item><item repeat=\"2-\">0</item></one-of></rule></grammar>";
  // GARBAGE may take no keys, so "9*" is already complete. It stays extendable because that star
  // can also count as garbage, with a later star ending the input.
  const char* const garbage =
      "<grammar root=\"g\"><rule id=\"g\">9 <ruleref special=\"GARBAGE\"/> *</rule></grammar>";
  // The rule refers to itself, but takes a 1 before each reference, so matching goes one level
  // deeper per key. Only a 2 ends it: "1112" is three levels down, and "11" is still waiting.
  const char* const recursive =
      "<grammar root=\"r\"><rule id=\"r\"><one-of><item>1 <ruleref uri=\"#r\"/></item><item>2</item></one-of>"
      "</rule></grammar>";
  struct Case {
    const char* grammar;
    const char* keys;
    M match;
  } cases[] = {
      {pin, "1", M::Prefix},        {pin, "12", M::Prefix},         {pin, "12#", M::Complete},
      {pin, "123#", M::Complete},   {pin, "1234", M::NoMatch},      {pin, "1#", M::NoMatch},
      {menu, "1", M::CompleteExtendable}, {menu, "12", M::Complete}, {menu, "13", M::NoMatch},
      {menu, "*", M::Prefix},       {menu, "*9", M::Complete},      {menu, "0", M::Prefix},
      {menu, "00", M::CompleteExtendable}, {menu, "0000", M::CompleteExtendable},
      {garbage, "9", M::Prefix},    {garbage, "9*", M::CompleteExtendable}, {garbage, "8", M::NoMatch},
      {recursive, "2", M::Complete}, {recursive, "1112", M::Complete}, {recursive, "11", M::Prefix},
      {recursive, "13", M::NoMatch},
  };
  for (const auto& c : cases) {
    PVXMLSRGSGrammar grammar;
    PString error;
    // A grammar that fails to load ends the whole test here, since the match results would mean
    // nothing.
    ASSERT_TRUE(grammar.Load(c.grammar, error)) << error;
    EXPECT_STREQ(Name(grammar.Match(c.keys)), Name(c.match)) << c.keys << " in " << c.grammar;
  }
}

TEST(GrammarMatch, GrammarsThatAreRefused)
{
  // In order: text that is no XML, a wrong top element, a root naming no rule, a reference to a
  // missing rule, a reference into another document, a range whose minimum exceeds its maximum,
  // and a repeat that is no number.
  const char* const refused[] = {
      "not xml",
      "<speak/>",
      "<grammar root=\"none\"><rule id=\"r\">1</rule></grammar>",
      "<grammar root=\"r\"><rule id=\"r\"><ruleref uri=\"#missing\"/></rule></grammar>",
      "<grammar root=\"r\"><rule id=\"r\"><ruleref uri=\"other.grxml#x\"/></rule></grammar>",
      "<grammar root=\"r\"><rule id=\"r\"><item repeat=\"3-1\">1</item></rule></grammar>",
      "<grammar root=\"r\"><rule id=\"r\"><item repeat=\"x\">1</item></rule></grammar>",
  };
  for (const char* text : refused) {
    PVXMLSRGSGrammar grammar;
    PString error;
    EXPECT_FALSE(grammar.Load(text, error)) << text;
    // Load has to explain a refusal as well as return false. The string is new in each round, so
    // text from an earlier round cannot satisfy this.
    EXPECT_FALSE(error.IsEmpty()) << text;
  }
}

TEST(GrammarMatch, Builtins)
{
  struct Case {
    const char* type;
    const char* keys;
    M match;
    // An empty value means the row checks only the match; Value is not called for it.
    const char* value;
  } cases[] = {
      {"digits?length=3", "12", M::Prefix, ""},
      {"digits?length=3", "123", M::Complete, "123"},
      {"digits?minlength=2;maxlength=4", "12", M::CompleteExtendable, "12"},
      {"digits?minlength=2;maxlength=4", "1*", M::NoMatch, ""},
      {"builtin:dtmf/digits?maxlength=2", "123", M::NoMatch, ""},
      {"boolean", "1", M::Complete, "true"},
      {"boolean?y=7;n=9", "9", M::Complete, "false"},
      {"boolean?y=7;n=9", "1", M::NoMatch, ""},
      {"number", "12*5", M::CompleteExtendable, "12.5"},
      {"date", "20260101", M::Complete, "20260101"},
  };
  for (const auto& c : cases) {
    // Parameters follow "?" and are separated by ";", and the prefix "builtin:dtmf/" is optional.
    // Setting y and n replaces the default keys: with "y=7;n=9" the key 1 no longer matches. In a
    // number the star is the decimal point, so "12*5" reads as 12.5.
    auto grammar = PVXMLMakeBuiltinGrammar(c.type);
    ASSERT_NE(grammar, nullptr) << c.type;
    EXPECT_STREQ(Name(grammar->Match(c.keys)), Name(c.match)) << c.type << " " << c.keys;
    if (*c.value != 0) {
      EXPECT_EQ(grammar->Value(c.keys), c.value) << c.type << " " << c.keys;
    }
  }
  // An unknown type gives a null pointer, not a grammar that matches nothing, so callers have to
  // test the result.
  EXPECT_EQ(PVXMLMakeBuiltinGrammar("nonsense"), nullptr);
}

// A field's grammar: the termination character, and a complete input held
// for it while termtimeout runs.
TEST(GrammarMatch, FieldGrammarTermination)
{
  using G = PVXMLGrammar;
  struct Case {
    // When false, "12" fills the field at the second digit. When true, the same keys stay pending
    // until # or the time-out arrives.
    bool waitForTerm;
    const char* keys;
    bool timeout;  // the time-out follows the keys
    // NoInput also stands for input that is still being collected, as in the waiting row "12".
    G::GrammarState state;
    const char* value;
  } cases[] = {
      {false, "12", false, G::Filled, "12"},
      {false, "1#", false, G::NoMatch, "1"},
      {true, "12", false, G::NoInput, ""},
      {true, "12#", false, G::Filled, "12"},
      {true, "123", false, G::NoMatch, "123"},
      {true, "12", true, G::Filled, "12"},
      {true, "1", true, G::NoMatch, "1"},
      {true, "", true, G::NoInput, ""},
      {false, "#", false, G::NoMatch, ""},
  };
  for (const auto& c : cases) {
    PVXMLDTMFGrammar grammar(nullptr, PVXMLMakeBuiltinGrammar("digits?length=2"), "#", c.waitForTerm);
    // Keys go in one at a time because each can change the state: while waiting, "12" is held as
    // complete and the 3 after it turns the result into NoMatch.
    for (const char* k = c.keys; *k != 0; ++k)
      grammar.OnUserInput(PString(*k));
    // The time-out settles whatever has been collected: "12" becomes Filled, "1" becomes NoMatch,
    // and no keys at all remain NoInput.
    if (c.timeout)
      grammar.OnTimeout();
    EXPECT_EQ(grammar.GetState(), c.state) << c.keys << (c.waitForTerm ? " waiting" : "");
    // The value never includes the termination character, so "1#" leaves "1". Rows that end in
    // NoInput have no settled value to compare.
    if (c.state != G::NoInput) {
      EXPECT_EQ(grammar.GetValue(), c.value) << c.keys;
    }
  }
}
