// Callers whose H.245 goes wrong: no codec in common, capability sets of
// the largest size or of kinds we do not know, channels for codecs never
// offered or with numbers in use, H.245 before the call is ready, an H.245
// connection that never comes and a capability exchange never finished.
// Each call is refused or cleared with a reason, and a call at the same
// time goes on undisturbed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "call_harness.h"

using namespace CallTest;

namespace {

std::string Port(WORD port) { return "127.0.0.1:" + std::to_string(port); }

std::string RtpPorts(unsigned slot) {
  WORD base = WORD(RtpBase() + 100 + slot * 50);
  return std::to_string(base) + "-" + std::to_string(base + 49);
}

using MSG = H245::MultimediaSystemControlMessage;

std::vector<uint8_t> Encoded(const MSG& msg) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(H245::Encode(msg, bytes)) << msg.Name();
  return bytes;
}

MSG CapabilitySet(std::vector<H245::CapabilityTableEntry> table, std::vector<H245::AlternativeCapabilitySet> sets) {
  MSG msg = MSG::Request(H245::RequestMessage::Tag::terminalCapabilitySet);
  auto& tcs = msg.request.terminalCapabilitySet;
  tcs.sequenceNumber = 1;
  tcs.protocolIdentifier = H245::ProtocolId();
  tcs.capabilityTable = std::move(table);
  H245::CapabilityDescriptor descriptor;
  descriptor.simultaneousCapabilities = std::move(sets);
  tcs.capabilityDescriptors = std::vector<H245::CapabilityDescriptor>{descriptor};
  return msg;
}

H245::CapabilityTableEntry Entry(uint16_t number, const H245::Capability& capability) {
  H245::CapabilityTableEntry entry;
  entry.capabilityTableEntryNumber = number;
  entry.capability = capability;
  return entry;
}

H245::Capability Audio(H245::AudioCapability::Tag tag) {
  return H245::Capability::Audio(H245::Capability::Tag::receiveAudioCapability, H245::AudioCapability(tag, 20));
}

MSG OpenChannel(uint16_t number, H245::AudioCapability::Tag tag) {
  MSG msg = MSG::Request(H245::RequestMessage::Tag::openLogicalChannel);
  auto& olc = msg.request.openLogicalChannel;
  olc.forwardLogicalChannelNumber = number;
  auto& forward = olc.forwardLogicalChannelParameters;
  forward.dataType.audioData = H245::AudioCapability(tag, 20);
  forward.multiplexParameters.tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
  forward.multiplexParameters.h2250LogicalChannelParameters.sessionID = 1;
  forward.multiplexParameters.h2250LogicalChannelParameters.mediaControlChannel =
      H245::TransportAddress::IPv4({127, 0, 0, 1}, 9);
  return msg;
}

// A caller made of raw messages: a Setup without Fast Connect, with or
// without tunnelling and H.245 in it, then whatever the test sends.
class RawCaller {
 public:
  RawCaller(WORD port, unsigned callReference) : callReference(callReference) {
    connected = transport.Connect(PIPSocket::Address::GetLoopback(), port, PTimeInterval(0, 5));
    id.guid.fill(uint8_t(callReference));
  }

  bool SendSetup(bool tunnelling, const std::vector<MSG>& h245 = {},
                 std::optional<H225::TransportAddress> h245Address = std::nullopt) {
    H323SignalPDU pdu;
    BuildRawSetup(pdu, callReference, id, "77");
    pdu.GetBody().setup.h245Address = h245Address;
    return Send(pdu, tunnelling, h245);
  }

  // A bare Q.931 Status Enquiry, which the endpoint answers with a Status.
  bool SendStatusEnquiry() {
    Q931 q931;
    q931.SetMessageType(Q931::StatusEnquiryMsg);
    q931.SetCallReference(callReference, false);
    PBYTEArray raw;
    return q931.Encode(raw) && transport.WritePDU(raw);
  }

  // A Facility that only carries tunnelled H.245.
  bool SendH245(const std::vector<MSG>& h245) {
    H323SignalPDU pdu;
    pdu.GetQ931().SetMessageType(Q931::FacilityMsg);
    pdu.GetQ931().SetCallReference(callReference, false);
    pdu.BuildBody(H225::H323_MessageBody::Tag::facility, id);
    pdu.GetBody().facility.reason = H225::FacilityReason::undefinedReason;
    return Send(pdu, true, h245);
  }

  // Reads until `done` holds for a message, the endpoint's Release Complete,
  // or the time is up. The H.245 messages tunnelled to us are kept.
  bool ReadUntil(int timeoutMs, const std::function<bool(const H323SignalPDU&)>& done) {
    PTimeInterval deadline = PTimer::Tick() + PTimeInterval(timeoutMs);
    while (PTimer::Tick() < deadline) {
      transport.SetReadTimeout(PTimeInterval(200));
      PBYTEArray raw;
      if (!transport.ReadPDU(raw)) {
        if (transport.IsTimedOut())
          continue;
        return false;
      }
      rawReceived.emplace_back(raw.begin(), raw.end());
      H323SignalPDU pdu;
      if (pdu.Read(raw) != H323SignalPDU::ReadOK)
        continue;
      if (pdu.GetUUIE().h323_uu_pdu.h245Control)
        for (const auto& bytes : *pdu.GetUUIE().h323_uu_pdu.h245Control) {
          MSG msg;
          if (H245::Decode(bytes.data(), bytes.size(), msg))
            received.push_back(msg);
        }
      if (pdu.GetQ931().GetMessageType() == Q931::ReleaseCompleteMsg) {
        releaseCause = pdu.GetQ931().GetCause();
        return done(pdu);
      }
      if (const auto* address = pdu.GetH245Address(); address != nullptr && *address)
        h245Address = **address;
      if (done(pdu))
        return true;
    }
    return false;
  }

  // What the endpoint sent, as tshark reads it.
  TsharkCheck::Result Decode() const {
    TsharkCheck::Capture capture;
    int signalling = capture.AddTcpFlow(40000, 1720);
    for (const auto& pdu : rawReceived)
      capture.Add(signalling, TsharkCheck::FromServer, TsharkCheck::Tpkt(pdu));
    return capture.Decode({});
  }

  // The H.245 requests and responses of this kind received so far.
  std::vector<H245::RequestMessage> Requests(H245::RequestMessage::Tag tag) const {
    std::vector<H245::RequestMessage> found;
    for (const auto& msg : received)
      if (msg.tag == MSG::Tag::request && msg.request.tag == tag)
        found.push_back(msg.request);
    return found;
  }
  std::vector<H245::ResponseMessage> Responses(H245::ResponseMessage::Tag tag) const {
    std::vector<H245::ResponseMessage> found;
    for (const auto& msg : received)
      if (msg.tag == MSG::Tag::response && msg.response.tag == tag)
        found.push_back(msg.response);
    return found;
  }

  bool connected = false;
  H323TransportTCP transport;
  std::vector<MSG> received;
  std::vector<std::vector<uint8_t>> rawReceived;
  std::optional<H225::TransportAddress> h245Address;
  Q931::CauseValues releaseCause = Q931::ErrorInCauseIE;

 private:
  bool Send(H323SignalPDU& pdu, bool tunnelling, const std::vector<MSG>& h245) {
    pdu.GetUUIE().h323_uu_pdu.h245Tunnelling = tunnelling;
    if (!h245.empty()) {
      auto& control = pdu.GetUUIE().h323_uu_pdu.h245Control.emplace();
      for (const auto& msg : h245)
        control.push_back(Encoded(msg));
    }
    PBYTEArray raw;
    return pdu.Write(raw) && transport.WritePDU(raw);
  }

  unsigned callReference;
  H225::CallIdentifier id{};
};

bool IsRelease(const H323SignalPDU& pdu) { return pdu.GetQ931().GetMessageType() == Q931::ReleaseCompleteMsg; }

class ControlBadInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ep.Port(), 0); }

  // A normal call without Fast Connect, which must come through whatever
  // else happens.
  std::thread GoodCall(DialResult& result, const std::string& duration = "3") {
    return std::thread([this, &result, duration] {
      result = RunDial({Port(ep.Port()), "--no-fast-start", "--dtmf", "5@0.3", "--duration", duration, "--rtp-ports",
                        RtpPorts(0)});
    });
  }

  TestEndPoint ep;
};

}  // namespace

// A caller with no codec in common: its channel cannot open, the call is
// cleared with "incompatible destination", and the next call is answered.
TEST_F(ControlBadInput, NoCodecInCommonIsClearedAndTheNextCallGoesOn) {
  for (const char* fastStart : {"--no-fast-start", "--ptime"}) {
    std::vector<std::string> args = {Port(ep.Port()), "--codec", "gsm", "--duration", "2", "--rtp-ports", RtpPorts(1)};
    args.push_back(fastStart);
    if (std::string(fastStart) == "--ptime")
      args.push_back("20");  // with Fast Connect proposals, refused
    DialResult refused = RunDial(args);
    ASSERT_EQ(refused.lines.size(), 1u);
    EXPECT_EQ(refused.Field("answered"), "false") << refused.lines[0];
    EXPECT_EQ(refused.Field("q931_cause"), "88") << refused.lines[0];
  }
  DialResult good;
  GoodCall(good, "1").join();
  ASSERT_EQ(good.lines.size(), 1u);
  EXPECT_EQ(good.Field("answered"), "true") << good.lines[0];
  EXPECT_EQ(good.Field("codec"), "G.711-uLaw-64k");
}

// Capability sets as big as they can be, or of kinds we do not know, are
// acknowledged; one that names entries it does not define is rejected. The
// call goes on either way (until the caller clears it).
TEST_F(ControlBadInput, StrangeCapabilitySetsAreAnsweredAndTheCallGoesOn) {
  using A = H245::AudioCapability::Tag;
  std::vector<H245::CapabilityTableEntry> largest;
  for (uint16_t n = 1; n <= 256; n++)
    largest.push_back(Entry(n, Audio(n % 2 ? A::g728 : A::g711Ulaw64k)));
  std::vector<H245::AlternativeCapabilitySet> thousands(16);
  for (auto& set : thousands)
    for (uint16_t n = 1; n <= 256; n++)
      set.push_back(n);
  H245::Capability nonStandard;
  nonStandard.tag = H245::Capability::Tag::nonStandard;
  nonStandard.nonStandard.nonStandardIdentifier.t35CountryCode = 181;
  nonStandard.nonStandard.data = {1, 2, 3};
  H245::Capability encryption;
  encryption.tag = H245::Capability::Tag::h233EncryptionReceiveCapability;
  encryption.h233IVResponseTime = 9;
  struct Case {
    const char* name;
    MSG tcs;
    bool acked;
  } cases[] = {
      {"256 entries, 4096 alternatives", CapabilitySet(largest, thousands), true},
      {"only kinds we do not know", CapabilitySet({Entry(1, nonStandard), Entry(2, encryption), Entry(3, Audio(A::g722_64k))}, {{1, 2, 3}}), true},
      {"an entry it does not define", CapabilitySet({Entry(1, Audio(A::g711Ulaw64k))}, {{1, 40000}}), false},
  };
  DialResult good;
  std::thread goodCall = GoodCall(good, "4");
  unsigned reference = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawCaller caller(ep.Port(), reference++);
    ASSERT_TRUE(caller.connected);
    ASSERT_TRUE(caller.SendSetup(true, {c.tcs}));
    using R = H245::ResponseMessage::Tag;
    ASSERT_TRUE(caller.ReadUntil(5000, [&](const H323SignalPDU&) {
      return !caller.Responses(R::terminalCapabilitySetAck).empty() || !caller.Responses(R::terminalCapabilitySetReject).empty();
    }));
    EXPECT_EQ(caller.Responses(R::terminalCapabilitySetAck).size(), c.acked ? 1u : 0u);
    auto rejects = caller.Responses(R::terminalCapabilitySetReject);
    EXPECT_EQ(rejects.size(), c.acked ? 0u : 1u);
    if (!rejects.empty()) {
      EXPECT_EQ(rejects[0].terminalCapabilitySetReject.cause,
                H245::TerminalCapabilitySetReject::Cause::undefinedTableEntryUsed);
    }
    EXPECT_EQ(caller.releaseCause, Q931::ErrorInCauseIE) << "not cleared";
  }
  goodCall.join();
  ASSERT_EQ(good.lines.size(), 1u);
  EXPECT_EQ(good.Field("answered"), "true") << good.lines[0];
}

// Channels opened to us in the Setup, before the call is answered: the one
// we can take is acknowledged with our media addresses; a number in use, a
// codec we never offered, video and a session other than audio's are
// rejected with their causes, and so is a second audio channel; closes and
// round trips are answered, and a request we do not handle is returned as
// not understood.
TEST_F(ControlBadInput, ChannelsWeCannotTakeAreRejectedWithTheirCause) {
  using A = H245::AudioCapability::Tag;
  using Cause = H245::OpenLogicalChannelRejectCause;
  MSG video = OpenChannel(5, A::g711Ulaw64k);
  video.request.openLogicalChannel.forwardLogicalChannelParameters.dataType.tag = H245::DataType::Tag::nullData;
  MSG session3 = OpenChannel(6, A::g711Ulaw64k);
  session3.request.openLogicalChannel.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters
      .sessionID = 3;
  MSG close = MSG::Request(H245::RequestMessage::Tag::closeLogicalChannel);
  close.request.closeLogicalChannel.forwardLogicalChannelNumber = 1;
  MSG requestClose = MSG::Request(H245::RequestMessage::Tag::requestChannelClose);
  requestClose.request.requestChannelClose.forwardLogicalChannelNumber = 9;
  MSG roundTrip = MSG::Request(H245::RequestMessage::Tag::roundTripDelayRequest);
  roundTrip.request.roundTripDelayRequest.sequenceNumber = 42;
  // A request of a later version we do not handle (an empty SEQUENCE).
  MSG unknown = MSG::Request(H245::RequestMessage::Tag::communicationModeRequest);
  unknown.request.contents = {0x00};

  DialResult good;
  std::thread goodCall = GoodCall(good, "3");
  RawCaller caller(ep.Port(), 400);
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(caller.SendSetup(true, {OpenChannel(1, A::g711Ulaw64k), OpenChannel(1, A::g711Alaw64k),
                                      OpenChannel(2, A::g728), video, session3, OpenChannel(3, A::g711Alaw64k)}));
  using R = H245::ResponseMessage::Tag;
  ASSERT_TRUE(caller.ReadUntil(5000, [&](const H323SignalPDU&) {
    return caller.Responses(R::openLogicalChannelAck).size() + caller.Responses(R::openLogicalChannelReject).size() >= 6;
  }));
  auto acks = caller.Responses(R::openLogicalChannelAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].openLogicalChannelAck.forwardLogicalChannelNumber, 1);
  ASSERT_TRUE(acks[0].openLogicalChannelAck.forwardMultiplexAckParameters);
  const auto& params = *acks[0].openLogicalChannelAck.forwardMultiplexAckParameters;
  std::array<uint8_t, 4> ip;
  uint16_t dataPort = 0, controlPort = 0;
  ASSERT_TRUE(params.mediaChannel && params.mediaChannel->GetIPv4(ip, dataPort));
  ASSERT_TRUE(params.mediaControlChannel && params.mediaControlChannel->GetIPv4(ip, controlPort));
  EXPECT_EQ(controlPort, dataPort + 1);
  std::map<unsigned, Cause> rejected;
  for (const auto& reject : caller.Responses(R::openLogicalChannelReject))
    rejected.emplace(reject.openLogicalChannelReject.forwardLogicalChannelNumber, reject.openLogicalChannelReject.cause.index);
  EXPECT_EQ(rejected, (std::map<unsigned, Cause>{{1, Cause::unspecified},
                                                 {2, Cause::dataTypeNotSupported},
                                                 {3, Cause::dataTypeNotAvailable},
                                                 {5, Cause::dataTypeNotSupported},
                                                 {6, Cause::invalidSessionID}}));

  auto notUnderstood = [&] {
    return std::count_if(caller.received.begin(), caller.received.end(), [](const MSG& m) {
      return m.tag == MSG::Tag::indication && m.indication.tag == H245::IndicationMessage::Tag::functionNotUnderstood &&
             m.indication.functionNotUnderstood.request.tag == H245::RequestMessage::Tag::communicationModeRequest;
    });
  };
  ASSERT_TRUE(caller.SendH245({close, requestClose, roundTrip, unknown}));
  ASSERT_TRUE(caller.ReadUntil(5000, [&](const H323SignalPDU&) {
    return !caller.Responses(R::roundTripDelayResponse).empty() && !caller.Responses(R::closeLogicalChannelAck).empty() &&
           !caller.Responses(R::requestChannelCloseReject).empty() && notUnderstood() == 1;
  }));
  EXPECT_EQ(caller.Responses(R::roundTripDelayResponse)[0].roundTripDelayResponse.sequenceNumber, 42);
  EXPECT_EQ(caller.Responses(R::requestChannelCloseReject)[0].requestChannelCloseReject.forwardLogicalChannelNumber, 9);
  TsharkCheck::Result wire = caller.Decode();
  if (wire.Ran()) {
    EXPECT_TRUE(wire.Clean()) << wire.Problems();
    EXPECT_TRUE(wire.Has("h245.cause"));
    EXPECT_TRUE(wire.Has("h245.mediaChannel"));
  }
  goodCall.join();
  ASSERT_EQ(good.lines.size(), 1u);
  EXPECT_EQ(good.Field("answered"), "true") << good.lines[0];
  EXPECT_EQ(good.Field("codec"), "G.711-uLaw-64k");
}

// A caller that never makes the H.245 connection we offered, and one that
// never finishes its capability exchange: each is cleared with "recovery
// on timer expiry" once its time is up, and a call at the same time is not.
TEST_F(ControlBadInput, H245ThatNeverComesOrNeverEndsClearsTheCall) {
  ep.SetH245ConnectTimeout(PTimeInterval(1500));
  ep.SetCapabilityExchangeTimeout(PTimeInterval(1500));
  struct Case {
    const char* name;
    bool tunnelling;
  } cases[] = {{"no H.245 connection", false}, {"no capability exchange", true}};
  DialResult good;
  std::thread goodCall = GoodCall(good, "4");
  unsigned reference = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawCaller caller(ep.Port(), reference++);
    ASSERT_TRUE(caller.connected);
    ASSERT_TRUE(caller.SendSetup(c.tunnelling));
    ASSERT_TRUE(caller.ReadUntil(10000, IsRelease));
    EXPECT_EQ(caller.releaseCause, Q931::TimerExpiry);
    // Without tunnelling we were given an address for the H.245 connection.
    EXPECT_EQ(caller.h245Address.has_value(), !c.tunnelling);
  }
  goodCall.join();
  ASSERT_EQ(good.lines.size(), 1u);
  EXPECT_EQ(good.Field("answered"), "true") << good.lines[0];
  EXPECT_EQ(good.Field("clear_reason"), "local user");
}

// The H.245 connection must be with the host the call signalling comes
// from: an address on another host is not connected to (we offer ours
// instead), and a connection to ours from another host is closed, while
// the caller's own connection is taken.
TEST_F(ControlBadInput, H245WithAnotherHostThanTheCallerIsRefused) {
  const PIPSocket::Address elsewhere(127, 0, 0, 2);
  PTCPSocket bait;
  ASSERT_TRUE(bait.Listen(elsewhere, 5, 0));
  RawCaller caller(ep.Port(), 600);
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(caller.SendSetup(false, {}, H225::TransportAddress::IPv4({127, 0, 0, 2}, bait.GetPort())));
  ASSERT_TRUE(caller.ReadUntil(10000, [&](const H323SignalPDU&) { return caller.h245Address.has_value(); }));
  ASSERT_EQ(caller.h245Address->tag, H225::TransportAddress::Tag::ipAddress);
  const WORD ours = caller.h245Address->port;

  PTCPSocket stranger;
  ASSERT_TRUE(stranger.Connect(elsewhere, PIPSocket::Address::GetLoopback(), ours));
  stranger.SetReadTimeout(PTimeInterval(0, 5));
  char byte;
  EXPECT_FALSE(stranger.Read(&byte, 1) && stranger.GetLastReadCount() > 0) << "the stranger was served";

  H323TransportTCP control;
  ASSERT_TRUE(control.Connect(PIPSocket::Address::GetLoopback(), ours, PTimeInterval(0, 5)));
  control.SetReadTimeout(PTimeInterval(0, 5));
  PBYTEArray raw;
  ASSERT_TRUE(control.ReadPDU(raw)) << "no H.245 on the caller's own connection";
  MSG first;
  ASSERT_TRUE(H245::Decode(raw.data(), raw.size(), first));
  EXPECT_EQ(first.tag, MSG::Tag::request);

  bait.SetReadTimeout(PTimeInterval(200));
  PTCPSocket accepted;
  EXPECT_FALSE(accepted.Accept(bait)) << "we connected to a host the caller named";
}

// Once capability exchange and master-slave determination are done with a
// caller that takes mu-law, our channel opens to it; asked to close it, we
// acknowledge and close it.
TEST_F(ControlBadInput, OurChannelOpensAndClosesWhenAsked) {
  using A = H245::AudioCapability::Tag;
  using R = H245::ResponseMessage::Tag;
  MSG msd = MSG::Request(H245::RequestMessage::Tag::masterSlaveDetermination);
  msd.request.masterSlaveDetermination.terminalType = 40;  // below ours: we are master
  msd.request.masterSlaveDetermination.statusDeterminationNumber = 1234;
  RawCaller caller(ep.Port(), 600);
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(caller.SendSetup(true, {CapabilitySet({Entry(1, Audio(A::g711Ulaw64k))}, {{1}}), msd}));
  ASSERT_TRUE(caller.ReadUntil(5000, [&](const H323SignalPDU&) {
    return !caller.Requests(H245::RequestMessage::Tag::terminalCapabilitySet).empty() &&
           !caller.Responses(R::masterSlaveDeterminationAck).empty();
  }));
  EXPECT_EQ(caller.Responses(R::masterSlaveDeterminationAck)[0].masterSlaveDeterminationAck.decision,
            H245::MasterSlaveDeterminationAck::Decision::slave);
  MSG tcsAck = MSG::Response(R::terminalCapabilitySetAck);
  tcsAck.response.terminalCapabilitySetAck.sequenceNumber =
      caller.Requests(H245::RequestMessage::Tag::terminalCapabilitySet)[0].terminalCapabilitySet.sequenceNumber;
  MSG msdAck = MSG::Response(R::masterSlaveDeterminationAck);
  msdAck.response.masterSlaveDeterminationAck.decision = H245::MasterSlaveDeterminationAck::Decision::master;
  ASSERT_TRUE(caller.SendH245({tcsAck, msdAck}));
  ASSERT_TRUE(caller.ReadUntil(5000, [&](const H323SignalPDU&) {
    return !caller.Requests(H245::RequestMessage::Tag::openLogicalChannel).empty();
  }));
  const H245::OpenLogicalChannel olc = caller.Requests(H245::RequestMessage::Tag::openLogicalChannel)[0].openLogicalChannel;
  EXPECT_EQ(olc.forwardLogicalChannelParameters.dataType.audioData.tag, A::g711Ulaw64k);
  EXPECT_FALSE(olc.reverseLogicalChannelParameters);

  MSG ack = MSG::Response(R::openLogicalChannelAck);
  ack.response.openLogicalChannelAck.forwardLogicalChannelNumber = olc.forwardLogicalChannelNumber;
  auto& params = ack.response.openLogicalChannelAck.forwardMultiplexAckParameters.emplace();
  params.mediaChannel = H245::TransportAddress::IPv4({127, 0, 0, 1}, 9);
  MSG requestClose = MSG::Request(H245::RequestMessage::Tag::requestChannelClose);
  requestClose.request.requestChannelClose.forwardLogicalChannelNumber = olc.forwardLogicalChannelNumber;
  ASSERT_TRUE(caller.SendH245({ack, requestClose}));
  ASSERT_TRUE(caller.ReadUntil(5000, [&](const H323SignalPDU&) {
    return !caller.Requests(H245::RequestMessage::Tag::closeLogicalChannel).empty();
  }));
  ASSERT_EQ(caller.Responses(R::requestChannelCloseAck).size(), 1u);
  EXPECT_EQ(caller.Responses(R::requestChannelCloseAck)[0].requestChannelCloseAck.forwardLogicalChannelNumber,
            olc.forwardLogicalChannelNumber);
  EXPECT_EQ(caller.Requests(H245::RequestMessage::Tag::closeLogicalChannel)[0].closeLogicalChannel.forwardLogicalChannelNumber,
            olc.forwardLogicalChannelNumber);
  EXPECT_EQ(ep.Connection(0)->GetChannelFormat(true), "");
  TsharkCheck::Result wire = caller.Decode();
  if (wire.Ran()) {
    EXPECT_TRUE(wire.Clean()) << wire.Problems();
  }
}

// A caller that goes on sending after we cleared its call, and one that
// sends without ever reading our answers until our writes cannot go on,
// on the call signalling or on the H.245 connection: each call still
// ends, and clearing it does not wait on the caller.
TEST_F(ControlBadInput, CallerThatKeepsSendingOrNeverReadsCannotHoldTheCall) {
  struct Case {
    const char* name;
    bool reads;
    bool separateH245;
  } cases[] = {{"keeps sending", true, false}, {"never reads", false, false}, {"never reads its H.245", false, true}};
  // Not what this is about: the capability exchange the flood holds up.
  ep.SetCapabilityExchangeTimeout(PTimeInterval(0, 100));
  // Each one asks for our whole capability set.
  const std::vector<uint8_t> askForCapabilities = Encoded(MSG::Command(H245::CommandMessage::Tag::sendTerminalCapabilitySet));
  unsigned reference = 700;
  unsigned calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawCaller caller(ep.Port(), reference++);
    ASSERT_TRUE(caller.connected);
    ASSERT_TRUE(caller.SendSetup(!c.separateH245));
    ASSERT_TRUE(caller.ReadUntil(5000, [](const H323SignalPDU& pdu) {
      return pdu.GetQ931().GetMessageType() == Q931::ConnectMsg;
    }));
    calls++;
    H323TransportTCP control;
    if (c.separateH245) {
      ASSERT_TRUE(caller.h245Address.has_value());
      ASSERT_TRUE(control.Connect(PIPSocket::Address::GetLoopback(), caller.h245Address->port, PTimeInterval(0, 5)));
    }
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> sent{0};
    std::thread talker([&] {
      const PBYTEArray h245(askForCapabilities.data(), askForCapabilities.size());
      while (!stop && (c.separateH245 ? control.WritePDU(h245) : caller.SendStatusEnquiry())) {
        sent++;
        if (c.reads)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    if (!c.reads) {
      // Until our answers fill the way back and the endpoint stops reading.
      unsigned long before = ~0ul;
      for (int i = 0; i < 120 && sent != before; i++) {
        before = sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    std::shared_ptr<H323Connection> connection = ep.Connection(calls - 1);
    ASSERT_NE(connection, nullptr);
    std::thread clearing([connection] { connection->ClearCall(); });
    EXPECT_TRUE(ep.WaitCleared(calls, 30000)) << sent << " messages sent";
    stop = true;
    control.Close();
    caller.transport.Close();
    talker.join();
    clearing.join();
  }
}

// Ending a call with H.245: our endSessionCommand goes first, on its own,
// and our Release Complete waits for the caller's endSessionCommand; a
// caller that never sends one gets the Release Complete all the same once
// the end-session time is up.
TEST_F(ControlBadInput, OurEndOfSessionWaitsForTheCallersAnswerButNotForEver) {
  ep.SetEndSessionTimeout(PTimeInterval(1000));
  const MSG endSession = [] {
    MSG msg = MSG::Command(H245::CommandMessage::Tag::endSessionCommand);
    msg.command.endSessionCommand.tag = H245::EndSessionCommand::Tag::disconnect;
    return msg;
  }();
  unsigned reference = 500;
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "a caller that answers" : "a caller that never answers");
    const size_t index = ep.Calls().size();
    RawCaller caller(ep.Port(), reference++);
    ASSERT_TRUE(caller.connected);
    ASSERT_TRUE(caller.SendSetup(true, {CapabilitySet({Entry(1, Audio(H245::AudioCapability::Tag::g711Ulaw64k))}, {{1}})}));
    ASSERT_TRUE(caller.ReadUntil(5000, [](const H323SignalPDU& pdu) { return pdu.GetQ931().GetMessageType() == Q931::ConnectMsg; }));
    ASSERT_NE(ep.Connection(index), nullptr);
    ep.Connection(index)->ClearCall();

    auto endSessions = [&] {
      return std::count_if(caller.received.begin(), caller.received.end(), [](const MSG& msg) {
        return msg.tag == MSG::Tag::command && msg.command.tag == H245::CommandMessage::Tag::endSessionCommand;
      });
    };
    bool inRelease = false;
    ASSERT_TRUE(caller.ReadUntil(5000, [&](const H323SignalPDU& pdu) {
      inRelease = IsRelease(pdu);
      return endSessions() > 0;
    }));
    EXPECT_FALSE(inRelease) << "endSessionCommand and Release Complete at once";
    EXPECT_EQ(caller.releaseCause, Q931::ErrorInCauseIE) << "released without waiting";
    if (answers) {
      ASSERT_TRUE(caller.SendH245({endSession}));
    }
    EXPECT_TRUE(caller.ReadUntil(10000, IsRelease)) << "no Release Complete";
    EXPECT_EQ(caller.releaseCause, Q931::NormalCallClearing);
    EXPECT_EQ(endSessions(), 1);
    ASSERT_TRUE(ep.WaitCleared(unsigned(index + 1), 10000));
  }
}
