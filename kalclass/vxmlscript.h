// ECMAScript for a VoiceXML session: an embedded engine of its own per
// session, made when a document first needs ECMAScript, with the VoiceXML
// scopes, a memory cap and a time limit on every evaluation. Scripts get no
// file, network or process access: the engine has none built in and none is
// bound here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <kalcore/kalcore.h>

class PXMLElement;

class PVXMLScript {
 public:
  // Innermost last; a scope's variables are seen from every scope inside it.
  enum Scope { Session, Application, Document, Dialog, Anonymous, NumScopes };

  struct Limits {
    // Bytes the engine may hold for the session at once.
    size_t memoryBytes = 16 * 1024 * 1024;
    // Milliseconds one evaluation may run.
    unsigned timeMs = 2000;
  };

  enum ValueType { Undefined, Null, Boolean, Number, String, Object };
  struct Value {
    ValueType type = Undefined;
    PString text;  // the value as a string; empty for undefined and null
    bool truth = false;
  };

  PVXMLScript();
  explicit PVXMLScript(const Limits& limits);
  ~PVXMLScript();
  PVXMLScript(const PVXMLScript&) = delete;
  PVXMLScript& operator=(const PVXMLScript&) = delete;

  // False when the engine could not be created (it is made now if it was
  // not yet).
  bool IsOpen() const;

  // A new, empty scope object (and new ones inside it: a new document
  // has a new dialog and anonymous scope).
  void ResetScope(Scope scope);
  // Scope by its VoiceXML name ("dialog"), or NumScopes.
  static Scope ScopeByName(const PString& name);

  // An expression's value; false with `error` set when it throws, does not
  // parse, or passes the limits.
  bool Evaluate(const PString& expr, Value& value, PString& error);
  bool EvaluateBool(const PString& expr, bool& truth, PString& error);
  // A script; what it declares goes into `target`.
  bool Run(const PString& source, Scope target, PString& error);

  // <var>: declares `name` in `scope` with the expression's value, or
  // undefined without one. The name may carry a scope ("document.x").
  bool Declare(const PString& name, const PString& expr, Scope scope, PString& error);
  // <assign>: to a declared variable, searched from the innermost scope.
  bool Assign(const PString& name, const PString& expr, PString& error);
  // The same with a string value (a field's input).
  bool AssignString(const PString& name, const PString& value, PString& error);
  // Sets `name` in `scope` to a string, declaring it when needed.
  bool SetString(Scope scope, const PString& name, const PString& value);
  // Sets a number.
  bool SetNumber(Scope scope, const PString& name, double value);
  // Sets `name` to an object made of `members` (name, value) pairs.
  bool SetObject(Scope scope, const PString& name, const std::vector<std::pair<PString, PString>>& members);
  // <clear>: sets a declared variable to undefined.
  bool Clear(const PString& name, PString& error);
  // True when the variable is declared and its value is not undefined.
  bool IsDefined(const PString& name);
  // True when the variable is declared in some scope.
  bool IsDeclared(const PString& name);
  // A session variable at a dotted path ("telephone.dnis"), made read-only
  // for scripts from the next evaluation on.
  void SetSessionString(const PString& path, const PString& value);
  // Values carried between contexts: evaluated here, then declared there
  // one by one or as the members of one object.
  void ClearCarried();
  bool Carry(const PString& name, const PString& expr, PString& error);
  void CarryInto(Scope scope);
  void CarryAsObject(Scope scope, const PString& name);
  // Keeps the document, dialog and anonymous scopes (for a subdialog), and
  // brings back the last kept.
  void PushScopes();
  void PopScopes();
  // A parsed XML document readable as a DOM (the result of <data>).
  bool SetDocument(Scope scope, const PString& name, PXMLElement* root, PString& error);

  // Bytes the engine holds now, and the most it ever held (none before it
  // is made).
  size_t GetMemoryUsed() const;
  size_t GetMemoryPeak() const;

  // `text` as an ECMAScript string literal.
  static PString Quote(const PString& text);

  // A variable name that may carry a scope: "x", "document.x", "a.b".
  static bool IsValidName(const PString& name);

  struct Heap;

 private:
  std::unique_ptr<Heap> heap;
};
