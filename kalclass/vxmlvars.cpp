// Variables, expressions and value output.
#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

using PVXMLUtil::IsDigitsOnly;

// ---------------------------------------------------------------- variables

PString PVXMLSession::GetVar(const PString& name) const
{
  const PINDEX dot = name.Find('.');
  const PCaselessString scope = dot == P_MAX_INDEX ? PString() : name.Left(dot);
  const PString key = dot == P_MAX_INDEX ? name : name.Mid(dot + 1);

  const bool sessionScope = scope.IsEmpty() || scope == "session";
  if (sessionScope) {
    if (const PString* value = sessionVars.GetAt(key))
      return *value;
  }
  if (const PString* value = documentVars.GetAt(key))
    return *value;
  // A dotted name need not carry a scope: "telephone.dnis" is the session's
  // "telephone.dnis" when no document variable "dnis" exists.
  if (!sessionScope) {
    if (const PString* value = sessionVars.GetAt(name))
      return *value;
  }
  return PString();
}

void PVXMLSession::SetVar(const PString& name, const PString& value)
{
  const PINDEX dot = name.Find('.');
  const PCaselessString scope = dot == P_MAX_INDEX ? PString() : name.Left(dot);
  const PString key = dot == P_MAX_INDEX ? name : name.Mid(dot + 1);

  if (scope.IsEmpty() || scope == "session") {
    sessionVars.SetAt(key, value);
    return;
  }
  PTRACE(3, "PVXML\tDocument: " << key << " = \"" << value << '"');
  documentVars.SetAt(key, value);
}

PString PVXMLSession::EvaluateExpr(const PString& expr)
{
  const PString trimmed = expr.Trim();
  if (IsDigitsOnly(trimmed))
    return trimmed;
  return GetVar(trimmed);
}

void PVXMLSession::SayAs(const PString& className, const PString& text)
{
  if (text.IsEmpty())
    return;

  static const struct {
    const char* name;
    PTextToSpeech::TextType type;
  } classes[] = {
      {"digits", PTextToSpeech::Digits},     {"number", PTextToSpeech::Number},
      {"currency", PTextToSpeech::Currency}, {"time", PTextToSpeech::Time},
      {"date", PTextToSpeech::Date},         {"phone", PTextToSpeech::Phone},
      {"ipaddress", PTextToSpeech::IPAddress}, {"duration", PTextToSpeech::Duration},
  };

  PTextToSpeech::TextType type = PTextToSpeech::Literal;
  for (const auto& entry : classes)
    if (className *= entry.name)
      type = entry.type;

  PlayText(text, type, 1, 0);
}
