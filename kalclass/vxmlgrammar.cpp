// Digit grammars, and the session's loading of a field's grammar.
#include <algorithm>

#include "kalclass/vxml.h"

// ---------------------------------------------------------------- grammars

PVXMLGrammar::PVXMLGrammar(PXMLElement* field)
    : field(field), state(NoInput)
{
}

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

  value += input.Left(pos);
  state = (value.GetLength() < minDigits || value.GetLength() > maxDigits) ? NoMatch : Filled;
  return true;
}

void PVXMLDigitsGrammar::OnTimeout()
{
  if (!value.IsEmpty())
    state = NoMatch;
}

// ---------------------------------------------------------------- loading

bool PVXMLSession::LoadGrammar()
{
  {
    PWaitAndSignal m(sessionMutex);
    if (grammar != nullptr) {
      PTRACE(2, "PVXML\tWarning: can only process one grammar at a time, ignoring previous grammar");
      delete grammar;
      grammar = nullptr;
    }
  }

  if (currentNode == nullptr || !currentNode->IsElement())
    return false;
  auto* element = static_cast<PXMLElement*>(currentNode);

  const PString type = element->GetAttribute("type");
  if (type.IsEmpty())
    return false;

  const PStringArray tokens = type.Tokenise("?;", true);
  if (tokens.IsEmpty() || !(tokens[0] *= "digits"))
    return false;

  PINDEX minDigits = 1;
  PINDEX maxDigits = 100;
  for (PINDEX i = 1; i < tokens.GetSize(); ++i) {
    const PStringArray parts = tokens[i].Tokenise("=", true);
    if (parts.GetSize() != 2)
      continue;
    // Negative lengths read as 0, like any other non-number.
    const PINDEX number = PINDEX(std::max<long>(parts[1].AsInteger(), 0));
    const PCaselessString key = parts[0];
    if (key == "minlength")
      minDigits = number;
    else if (key == "maxlength")
      maxDigits = number;
    else if (key == "length")
      minDigits = maxDigits = number;
  }

  auto* newGrammar = new PVXMLDigitsGrammar(element, minDigits, maxDigits, PString());
  PWaitAndSignal m(sessionMutex);
  delete grammar;
  grammar = newGrammar;
  return true;
}

PVXMLGrammar::GrammarState PVXMLSession::GetGrammarState(bool& hasGrammar)
{
  PWaitAndSignal m(sessionMutex);
  hasGrammar = grammar != nullptr;
  return hasGrammar ? grammar->GetState() : PVXMLGrammar::NoInput;
}
