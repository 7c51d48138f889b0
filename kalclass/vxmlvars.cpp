// Variables, expressions and value output.
//
// The program sets and reads variables by name (SetVar, GetVar): the call
// sets the session's. Documents declare and use theirs in ECMAScript; the
// program's variables are there too, session ones read-only.
#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

using PVXMLUtil::IsDigitsOnly;

// ---------------------------------------------------------------- variables

PString PVXMLSession::GetVar(const PString& name) const
{
  // The name is cut at its first dot: "session.lang" gives the scope "session" and the key "lang",
  // a plain "lang" an empty scope. Document variables are kept without their scope, so "dialog.x"
  // and "document.x" read the same entry. An unknown name gives an empty string.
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

  // A prefix other than "session" makes a document variable of the rest: "telephone.dnis" is
  // stored as "dnis", where GetVar("telephone.dnis") finds it before it tries the session's
  // variables.
  if (scope.IsEmpty() || scope == "session") {
    sessionVars.SetAt(key, value);
    if (script != nullptr)
      script->SetSessionString(key, value);
    return;
  }
  PTRACE(3, "PVXML\tDocument: " << key << " = \"" << value << '"');
  documentVars.SetAt(key, value);
  if (script != nullptr) {
    // NumScopes stands for a prefix that names no scope; such a variable goes to the application
    // scope.
    PVXMLScript::Scope target = PVXMLScript::ScopeByName(PString(scope));
    script->SetString(target == PVXMLScript::NumScopes ? PVXMLScript::Application : target, key, value);
  }
}

PVXMLScript& PVXMLSession::GetScript()
{
  if (script == nullptr) {
    script = std::make_unique<PVXMLScript>();
    // What the program has set so far; later SetVar calls go on directly.
    for (const auto& [key, value] : sessionVars)
      script->SetSessionString(key, value);
    // The map holds no scope names, so what was set before the engine existed goes to the
    // application scope.
    for (const auto& [key, value] : documentVars)
      script->SetString(PVXMLScript::Application, key, value);
  }
  return *script;
}

PString PVXMLSession::EvaluateExpr(const PString& expr)
{
  const PString trimmed = expr.Trim();
  // Digits come back as they stand, so "007" keeps its zeros, which a script number would lose. An
  // empty expression passes this test too and gives an empty string.
  if (IsDigitsOnly(trimmed))
    return trimmed;
  // The program's own variables by name first, as they always were read.
  const PString value = GetVar(trimmed);
  // An empty program variable cannot be told from a missing one here, so both go on to the script
  // engine.
  if (!value.IsEmpty())
    return value;
  PVXMLScript::Value result;
  PString error;
  if (!GetScript().Evaluate(trimmed, result, error)) {
    PTRACE(3, "PVXML\tExpression \"" << trimmed << "\" gives nothing: " << error);
    return PString();
  }
  return result.text;
}

bool PVXMLSession::Evaluate(const PString& expr, PVXMLScript::Value& value)
{
  PString error;
  if (GetScript().Evaluate(expr, value, error))
    return true;
  // The event is thrown here, so a caller that gets false has to stop and must not throw a second
  // one.
  Throw("error.semantic", error);
  return false;
}

bool PVXMLSession::EvaluateString(const PString& expr, PString& value)
{
  PVXMLScript::Value result;
  if (!Evaluate(expr, result))
    return false;
  value = result.text;
  return true;
}

// The return value says whether the guard could be evaluated, `result` what it said; false means
// that error.semantic has been thrown, not that the condition failed.
bool PVXMLSession::EvaluateCondition(PXMLElement& element, bool& result)
{
  result = true;
  if (!element.HasAttribute("cond"))
    return true;
  PVXMLScript::Value value;
  if (!Evaluate(element.GetAttribute("cond"), value))
    return false;
  result = value.truth;
  return true;
}

bool PVXMLSession::GetAttributeOrExpr(PXMLElement& element, const char* name, const char* exprName, PString& value)
{
  value = element.GetAttribute(name);
  // A literal attribute wins even when it is empty. With neither attribute present this still
  // succeeds, so callers that need a value test for an empty one themselves.
  if (element.HasAttribute(name) || exprName == nullptr || !element.HasAttribute(exprName))
    return true;
  return EvaluateString(element.GetAttribute(exprName), value);
}

PVXMLScript::Scope PVXMLSession::ScopeOf(PXMLElement& element) const
{
  // The direct parent alone decides: a variable inside a block gets the anonymous scope, which
  // CollectItem empties before the next block runs.
  PXMLElement* parent = element.GetParent();
  if (parent == nullptr || parent->IsNamed("vxml"))
    return PVXMLScript::Document;
  if (parent->IsNamed("form") || parent->IsNamed("menu"))
    return PVXMLScript::Dialog;
  return PVXMLScript::Anonymous;
}

PString PVXMLSession::GetContent(PXMLElement& element)
{
  PString text;
  for (PINDEX i = 0; i < element.GetSize(); ++i) {
    PXMLObject* node = element.GetElement(i);
    if (node != nullptr && !node->IsElement())
      text += static_cast<PXMLData*>(node)->GetString();
  }
  return text;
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
      // SSML's names for the same
      {"telephone", PTextToSpeech::Phone},   {"cardinal", PTextToSpeech::Number},
  };

  // An unknown class stays Literal. className is const, so *= compares here and assigns nothing.
  PTextToSpeech::TextType type = PTextToSpeech::Literal;
  for (const auto& entry : classes)
    if (className *= entry.name)
      type = entry.type;

  PlayText(text, type, 1, 0);
}
