// Digit grammars: what a field collects from the caller's keys.
#pragma once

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
