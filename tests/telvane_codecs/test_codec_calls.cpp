// Real calls over loopback with each codec: vocarta-dial offers one, a stack
// endpoint that offers them all takes it. What each side hears against what
// the other sent, DTMF tones in the audio, and the wire as tshark decodes it.
#include <cstdio>
#include <functional>
#include <set>

#include "call_harness.h"
#include "codec_support.h"
#include "telvane/codec_g7231.h"

using namespace CallTest;
using namespace codectest;

namespace {

std::string Port(WORD port) { return "127.0.0.1:" + std::to_string(port); }

std::string RtpPorts() {
  WORD base = WORD(RtpBase() + 100);
  return std::to_string(base) + "-" + std::to_string(base + 99);
}

using Frames = G7231Frames;

// The endpoint plays these frames, then silence descriptors for the rest of the call.
std::vector<BYTE> FrameStream(const Frames& frames, size_t silences) {
  std::vector<BYTE> bytes;
  for (const auto& frame : frames)
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  for (size_t i = 0; i < silences; i++)
    bytes.insert(bytes.end(), {0x02, 0x00, 0x00, 0x00});
  return bytes;
}

class CodecEndPoint;

// Offers every codec of the stack; G.723.1 calls get frames instead of PCM.
class CodecConnection : public TestConnection {
 public:
  CodecConnection(CodecEndPoint& endpoint, unsigned callReference);
  void OnBuildLocalCapabilities() override {
    localCapabilities.SetCapability(0, 0, new H323_G7231Capability);
    localCapabilities.SetCapability(0, 0, new H323_GSM0610Capability);
    localCapabilities.SetCapability(0, 0, new H323_G729Capability(true));
    localCapabilities.SetCapability(0, 0, new H323_G729Capability(false));
    localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw));
    localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
  }
  bool OnOpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;

 private:
  CodecEndPoint& codecs;
};

class CodecEndPoint : public TestEndPoint {
 public:
  // The calls' threads call our overrides: they must be gone before we are.
  ~CodecEndPoint() override {
    RemoveListeners();
    ClearAllCalls();
  }
  H323Connection* CreateConnection(unsigned callReference) override {
    return new CodecConnection(*this, callReference);
  }
  Frames framesToPlay;
  // Each frame written by a G.723.1 decoder (the sink outlives the call).
  MemorySink framesHeard;
};

CodecConnection::CodecConnection(CodecEndPoint& ep, unsigned callReference)
    : TestConnection(ep, callReference), codecs(ep) {}

bool CodecConnection::OnOpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) {
  if (!TestConnection::OnOpenAudioChannel(isEncoding, bufferSize, codec))
    return false;
  if (!codec.IsRawDataChannelNative())
    return true;
  if (isEncoding)
    return codec.AttachChannel(new MemorySource(FrameStream(codecs.framesToPlay, 1000)), true);
  return codec.AttachChannel(&codecs.framesHeard, false);
}

// A call from vocarta-dial with these arguments, and the wire it made.
struct CodecCallRun {
  DialResult dial;
  CallState call;
  TsharkCheck::Result wire;
};

CodecCallRun RunCodecCall(CodecEndPoint& ep, const std::vector<std::string>& options) {
  CodecCallRun run;
  SignalRelay relay(ep.Port());
  LoopbackCapture capture;
  const bool capturing = std::getenv("TELVANE_NO_CAPTURE") == nullptr &&
                         capture.Start("tcp port " + std::to_string(ep.Port()) + " or udp portrange " +
                                       std::to_string(RtpBase()) + "-" + std::to_string(RtpBase() + 99));
  std::vector<std::string> args = {Port(relay.Port()), "5550100", "--rtp-ports", RtpPorts()};
  args.insert(args.end(), options.begin(), options.end());
  run.dial = RunDial(args);
  if (!ep.WaitCleared(1, 5000))
    ADD_FAILURE() << "the endpoint's call did not end";
  capture.Stop();
  std::vector<CallState> calls = ep.Calls();
  if (calls.size() != 1) {
    ADD_FAILURE() << calls.size() << " calls at the endpoint";
    return run;
  }
  run.call = calls[0];
  run.wire = capturing ? TsharkCheck::DecodeFile(capture.File(),
                                                 {"udp.port==" + std::to_string(run.call.localRtpPort) + ",rtp",
                                                  "udp.port==" + std::to_string(run.call.localRtpPort + 1) + ",rtcp"})
                       : DecodeCall(relay, run.call);
  return run;
}

// The wire: clean; the chosen codec alone in our Fast Connect answer, or
// without Fast Connect in the logical channels both sides open; and the
// RTP audio of both directions in its payload type only.
void ExpectWire(const TsharkCheck::Result& wire, bool fastStart, const std::string& codecField,
                const std::set<std::string>& others, unsigned payloadType) {
  if (!wire.Ran()) {
    std::printf("tshark did not run: %s\n", wire.Error().c_str());
    return;
  }
  EXPECT_TRUE(wire.Clean()) << wire.Problems() << "\n" << wire.Verbose();
  std::vector<std::vector<TsharkCheck::Field>> choices;
  if (fastStart) {
    auto connects = MessageFields(wire, "0x07");
    ASSERT_EQ(connects.size(), 1u) << "Connect messages decoded";
    EXPECT_TRUE(HasField(connects[0], "h225.fastStart"));
    choices.push_back(connects[0]);
  } else {
    // tshark numbers the OpenLogicalChannel request 3.
    for (const auto& message : H245Messages(wire))
      if (message.kind == "h245.request" && message.index == "3")
        choices.push_back(message.fields);
    EXPECT_GE(choices.size(), 2u) << "logical channels opened";
  }
  for (const auto& fields : choices) {
    EXPECT_TRUE(HasField(fields, codecField)) << wire.Verbose();
    for (const auto& other : others)
      EXPECT_TRUE(other == codecField || !HasField(fields, other)) << other;
  }
  std::set<std::string> types;
  for (const auto& type : wire.Values("rtp.p_type"))
    if (std::stoi(type) < 96)  // telephone-events are dynamic
      types.insert(type);
  EXPECT_EQ(types, (std::set<std::string>{std::to_string(payloadType)}));
}

const std::set<std::string> AnswerFields = {"h245.g711Ulaw64k", "h245.g711Alaw64k", "h245.g729",
                                            "h245.g729AnnexA",  "h245.gsmFullRate_element", "h245.g7231_element"};

struct SpeechCase {
  const char* codec;
  bool fastStart;
  const char* format;
  const char* codecField;
  unsigned payloadType;
  // Normalised cross-correlation of what is heard against what was sent,
  // once aligned. G.711 leaves next to nothing out; the vocoders keep the
  // shape of speech, not its waveform.
  double minCorrelation;
};

class SpeechCall : public ::testing::TestWithParam<SpeechCase> {};

TEST_P(SpeechCall, EachSideHearsWhatTheOtherSentAndTheWireShowsTheCodec) {
  const SpeechCase& c = GetParam();
  CodecEndPoint ep;
  ASSERT_NE(ep.Port(), 0);
  ep.playPattern = SpeechLike(2.5);
  const std::vector<short> sent = SpeechLike(2.0);
  const std::string in = TempPath(std::string("speech_in_") + c.codec + ".wav");
  const std::string out = TempPath(std::string("speech_out_") + c.codec + ".wav");
  ASSERT_TRUE(WriteWAV(in, sent));

  std::vector<std::string> args = {"--codec", c.codec, "--play", in, "--record", out, "--duration", "3.5"};
  if (!c.fastStart)
    args.push_back("--no-fast-start");
  CodecCallRun run = RunCodecCall(ep, args);
  ASSERT_EQ(run.dial.lines.size(), 1u);
  EXPECT_EQ(run.dial.exitCode, 0) << run.dial.lines[0];
  EXPECT_EQ(run.dial.Field("codec"), c.format);
  EXPECT_EQ(run.dial.Field("rtp_rejected"), "0");
  EXPECT_EQ(run.call.transmitFormat, c.format);
  EXPECT_EQ(run.call.receiveFormat, c.format);
  EXPECT_EQ(run.call.rtpRejected, 0u);
  // Speech is no DTMF: nothing taken for a digit on either side.
  EXPECT_EQ(run.call.digits, "");
  EXPECT_EQ(run.dial.Field("digits_received"), "");

  Alignment atEndpoint = Align(sent, run.call.heard, 4000);
  std::vector<short> dialerHeard;
  ASSERT_TRUE(ReadWAV(out, dialerHeard));
  Alignment atDialer = Align(ep.playPattern, dialerHeard, 4000);
  std::printf("%s: correlation at the endpoint %.3f (delay %u), at the dialer %.3f (delay %u)\n", c.codec,
              atEndpoint.correlation, atEndpoint.delay, atDialer.correlation, atDialer.delay);
  EXPECT_GT(atEndpoint.correlation, c.minCorrelation);
  EXPECT_GT(atDialer.correlation, c.minCorrelation);

  ExpectWire(run.wire, c.fastStart, c.codecField, AnswerFields, c.payloadType);
  ::remove(in.c_str());
  ::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SpeechCall,
    ::testing::Values(SpeechCase{"pcmu", true, "G.711-uLaw-64k", "h245.g711Ulaw64k", 0, 0.99},
                      SpeechCase{"pcma", true, "G.711-ALaw-64k", "h245.g711Alaw64k", 8, 0.99},
                      SpeechCase{"g729", true, "G.729", "h245.g729", 18, 0.7},
                      SpeechCase{"g729a", true, "G.729A", "h245.g729AnnexA", 18, 0.7},
                      SpeechCase{"gsm", true, "GSM-06.10", "h245.gsmFullRate_element", 3, 0.9},
                      SpeechCase{"g729a", false, "G.729A", "h245.g729AnnexA", 18, 0.7},
                      SpeechCase{"gsm", false, "GSM-06.10", "h245.gsmFullRate_element", 3, 0.9}),
    [](const auto& info) { return std::string(info.param.codec) + (info.param.fastStart ? "" : "_h245"); });

// The frames of `heard` from the first one of `expected` on, as many as that has.
Frames FromFirst(const Frames& heard, const Frames& expected) {
  auto start = std::find(heard.begin(), heard.end(), expected.front());
  return Frames(start, start + std::min<long>(long(expected.size()), heard.end() - start));
}

TEST(G7231Call, FramesGoBothWaysUnchangedInPayloadType4) {
  CodecEndPoint ep;
  ASSERT_NE(ep.Port(), 0);
  ep.framesToPlay = SyntheticG7231(40, 3);
  const Frames sent = SyntheticG7231(30, 5);
  const std::string in = TempPath("g7231_in.wav");
  const std::string out = TempPath("g7231_out.wav");
  ASSERT_TRUE(WriteG7231WAV(in, sent));

  CodecCallRun run = RunCodecCall(ep, {"--codec", "g7231", "--play", in, "--record", out, "--duration", "2.5"});
  ASSERT_EQ(run.dial.lines.size(), 1u);
  EXPECT_EQ(run.dial.exitCode, 0) << run.dial.lines[0];
  EXPECT_EQ(run.dial.Field("codec"), "G.723.1");
  EXPECT_EQ(run.call.receiveFormat, "G.723.1");

  // The endpoint's decoder wrote each frame of the file, in order, then the
  // dialer's silence descriptors.
  Frames atEndpoint;
  for (const auto& write : ep.framesHeard.writes)
    atEndpoint.emplace_back(write.begin(), write.end());
  EXPECT_EQ(FromFirst(atEndpoint, sent), sent);
  // The dialer recorded what the endpoint played, frame for frame.
  EXPECT_EQ(FromFirst(ReadG7231WAV(out), ep.framesToPlay), ep.framesToPlay);

  ExpectWire(run.wire, true, "h245.g7231_element", AnswerFields, 4);
  ::remove(in.c_str());
  ::remove(out.c_str());
}

// DTMF as tones in the caller's audio, through each codec, reported by the
// endpoint as caller input. The caller sends silence around the tones.
struct ToneCase {
  const char* codec;
  const char* format;
};

class InBandCall : public ::testing::TestWithParam<ToneCase> {};

TEST_P(InBandCall, TonesInTheAudioAreCallerInput) {
  const ToneCase& c = GetParam();
  CodecEndPoint ep;
  ASSERT_NE(ep.Port(), 0);
  ep.playPattern.assign(8000, 0);
  CodecCallRun run = RunCodecCall(ep, {"--codec", c.codec, "--dtmf", "1@0.3,5@0.6,9@0.9,*@1.2,0@1.5,#@1.8", "--dtmf-mode",
                                       "inband", "--duration", "2.6"});
  ASSERT_EQ(run.dial.lines.size(), 1u);
  EXPECT_EQ(run.dial.exitCode, 0) << run.dial.lines[0];
  EXPECT_EQ(run.call.receiveFormat, c.format);
  EXPECT_EQ(run.call.digits, "159*0#");
  // Tones, not signalling: no user input indication on the wire.
  if (run.wire.Ran()) {
    EXPECT_TRUE(run.wire.Clean()) << run.wire.Problems();
    EXPECT_FALSE(run.wire.Has("h245.signalType"));
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, InBandCall,
                         ::testing::Values(ToneCase{"pcmu", "G.711-uLaw-64k"}, ToneCase{"pcma", "G.711-ALaw-64k"},
                                           ToneCase{"gsm", "GSM-06.10"}, ToneCase{"g729a", "G.729A"}),
                         [](const auto& info) { return std::string(info.param.codec); });

}  // namespace
