// Real calls over loopback: vocarta-dial calls a stack endpoint with Fast
// Connect and G.711; what each side hears, the DTMF both ways, clearing
// from both sides, and the wire as tshark decodes it.
#include <map>
#include <set>
#include <thread>

#include "call_harness.h"

using namespace CallTest;

namespace {

std::string Port(WORD port) { return "127.0.0.1:" + std::to_string(port); }

std::string RtpPorts() {
  WORD base = WORD(RtpBase() + 100);
  return std::to_string(base) + "-" + std::to_string(base + 99);
}

// Sends tones from the endpoint once its call is up.
std::thread SendFromEndpoint(TestEndPoint& ep, H323Connection::SendUserInputModes mode, std::string tones,
                             int delayMs, int clearAfterMs = 0) {
  return std::thread([&ep, mode, tones, delayMs, clearAfterMs] {
    if (!ep.WaitEstablished(1, 10000))
      return;
    PThread::Sleep(PTimeInterval(delayMs));
    auto connection = ep.Connection(0);
    if (connection == nullptr)
      return;
    connection->SetSendUserInputMode(mode);
    for (char tone : tones) {
      connection->SendUserInputTone(tone, 100);
      PThread::Sleep(PTimeInterval(300));
    }
    if (clearAfterMs > 0) {
      PThread::Sleep(PTimeInterval(clearAfterMs));
      connection->ClearCall();
    }
  });
}

struct CallCase {
  const char* codec;
  bool aLaw;
  const char* dtmfMode;
  H323Connection::SendUserInputModes endpointMode;
  bool endpointClears;
  const char* ptime;
};

class FastConnectCall : public ::testing::TestWithParam<CallCase> {};

}  // namespace

TEST_P(FastConnectCall, AudioBothWaysDigitsBothWaysAndClearing) {
  const CallCase& c = GetParam();
  TestEndPoint ep;
  ASSERT_NE(ep.Port(), 0);
  SignalRelay relay(ep.Port());
  LoopbackCapture capture;
  // TELVANE_NO_CAPTURE=1 takes the route of machines that do not let us capture.
  const bool capturing = std::getenv("TELVANE_NO_CAPTURE") == nullptr && capture.Start("tcp port " + std::to_string(ep.Port()) + " or udp portrange " +
                                       std::to_string(RtpBase()) + "-" + std::to_string(RtpBase() + 99));

  const std::vector<short> sent = Pattern(8000 * 2, 11);
  const std::string in = TempPath(std::string("in_") + c.codec + ".wav");
  const std::string out = TempPath(std::string("out_") + c.codec + ".wav");
  ASSERT_TRUE(WriteWAV(in, sent));

  std::thread endpointSide = SendFromEndpoint(ep, c.endpointMode, "9#", 500, c.endpointClears ? 2500 : 0);
  DialResult dial = RunDial({Port(relay.Port()), "5551234", "--codec", c.codec, "--alias", "Tester", "--play", in,
                             "--record", out, "--dtmf", "1@0.4,2@0.8,#@1.2", "--dtmf-mode", c.dtmfMode, "--duration",
                             c.endpointClears ? "20" : "4", "--ptime", c.ptime, "--rtp-ports", RtpPorts()});
  endpointSide.join();
  ASSERT_TRUE(ep.WaitCleared(1, 5000));
  capture.Stop();

  ASSERT_EQ(dial.lines.size(), 1u);
  EXPECT_EQ(dial.exitCode, 0) << dial.lines[0];
  EXPECT_EQ(dial.Field("answered"), "true");
  EXPECT_EQ(dial.Field("codec"), c.aLaw ? "G.711-ALaw-64k" : "G.711-uLaw-64k");
  EXPECT_EQ(dial.Field("digits_received"), "9#");
  EXPECT_EQ(dial.Field("clear_reason"), c.endpointClears ? "remote user" : "local user");
  EXPECT_EQ(dial.Field("q931_cause"), "16");

  std::vector<CallState> calls = ep.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const CallState& call = calls[0];
  EXPECT_EQ(call.calledNumber, "5551234");
  EXPECT_EQ(call.callerName, "Tester");
  EXPECT_EQ(call.digits, "12#");
  EXPECT_EQ(call.transmitFormat, c.aLaw ? "G.711-ALaw-64k" : "G.711-uLaw-64k");
  EXPECT_EQ(call.receiveFormat, call.transmitFormat);
  EXPECT_EQ(call.endReason, c.endpointClears ? H323Connection::EndedByLocalUser : H323Connection::EndedByRemoteUser);
  EXPECT_EQ(call.remoteRtpAddress, PIPSocket::Address::GetLoopback());

  // G.711 both ways: sample for sample what one encode and decode make of
  // it, except where telephone-events took the place of audio packets (three
  // digits of 100 ms and their end packets), in time with the rest.
  size_t replaceable = std::string(c.dtmfMode) == "rfc2833" ? 3 * (100 + 3 * 30) * 8 : 0;
  AudioMatch atEndpoint = CompareAudio(call.heard, Companded(sent, c.aLaw), 800);
  EXPECT_GE(atEndpoint.offset, 0) << "heard " << call.heard.size() << " samples";
  EXPECT_EQ(atEndpoint.wrong, 0u);
  EXPECT_LE(atEndpoint.replaced, replaceable);
  std::vector<short> dialerHeard;
  ASSERT_TRUE(ReadWAV(out, dialerHeard));
  AudioMatch atDialer = CompareAudio(dialerHeard, Companded(ep.playPattern, c.aLaw), 800);
  EXPECT_GE(atDialer.offset, 0) << "dialer heard " << dialerHeard.size() << " samples";
  EXPECT_EQ(atDialer.wrong, 0u);
  EXPECT_LE(atDialer.replaced, replaceable);

  // Audio packets of the packet time the caller asked for, both ways.
  unsigned payload = unsigned(std::stoi(c.ptime)) * 8;
  unsigned sentAudio = 0, wrongSize = 0;
  for (const auto& packet : call.rtp) {
    if ((packet.bytes[1] & 0x7f) != (c.aLaw ? 8u : 0u))
      continue;
    sentAudio += packet.received ? 0 : 1;
    wrongSize += packet.bytes.size() - 12 != payload ? 1 : 0;
  }
  EXPECT_GT(sentAudio, 50u);
  EXPECT_EQ(wrongSize, 0u);

  // Judged from a real capture where the machine allows one, else from the
  // relayed signalling and the endpoint's RTP packets. tshark finds H.225.0
  // over TPKT on any port by itself.
  TsharkCheck::Result wire =
      capturing ? TsharkCheck::DecodeFile(capture.File(), {"udp.port==" + std::to_string(call.localRtpPort) + ",rtp",
                                                           "udp.port==" + std::to_string(call.localRtpPort + 1) + ",rtcp"})
                : DecodeCall(relay, call);
  if (!wire.Ran())
    GTEST_SKIP() << wire.Error();
  EXPECT_TRUE(wire.Clean()) << wire.Problems() << "\n" << wire.Verbose();

  // Our answer in Connect: Fast Connect with the codec chosen and our RTP
  // address and port.
  auto connects = MessageFields(wire, "0x07");
  ASSERT_EQ(connects.size(), 1u) << "Connect messages decoded";
  const auto& connect = connects[0];
  EXPECT_TRUE(HasField(connect, "h225.fastStart"));
  EXPECT_TRUE(HasField(connect, c.aLaw ? "h245.g711Alaw64k" : "h245.g711Ulaw64k"));
  EXPECT_FALSE(HasField(connect, c.aLaw ? "h245.g711Ulaw64k" : "h245.g711Alaw64k"));
  std::vector<std::string> ports = FieldValues(connect, "h245.tsapIdentifier");
  EXPECT_NE(std::find(ports.begin(), ports.end(), std::to_string(call.localRtpPort)), ports.end());
  for (const auto& ip : FieldValues(connect, "h245.ip4_network"))
    EXPECT_EQ(ip, "127.0.0.1");

  // Sender reports with our canonical name came out in the few seconds of the call.
  if (capturing) {
    std::vector<std::string> types = wire.Values("rtcp.pt");
    EXPECT_NE(std::find(types.begin(), types.end(), "200"), types.end()) << "no sender report";
    std::vector<std::string> names = wire.Values("rtcp.sdes.text");
    EXPECT_NE(std::find(names.begin(), names.end(), "Telvane Test@127.0.0.1"), names.end());
  }

  // The digits, as the decoder reads them.
  std::multiset<std::string> digits;
  if (std::string(c.dtmfMode) == "rfc2833") {
    // One event per sender and timestamp, however many packets repeat it.
    std::map<int, std::string> source, event, timestamp;
    const std::string endpointPort = std::to_string(call.localRtpPort);
    for (const auto& field : wire.Fields()) {
      if (field.name == "udp.srcport")
        source[field.packet] = field.show == endpointPort ? "endpoint" : "dialer";
      else if (field.name == "rtpevent.event_id")
        event[field.packet] = field.show;
      else if (field.name == "rtp.timestamp")
        timestamp[field.packet] = field.show;
    }
    std::set<std::string> seen;
    for (const auto& [packet, id] : event)
      if (seen.insert(source[packet] + "/" + timestamp[packet]).second)
        digits.insert(source[packet] + ":" + id);
    EXPECT_EQ(digits, (std::multiset<std::string>{"dialer:1", "dialer:2", "dialer:11", "endpoint:9", "endpoint:11"}));
  } else {
    for (const auto& value : wire.Values("h245.signalType"))
      digits.insert(value);
    EXPECT_EQ(digits, (std::multiset<std::string>{"1", "2", "#", "9", "#"}));
  }
  ::remove(in.c_str());
  ::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FastConnectCall,
    ::testing::Values(CallCase{"pcmu", false, "uii", H323Connection::SendUserInputAsTone, false, "20"},
                      CallCase{"pcma", true, "rfc2833", H323Connection::SendUserInputAsRFC2833, true, "10"}),
    [](const auto& info) { return std::string(info.param.codec) + "_" + info.param.dtmfMode; });

// A caller offering H.261, H.263 and H.264 video beside G.711, by Fast
// Connect or by H.245: its video proposals are not answered, its video
// channel is refused as a data type we do not take, and the call goes on in
// audio both ways. tshark reads the video capabilities and channels as they
// went on the wire.
TEST(VideoCaller, IsAnsweredInAudioAndItsVideoRefused) {
  const std::vector<short> sent = Pattern(8000 * 2, 13);
  const std::string in = TempPath("video_in.wav");
  ASSERT_TRUE(WriteWAV(in, sent));
  const std::string refused =
      "refused, cause " + std::to_string(unsigned(H245::OpenLogicalChannelRejectCause::dataTypeNotSupported));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string video;
    bool offerOnWire;  // in the relayed call signalling (not on a separate H.245 connection)
  } cases[] = {
      {"Fast Connect", {}, "not answered", true},
      {"H.245 tunnelled", {"--no-fast-start"}, refused, true},
      {"H.245 of its own, version 1", {"--h225-version", "1"}, refused, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEndPoint ep;
    ASSERT_NE(ep.Port(), 0);
    SignalRelay relay(ep.Port());
    const std::string out = TempPath("video_out.wav");
    std::vector<std::string> args = {Port(relay.Port()), "600", "--video", "--play", in, "--record", out,
                                     "--duration", "3", "--rtp-ports", RtpPorts()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DialResult dial = RunDial(args);
    ASSERT_TRUE(ep.WaitCleared(1, 5000));
    ASSERT_EQ(dial.lines.size(), 1u);
    EXPECT_EQ(dial.Field("answered"), "true") << dial.lines[0];
    EXPECT_EQ(dial.Field("codec"), "G.711-uLaw-64k");
    EXPECT_EQ(dial.Field("video"), c.video);
    EXPECT_EQ(dial.Field("clear_reason"), "local user");

    std::vector<CallState> calls = ep.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_GE(CompareAudio(calls[0].heard, Companded(sent, false), 800).offset, 0) << "the endpoint heard no audio";
    std::vector<short> heard;
    ASSERT_TRUE(ReadWAV(out, heard));
    EXPECT_GE(CompareAudio(heard, Companded(ep.playPattern, false), 800).offset, 0) << "the caller heard no audio";
    ::remove(out.c_str());

    TsharkCheck::Result wire = DecodeCall(relay, calls[0]);
    if (!wire.Ran())
      GTEST_SKIP() << wire.Error();
    EXPECT_TRUE(wire.Clean()) << wire.Problems();
    // The offer as tshark reads it: all three kinds, well formed.
    if (c.offerOnWire) {
      for (const char* field : {"h245.h261VideoCapability_element", "h245.h263VideoCapability_element",
                                "h245.genericVideoCapability_element"})
        EXPECT_TRUE(HasField(wire.Fields(), field)) << field << " not on the wire";
    }
  }
  ::remove(in.c_str());
}
