// The codecs of calls to the real vocarta: G.723.1 offered only with "Allow
// G.723.1" on, and then the "_g7231" variant of every prompt is what the
// caller gets, frame for frame; DTMF tones in the caller's GSM or G.729A
// audio reach the document's grammars.
#include <regex>

#include <kalclass/pwavfile.h>

#include "ivr_run.h"
#include "telvane/codec_g7231.h"

using namespace ivr_test;

namespace {

using Frames = std::vector<std::vector<BYTE>>;

const char* const Document =
    "<?xml version=\"1.0\"?>\n"
    "<vxml version=\"2.0\">\n"
    "  <form id=\"only\">\n"
    "    <block>\n"
    "      <audio src=\"chime.wav\"/>\n"
    "    </block>\n"
    "  </form>\n"
    "</vxml>\n";

// Well-formed G.723.1 frames of both rates with made-up contents; none is
// all zeros, which is what a recording of silence holds.
Frames PromptFrames(size_t count) {
  Frames frames;
  uint32_t state = 99;
  for (size_t i = 0; i < count; i++) {
    std::vector<BYTE> frame(i % 4 == 3 ? 20 : 24);
    for (BYTE& b : frame)
      b = BYTE((state = state * 1664525u + 1013904223u) >> 24);
    frame[0] = BYTE((frame[0] & 0xfc) | (frame.size() == 20 ? 1 : 0));
    frame[1] |= 1;
    frames.push_back(frame);
  }
  return frames;
}

bool WriteFrames(const fs::path& path, const Frames& frames) {
  PWAVFile file(PString(path.string()), PFile::WriteOnly, PFile::ModeDefault, PWAVFile::WAVFormatMSG7231);
  if (!file.IsValid())
    return false;
  for (const auto& frame : frames)
    if (!file.Write(frame.data(), PINDEX(frame.size())))
      return false;
  return file.Close();
}

// A recording's records, each cut to the frame its first byte announces.
Frames ReadFrames(const fs::path& path) {
  Frames frames;
  PWAVFile file(PString(path.string()), PFile::ReadOnly);
  if (!file.IsValid() || file.GetFormat() != PWAVFile::WAVFormatMSG7231)
    return frames;
  BYTE record[PWAVFile::G7231RecordSize];
  while (file.Read(record, sizeof(record)) && file.GetLastReadCount() == PINDEX(sizeof(record)))
    frames.emplace_back(record, record + H323_G7231Codec::FrameLength(record[0]));
  return frames;
}

class G7231Dir : public IVRDir {
 public:
  explicit G7231Dir(bool allow) {
    service_test::WriteFile(*this / "chime.vxml", Document);
    WriteConfig(std::string("Voice Document File=chime.vxml\nAllow G.723.1=") + (allow ? "True" : "False") + "\n");
    std::vector<short> pcm(8000, 0);
    CallTest::WriteWAV((*this / "chime.wav").string(), pcm);
    frames = PromptFrames(40);
    WriteFrames(*this / "chime_g7231.wav", frames);
  }
  Frames frames;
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

TEST(IVRG7231, CallerGetsThePromptsG7231FramesInOrder) {
  G7231Dir dir(true);
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  const fs::path heard = dir / "heard_g7231.wav";
  RelayedCall call = CallThroughRelay(dir, {"--codec", "g7231", "--record", heard.string(), "--duration", "0"});
  ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(call.dial.Field("answered"), "true");
  EXPECT_EQ(call.dial.Field("codec"), "G.723.1");
  // The document's end cleared the call.
  EXPECT_EQ(call.dial.Field("clear_reason"), "remote user");

  // Silence first (recorded as all-zero records), then the file's frames,
  // each as it is, in order.
  Frames received = ReadFrames(heard);
  auto start = std::find(received.begin(), received.end(), dir.frames.front());
  ASSERT_NE(start, received.end()) << received.size() << " frames received";
  EXPECT_GE(start - received.begin(), 10) << "no opening silence";
  Frames played(start, start + std::min<long>(long(dir.frames.size()), received.end() - start));
  EXPECT_EQ(played, dir.frames);

  if (call.wire.Ran()) {
    EXPECT_TRUE(call.wire.Clean()) << call.wire.Problems();
    EXPECT_TRUE(call.wire.Has("h245.g7231_element"));
  }
  std::vector<std::string> log = dir.WaitForCallLog(1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].substr(log[1].rfind(',') + 1), "G.723.1");
}

// The demo's menu and code fields, answered with tones in the audio.
class IVRInBandDigits : public ::testing::TestWithParam<const char*> {};

TEST_P(IVRInBandDigits, ReachTheGrammarsOfTheDemo) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  Call call = Dial(dir, "", {"--duration", "0", "--codec", GetParam(), "--dtmf-mode", "inband", "--dtmf", "5@9,4@20,2@20.4"});
  ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(call.dial.Field("clear_reason"), "remote user");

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
