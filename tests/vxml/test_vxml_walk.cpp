// The interpreter: every element of the vocabulary, grammar outcomes,
// speech, and sessions closed under load.
#include <filesystem>
#include <fstream>
#include <set>

#include "kalclass/cypher.h"

#include "vxml_fixture.h"

using namespace vxmltest;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Texts()
{
  std::vector<std::string> texts;
  for (const auto& spoken : RecordingEngine::Log())
    texts.push_back(spoken.text);
  return texts;
}

size_t SpeechFilesLeft(const std::string& dir)
{
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("tts_", 0) == 0)
      ++count;
  return count;
}

}  // namespace

class WalkTest : public VXMLTest {
 protected:
  // Loads `body` into a new PCM session and plays it to its end.
  CodecHarness& Play(const std::string& body, size_t maxFrames = 2000)
  {
    session = MakeSession();
    EXPECT_TRUE(session->LoadVXML(Doc(body)));
    codec = std::make_unique<CodecHarness>(*session);
    codec->Run(maxFrames);
    EXPECT_TRUE(codec->Ended()) << "the document did not finish";
    return *codec;
  }

  // Silence, in frames, between the end of text `id` and the next sound.
  size_t GapAfter(int id)
  {
    const size_t start = Spoken(*codec, id);
    EXPECT_NE(start, CodecHarness::npos) << id;
    if (start == CodecHarness::npos)
      return 0;
    return codec->SilenceFrom(start + RecordingEngine::SamplesPerText) / SamplesPerFrame;
  }

  std::unique_ptr<PVXMLSession> session;
  std::unique_ptr<CodecHarness> codec;
};

TEST_F(WalkTest, TextPromptsPlayInOrderEachAfterThePreviousHasPlayed)
{
  session = MakeSession();
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block>first</block><block>second</block></form>")));
  CodecHarness codec(*session);
  ASSERT_TRUE(codec.RunUntil([&] { return Spoken(codec, 1) != CodecHarness::npos; }, 200));
  EXPECT_EQ(Texts(), std::vector<std::string>{"first"});
  codec.Run(200);
  EXPECT_TRUE(codec.Ended());
  EXPECT_EQ(Texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_LT(Spoken(codec, 1), Spoken(codec, 2));
  // Steps start once the initial silence is over, one node per frame.
  EXPECT_GE(Spoken(codec, 1), InitialSilence);
  EXPECT_LT(Spoken(codec, 1), InitialSilence + 8 * SamplesPerFrame);
  // Speech files go once played.
  EXPECT_EQ(SpeechFilesLeft(dir->Path()), 0u);
}

TEST_F(WalkTest, BreaksPauseForTheirDurations)
{
  struct Case {
    const char* attributes;
    int milliseconds;
  } cases[] = {
      {"size=\"none\"", 0},       {"", 2500},           {"size=\"small\"", 1000}, {"size=\"medium\"", 2500},
      {"size=\"large\"", 5000},   {"time=\"2s\"", 2000}, {"time=\"300ms\"", 300}, {"time=\"300\"", 300},
      {"msecs=\"450\"", 450},     {"SIZE=\"Small\"", 1000},
  };
  std::string body = "<form><block>t0";
  for (size_t i = 0; i < std::size(cases); ++i)
    body += std::string("<break ") + cases[i].attributes + "/>t" + std::to_string(i + 1);
  body += "</block></form>";
  Play(body, 3000);
  ASSERT_EQ(RecordingEngine::Log().size(), std::size(cases) + 1);

  // The steps between two texts cost the same frames whatever the break
  // queues; "none" queues nothing and is the measure of them. The pause
  // itself is exact to the frame (see the play queue's tests); a step that
  // is late by a frame under load is allowed for.
  const size_t base = GapAfter(1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const size_t frames = GapAfter(int(i + 1));
    const size_t expected = base + (size_t(cases[i].milliseconds) + 29) / 30;
    EXPECT_NEAR(double(frames), double(expected), 2.0) << cases[i].attributes;
  }
}

TEST_F(WalkTest, FieldNoInputSilenceFollowsThePromptTimeout)
{
  struct Case {
    const char* prompt;
    int milliseconds;
  } cases[] = {
      {"<prompt timeout=\"2s\">p</prompt>", 2000},
      {"<prompt timeout=\"700ms\">p</prompt>", 700},
      {"<prompt>p</prompt>", 10000},
  };
  for (const auto& c : cases) {
    RecordingEngine::ClearLog();
    std::string body = std::string("<form><field type=\"digits?length=2\">") + c.prompt +
                       "<noinput><goto nextitem=\"after\"/></noinput></field><block name=\"after\">after<exit/></block></form>";
    Play(body, 1000);
    const auto log = RecordingEngine::Log();
    ASSERT_EQ(log.size(), 2u) << c.prompt;
    const size_t frames = GapAfter(log[0].id);
    const size_t expected = size_t(c.milliseconds + 29) / 30;
    EXPECT_GE(frames, expected) << c.prompt;
    EXPECT_LE(frames, expected + 10) << c.prompt;  // steps may lag under load
  }
}

TEST_F(WalkTest, AudioPlaysTheFileOrElseItsContent)
{
  Prompt("hello.wav", 40, 2);
  ASSERT_TRUE(WriteWAV(dir->File("stereo.wav"), std::vector<uint8_t>(960, 1), 1, 2, 8000, 16));
  const std::string file = dir->Write("root.vxml",
                                      Doc("<form><block>"
                                          "<audio src=\"hello.wav\">not heard</audio>"
                                          "<audio src=\"missing.wav\">instead of missing</audio>"
                                          "<audio src=\"stereo.wav\">instead of stereo</audio>"
                                          "<audio>no source</audio>"
                                          "<audio src=\"ftp://host/x.wav\">other scheme</audio>"
                                          "</block></form>"));
  session = MakeSession();
  ASSERT_TRUE(session->Load(file));
  CodecHarness codec(*session);
  codec.Run(500);
  EXPECT_TRUE(codec.Ended());
  const size_t heard = codec.Find(Pattern(40, 2 * SamplesPerFrame));
  EXPECT_GE(heard, InitialSilence);
  EXPECT_LT(heard, InitialSilence + 8 * SamplesPerFrame);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"instead of missing", "instead of stereo", "no source", "other scheme"}));
}

TEST_F(WalkTest, GotoJumpsBetweenFormsAndAMissingFormEndsTheDialogue)
{
  Play("<form><block>one<goto nextitem=\"THIRD\"/>skipped</block></form>"
       "<form id=\"second\"><block>never</block></form>"
       "<form id=\"third\"><block>three<goto nextitem=\"nowhere\"/>after</block></form>");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"one", "three"}));
}

TEST_F(WalkTest, GotoLoopCostsOneFramePerStep)
{
  TraceCapture traces(3);
  session = MakeSession();
  ASSERT_TRUE(session->LoadVXML(Doc("<form id=\"loop\"><goto nextitem=\"loop\"/></form>")));
  CodecHarness codec(*session);
  const size_t frames = 150;
  ASSERT_EQ(codec.Run(frames), frames);
  // The form and its goto alternate, one node per frame after the 20 of
  // initial silence, which start no step.
  const size_t steps = traces.Count("Processing VoiceXML element: <");
  EXPECT_LE(steps, frames - 20 + 1);
  EXPECT_GE(steps, 10u);
}

TEST_F(WalkTest, DisconnectEndsTheWalkAfterWhatIsQueued)
{
  Play("<form><block>bye<disconnect/>never</block></form>");
  EXPECT_EQ(Texts(), std::vector<std::string>{"bye"});
  EXPECT_NE(Spoken(*codec, 1), CodecHarness::npos);
  EXPECT_TRUE(session->IsFinished());
}

TEST_F(WalkTest, UpperAndMixedCaseElementsWork)
{
  Play("<FORM><Block>one<BREAK Size=\"small\"/>two<Value EXPR=\"7\" CLASS=\"Digits\"/></Block></FORM>");
  const auto log = RecordingEngine::Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].text, "seven");
  EXPECT_EQ(log[2].type, PTextToSpeech::Digits);
  EXPECT_NEAR(double(GapAfter(1)), double(GapAfter(2)) + 1000.0 / 30, 3.0);
}

TEST_F(WalkTest, ValuesSpeakVariablesInTheirClass)
{
  session = MakeSession();
  session->SetVar("session.telephone.dnis", "5551234");
  session->SetVar("application.greeting", "hello");
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block>"
                                    "<value expr=\"session.telephone.dnis\" class=\"digits\"/>"
                                    "<value expr=\"telephone.dnis\" class=\"phone\"/>"
                                    "<value expr=\"42\" class=\"number\"/>"
                                    "<value expr=\"4 2\" class=\"number\"/>"
                                    "<value expr=\"nosuchvar\"/>"
                                    "<value expr=\"greeting\" class=\"weird\"/>"
                                    "<value expr=\"greeting\"/>"
                                    "<value expr=\"1\" class=\"CURRENCY\"/><value expr=\"1\" class=\"time\"/>"
                                    "<value expr=\"1\" class=\"date\"/><value expr=\"1\" class=\"ipaddress\"/>"
                                    "<value expr=\"1\" class=\"duration\"/><value expr=\"1\" class=\"literal\"/>"
                                    "</block></form>")));
  CodecHarness codec(*session);
  codec.Run(1000);
  ASSERT_TRUE(codec.Ended());

  // The engine gets the words of the class (a value not of the class's
  // form, as "1" for a time or a date, as it stands).
  using T = PTextToSpeech;
  const std::vector<std::pair<std::string, T::TextType>> expected = {
      {"five five five one two three four", T::Digits}, {"five five five, one two three four", T::Phone},
      {"forty two", T::Number},   {"hello", T::Literal},  {"hello", T::Literal}, {"one dollar", T::Currency},
      {"1", T::Time},             {"1", T::Date},         {"one", T::IPAddress}, {"one second", T::Duration},
      {"1", T::Literal},
  };
  const auto log = RecordingEngine::Log();
  ASSERT_EQ(log.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(log[i].text, expected[i].first) << i;
    EXPECT_EQ(log[i].type, expected[i].second) << i;
  }
}

// A field with a handler for each outcome; those of no-input and no-match
// end the dialogue, which would otherwise collect the field again.
class GrammarTest : public WalkTest {
 protected:
  std::string Field(const std::string& type, const std::string& extra = "")
  {
    return "<form><field type=\"" + type + "\"><prompt timeout=\"300ms\">P</prompt>" + extra +
           "<filled>F</filled><noinput>N<exit/></noinput><nomatch>M<exit/></nomatch></field></form>";
  }

  // Runs the field, sending `digits` one by one once its prompt is heard.
  std::vector<std::string> Outcome(const std::string& type, const std::string& digits,
                                   const std::string& extra = "")
  {
    RecordingEngine::ClearLog();
    session = MakeSession();
    EXPECT_TRUE(session->LoadVXML(Doc(Field(type, extra))));
    codec = std::make_unique<CodecHarness>(*session);
    EXPECT_TRUE(codec->RunUntil([&] { return Spoken(*codec, 1) != CodecHarness::npos; }, 500));
    for (char digit : digits)
      session->OnUserInput(PString(digit));
    codec->Run(800);
    EXPECT_TRUE(codec->Ended());
    return Texts();
  }
};

TEST_F(GrammarTest, OutcomesOfDigitGrammars)
{
  struct Case {
    const char* type;
    const char* digits;
    const char* outcome;  // the handler's text
  } cases[] = {
      {"digits?length=4", "1234", "F"},
      {"digits?length=4", "123", "M"},  // the time between keys runs out
      {"digits?length=4", "", "N"},
      {"digits?length=4", "12#", "M"},
      {"digits?minlength=2;maxlength=5", "12", "F"},
      {"digits?minlength=2;maxlength=5", "12#", "F"},
      {"digits?minlength=2;maxlength=5", "1#", "M"},
      {"digits?minlength=2;maxlength=5", "123456", "F"},  // full at the fifth
      {"DIGITS?LENGTH=1", "7", "F"},
      {"digits", "", "N"},
      {"digits?length=x", "1", "M"},
      {"boolean", "1", "F"},
      {"boolean", "2", "F"},
      {"boolean", "3", "M"},
      {"builtin:dtmf/digits?length=2", "42", "F"},
      // No grammar: no key matches.
      {"", "1", "M"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(c.type, c.digits), (std::vector<std::string>{"P", c.outcome}))
        << c.type << " with \"" << c.digits << '"';
}

TEST_F(GrammarTest, SecondGrammarReplacesTheFirst)
{
  TraceCapture traces(2);
  // The field's length of 4 is replaced by a length of 2.
  EXPECT_EQ(Outcome("digits?length=4", "12", "<grammar type=\"digits?length=2\"/>"),
            (std::vector<std::string>{"P", "F"}));
  EXPECT_TRUE(traces.Contains("PVXML\tWarning: can only process one grammar at a time, ignoring previous grammar"));
}

TEST_F(GrammarTest, DigitDuringThePromptStopsItAndFills)
{
  session = MakeSession();
  // A long prompt file; the handlers are walked after it, so their text is
  // only heard if the flush cut the prompt short.
  Prompt("long.wav", 50, 200);
  const std::string file = dir->Write(
      "root.vxml", Doc("<form><field type=\"digits?length=1\"><prompt><audio src=\"long.wav\"/></prompt>"
                       "<filled>F</filled></field><block>end</block></form>"));
  ASSERT_TRUE(session->Load(file));
  CodecHarness codec(*session);
  const auto prompt = Pattern(50, 200 * SamplesPerFrame);
  ASSERT_TRUE(codec.RunUntil([&] { return codec.Samples().size() > InitialSilence + 20 * SamplesPerFrame; }, 100));
  EXPECT_TRUE(session->OnUserInput("5"));
  codec.Run(3000);
  EXPECT_TRUE(codec.Ended());
  // The prompt was cut within a few frames, then F was heard, not the rest.
  const size_t cut = codec.NextSound(InitialSilence) + 20 * SamplesPerFrame;
  EXPECT_EQ(codec.Find(prompt), CodecHarness::npos);
  const size_t firstF = Spoken(codec, 1);
  ASSERT_NE(firstF, CodecHarness::npos);
  EXPECT_LT(firstF, cut + 10 * SamplesPerFrame);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"F", "end"}));
}

TEST_F(GrammarTest, CatchHandlesTheEventsItNames)
{
  // By name, and in the older form that lists the names in its cond.
  for (const char* attribute : {"event=\"noinput nomatch\"", "cond=\"noinput nomatch\""}) {
    RecordingEngine::ClearLog();
    Play("<form><field type=\"digits?length=3\"><prompt timeout=\"200ms\">P</prompt></field>"
         "<catch " + std::string(attribute) + ">C<exit/></catch></form>",
         1000);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"P", "C"})) << attribute;
  }
}

TEST_F(GrammarTest, InputHammeredWhileStepsDeleteGrammars)
{
  session = MakeSession();
  ASSERT_TRUE(session->LoadVXML(Doc("<form id=\"f\"><field type=\"digits?length=1\"><prompt timeout=\"30ms\"/>"
                                    "<filled/></field><goto nextitem=\"f\"/></form>")));
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread input([&] {
    while (!stop) {
      if (session->OnUserInput("1"))
        ++accepted;
      std::this_thread::yield();
    }
  });
  CodecHarness codec(*session);
  codec.Run(150);
  stop = true;
  input.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_FALSE(codec.Ended());
}

TEST_F(WalkTest, FailedSpeechQueuesNothing)
{
  TraceCapture traces(2);
  session = MakeSession();
  RecordingEngine::SetFailing(true);
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block>lost</block></form>")));
  codec = std::make_unique<CodecHarness>(*session);
  codec->Run(200);
  EXPECT_TRUE(codec->Ended());
  EXPECT_TRUE(traces.Contains("PVXML\tcannot close TTS engine"));
  EXPECT_EQ(codec->NextSound(0), CodecHarness::npos);
  EXPECT_EQ(SpeechFilesLeft(dir->Path()), 0u);

  // Without an engine text is simply not spoken.
  session = std::make_unique<PVXMLSession>();
  ASSERT_TRUE(session->Open(true));
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block>unheard</block></form>")));
  CodecHarness quiet(*session);
  quiet.Run(200);
  EXPECT_TRUE(quiet.Ended());
  EXPECT_EQ(quiet.NextSound(0), CodecHarness::npos);
}

TEST_F(WalkTest, SpeechFilesOfConcurrentCallsNeverCollide)
{
  std::vector<std::unique_ptr<PVXMLSession>> sessions;
  for (int i = 0; i < 8; ++i)
    sessions.push_back(MakeSession());
  std::vector<std::thread> threads;
  for (auto& s : sessions)
    threads.emplace_back([&s] {
      for (int i = 0; i < 20; ++i)
        s->PlayText("text");
    });
  for (auto& t : threads)
    t.join();
  std::set<std::string> paths;
  for (const auto& spoken : RecordingEngine::Log())
    paths.insert(spoken.path);
  EXPECT_EQ(paths.size(), 160u);
  // Queued but never played: closing the sessions removes them.
  sessions.clear();
  EXPECT_EQ(SpeechFilesLeft(dir->Path()), 0u);
}

// Real Festival: the sentence is synthesised, heard, and its file removed.
TEST_F(WalkTest, FestivalSpeechIsHeardAndRemoved)
{
  auto* tts = new PTextToSpeech;
  ASSERT_TRUE(tts->SetEngine("Festival"));
  session = std::make_unique<PVXMLSession>(tts, true);
  ASSERT_TRUE(session->Open(true));
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block>Thank you for calling.</block></form>")));
  CodecHarness codec(*session);
  bool sawFile = false;
  codec.RunUntil(
      [&] {
        sawFile = sawFile || SpeechFilesLeft(dir->Path()) > 0;
        return false;
      },
      1000);
  ASSERT_TRUE(codec.Ended());
  EXPECT_TRUE(sawFile);
  const size_t start = codec.NextSound(0);
  ASSERT_NE(start, CodecHarness::npos);
  size_t last = start;
  for (size_t i = start; i < codec.Samples().size(); ++i)
    if (codec.Samples()[i] != 0)
      last = i;
  const double seconds = double(last - start) / 8000.0;
  EXPECT_GT(seconds, 0.5);
  EXPECT_LT(seconds, 8.0);
  EXPECT_EQ(SpeechFilesLeft(dir->Path()), 0u);
}

// On a G.723.1 call the synthesised PCM file is looked for under its codec
// name, which does not exist: nothing is heard, the file still goes.
TEST_F(WalkTest, SpeechOnAG7231CallIsNotHeardButRemoved)
{
  session = MakeSession(false);
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block>text</block></form>")));
  CodecHarness codec(*session, false);
  codec.Run(200);
  EXPECT_TRUE(codec.Ended());
  EXPECT_EQ(RecordingEngine::Log().size(), 1u);
  for (const auto& frame : codec.Frames())
    EXPECT_EQ(frame, (std::vector<uint8_t>{0x02, 0, 0, 0}));
  EXPECT_EQ(SpeechFilesLeft(dir->Path()), 0u);
}

TEST_F(WalkTest, ClosingMidSynthesisAndMidRecording)
{
  // A synthesiser that takes its time.
  const std::string slow = dir->File("slow2wave");
  std::ofstream(slow) << "#!/bin/sh\ncat > /dev/null\nsleep 1\nout=''; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && "
                         "out=$2; shift; done\nprintf 'RIFF' > \"$out\"\n";
  fs::permissions(slow, fs::perms::owner_all);
  PTextToSpeech_Festival::SetProgram(slow);
  auto* tts = new PTextToSpeech;
  ASSERT_TRUE(tts->SetEngine("Festival"));
  session = std::make_unique<PVXMLSession>(tts, true);
  ASSERT_TRUE(session->Open(true));
  ASSERT_TRUE(session->LoadVXML(Doc("<form><block>slow text</block></form>")));
  ASSERT_TRUE(session->StartRecording(dir->File("rec.wav")));
  CodecHarness codec(*session);
  codec.StartThreads();
  PThread::Sleep(PTimeInterval(1000));
  WithWatchdog(PTimeInterval(0, 20), "close during synthesis", [&] { EXPECT_TRUE(session->Close()); });
  codec.StopThreads();
  PTextToSpeech_Festival::SetProgram("");
  session.reset();
  EXPECT_EQ(SpeechFilesLeft(dir->Path()), 0u);
  PWAVFile recording(dir->File("rec.wav"), PFile::ReadOnly);
  EXPECT_TRUE(recording.IsValid());
  EXPECT_GT(recording.GetDataLength(), 0);
}

// The codec's threads read and write while the call is cleared, over and
// over: Close never deadlocks with them or with a step.
TEST_F(WalkTest, CloseWhileChannelsAreBusyThousandTimes)
{
  const std::string doc = Doc("<form id=\"f\"><block>x<break msecs=\"10\"/></block>"
                              "<field type=\"digits?length=1\"><prompt timeout=\"20ms\"/></field>"
                              "<goto nextitem=\"f\"/></form>");
  PRandomGenerator random(1234);
  // The watchdog guards each round: a deadlock stops one round for good,
  // while a loaded machine only makes every round slower.
  for (int i = 0; i < 1000; ++i) {
    WithWatchdog(PTimeInterval(0, 30), "a close while the channels are busy", [&] {
      auto s = std::make_unique<PVXMLSession>(RecordingEngine::MakeFront(), true);
      ASSERT_TRUE(s->Open(i % 2 == 0));
      ASSERT_TRUE(s->LoadVXML(doc));
      CodecHarness codec(*s, i % 2 == 0);
      codec.StartThreads();
      if (i % 3 == 0)
        s->OnUserInput("1");
      PThread::Sleep(PTimeInterval(random.Generate() % 8));
      s->Close();
      codec.StopThreads();
    });
    if (HasFatalFailure())
      return;
  }
  EXPECT_EQ(PVXMLSession::GetSessionCount(), 0u);
}
