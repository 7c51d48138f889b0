// Real calls over loopback whose media channels H.245 opens: without Fast
// Connect over the tunnel, H.245 on a connection of its own (either side
// connecting, or started by a Facility), and a version 1 caller; then the
// caller's digits in every form H.245 and RTP carry, each press reported
// once. Each call is captured on the loopback interface and judged by tshark.
#include <map>
#include <set>

#include "call_harness.h"

using namespace CallTest;

namespace {

std::string Port(WORD port) { return "127.0.0.1:" + std::to_string(port); }

std::string RtpPorts() {
  WORD base = WORD(RtpBase() + 100);
  return std::to_string(base) + "-" + std::to_string(base + 99);
}

// The packets of one call out of a capture of the loopback interface, which
// other tests use at the same time.
TsharkCheck::Result DecodeOnly(const std::string& file, const std::string& filter,
                               const std::vector<std::string>& decodeAs) {
  std::string part = file + ".part.pcapng";
  std::string command = "tshark -r '" + file + "' -Y '" + filter + "' -w '" + part + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0)
    return TsharkCheck::DecodeFile(file, decodeAs);
  TsharkCheck::Result result = TsharkCheck::DecodeFile(part, decodeAs);
  ::remove(part.c_str());
  return result;
}

// The values of a field in the fields of one message, as numbers.
std::vector<std::string> Values(const H245Message& message, const std::string& name) {
  return FieldValues(message.fields, name);
}

// tshark's indexes of the alternatives we look for.
const char* const RequestTCS = "2";
const char* const RequestOLC = "3";
const char* const ResponseOLCAck = "5";

struct StyleCase {
  const char* name;
  std::vector<std::string> args;
  bool separate;   // H.245 on its own connection
  bool version1;
  bool fastStart;  // the audio still comes with Fast Connect
  const char* h245AddressIn;  // the Q.931 type of the message that gives the H.245 address, or ""
};

class ControlCall : public ::testing::TestWithParam<StyleCase> {};

}  // namespace

TEST_P(ControlCall, AudioAndDigitsReachTheApplicationAsWithFastConnect) {
  const StyleCase& c = GetParam();
  TestEndPoint ep;
  ASSERT_NE(ep.Port(), 0);
  SignalRelay relay(ep.Port());
  LoopbackCapture capture;
  // The separate H.245 connection does not pass the relay: only a capture shows it.
  const bool capturing = std::getenv("TELVANE_NO_CAPTURE") == nullptr &&
                         capture.Start("tcp or udp portrange " + std::to_string(RtpBase()) + "-" +
                                       std::to_string(RtpBase() + 199));

  const std::vector<short> sent = Pattern(8000 * 2, 13);
  const std::string in = TempPath(std::string("ctl_in_") + c.name + ".wav");
  const std::string out = TempPath(std::string("ctl_out_") + c.name + ".wav");
  ASSERT_TRUE(WriteWAV(in, sent));
  std::vector<std::string> args = {Port(relay.Port()), "5550100", "--alias", "Tester", "--play", in, "--record", out,
                                   "--dtmf", "1@0.4,2@0.8,#@1.2", "--duration", "3", "--rtp-ports", RtpPorts()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  DialResult dial = RunDial(args);
  ASSERT_TRUE(ep.WaitCleared(1, 10000));
  capture.Stop();

  ASSERT_EQ(dial.lines.size(), 1u);
  EXPECT_EQ(dial.exitCode, 0) << dial.lines[0];
  EXPECT_EQ(dial.Field("answered"), "true");
  EXPECT_EQ(dial.Field("codec"), "G.711-uLaw-64k");
  std::vector<CallState> calls = ep.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const CallState& call = calls[0];
  EXPECT_TRUE(call.established);
  EXPECT_EQ(call.audioChannelsOpened, 2u);
  EXPECT_EQ(call.digits, "12#");
  EXPECT_EQ(call.calledNumber, "5550100");
  EXPECT_EQ(call.transmitFormat, "G.711-uLaw-64k");
  EXPECT_EQ(call.receiveFormat, "G.711-uLaw-64k");
  EXPECT_EQ(call.endReason, H323Connection::EndedByRemoteUser);
  EXPECT_EQ(call.remoteVersion, c.version1 ? 1u : 4u);
  EXPECT_EQ(call.h245Port != 0, c.separate);

  // Both ways sample for sample, as with Fast Connect.
  AudioMatch atEndpoint = CompareAudio(call.heard, Companded(sent, false), 800);
  EXPECT_GE(atEndpoint.offset, 0) << "heard " << call.heard.size() << " samples";
  EXPECT_EQ(atEndpoint.wrong, 0u);
  std::vector<short> dialerHeard;
  ASSERT_TRUE(ReadWAV(out, dialerHeard));
  AudioMatch atDialer = CompareAudio(dialerHeard, Companded(ep.playPattern, false), 800);
  EXPECT_GE(atDialer.offset, 0) << "dialer heard " << dialerHeard.size() << " samples";
  EXPECT_EQ(atDialer.wrong, 0u);
  unsigned sentAudio = 0, otherTypes = 0;
  for (const auto& packet : call.rtp)
    ((packet.bytes[1] & 0x7f) == 0 ? sentAudio : otherTypes) += packet.received ? 0 : 1;
  EXPECT_GT(sentAudio, 50u);
  EXPECT_EQ(otherTypes, 0u);
  ::remove(in.c_str());
  ::remove(out.c_str());

  if (!capturing)
    GTEST_SKIP() << "no loopback capture here: the wire is not judged";
  std::string filter = "tcp.port==" + std::to_string(ep.Port()) + " || tcp.port==" + std::to_string(relay.Port()) +
                       " || udp.port==" + std::to_string(call.localRtpPort) +
                       " || udp.port==" + std::to_string(call.localRtpPort + 1);
  std::vector<std::string> decodeAs = {"udp.port==" + std::to_string(call.localRtpPort) + ",rtp",
                                       "udp.port==" + std::to_string(call.localRtpPort + 1) + ",rtcp"};
  if (c.separate) {
    filter += " || tcp.port==" + std::to_string(call.h245Port);
    decodeAs.push_back("tcp.port==" + std::to_string(call.h245Port) + ",h245");
  }
  TsharkCheck::Result wire = DecodeOnly(capture.File(), filter, decodeAs);
  if (!wire.Ran())
    GTEST_SKIP() << wire.Error();
  EXPECT_TRUE(wire.Clean()) << wire.Problems() << "\n" << wire.Verbose();

  auto setups = MessageFields(wire, "0x05");
  ASSERT_EQ(setups.size(), 2u) << "the Setup, on both sides of the relay";
  EXPECT_EQ(HasField(setups[0], "h225.fastStart"), c.fastStart);
  // Where the H.245 address came from: the caller's Setup, our Call
  // Proceeding, or the caller's Facility (startH245 is reason 5).
  if (*c.h245AddressIn != '\0') {
    auto carriers = MessageFields(wire, c.h245AddressIn);
    ASSERT_FALSE(carriers.empty()) << c.h245AddressIn;
    EXPECT_TRUE(HasField(carriers[0], "h225.h245Address"));
    if (std::string(c.h245AddressIn) == "0x62") {
      EXPECT_EQ(FieldValues(carriers[0], "h225.reason"), (std::vector<std::string>{"5"}));
    }
  }
  if (std::string(c.h245AddressIn) != "0x05") {
    EXPECT_FALSE(HasField(setups[0], "h225.h245Address"));
  }
  if (c.version1) {
    EXPECT_EQ(FieldValues(setups[0], "h225.protocolIdentifier"), (std::vector<std::string>{"0.0.8.2250.0.1"}));
    // Nothing of later versions: no tunnelling flag, no call identifier.
    EXPECT_FALSE(HasField(setups[0], "h225.h245Tunnelling"));
    EXPECT_FALSE(HasField(setups[0], "h225.callIdentifier"));
  }

  // Who sent what: the endpoint's messages come from its signalling port or
  // its end of the H.245 connection.
  const std::string endpointPort = std::to_string(ep.Port());
  const std::string endpointH245 = std::to_string(call.h245Port);
  auto fromEndpoint = [&](const H245Message& m) { return m.srcPort == endpointPort || (c.separate && m.srcPort == endpointH245); };
  std::vector<H245Message> messages = H245Messages(wire);
  // Over the relay each tunnelled message shows twice; count each side once.
  const H245Message* ourTCS = nullptr;
  const H245Message* ourOLC = nullptr;
  const H245Message* ourAck = nullptr;
  const H245Message* theirOLC = nullptr;
  const H245Message* theirAck = nullptr;
  auto keepFirst = [](const H245Message*& slot, const H245Message& m) {
    if (slot == nullptr)
      slot = &m;
  };
  for (const auto& m : messages) {
    bool ours = fromEndpoint(m);
    if (m.kind == "h245.request" && m.index == RequestTCS && ours)
      keepFirst(ourTCS, m);
    if (m.kind == "h245.request" && m.index == RequestOLC)
      keepFirst(ours ? ourOLC : theirOLC, m);
    if (m.kind == "h245.response" && m.index == ResponseOLCAck)
      keepFirst(ours ? ourAck : theirAck, m);
  }
  ASSERT_NE(ourTCS, nullptr) << "our capability set";
  // Our capability set in our order: A-law, then mu-law (tshark's indexes 1 and 3).
  EXPECT_EQ(Values(*ourTCS, "h245.receiveAudioCapability"), (std::vector<std::string>{"1", "3"}));
  // Every way of user input: basicString, iA5String, generalString, dtmf,
  // hookflash, and telephone-events.
  EXPECT_EQ(Values(*ourTCS, "h245.receiveAndTransmitUserInputCapability"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(Values(*ourTCS, "h245.audioTelephoneEvent"), (std::vector<std::string>{"0-16"}));
  if (c.fastStart) {
    EXPECT_EQ(ourOLC, nullptr);
    EXPECT_EQ(theirOLC, nullptr);
  } else {
    ASSERT_NE(ourOLC, nullptr) << "our OpenLogicalChannel";
    ASSERT_NE(ourAck, nullptr) << "our OpenLogicalChannelAck";
    ASSERT_NE(theirOLC, nullptr);
    ASSERT_NE(theirAck, nullptr);
    // We send: session 1, our RTCP port, no silence suppression, mu-law.
    EXPECT_EQ(Values(*ourOLC, "h245.sessionID"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(Values(*ourOLC, "h245.tsapIdentifier"), (std::vector<std::string>{std::to_string(call.localRtpPort + 1)}));
    EXPECT_EQ(Values(*ourOLC, "h245.silenceSuppression"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(Values(*ourOLC, "h245.audioData"), (std::vector<std::string>{"3"}));
    // We receive: our RTP and RTCP ports in the ack.
    std::vector<std::string> ackPorts = Values(*ourAck, "h245.tsapIdentifier");
    EXPECT_EQ(ackPorts, (std::vector<std::string>{std::to_string(call.localRtpPort), std::to_string(call.localRtpPort + 1)}));
    for (const auto& ip : Values(*ourAck, "h245.ip4_network"))
      EXPECT_EQ(ip, "127.0.0.1");
    // The caller's ack names where it listens, which is where our audio went.
    std::vector<std::string> theirPorts = Values(*theirAck, "h245.tsapIdentifier");
    ASSERT_FALSE(theirPorts.empty());
    EXPECT_EQ(theirPorts[0], std::to_string(call.remoteRtpPort));
  }
  std::multiset<std::string> digits;
  for (const auto& m : messages)
    if (!fromEndpoint(m))
      for (const auto& value : Values(m, "h245.signalType"))
        digits.insert(value);
  // Tunnelled signals show on both sides of the relay.
  size_t copies = c.separate ? 1 : 2;
  EXPECT_EQ(digits.size(), 3 * copies);
  EXPECT_EQ(digits.count("#"), copies);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, ControlCall,
    ::testing::Values(StyleCase{"NoFastStartTunnelled", {"--no-fast-start"}, false, false, false, ""},
                      StyleCase{"SeparateH245WeConnect", {"--no-fast-start", "--separate-h245", "listen"}, true, false, false, "0x05"},
                      StyleCase{"SeparateH245CallerConnects", {"--no-fast-start", "--separate-h245", "connect"}, true, false, false, "0x02"},
                      StyleCase{"FacilityStartH245", {"--separate-h245", "facility"}, true, false, true, "0x62"},
                      StyleCase{"Version1Caller", {"--h225-version", "1"}, true, true, false, "0x02"},
                      StyleCase{"Version1CallerListening", {"--h225-version", "1", "--separate-h245", "listen"}, true, true, false, "0x05"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

struct InputCase {
  const char* name;
  const char* mode;
  const char* digits;
  const char* reported;  // what OnCallerInput got, in all
  const char* field;     // what tshark shows of the caller's input
};

class CallerInput : public ::testing::TestWithParam<InputCase> {};

}  // namespace

// Each form of user input reaches the application, and a press sent several
// ways at once is reported once while one way twice is two presses.
TEST_P(CallerInput, EachPressIsReportedOnce) {
  const InputCase& c = GetParam();
  TestEndPoint ep;
  ASSERT_NE(ep.Port(), 0);
  SignalRelay relay(ep.Port());
  DialResult dial = RunDial({Port(relay.Port()), "--dtmf", c.digits, "--dtmf-mode", c.mode, "--duration", "3",
                             "--rtp-ports", RtpPorts()});
  ASSERT_TRUE(ep.WaitCleared(1, 10000));
  ASSERT_EQ(dial.lines.size(), 1u);
  EXPECT_EQ(dial.Field("answered"), "true") << dial.lines[0];
  std::vector<CallState> calls = ep.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].digits, c.reported);

  TsharkCheck::Result wire = DecodeCall(relay, calls[0]);
  if (!wire.Ran())
    GTEST_SKIP() << wire.Error();
  EXPECT_TRUE(wire.Clean()) << wire.Problems();
  EXPECT_TRUE(wire.Has(c.field)) << wire.Verbose();
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CallerInput,
    ::testing::Values(InputCase{"Signal", "uii", "1@0.4,2@0.8,!@1.2", "12!", "h245.signalType"},
                      InputCase{"Alphanumeric", "alphanumeric", "1@0.4,2@0.8,#@1.2", "12#", "h245.alphanumeric"},
                      InputCase{"IA5String", "ia5", "3@0.4,*@0.8", "3*", "h245.alphanumeric"},
                      InputCase{"GeneralString", "general", "D@0.4,0@0.8", "D0", "h245.alphanumeric"},
                      InputCase{"RFC2833", "rfc2833", "1@0.4,2@0.8,!@1.2", "12!", "rtpevent.event_id"},
                      InputCase{"SignalAndRFC2833", "uii+rfc2833", "1@0.4,1@1.0,#@1.6", "11#", "rtpevent.event_id"},
                      InputCase{"StringEventsAndTones", "alphanumeric+rfc2833+inband", "4@0.4,4@1.2", "44",
                                "h245.alphanumeric"}),
    [](const auto& info) { return std::string(info.param.name); });

// We send user input only in a way the far end's capability set has: a
// side that takes signals only gets signals, whatever we were asked to use.
TEST(CallerInputSent, AWayTheFarEndLacksGivesWayToOneItHas) {
  TestEndPoint ep;
  ASSERT_NE(ep.Port(), 0);
  ep.userInputTypes = {H323_UserInputCapability::SignalToneH245};
  SignalRelay relay(ep.Port());
  DialResult dial = RunDial({Port(relay.Port()), "--dtmf", "7@0.4,8@0.8", "--dtmf-mode", "alphanumeric", "--duration",
                             "2", "--rtp-ports", RtpPorts()});
  ASSERT_TRUE(ep.WaitCleared(1, 10000));
  ASSERT_EQ(dial.lines.size(), 1u);
  std::vector<CallState> calls = ep.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].digits, "78");
  TsharkCheck::Result wire = DecodeCall(relay, calls[0]);
  if (!wire.Ran())
    GTEST_SKIP() << wire.Error();
  EXPECT_TRUE(wire.Clean()) << wire.Problems();
  EXPECT_TRUE(wire.Has("h245.signalType"));
  EXPECT_FALSE(wire.Has("h245.alphanumeric"));
}
