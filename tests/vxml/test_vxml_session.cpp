// The session without audio: loading documents, references, variables,
// the digits grammar.
#include <fstream>

#include "vxml_fixture.h"

using namespace vxmltest;

// Adds nothing to the fixture. Except for the last test, which uses MakeSession, the sessions here
// are plain stack objects that are not opened, since loading, lookup and evaluation need no audio.
class SessionTest : public VXMLTest {};

TEST_F(SessionTest, LoadTakesFilesURLsAndDocumentText)
{
  const std::string doc = Doc("<form id=\"main\"><block>Hi</block></form>");
  const std::string file = dir->Write("root.vxml", doc);
  // An existing file whose name looks like a URL is taken as the file.
  dir->Write("http:root.vxml", doc);

  // The rows vary how a source is recognised: the scheme FILE and the root element VxMl are
  // accepted in mixed case, while an ftp URL, a missing file and text without markup are refused.
  // The second row names no directory, so it can be found only from the working directory.
  struct Case {
    std::string source;
    bool loads;
  } cases[] = {
      {file, true},
      {"http:root.vxml", true},
      {"FILE://" + file, true},
      {"<?xml version=\"1.0\"?><VxMl><form/></VxMl>", true},
      {"no document here", false},
      {"ftp://host/root.vxml", false},
      {"file://" + dir->File("missing.vxml"), false},
  };
  for (const auto& c : cases) {
    // A fresh session for each row, so that IsLoaded cannot still be true from an earlier load.
    PVXMLSession session;
    EXPECT_EQ(session.Load(c.source), c.loads) << c.source;
    EXPECT_EQ(session.IsLoaded(), c.loads) << c.source;
  }

  PVXMLSession session;
  ASSERT_TRUE(session.Load(file));
  // A plain path ends up as a file URL with the same path; MakeURL later resolves relative
  // references against it.
  EXPECT_EQ(session.GetRootURL().GetScheme(), "file");
  EXPECT_EQ(session.GetRootURL().AsFilePath(), file);
}

TEST_F(SessionTest, DocumentsThatAreNotLoadable)
{
  TraceCapture traces(3);
  struct Case {
    const char* what;
    std::string text;
    // Null where only the refusal is checked. The last two rows are well-formed XML and fail
    // because a form or menu must be a direct child of the root.
    const char* trace;
  } cases[] = {
      {"not XML", "<vxml><form>", "PVXML\tCannot parse root document: ("},
      {"binary", std::string("<vxml\x01\x02\xff", 8), "PVXML\tCannot parse root document: ("},
      {"no dialog", Doc("<block>text</block><var name=\"x\"/>"), nullptr},
      {"form not a child of the root", Doc("<block><form/></block>"), nullptr},
  };
  for (const auto& c : cases) {
    PVXMLSession session;
    EXPECT_FALSE(session.LoadVXML(c.text)) << c.what;
    EXPECT_FALSE(session.IsLoaded()) << c.what;
    if (c.trace != nullptr) {
      EXPECT_TRUE(traces.Contains(c.trace)) << c.what;
    }
  }

  // A menu is a dialog as much as a form is.
  PVXMLSession session;
  EXPECT_TRUE(session.LoadVXML(Doc("<menu id=\"m\"/>")));
  // A loaded document is replaced by a failed one: nothing is left.
  ASSERT_TRUE(session.LoadVXML(Doc("<form/>")));
  EXPECT_FALSE(session.LoadVXML("garbage"));
  EXPECT_FALSE(session.IsLoaded());

  // The two failures trace differently: a file that is read but does not parse gives "Cannot load
  // VXML in", one that cannot be read gives "Cannot load document".
  const std::string bad = dir->Write("bad.vxml", "not xml at all");
  EXPECT_FALSE(session.Load(bad));
  EXPECT_TRUE(traces.Contains("PVXML\tCannot load VXML in file://"));
  EXPECT_FALSE(session.LoadURL(PURL("file://" + dir->File("absent.vxml"))));
  EXPECT_TRUE(traces.Contains("PVXML\tCannot load document file://"));
}

TEST_F(SessionTest, XMLErrorGivesLineAndColumn)
{
  PVXMLSession session;
  EXPECT_FALSE(session.LoadVXML("<vxml>\n<form>\n</vxml>"));
  EXPECT_EQ(session.GetXMLError().Left(6), "(3:2) ");
}

TEST_F(SessionTest, FindFormById)
{
  PVXMLSession session;
  ASSERT_TRUE(session.LoadVXML(Doc("<form id=\"one\"/><FORM ID=\"Two\"/><block><form id=\"three\"/></block>")));
  // An empty id yields the first form. Otherwise ids match in any case, as do the element and
  // attribute names, but a form nested in a block is not found.
  ASSERT_NE(session.FindForm(""), nullptr);
  EXPECT_EQ(session.FindForm("")->GetAttribute("id"), "one");
  ASSERT_NE(session.FindForm("TWO"), nullptr);
  EXPECT_EQ(session.FindForm("two")->GetAttribute("id"), "Two");
  EXPECT_EQ(session.FindForm("three"), nullptr);
}

TEST_F(SessionTest, MakeURLResolvesAgainstTheDocument)
{
  PVXMLSession session;
  // A document loaded from text has no URL: references resolve to nothing.
  ASSERT_TRUE(session.LoadVXML(Doc("<form/>")));
  EXPECT_EQ(session.MakeURL("prompt.wav").AsString(), PURL().AsString());

  const std::string file = dir->Write("root.vxml", Doc("<form/>"));
  ASSERT_TRUE(session.Load(file));
  // The reference replaces the last part of the document's path, so root.vxml gives way to
  // prompt.wav in the same directory. References with a scheme of their own, as below, are kept
  // whole.
  EXPECT_EQ(session.MakeURL("prompt.wav").AsFilePath(), dir->File("prompt.wav"));
  EXPECT_EQ(session.MakeURL("sub/b.wav").AsFilePath(), dir->File("sub/b.wav"));
  EXPECT_EQ(session.MakeURL("https://host/x.wav").AsString(), "https://host/x.wav");
  EXPECT_EQ(session.MakeURL("file:///etc/a.wav").AsFilePath(), "/etc/a.wav");
}

TEST_F(SessionTest, VariablesAndExpressions)
{
  TraceCapture traces(3);
  PVXMLSession session;
  session.SetVar("session.telephone.dnis", "5551234");
  // A name without a scope is stored in the session scope. The prefix "application." selects the
  // document's variables and is stripped, which is why the trace shows plain x.
  session.SetVar("x", "session x");
  session.SetVar("application.x", "document x");
  session.SetVar("application.y", "document y");
  EXPECT_TRUE(traces.Contains("PVXML\tDocument: x = \"document x\""));

  // Scope names match in any case, variable names do not. An unscoped name is sought in the
  // session first, so x gives "session x", and then in the document, so y gives "document y".
  // Digits evaluate to themselves once trimmed; anything unresolved gives an empty string, not an
  // error.
  struct Case {
    const char* expr;
    const char* value;
  } cases[] = {
      {"session.telephone.dnis", "5551234"},
      {"telephone.dnis", "5551234"},
      {"SESSION.telephone.dnis", "5551234"},
      {"x", "session x"},
      {"application.x", "document x"},
      {"y", "document y"},
      {"session.y", "document y"},  // session scope falls back to the document's
      {"42", "42"},
      {"  42 ", "42"},
      {"4 2", ""},
      {"", ""},
      {"nosuch", ""},
      {"Telephone.dnis", ""},  // keys compare exactly
      {"application.dnis", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session.EvaluateExpr(c.expr), c.value) << c.expr;
}

TEST_F(SessionTest, DigitsGrammarOutcomes)
{
  using G = PVXMLGrammar;
  struct Case {
    const char* what;
    PINDEX minDigits, maxDigits;
    const char* terminators;
    std::vector<std::string> inputs;
    // What the last OnUserInput returned. True means that input is complete, not that it matched:
    // "1#" with a minimum of 2 returns true and leaves NoMatch.
    bool lastResult;
    // Whether OnTimeout follows the inputs. It settles an unfinished entry: three digits of four
    // become NoMatch, none at all stays NoInput.
    bool timeout;
    G::GrammarState state;
    // The digits collected, without the terminator or what follows it: "12#9" leaves "12".
    const char* value;
  } cases[] = {
      {"exact length", 4, 4, "", {"1", "2", "3", "4"}, true, false, G::Filled, "1234"},
      {"too few, then silence", 4, 4, "", {"1", "2", "3"}, false, true, G::NoMatch, "123"},
      {"nothing, then silence", 4, 4, "", {}, false, true, G::NoInput, ""},
      {"several digits at once", 1, 3, "", {"12", "3"}, true, false, G::Filled, "123"},
      {"overshoot misses the length", 1, 3, "", {"12", "34"}, false, false, G::NoInput, "1234"},
      {"terminator in range", 2, 5, "#", {"12#9"}, true, false, G::Filled, "12"},
      {"terminator too early", 2, 5, "#", {"1#"}, true, false, G::NoMatch, "1"},
      {"input after completion ignored", 1, 1, "", {"5", "6"}, true, false, G::Filled, "5"},
  };
  for (const auto& c : cases) {
    PVXMLDigitsGrammar grammar(nullptr, c.minDigits, c.maxDigits, c.terminators);
    EXPECT_EQ(grammar.GetState(), G::NoInput);
    bool result = false;
    for (const auto& input : c.inputs)
      result = grammar.OnUserInput(input);
    // Without inputs there is no return value to check, only the initial false.
    if (!c.inputs.empty()) {
      EXPECT_EQ(result, c.lastResult) << c.what;
    }
    if (c.timeout)
      grammar.OnTimeout();
    EXPECT_EQ(grammar.GetState(), c.state) << c.what;
    EXPECT_EQ(grammar.GetValue(), c.value) << c.what;
  }

  // A minimum above the maximum raises one assertion. The counter is compared with its earlier
  // value because it runs on across constructions.
  const unsigned before = PAssertCount();
  PVXMLDigitsGrammar inverted(nullptr, 5, 2, "");
  EXPECT_EQ(PAssertCount(), before + 1);
}

TEST_F(SessionTest, SessionWithoutChannelsQueuesNothing)
{
  // Never opened, the session has no channels: play requests still return true though nothing is
  // queued, while recording and user input are refused. Close must cope with this state too.
  PVXMLSession session;
  EXPECT_TRUE(session.PlayFile("x.wav"));
  EXPECT_TRUE(session.PlaySilence(100));
  EXPECT_FALSE(session.IsPlaying());
  EXPECT_FALSE(session.IsLoaded());
  EXPECT_FALSE(session.StartRecording(dir->File("rec.wav")));
  EXPECT_FALSE(session.EndRecording());
  EXPECT_FALSE(session.OnUserInput("1"));
  session.Close();
}

TEST_F(SessionTest, HoldStopsTheSteps)
{
  auto session = MakeSession();
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block>one</block></form>")));
  // The hold has to come before the first read, because the reads are what move the session on.
  // Thirty frames go past the 20 of initial silence, so an unheld session would have had time to
  // hand "one" to the engine.
  session->HoldExecution("held", 1, 2, 3);
  EXPECT_TRUE(session->IsHeld());
  CodecHarness codec(*session);
  codec.Run(30);
  EXPECT_TRUE(RecordingEngine::Log().empty());
}
