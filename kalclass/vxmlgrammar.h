// DTMF grammars: what a field collects from the caller's keys.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <kalcore/kalcore.h>

#include "kalclass/pxml.h"

class PVXMLGrammar : public PObject {
  PCLASSINFO(PVXMLGrammar, PObject)

 public:
  enum GrammarState {
    Filled,   // a complete input was collected
    NoInput,  // nothing complete yet
    NoMatch,  // input was collected that does not fit
  };

  explicit PVXMLGrammar(PXMLElement* field);

  // True when the grammar is complete after the input.
  virtual bool OnUserInput(const PString& input);
  // The field's no-input time has run out.
  virtual void OnTimeout();

  PString GetValue() const { return value; }
  // The value as an ECMAScript expression, for the field's variable.
  virtual PString GetValueScript() const;
  // The keys so far are a match that no key extends, held for the
  // termination character.
  virtual bool IsWaitingForTerm() const { return false; }
  GrammarState GetState() const { return state; }
  PXMLElement* GetField() const { return field; }
  // The element goes away with its document.
  void SetField(PXMLElement* element) { field = element; }

 protected:
  PXMLElement* field;
  PString value;
  GrammarState state;
};

class PVXMLDigitsGrammar : public PVXMLGrammar {
  PCLASSINFO(PVXMLDigitsGrammar, PVXMLGrammar)

 public:
  PVXMLDigitsGrammar(PXMLElement* field, PINDEX minDigits, PINDEX maxDigits, const PString& terminators);

  bool OnUserInput(const PString& input) override;
  void OnTimeout() override;

 protected:
  PINDEX minDigits;
  PINDEX maxDigits;
  PString terminators;
};

// What a grammar says of the keys collected so far.
enum class PVXMLMatch {
  NoMatch,             // no input that starts like this matches
  Prefix,              // more keys may make it match
  Complete,            // a match that no further key extends
  CompleteExtendable,  // a match, and further keys may make a longer one
};

// The grammars proper: builtin, options and choices, SRGS.
class PVXMLKeyMatcher {
 public:
  virtual ~PVXMLKeyMatcher() = default;
  virtual PVXMLMatch Match(const PString& keys) const = 0;
  // The value of keys that match, as text and as ECMAScript.
  virtual PString Value(const PString& keys) const { return keys; }
  virtual PString ValueScript(const PString& keys) const;
};

// Builtin grammars by their type text, "digits?minlength=2;maxlength=5",
// "boolean?y=1;n=2", also with "builtin:dtmf/" before it; null for a
// type that is not one.
std::unique_ptr<PVXMLKeyMatcher> PVXMLMakeBuiltinGrammar(const PString& type);

// Matches one of a list of key strings; the value is the entry's.
class PVXMLChoiceMatcher : public PVXMLKeyMatcher {
 public:
  struct Entry {
    PString keys;
    PString value;
    PString valueScript;
  };
  explicit PVXMLChoiceMatcher(std::vector<Entry> entries) : entries(std::move(entries)) {}
  PVXMLMatch Match(const PString& keys) const override;
  PString Value(const PString& keys) const override;
  PString ValueScript(const PString& keys) const override;

 private:
  std::vector<Entry> entries;
};

// A field's grammar over a matcher: keys end with the termination
// character or when the match can go no further; the time-outs settle the
// rest.
class PVXMLDTMFGrammar : public PVXMLGrammar {
  PCLASSINFO(PVXMLDTMFGrammar, PVXMLGrammar)

 public:
  // `waitForTerm`: a complete match is held for the termination character
  // (until the time-out) instead of ending the input at once.
  PVXMLDTMFGrammar(PXMLElement* field, std::unique_ptr<PVXMLKeyMatcher> matcher, const PString& termChar,
                   bool waitForTerm = false);

  bool OnUserInput(const PString& input) override;
  void OnTimeout() override;
  PString GetValueScript() const override;
  bool IsWaitingForTerm() const override { return waiting; }

  // Keys beyond this many make the input a no-match.
  static constexpr PINDEX MaxKeys = 64;

 protected:
  void Settle(PVXMLMatch match);

  std::unique_ptr<PVXMLKeyMatcher> matcher;
  PString termChar;
  PString keys;
  bool waitForTerm;
  bool waiting = false;
};
