// The codecs of calls to the real vocarta: G.723.1 offered only with "Allow
// G.723.1" on, and then the "_g7231" variant of every prompt is what the
// caller gets, frame for frame; DTMF tones in the caller's GSM or G.729A
// audio reach the document's grammars.
#include <regex>

#include "codec_support.h"
#include "ivr_run.h"

using namespace ivr_test;

namespace {

const char* const Document =
    "<?xml version=\"1.0\"?>\n"
    "<vxml version=\"2.0\">\n"
    "  <form id=\"only\">\n"
    "    <block>\n"
    "      <audio src=\"chime.wav\"/>\n"
    "    </block>\n"
    "  </form>\n"
    "</vxml>\n";

class G7231Dir : public IVRDir {
 public:
  explicit G7231Dir(bool allow) {
    service_test::WriteFile(*this / "chime.vxml", Document);
    WriteConfig(std::string("Voice Document File=chime.vxml\nAllow G.723.1=") + (allow ? "True" : "False") + "\n");
    std::vector<short> pcm(8000, 0);
    CallTest::WriteWAV((*this / "chime.wav").string(), pcm);
    frames = codectest::SyntheticG7231(40, 99);
    codectest::WriteG7231WAV((*this / "chime_g7231.wav").string(), frames);
  }
  codectest::G7231Frames frames;
};

// A call through a relay that keeps the signalling, which tshark then reads.
struct RelayedCall {
  CallTest::DialResult dial;
  TsharkCheck::Result wire;
};

RelayedCall CallThroughRelay(const G7231Dir& dir, std::vector<std::string> args) {
  RelayedCall call;
  CallTest::SignalRelay relay(dir.h323Port);
  std::vector<std::string> all = {"127.0.0.1:" + std::to_string(relay.Port()), "5550723", "--timeout", "20"};
  all.insert(all.end(), args.begin(), args.end());
  call.dial = CallTest::RunDial(all);
  call.wire = CallTest::DecodeCall(relay, CallTest::CallState{});
  return call;
}

TEST(IVRG7231, NotOfferedWhenNotAllowed) {
  G7231Dir dir(false);
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  // A G.723.1-only caller has nothing in common with it.
  RelayedCall refused = CallThroughRelay(dir, {"--codec", "g7231", "--duration", "2"});
  ASSERT_EQ(refused.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(refused.dial.Field("answered"), "false");
  EXPECT_EQ(refused.dial.exitCode, 1);

  // A GSM caller is answered; the capability set it is sent has no G.723.1.
  RelayedCall answered = CallThroughRelay(dir, {"--codec", "gsm", "--duration", "2"});
  ASSERT_EQ(answered.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(answered.dial.Field("answered"), "true") << ivr.Output();
  EXPECT_EQ(answered.dial.Field("codec"), "GSM-06.10");
  if (!answered.wire.Ran())
    GTEST_SKIP() << answered.wire.Error();
  EXPECT_TRUE(answered.wire.Clean()) << answered.wire.Problems();
  EXPECT_TRUE(answered.wire.Has("h245.terminalCapabilitySet_element")) << answered.wire.Verbose();
  EXPECT_TRUE(answered.wire.Has("h245.gsmFullRate_element"));
  EXPECT_FALSE(answered.wire.Has("h245.g7231_element"));
}

// With Fast Connect, and with the channels opened through H.245.
class IVRG7231Call : public ::testing::TestWithParam<bool> {};

TEST_P(IVRG7231Call, CallerGetsThePromptsG7231FramesInOrder) {
  G7231Dir dir(true);
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  const fs::path heard = dir / "heard_g7231.wav";
  std::vector<std::string> args = {"--codec", "g7231", "--record", heard.string(), "--duration", "0"};
  if (!GetParam())
    args.push_back("--no-fast-start");
  RelayedCall call = CallThroughRelay(dir, args);
  ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(call.dial.Field("answered"), "true");
  EXPECT_EQ(call.dial.Field("codec"), "G.723.1");
  // The document's end cleared the call.
  EXPECT_EQ(call.dial.Field("clear_reason"), "remote user");

  // Silence first (recorded as all-zero records), then the file's frames,
  // each as it is, in order.
  codectest::G7231Frames received = codectest::ReadG7231WAV(heard.string());
  auto start = std::find(received.begin(), received.end(), dir.frames.front());
  ASSERT_NE(start, received.end()) << received.size() << " frames received";
  EXPECT_GE(start - received.begin(), 10) << "no opening silence";
  codectest::G7231Frames played(start, start + std::min<long>(long(dir.frames.size()), received.end() - start));
  EXPECT_EQ(played, dir.frames);

  if (call.wire.Ran()) {
    EXPECT_TRUE(call.wire.Clean()) << call.wire.Problems();
    EXPECT_TRUE(call.wire.Has("h245.g7231_element"));
  }
  std::vector<std::string> log = dir.WaitForCallLog(1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].substr(log[1].rfind(',') + 1), "G.723.1");
}

INSTANTIATE_TEST_SUITE_P(Signalling, IVRG7231Call, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FastConnect" : "H245"; });

// The demo's menu and operator offer, answered with tones in the audio.
class IVRInBandDigits : public ::testing::TestWithParam<const char*> {};

TEST_P(IVRInBandDigits, ReachTheGrammarsOfTheDemo) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  Call call = Dial(dir, "", {"--duration", "0", "--codec", GetParam(), "--dtmf-mode", "inband", "--dtmf", "3@5,1@6.5"});
  ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(call.dial.Field("forwarded_to"), "h323:operator@127.0.0.1:1820");

  std::string outcomes;
  std::string output = ivr.Output();
  std::regex outcome("Grammar outcome \"([a-z]+)\"");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), outcome); it != std::sregex_iterator(); ++it)
    outcomes += (outcomes.empty() ? "" : " ") + (*it)[1].str();
  EXPECT_EQ(outcomes, "filled filled") << output;
  std::vector<std::string> log = dir.WaitForCallLog(1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].substr(log[1].rfind(',') + 1), call.dial.Field("codec"));
}

INSTANTIATE_TEST_SUITE_P(Codecs, IVRInBandDigits, ::testing::Values("gsm", "g729a"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
