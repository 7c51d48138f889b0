// Calls over IPv6 loopback: signalling, H.245 and RTP on ::1 with ip6Address
// and iP6Address in the messages, and the dual-stack listener of "*" that
// takes IPv6 and IPv4 callers alike.
#include <gtest/gtest.h>

#include "call_harness.h"

using namespace CallTest;

namespace {

// Binds a throwaway UDP socket to ::1 on a port the system picks. Where the host has no IPv6
// loopback the bind fails, and the tests skip.
bool HaveIPv6Loopback() {
  PUDPSocket probe;
  return probe.Listen(PIPSocket::Address::GetLoopback6(), 0);
}

std::string DialRtpPorts() {
  WORD base = WORD(RtpBase() + 100);
  return std::to_string(base) + "-" + std::to_string(base + 99);
}

}  // namespace

// Places the same call once per case through a relay on ::1, then checks it from three sides: what
// the dialler reports, what the endpoint saw and what tshark reads in the recorded signalling.
TEST(IPv6, CallsOverTheIPv6Loopback) {
  if (!HaveIPv6Loopback())
    GTEST_SKIP() << "no ::1 here";
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"Fast Connect", {}},
      {"H.245 tunnelled, no Fast Connect", {"--no-fast-start"}},
      {"separate H.245", {"--no-fast-start", "--separate-h245", "listen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEndPoint ep;
    // Any listener the endpoint already has goes first, so that Port() gives the ::1 one to the
    // relay.
    ep.RemoveListeners();
    ASSERT_TRUE(ep.StartListener("[::1]:0"));
    SignalRelay relay(ep.Port(), PIPSocket::Address::GetLoopback6());
    ASSERT_NE(relay.Port(), 0);
    std::vector<std::string> args = {"[::1]:" + std::to_string(relay.Port()), "6000", "--duration", "2",
                                     "--rtp-ports", DialRtpPorts()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    DialResult dial = RunDial(args);
    // lines[0] is streamed if the next check fails, so an empty result has to end the test here.
    ASSERT_FALSE(dial.lines.empty());
    EXPECT_EQ(dial.Field("answered"), "true") << dial.lines[0];
    EXPECT_NE(dial.Field("frames_received"), "0");
    ASSERT_TRUE(ep.WaitCleared(1, 5000));
    const CallState call = ep.Calls()[0];
    EXPECT_TRUE(call.established);
    EXPECT_EQ(call.calledNumber, "6000");
    EXPECT_GT(call.heard.size(), 8000u);
    EXPECT_EQ(call.remoteRtpAddress, PIPSocket::Address::GetLoopback6());

    TsharkCheck::Result result = DecodeCall(relay, call);
    ASSERT_TRUE(result.Ran()) << result.Error();
    EXPECT_TRUE(result.Clean()) << result.Problems();
    // Addresses in the messages are IPv6 ones, and only those.
    std::vector<std::string> v6, v4;
    // Both protocols count: H.225 address fields from the signalling and H.245 ones from the
    // channel negotiation. A single IPv4 entry fails the case.
    for (const auto& field : result.Fields()) {
      if (field.name == "h225.h245Ip6" || field.name == "h245.ip6_network" || field.name == "h225.ipV6")
        v6.push_back(field.show);
      if (field.name == "h225.h245Ip" || field.name == "h245.ip4_network" || field.name == "h225.ipV4")
        v4.push_back(field.show);
    }
    EXPECT_FALSE(v6.empty());
    for (const auto& address : v6)
      EXPECT_EQ(address, "::1");
    // front() is evaluated only when the check fails, which is when v4 has an element.
    EXPECT_TRUE(v4.empty()) << v4.front();
  }
}

TEST(IPv6, AListenerOnEveryInterfaceTakesBothFamilies) {
  if (!HaveIPv6Loopback())
    GTEST_SKIP() << "no ::1 here";
  TestEndPoint ep;
  ep.RemoveListeners();
  // Port 0 lets the system choose; both calls below then use that one port.
  ASSERT_TRUE(ep.StartListener("*:0"));
  const std::string port = std::to_string(ep.Port());
  // The order matters: calls[0] and calls[1] are checked by position after the loop, IPv6 first.
  for (const std::string host : {"[::1]", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    DialResult dial = RunDial({host + ":" + port, "6000", "--duration", "1", "--rtp-ports", DialRtpPorts()});
    ASSERT_FALSE(dial.lines.empty());
    EXPECT_EQ(dial.Field("answered"), "true") << dial.lines[0];
    EXPECT_NE(dial.Field("frames_received"), "0");
  }
  ASSERT_TRUE(ep.WaitCleared(2, 5000));
  const auto calls = ep.Calls();
  EXPECT_EQ(calls[0].remoteRtpAddress, PIPSocket::Address::GetLoopback6());
  // IPv4 callers are seen as IPv4, not as IPv4-mapped IPv6.
  EXPECT_EQ(calls[1].remoteRtpAddress, PIPSocket::Address::GetLoopback());
}
