// H.225.0 call signalling messages: round trips, peers' encodings, and
// Wireshark's dissector as the judge of ours.
#include "asn_fixtures.h"
#include "tests/support/tshark_check.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace AsnFixtures;
using H225::H323_MessageBody;

// build is a function, so each test makes a fresh message; q931Type is the Q.931 message type that
// goes around it.
struct Message {
  const char* name;
  std::function<H225::H323_UserInformation()> build;
  uint8_t q931Type;
};

// The Wireshark test numbers packets by this order, starting from 1: connect is packet 4 and
// facility packet 5. New messages belong at the end.
const Message Messages[] = {
    {"setup", Setup, TsharkCheck::Q931Setup},
    {"callProceeding", CallProceeding, TsharkCheck::Q931CallProceeding},
    {"alerting", Alerting, TsharkCheck::Q931Alerting},
    {"connect", Connect, TsharkCheck::Q931Connect},
    {"facility", Facility, TsharkCheck::Q931Facility},
    {"information", Information, TsharkCheck::Q931Information},
    {"progress", Progress, TsharkCheck::Q931Progress},
    {"statusInquiry", StatusInquiry, TsharkCheck::Q931StatusEnquiry},
    {"status", Status, TsharkCheck::Q931Status},
    {"releaseComplete", ReleaseComplete, TsharkCheck::Q931ReleaseComplete},
};

std::vector<uint8_t> Encoded(const H225::H323_UserInformation& uuie)
{
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(H225::Encode(uuie, bytes));
  return bytes;
}

// Encodes a second time and compares the octets too, which catches an encoding that decodes to the
// right value but is not reproduced. A message that fails to decode ends the test, leaving later
// ones unchecked.
TEST(H225, EveryMessageRoundTrips)
{
  for (const auto& message : Messages) {
    SCOPED_TRACE(message.name);
    const auto uuie = message.build();
    const auto bytes = Encoded(uuie);
    H225::H323_UserInformation back;
    ASSERT_TRUE(H225::Decode(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back, uuie);
    EXPECT_EQ(Encoded(back), bytes);
  }
}

TEST(H225, WiresharkDecodesOurMessagesAsMeant)
{
  if (!TsharkCheck::Available())
    GTEST_SKIP() << "tshark, text2pcap or mergecap not installed";
  TsharkCheck::Capture capture;
  // Uses the ports of Setup's source and destination addresses; 1720 is the well-known port for
  // H.225.0 call signalling.
  const int signalling = capture.AddTcpFlow(40000, 1720);
  for (const auto& message : Messages) {
    // Setup is the one message here that comes from the caller; the rest travel back from port
    // 1720. The called number goes with Setup alone.
    const bool fromCaller = message.q931Type == TsharkCheck::Q931Setup;
    capture.Add(signalling, fromCaller ? TsharkCheck::FromClient : TsharkCheck::FromServer,
                TsharkCheck::Tpkt(TsharkCheck::Q931(message.q931Type, 7, !fromCaller, Encoded(message.build()),
                                                    fromCaller ? "1234" : "")));
  }
  const auto result = capture.Decode();
  ASSERT_TRUE(result.Ran()) << result.Error();
  EXPECT_TRUE(result.Clean()) << result.Problems() << result.Verbose();
  EXPECT_EQ(result.Packets(), int(std::size(Messages)));

  // Every body is the one we meant, with version 4.
  const std::vector<std::string> bodies = result.Values("h225.h323_message_body");
  ASSERT_EQ(bodies.size(), std::size(Messages));
  // Wireshark reports the body as its index in the ASN.1 CHOICE, so the numeric values of Tag must
  // agree with it; setup is the first alternative, 0.
  for (size_t i = 0; i < bodies.size(); ++i)
    EXPECT_EQ(bodies[i], std::to_string(i == 0 ? 0 : unsigned(Messages[i].build().h323_uu_pdu.h323_message_body.tag)))
        << Messages[i].name;
  for (const auto& id : result.Values("h225.protocolIdentifier"))
    EXPECT_EQ(id, "0.0.8.2250.0.4");

  // Setup: aliases, fast start proposals and the tunnelled capability set.
  EXPECT_EQ(result.Values("h225.h323_ID", 1), (std::vector<std::string>{"caller"}));
  // The caller's own digits come first and the called number second, as sourceAddress precedes
  // destinationAddress in Setup.
  EXPECT_EQ(result.Values("h225.dialledDigits", 1), (std::vector<std::string>{"5551000", "1234"}));
  EXPECT_TRUE(result.Has("h225.fastStart", 1));
  EXPECT_EQ(result.Values("h245.forwardLogicalChannelNumber", 1), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(result.Has("h245.terminalCapabilitySet_element", 1));
  EXPECT_EQ(result.Values("h225.h245Tunnelling", 1), (std::vector<std::string>{"1"}));

  // Connect: our H.245 address, fast start answers with our RTP ports.
  EXPECT_EQ(result.Values("h225.h245Address", 4).size(), 1u);
  EXPECT_EQ(result.Values("h225.h245IpPort", 4), (std::vector<std::string>{"30000"}));
  EXPECT_TRUE(result.Has("h225.fastStart", 4));
  EXPECT_EQ(result.Values("h245.tsapIdentifier", 4), (std::vector<std::string>{"6000", "6001", "5004", "5005"}));

  // Facility asks for a separate H.245 connection.
  EXPECT_EQ(result.Values("h225.reason", 5), (std::vector<std::string>{"5"}));
  EXPECT_EQ(result.Values("h225.h245IpPort", 5), (std::vector<std::string>{"30001"}));
}

}  // namespace
