// Callers that send garbage, too much, or nothing: each is refused, ignored
// or answered with Release Complete, and the calls around them go on.
#include <cstring>
#include <thread>

#include <spandsp.h>

#include "call_harness.h"

using namespace CallTest;

namespace {

std::vector<uint8_t> Tpkt(const std::vector<uint8_t>& payload) { return TsharkCheck::Tpkt(payload); }

// A raw TCP caller.
class RawCaller {
 public:
  explicit RawCaller(WORD port) { connected = socket.Connect(PIPSocket::Address::GetLoopback(), port); }
  // From another loopback address, as another host would call.
  RawCaller(WORD port, const PIPSocket::Address& from) {
    connected = socket.Connect(from, PIPSocket::Address::GetLoopback(), port);
  }
  bool Send(const std::vector<uint8_t>& bytes) { return socket.Write(bytes.data(), bytes.size()); }
  // The next message, or false when none came in time (timedOut) or the
  // endpoint closed the connection.
  bool Receive(Q931& q931, int timeoutMs, bool* timedOut = nullptr) {
    H323SignalPDU pdu;
    if (!Receive(pdu, timeoutMs, timedOut))
      return false;
    q931 = pdu.GetQ931();
    return true;
  }
  bool Receive(H323SignalPDU& pdu, int timeoutMs, bool* timedOut = nullptr) {
    socket.SetReadTimeout(PTimeInterval(timeoutMs));
    BYTE header[4];
    bool ok = socket.ReadBlock(header, 4);
    if (timedOut != nullptr)
      *timedOut = !ok && socket.GetErrorCode(PChannel::LastReadError) == PChannel::Timeout;
    if (!ok)
      return false;
    std::vector<uint8_t> body(((header[2] << 8) | header[3]) - 4);
    return socket.ReadBlock(body.data(), body.size()) && pdu.Read(body.data(), body.size()) != H323SignalPDU::ReadBadQ931;
  }
  // True when the endpoint closes the connection within the time.
  bool ClosedWithin(int timeoutMs) {
    Q931 q931;
    bool timedOut = false;
    while (Receive(q931, timeoutMs, &timedOut)) {
    }
    return !timedOut;
  }
  bool connected = false;
  PTCPSocket socket;
};

// A Setup as a caller offering G.711 mu-law with Fast Connect would send.
std::vector<uint8_t> MakeSetup(unsigned callReference, bool withUserUser = true, bool mediaWaitForConnect = false) {
  H323SignalPDU pdu;
  H225::CallIdentifier id;
  id.guid.fill(uint8_t(callReference));
  BuildRawSetup(pdu, callReference, id, "42");
  H225::Setup_UUIE& setup = pdu.GetBody().setup;
  setup.mediaWaitForConnect = mediaWaitForConnect;
  H245::OpenLogicalChannel rx;
  rx.forwardLogicalChannelNumber = 1;
  rx.forwardLogicalChannelParameters.dataType.tag = H245::DataType::Tag::nullData;
  rx.forwardLogicalChannelParameters.multiplexParameters.tag = H245::MultiplexParameters::Tag::none;
  auto& reverse = rx.reverseLogicalChannelParameters.emplace();
  reverse.dataType.audioData = H245::AudioCapability(H245::AudioCapability::Tag::g711Ulaw64k, 20);
  auto& params = reverse.multiplexParameters.emplace().h2250LogicalChannelParameters;
  params.mediaChannel = H245::TransportAddress::IPv4({127, 0, 0, 1}, 9);  // discard
  params.mediaControlChannel = H245::TransportAddress::IPv4({127, 0, 0, 1}, 10);
  std::vector<uint8_t> olc;
  H245::Encode(rx, olc);
  setup.fastStart = H225::OctetStrings{olc};
  PBYTEArray bytes;
  pdu.Write(bytes);
  if (!withUserUser) {
    Q931 bare;
    bare.Decode(bytes);
    bare.RemoveIE(Q931::UserUserIE);
    bare.Encode(bytes);
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A Q.931 Setup whose user-user element holds `uuie` as it stands.
std::vector<uint8_t> SetupWithUserUser(unsigned callReference, const std::vector<uint8_t>& uuie) {
  Q931 q931;
  q931.BuildSetup(callReference);
  q931.SetUserUser(PBYTEArray(uuie.data(), uuie.size()));
  PBYTEArray bytes;
  q931.Encode(bytes);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ep.SetSetupTimeout(PTimeInterval(1500));
    ASSERT_NE(ep.Port(), 0);
  }

  // A normal call from vocarta-dial, which must come through whatever else happens.
  std::thread GoodCall(DialResult& result, const std::string& duration = "3") {
    return std::thread([this, &result, duration] {
      WORD rtp = WORD(RtpBase() + 100);
      result = RunDial({"127.0.0.1:" + std::to_string(ep.Port()), "--duration", duration, "--rtp-ports",
                        std::to_string(rtp) + "-" + std::to_string(rtp + 99)});
    });
  }

  TestEndPoint ep;
};

}  // namespace

// Each broken opening is dealt with on its own connection while a good call runs.
TEST_F(BadInput, BrokenSignallingIsRefusedOrIgnoredAndTheGoodCallGoesOn) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int releaseCause;  // -1: no Release Complete, the connection is just closed
    int closedWithinMs;
  };
  // A PER length that runs past the end of the element, and an unknown
  // message body alternative.
  const std::vector<uint8_t> lengthPastEnd = {0x20, 0x80, 0x06, 0x00, 0x08, 0x91, 0x4a, 0x00, 0x7f, 0xff};
  const std::vector<uint8_t> unknownChoice = {0x3f, 0xff, 0xff, 0xff};
  const Case cases[] = {
      {"TPKT length 0", {0x03, 0x00, 0x00, 0x00}, -1, 1000},
      {"not TPKT", {0x47, 0x45, 0x54, 0x20, 0x2f, 0x20}, -1, 1000},
      {"TPKT length 65535, then nothing", {0x03, 0x00, 0xff, 0xff, 0x08, 0x02}, -1, 3000},
      {"Q.931 cut short", Tpkt({0x08, 0x02, 0x00}), -1, 3000},
      {"Setup without user-user", Tpkt(MakeSetup(77, false)), Q931::MandatoryIEMissing, 1000},
      {"PER length beyond the buffer", Tpkt(SetupWithUserUser(78, lengthPastEnd)), Q931::InvalidIEContents, 1000},
      {"unknown CHOICE index", Tpkt(SetupWithUserUser(79, unknownChoice)), Q931::InvalidIEContents, 1000},
      {"nothing at all", {}, -1, 3000},
  };

  DialResult good;
  std::thread call = GoodCall(good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawCaller caller(ep.Port());
    ASSERT_TRUE(caller.connected);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(caller.Send(c.bytes));
    }
    if (c.releaseCause >= 0) {
      Q931 reply;
      ASSERT_TRUE(caller.Receive(reply, 1000));
      EXPECT_EQ(reply.GetMessageType(), Q931::ReleaseCompleteMsg);
      EXPECT_EQ(int(reply.GetCause()), c.releaseCause);
      EXPECT_TRUE(reply.IsFromDestination());
    }
    EXPECT_TRUE(caller.ClosedWithin(c.closedWithinMs));
  }
  call.join();
  ASSERT_EQ(good.lines.size(), 1u);
  EXPECT_EQ(good.Field("answered"), "true");
  EXPECT_EQ(good.Field("clear_reason"), "local user");
  // Only the good call became a call.
  EXPECT_EQ(ep.Calls().size(), 1u);
}

TEST_F(BadInput, SecondSetupOnAConnectionIsRefusedAndTheFirstCallStays) {
  RawCaller caller(ep.Port());
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(caller.Send(Tpkt(MakeSetup(100))));
  Q931 reply;
  std::vector<int> types;
  while (caller.Receive(reply, 2000) && reply.GetMessageType() != Q931::ConnectMsg)
    types.push_back(reply.GetMessageType());
  ASSERT_EQ(reply.GetMessageType(), Q931::ConnectMsg);
  EXPECT_EQ(types, (std::vector<int>{Q931::CallProceedingMsg, Q931::AlertingMsg}));
  ASSERT_TRUE(ep.WaitEstablished(1, 2000));

  // A repeat of the same Setup is ignored; another call reference is refused.
  ASSERT_TRUE(caller.Send(Tpkt(MakeSetup(100))));
  ASSERT_TRUE(caller.Send(Tpkt(MakeSetup(101))));
  ASSERT_TRUE(caller.Receive(reply, 2000));
  EXPECT_EQ(reply.GetMessageType(), Q931::ReleaseCompleteMsg);
  EXPECT_EQ(reply.GetCallReference(), 101u);
  EXPECT_EQ(reply.GetCause(), Q931::ResourceUnavailable);

  std::vector<CallState> calls = ep.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].established);
  EXPECT_FALSE(calls[0].cleared);
  EXPECT_EQ(calls[0].calledNumber, "42");

  // The first call still answers: a Status Enquiry gets its state.
  Q931 enquiry;
  enquiry.SetMessageType(Q931::StatusEnquiryMsg);
  enquiry.SetCallReference(100, false);
  PBYTEArray bytes;
  enquiry.Encode(bytes);
  ASSERT_TRUE(caller.Send(Tpkt(std::vector<uint8_t>(bytes.begin(), bytes.end()))));
  ASSERT_TRUE(caller.Receive(reply, 2000));
  EXPECT_EQ(reply.GetMessageType(), Q931::StatusMsg);
  Q931::CallStates state;
  ASSERT_TRUE(reply.GetCallState(state));
  EXPECT_EQ(state, Q931::CallState_Active);
  EXPECT_EQ(reply.GetCause(), Q931::StatusEnquiryResponse);
}

// Raw callers that behave, for what the endpoint answers them.
class Signalling : public BadInput {};

// A caller that wants no media before the call is answered gets our Fast
// Connect answer in Connect only.
TEST_F(Signalling, NoEarlyMediaWhenTheCallerWaitsForConnect) {
  RawCaller caller(ep.Port());
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(caller.Send(Tpkt(MakeSetup(200, true, true))));
  std::vector<std::pair<int, bool>> replies;  // message type, with fastStart
  H323SignalPDU reply;
  while (caller.Receive(reply, 2000)) {
    const auto* fastStart = reply.GetFastStart();
    replies.emplace_back(reply.GetQ931().GetMessageType(), fastStart != nullptr && *fastStart);
    if (reply.GetQ931().GetMessageType() == Q931::ConnectMsg)
      break;
  }
  EXPECT_EQ(replies, (std::vector<std::pair<int, bool>>{
                         {Q931::CallProceedingMsg, false}, {Q931::AlertingMsg, false}, {Q931::ConnectMsg, true}}));
}

TEST_F(BadInput, SilentConnectionsAreClosedAndCannotCrowdOutCalls) {
  ep.SetMaxPendingConnections(8);
  ep.SetSetupTimeout(PTimeInterval(3000));
  std::vector<std::unique_ptr<RawCaller>> silent;
  for (int i = 0; i < 20; i++)
    silent.push_back(std::make_unique<RawCaller>(ep.Port()));
  // Beyond the limit they are closed at once (as soon as the listener gets
  // to them); the others only when their Setup is overdue.
  std::vector<bool> closed(silent.size());
  unsigned closedAtOnce = 0;
  for (int round = 0; round < 100 && closedAtOnce < 12; round++)
    for (size_t i = 0; i < silent.size(); i++)
      if (!closed[i] && silent[i]->ClosedWithin(10)) {
        closed[i] = true;
        closedAtOnce++;
      }
  EXPECT_EQ(closedAtOnce, 12u);
  for (size_t i = 0; i < silent.size(); i++) {
    if (!closed[i]) {
      EXPECT_TRUE(silent[i]->ClosedWithin(5000));
    }
  }

  DialResult good;
  GoodCall(good, "1").join();
  ASSERT_EQ(good.lines.size(), 1u);
  EXPECT_EQ(good.Field("answered"), "true");
}

// One host's connections that send nothing: beyond its own limit they are
// closed within a moment, and other hosts' calls are answered meanwhile; the others
// are closed when nothing has come in the first-message time, and
// keep-alives alone do not keep a connection past its Setup's time.
TEST_F(BadInput, OneHostsSilentConnectionsCannotKeepOutOthersCalls) {
  ep.SetMaxPendingPerAddress(4);
  ep.SetFirstMessageTimeout(PTimeInterval(500));
  ep.SetSetupTimeout(PTimeInterval(2000));
  std::vector<std::unique_ptr<RawCaller>> silent;
  for (int i = 0; i < 10; i++) {
    silent.push_back(std::make_unique<RawCaller>(ep.Port(), PIPSocket::Address(127, 0, 0, 3)));
    ASSERT_TRUE(silent.back()->connected);
  }
  // Keep-alives from a host of its own, every 100 ms.
  RawCaller keeping(ep.Port(), PIPSocket::Address(127, 0, 0, 4));
  ASSERT_TRUE(keeping.connected);
  std::atomic<bool> stop{false};
  std::thread keepAlive([&] {
    while (!stop && keeping.Send({3, 0, 0, 4}))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });

  std::vector<bool> closed(silent.size());
  unsigned closedAtOnce = 0;
  for (int round = 0; round < 100 && closedAtOnce < 6; round++)
    for (size_t i = 0; i < silent.size(); i++)
      if (!closed[i] && silent[i]->ClosedWithin(10)) {
        closed[i] = true;
        closedAtOnce++;
      }
  EXPECT_EQ(closedAtOnce, 6u);

  DialResult good;
  GoodCall(good, "1").join();
  ASSERT_EQ(good.lines.size(), 1u);
  EXPECT_EQ(good.Field("answered"), "true");

  for (size_t i = 0; i < silent.size(); i++) {
    if (!closed[i]) {
      EXPECT_TRUE(silent[i]->ClosedWithin(5000)) << "connection " << i << " held";
    }
  }
  EXPECT_TRUE(keeping.ClosedWithin(8000)) << "keep-alives held the connection";
  stop = true;
  keepAlive.join();
}

// A gateway's burst: more connections from one host than its share, each
// sending its Setup a moment after connecting, as a busy gateway does. All
// are answered; beyond the share of those that have said nothing yet,
// four times as many more are closed when they stay silent, and once its
// silent ones have waited longer than that, more are closed at once.
TEST_F(BadInput, HostsBurstBeyondItsShareIsAnsweredButSilenceIsNot) {
  ep.SetMaxPendingPerAddress(2);
  const PIPSocket::Address gateway(127, 0, 0, 6);
  std::vector<std::unique_ptr<RawCaller>> burst;
  for (int i = 0; i < 6; i++) {
    burst.push_back(std::make_unique<RawCaller>(ep.Port(), gateway));
    ASSERT_TRUE(burst.back()->connected);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (size_t i = 0; i < burst.size(); i++)
    ASSERT_TRUE(burst[i]->Send(Tpkt(MakeSetup(unsigned(300 + i)))));
  for (size_t i = 0; i < burst.size(); i++) {
    Q931 reply;
    ASSERT_TRUE(burst[i]->Receive(reply, 5000)) << "connection " << i << " of the burst";
    EXPECT_EQ(reply.GetMessageType(), Q931::CallProceedingMsg) << "connection " << i << " of the burst";
  }

  // Silent: two within the share, eight more on probation, the rest closed.
  std::vector<std::unique_ptr<RawCaller>> silent;
  for (int i = 0; i < 12; i++)
    silent.push_back(std::make_unique<RawCaller>(ep.Port(), PIPSocket::Address(127, 0, 0, 7)));
  std::vector<bool> closed(silent.size());
  auto countClosed = [&] {
    unsigned count = 0;
    for (size_t i = 0; i < silent.size(); i++) {
      closed[i] = closed[i] || silent[i]->ClosedWithin(1);
      count += closed[i] ? 1 : 0;
    }
    return count;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(countClosed(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(countClosed(), 10u);
  // Its two silent ones have now outlived a probation: no more are given one.
  RawCaller another(ep.Port(), PIPSocket::Address(127, 0, 0, 7));
  EXPECT_TRUE(another.ClosedWithin(150));
}

// A Setup that comes a few bytes at a time, with a pause longer than the
// endpoint's read of a second in the middle, is put together and answered.
TEST_F(BadInput, SetupComingInPiecesIsAnswered) {
  ep.SetSetupTimeout(PTimeInterval(5000));
  RawCaller caller(ep.Port());
  ASSERT_TRUE(caller.connected);
  std::vector<uint8_t> setup = Tpkt(MakeSetup(77));
  for (size_t i = 0; i < setup.size(); i += 3) {
    ASSERT_TRUE(caller.Send(std::vector<uint8_t>(setup.begin() + long(i), setup.begin() + long(std::min(i + 3, setup.size())))));
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 30 ? 1300 : 2));
  }
  Q931 reply;
  ASSERT_TRUE(caller.Receive(reply, 5000));
  EXPECT_EQ(reply.GetMessageType(), Q931::CallProceedingMsg);
}

// Packets from anyone but the caller's media address never reach the call,
// however many come.
TEST_F(BadInput, RTPFromForeignSourcesIsDroppedAndCounted) {
  DialResult good;
  std::thread call = GoodCall(good, "3");
  ASSERT_TRUE(ep.WaitEstablished(1, 5000));
  PThread::Sleep(PTimeInterval(300));  // the caller's first packets have come
  WORD target = ep.Calls()[0].localRtpPort;
  ASSERT_NE(target, 0);

  PUDPSocket otherPort, otherHost;
  ASSERT_TRUE(otherPort.Listen(PIPSocket::Address::GetLoopback(), 0));
  ASSERT_TRUE(otherHost.Listen(PIPSocket::Address(127, 0, 0, 2), 0));
  RTP_DataFrame injected(160);
  injected.SetPayloadType(0);
  std::memset(injected.GetPayloadPtr(), 0x55, 160);
  unsigned sent = 0;
  for (int i = 0; i < 5000; i++) {
    injected.SetSequenceNumber(WORD(i));
    injected.SetTimestamp(DWORD(i * 160));
    PUDPSocket& from = i % 2 == 0 ? otherPort : otherHost;
    sent += from.WriteTo(injected.data(), injected.GetPacketSize(), PIPSocket::Address::GetLoopback(), target) ? 1 : 0;
    if (i % 500 == 0)
      PThread::Sleep(PTimeInterval(10));
  }
  call.join();
  ASSERT_TRUE(ep.WaitCleared(1, 5000));
  ASSERT_EQ(good.lines.size(), 1u);
  EXPECT_EQ(good.Field("answered"), "true");
  std::vector<CallState> calls = ep.Calls();
  // The UDP buffer may have dropped some before we saw them; none got through.
  EXPECT_GT(calls[0].rtpRejected, sent / 2);
  for (short sample : calls[0].heard)
    ASSERT_NE(sample, ulaw_to_linear(0x55));
}
