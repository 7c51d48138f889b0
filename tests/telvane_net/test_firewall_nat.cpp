// A firewall that opens only a small RTP port range, and an endpoint behind
// NAT that gives an External Address: calls over loopback with vocarta-dial,
// the signalling recorded by a relay and read by tshark.
#include <gtest/gtest.h>

#include <set>

#include "call_harness.h"

using namespace CallTest;

namespace {

std::string Local(WORD port) { return "127.0.0.1:" + std::to_string(port); }

std::string DialRtpPorts() {
  WORD base = WORD(RtpBase() + 100);
  return std::to_string(base) + "-" + std::to_string(base + 99);
}

}  // namespace

TEST(Firewall, CallsBeyondTheRtpRangeAreRefusedAsResourcesUnavailable) {
  TestEndPoint ep;
  // Room for two calls: two even/odd pairs.
  const WORD base = RtpBase();
  ep.SetRtpIpPorts(base, WORD(base + 3));
  DialResult dial = RunDial({Local(ep.Port()), "5000", "--calls", "3", "--rate", "20", "--duration", "2", "--rtp-ports",
                             DialRtpPorts()});
  ASSERT_EQ(dial.lines.size(), 4u);  // three calls and the total
  unsigned answered = 0, refused = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (dial.Field("answered", i) == "true")
      answered++;
    else if (dial.Field("q931_cause", i) == "47")
      refused++;
  }
  EXPECT_EQ(answered, 2u);
  EXPECT_EQ(refused, 1u);
  ASSERT_TRUE(ep.WaitCleared(3, 5000));
  std::set<WORD> ports;
  for (const CallState& call : ep.Calls()) {
    if (!call.established)
      continue;
    EXPECT_GE(call.localRtpPort, base);
    EXPECT_LE(call.localRtpPort, base + 2);
    EXPECT_EQ(call.localRtpPort % 2, 0);
    ports.insert(call.localRtpPort);
  }
  EXPECT_EQ(ports.size(), 2u);
  // Once they are over their ports serve the next calls.
  dial = RunDial({Local(ep.Port()), "5000", "--duration", "1", "--rtp-ports", DialRtpPorts()});
  EXPECT_EQ(dial.Field("answered"), "true");
}

namespace {

// The transport addresses in a message's fields, as "ip:port".
std::vector<std::string> AddressesIn(const std::vector<TsharkCheck::Field>& fields) {
  std::vector<std::string> addresses;
  std::string ip;
  for (const auto& field : fields) {
    if (field.name == "h225.ipV4" || field.name == "h225.h245Ip" || field.name == "h245.ip4_network")
      ip = field.show;
    else if (!ip.empty() && (field.name == "h225.ipV4_port" || field.name == "h225.h245IpPort" ||
                             field.name == "h245.tsapIdentifier")) {
      addresses.push_back(ip + ":" + field.show);
      ip.clear();
    }
  }
  return addresses;
}

}  // namespace

TEST(Nat, TheExternalAddressIsInEveryTransportAddressOfTheCall) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"Fast Connect", {}},
      {"H.245 tunnelled, no Fast Connect", {"--no-fast-start"}},
  };
  const WORD dialFirst = WORD(RtpBase() + 100), dialLast = WORD(RtpBase() + 199);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEndPoint ep;
    // Another loopback address stands in for a NAT's public one: the calls'
    // sockets take what is sent to it, as they take what a NAT forwards.
    ep.SetExternalAddress(PIPSocket::Address(127, 0, 0, 5));
    SignalRelay relay(ep.Port());
    std::vector<std::string> args = {Local(relay.Port()), "5000", "--duration", "2", "--rtp-ports", DialRtpPorts()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    DialResult dial = RunDial(args);
    EXPECT_EQ(dial.Field("answered"), "true");
    ASSERT_TRUE(ep.WaitCleared(1, 5000));
    const CallState call = ep.Calls()[0];
    // The caller's audio came to the external address. (Ours to it comes
    // from 127.0.0.1, which no NAT rewrites here: the caller drops it.)
    EXPECT_GT(call.heard.size(), 8000u);

    TsharkCheck::Result result = DecodeCall(relay, call);
    ASSERT_TRUE(result.Ran()) << result.Error();
    EXPECT_TRUE(result.Clean()) << result.Problems();
    // Every address the endpoint sent is the external one, but for those it
    // echoes of the caller's (its RTP ports).
    unsigned ours = 0;
    auto check = [&](const std::vector<TsharkCheck::Field>& fields, const std::string& what) {
      for (const std::string& address : AddressesIn(fields)) {
        const unsigned port = unsigned(std::stoul(address.substr(address.find(':') + 1)));
        if (port >= dialFirst && port <= dialLast) {
          EXPECT_EQ(address.substr(0, address.find(':')), "127.0.0.1") << what;
          continue;
        }
        EXPECT_EQ(address, "127.0.0.5:" + std::to_string(port)) << what;
        ours++;
      }
    };
    for (const char* type : {"0x02", "0x01", "0x07"})
      for (const auto& fields : MessageFields(result, type))
        check(fields, std::string("message ") + type);
    for (const H245Message& message : H245Messages(result))
      if (message.srcPort == "1720")
        check(message.fields, message.kind + " " + message.index);
    EXPECT_GE(ours, 2u);  // at least our RTP and RTCP
  }
}
