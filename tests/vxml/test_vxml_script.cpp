// The ECMAScript bridge on its own: scopes, declarations, the sweep of what
// scripts create, conversions, and the limits that stop a runaway script.
#include <gtest/gtest.h>

#include "kalclass/vxmlscript.h"

namespace {

using S = PVXMLScript;

std::string Eval(PVXMLScript& script, const char* expr, bool* ok = nullptr)
{
  PVXMLScript::Value value;
  PString error;
  const bool done = script.Evaluate(expr, value, error);
  if (ok != nullptr)
    *ok = done;
  return done ? std::string(value.text.c_str()) : "error: " + std::string(error.c_str());
}

}  // namespace

TEST(ScriptTest, ScopesDeclarationsAndScripts)
{
  PVXMLScript script;
  ASSERT_TRUE(script.IsOpen());
  PString error;
  script.SetSessionString("telephone.dnis", "5551234");
  ASSERT_TRUE(script.Declare("a", "1+2", S::Document, error)) << error;
  ASSERT_TRUE(script.Declare("b", "'x'", S::Dialog, error)) << error;
  ASSERT_TRUE(script.Declare("b", "'inner'", S::Anonymous, error)) << error;
  ASSERT_TRUE(script.Run("var c = 5; function f(n) { return n + a; } a = 10;", S::Dialog, error)) << error;

  struct Case {
    const char* expr;
    const char* value;  // nullptr: an error
  } cases[] = {
      {"a + 1", "11"},  // the script's write reached the document's a
      {"document.a", "10"},
      {"session.telephone.dnis", "5551234"},
      {"b", "inner"},  // the innermost scope first
      {"dialog.b", "x"},
      {"dialog.c", "5"},  // the script's var went to its scope
      {"f(1)", "11"},
      {"typeof nosuch", "undefined"},
      {"nosuch", nullptr},
      {"4 2", nullptr},
      {"'a' + \"b\"", "ab"},
      {"[1,2].length == 2", "true"},
      {"({x: 1}).x", "1"},
      {"throw new Error('boom')", nullptr},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const std::string got = Eval(script, c.expr, &ok);
    if (c.value == nullptr)
      EXPECT_FALSE(ok) << c.expr << " gave " << got;
    else
      EXPECT_EQ(got, c.value) << c.expr;
  }

  // A new dialog scope drops the dialog's variables and the anonymous ones.
  script.ResetScope(S::Dialog);
  EXPECT_EQ(Eval(script, "typeof c"), "undefined");
  EXPECT_EQ(Eval(script, "b"), "error: ReferenceError: identifier 'b' undefined");
  EXPECT_EQ(Eval(script, "a"), "10");

  // Assignment needs a declared variable; session variables are read-only.
  EXPECT_TRUE(script.Assign("a", "a * 2", error)) << error;
  EXPECT_EQ(Eval(script, "document.a"), "20");
  EXPECT_FALSE(script.Assign("zz", "1", error));
  EXPECT_FALSE(script.AssignString("session.telephone", "x", error));
  EXPECT_TRUE(script.Run("session.telephone.dnis = 'changed'; session.extra = 1;", S::Document, error)) << error;
  EXPECT_EQ(Eval(script, "session.telephone.dnis"), "5551234");
  EXPECT_TRUE(script.IsDeclared("a"));
  EXPECT_TRUE(script.Clear("a", error));
  EXPECT_TRUE(script.IsDeclared("a"));
  EXPECT_FALSE(script.IsDefined("a"));
  EXPECT_FALSE(script.IsDeclared("nosuch"));
  EXPECT_FALSE(script.Declare("1x", "1", S::Dialog, error));
}

TEST(ScriptTest, RunawayScriptsAreStoppedAndTheEngineGoesOn)
{
  PVXMLScript::Limits limits;
  limits.memoryBytes = 4 * 1024 * 1024;
  limits.timeMs = 200;
  PVXMLScript script(limits);
  ASSERT_TRUE(script.IsOpen());
  PString error;
  ASSERT_TRUE(script.Declare("kept", "'still here'", S::Document, error));
  const char* runaways[] = {
      "while (true) {}",
      "(function f() { return f() + 1; })()",
      "(function () { var x = []; for (;;) x.push(new Array(1000).join('x') + Math.random()); })()",
      "({toString: function () { for (;;) {} }})",
      "var s = 'x'; for (;;) s = s + s;",
  };
  for (const char* source : runaways) {
    bool ok = true;
    const std::string got = Eval(script, source, &ok);
    EXPECT_FALSE(ok) << source << " gave " << got;
    EXPECT_EQ(Eval(script, "kept"), "still here") << "after " << source;
    EXPECT_LE(script.GetMemoryUsed(), limits.memoryBytes);
  }
  EXPECT_LE(script.GetMemoryPeak(), limits.memoryBytes);
  EXPECT_FALSE(script.Run("for (;;) {}", S::Document, error));
  EXPECT_EQ(Eval(script, "1 + 1"), "2");
}

TEST(ScriptTest, PlainVariablesWaitForTheEngineAndReachIt)
{
  // The same steps on an engine made at once and on one made only when an
  // expression needs it: every answer, and the scopes after, are the same.
  PVXMLScript eager;
  ASSERT_TRUE(eager.IsOpen());
  PVXMLScript lazy;
  auto steps = [](PVXMLScript& s) {
    PString error;
    std::string answers;
    auto note = [&answers](bool b) { answers += b ? '1' : '0'; };
    s.SetSessionString("telephone.dnis", "5551234");
    s.SetSessionString("telephone.ani", "root");
    s.SetSessionString("protocol", "h323");
    note(s.SetString(S::Application, "greeting", "hi"));
    note(s.SetNumber(S::Document, "count", 3));
    note(s.SetNumber(S::Document, "half", 0.5));
    s.ResetScope(S::Dialog);
    note(s.Declare("choice", "", S::Dialog, error));
    note(s.Declare("choice", " ", S::Anonymous, error));
    note(s.IsDeclared("choice"));
    note(s.IsDefined("choice"));
    note(s.AssignString("choice", "42", error));  // the innermost one
    note(s.IsDefined("choice"));
    note(s.Clear("count", error));
    note(s.IsDeclared("count"));
    note(s.IsDefined("count"));
    note(s.IsDefined("telephone"));
    note(s.IsDeclared("session"));
    note(s.IsDeclared("toString"));
    note(s.Declare("gone", "", S::Anonymous, error));
    s.ResetScope(S::Anonymous);  // and the anonymous choice with it
    note(s.IsDeclared("gone"));
    note(s.IsDefined("choice"));
    note(s.AssignString("choice", "7", error));  // now the dialog's
    note(s.Declare("later", "", S::Dialog, error));
    // A field's input comes as a quoted string.
    note(s.Declare("keyed", S::Quote("12'3\\\x01").c_str(), S::Dialog, error));
    note(s.SetObject(S::Dialog, "keyed$", {{"utterance", "12'3"}, {"inputmode", "dtmf"}}));
    return answers;
  };
  EXPECT_EQ(steps(lazy), steps(eager));
  EXPECT_EQ(lazy.GetMemoryUsed(), 0u) << "no engine before an expression";
  EXPECT_GT(eager.GetMemoryUsed(), 0u);

  const char* reads[] = {
      "choice + ':' + dialog.choice + ':' + anonymous.choice",
      "session.telephone.dnis + session.telephone.ani + session.protocol",
      "greeting + count + half + typeof count",
      "Object.keys(document).join() + '|' + Object.keys(dialog).join() + '|' + Object.keys(session).join()",
      "typeof gone",
      "encodeURIComponent(keyed)",
      "keyed$.utterance + ':' + keyed$.inputmode + ':' + Object.keys(keyed$).join()",
  };
  for (const char* expr : reads)
    EXPECT_EQ(Eval(lazy, expr), Eval(eager, expr)) << expr;
  EXPECT_EQ(Eval(lazy, "session.telephone.dnis + choice + half"), "555123470.5");
  EXPECT_GT(lazy.GetMemoryUsed(), 0u);

  // A declared value: a field's quoted input waits with the rest, anything
  // else goes to the engine; the outcome is the same either way.
  const char* values[] = {"'1' + '2'", "'a\nb'", "'\\xe9'", "'\\x41\\\\'", "'it\\'s'", "'open", "''"};
  for (const char* expr : values) {
    PVXMLScript early, late;
    ASSERT_TRUE(early.IsOpen());
    PString earlyError, lateError;
    EXPECT_EQ(late.Declare("v", expr, S::Dialog, lateError), early.Declare("v", expr, S::Dialog, earlyError)) << expr;
    const char* read = "typeof v + ':' + encodeURIComponent(v)";
    EXPECT_EQ(Eval(late, read), Eval(early, read)) << expr;
  }

  // Errors come from the engine alike, made for them when needed.
  PVXMLScript fresh;
  steps(fresh);
  for (PVXMLScript* s : {&fresh, &eager}) {
    PString assignUndeclared, assignSession, clearUndeclared;
    EXPECT_FALSE(s->AssignString("nosuch", "1", assignUndeclared));
    EXPECT_FALSE(s->AssignString("protocol", "x", assignSession));
    EXPECT_FALSE(s->Clear("nosuch", clearUndeclared));
    PString none;
    EXPECT_TRUE(s->Declare("__proto__", "", S::Dialog, none)) << none;
    EXPECT_FALSE(s->IsDeclared("__proto__"));  // no plain variable in the engine either
    EXPECT_EQ(std::string(assignUndeclared.c_str()) + "|" + assignSession.c_str() + "|" + clearUndeclared.c_str(),
              "ReferenceError: undeclared variable: nosuch|TypeError: read-only session variable: protocol|"
              "undeclared variable: nosuch");
  }
}
