// Call forwarding: real calls whose caller is asked, by a Facility that
// tshark reads, to call another destination, and then clears; a caller that
// does not is cleared by us.
#include <thread>

#include "call_harness.h"

using namespace CallTest;

namespace {

// Forwards the first call once it is up (or, for a caller that opens no
// media, once it is there); the result of ForwardCall.
std::thread ForwardWhenUp(TestEndPoint& ep, const H225::AliasAddresses& aliases,
                          const std::optional<H225::TransportAddress>& address, bool& forwarded, bool established = true) {
  return std::thread([&ep, aliases, address, &forwarded, established] {
    if (established && !ep.WaitEstablished(1, 10000))
      return;
    std::shared_ptr<H323Connection> connection;
    for (int i = 0; i < 100 && connection == nullptr; i++, PThread::Sleep(PTimeInterval(50)))
      connection = ep.Connection(0);
    PThread::Sleep(PTimeInterval(300));
    forwarded = connection != nullptr && connection->ForwardCall(aliases, address);
  });
}

// The Facility messages that forward, however the capture packed them.
std::vector<std::vector<TsharkCheck::Field>> Forwards(const TsharkCheck::Result& wire) {
  std::vector<std::vector<TsharkCheck::Field>> forwards;
  for (auto& facility : MessageFields(wire, "0x62"))
    if (HasField(facility, "h225.alternativeAliasAddress") || HasField(facility, "h225.alternativeAddress"))
      forwards.push_back(facility);
  return forwards;
}

}  // namespace

// In every signalling style: the Facility carries reason callForwarded and
// the destination, the caller reports where it was sent and clears at once
// with facilityCallDeflection, and both sides see the call as forwarded.
struct ForwardCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.name; }

class Forward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forward, CallerIsAskedToCallElsewhereAndClears) {
  TestEndPoint ep;
  SignalRelay relay(ep.Port());
  bool forwarded = false;
  std::thread endpointSide = ForwardWhenUp(ep, {H225::AliasAddress::H323ID(u"sales")},
                                           H225::TransportAddress::IPv4({127, 0, 0, 1}, 1820), forwarded);
  const WORD rtp = WORD(RtpBase() + 100);
  std::vector<std::string> args = {"127.0.0.1:" + std::to_string(relay.Port()), "5551234", "--duration", "20",
                                   "--rtp-ports", std::to_string(rtp) + "-" + std::to_string(rtp + 99)};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  DialResult dial = RunDial(args);
  endpointSide.join();
  ASSERT_TRUE(ep.WaitCleared(1, 5000));
  ASSERT_TRUE(forwarded);

  ASSERT_EQ(dial.lines.size(), 1u);
  EXPECT_EQ(dial.Field("answered"), "true");
  EXPECT_EQ(dial.Field("forwarded_to"), "h323:sales@127.0.0.1:1820");
  EXPECT_EQ(dial.Field("clear_reason"), "call forwarded");
  EXPECT_LT(std::stod(dial.Field("duration_s")), 5.0);
  std::vector<CallState> calls = ep.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endReason, H323Connection::EndedByCallForwarded);

  TsharkCheck::Result wire = DecodeCall(relay, calls[0]);
  if (!wire.Ran())
    GTEST_SKIP() << wire.Error();
  EXPECT_TRUE(wire.Clean()) << wire.Problems() << "\n" << wire.Verbose();
  auto forwards = Forwards(wire);
  ASSERT_EQ(forwards.size(), 1u) << wire.Verbose();
  EXPECT_EQ(FieldValues(forwards[0], "h225.reason"), std::vector<std::string>{"1"});  // callForwarded
  EXPECT_EQ(FieldValues(forwards[0], "h225.h323_ID"), std::vector<std::string>{"sales"});
  EXPECT_EQ(FieldValues(forwards[0], "h225.ipV4"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(FieldValues(forwards[0], "h225.ipV4_port"), std::vector<std::string>{"1820"});
  // The caller's Release Complete, and ours that crosses it, say why.
  auto releases = MessageFields(wire, "0x5a");
  ASSERT_GE(releases.size(), 1u);
  for (const auto& release : releases)
    EXPECT_EQ(FieldValues(release, "h225.reason"), std::vector<std::string>{"12"});  // facilityCallDeflection
}

INSTANTIATE_TEST_SUITE_P(SignallingStyles, Forward,
                         ::testing::Values(ForwardCase{"FastConnect", {}},
                                           ForwardCase{"SeparateH245", {"--no-fast-start", "--separate-h245"}},
                                           ForwardCase{"Version1", {"--h225-version", "1"}}),
                         [](const ::testing::TestParamInfo<ForwardCase>& info) { return std::string(info.param.name); });

// A caller that takes no notice of the Facility is cleared by us once the
// time for it to clear has passed, with facilityCallDeflection.
TEST(ForwardIgnored, CallIsClearedFromOurSide) {
  TestEndPoint ep;
  bool forwarded = false;
  std::thread endpointSide =
      ForwardWhenUp(ep, {H225::AliasAddress::DialledDigits("15551234")}, std::nullopt, forwarded, false);

  PTCPSocket caller;
  ASSERT_TRUE(caller.Connect(PIPSocket::Address::GetLoopback(), ep.Port()));
  H323SignalPDU setup;
  H225::CallIdentifier id;
  id.guid.fill(7);
  BuildRawSetup(setup, 7, id, "42");
  PBYTEArray raw;
  ASSERT_TRUE(setup.Write(raw));
  const std::vector<uint8_t> frame = TsharkCheck::Tpkt(std::vector<uint8_t>(raw.begin(), raw.end()));
  ASSERT_TRUE(caller.Write(frame.data(), PINDEX(frame.size())));

  // Read what comes until the Release Complete.
  bool sawForward = false;
  PTimeInterval forwardAt, releaseAt;
  H225::ReleaseCompleteReason::Tag reason = H225::ReleaseCompleteReason::Tag::undefinedReason;
  caller.SetReadTimeout(PTimeInterval(0, 15));
  for (;;) {
    BYTE header[4];
    if (!caller.ReadBlock(header, 4))
      break;
    std::vector<uint8_t> body(((header[2] << 8) | header[3]) - 4);
    H323SignalPDU pdu;
    if (!caller.ReadBlock(body.data(), PINDEX(body.size())) || pdu.Read(body.data(), body.size()) != H323SignalPDU::ReadOK)
      break;
    const H225::H323_MessageBody& message = pdu.GetBody();
    if (message.tag == H225::H323_MessageBody::Tag::facility &&
        message.facility.reason == H225::FacilityReason::callForwarded) {
      sawForward = true;
      forwardAt = PTimer::Tick();
      ASSERT_TRUE(message.facility.alternativeAliasAddress);
      EXPECT_EQ(message.facility.alternativeAliasAddress->at(0).text, "15551234");
      EXPECT_FALSE(message.facility.alternativeAddress);
    }
    if (message.tag == H225::H323_MessageBody::Tag::releaseComplete) {
      releaseAt = PTimer::Tick();
      if (message.releaseComplete.reason)
        reason = message.releaseComplete.reason->tag;
      break;
    }
  }
  endpointSide.join();
  ASSERT_TRUE(forwarded);
  ASSERT_TRUE(sawForward);
  ASSERT_NE(releaseAt, PTimeInterval());
  const int64_t waited = (releaseAt - forwardAt).GetMilliSeconds();
  EXPECT_GE(waited, H323Connection::ForwardClearTimeoutMs - 100);
  EXPECT_LT(waited, H323Connection::ForwardClearTimeoutMs + 3000);
  EXPECT_EQ(reason, H225::ReleaseCompleteReason::Tag::facilityCallDeflection);
  ASSERT_TRUE(ep.WaitCleared(1, 5000));
  EXPECT_EQ(ep.Calls()[0].endReason, H323Connection::EndedByCallForwarded);
  // Once clearing, a call is not forwarded any more.
  if (auto connection = ep.Connection(0); connection != nullptr) {
    EXPECT_FALSE(connection->ForwardCall({H225::AliasAddress::DialledDigits("1")}, std::nullopt));
  }
}
