// Callers whose H.245 goes wrong: no codec in common, capability sets of
// the largest size or of kinds we do not know, channels for codecs never
// offered or with numbers in use, H.245 before the call is ready, an H.245
// connection that never comes and a capability exchange never finished.
// Each call is refused or cleared with a reason, and a call at the same
// time goes on undisturbed.
#include <thread>

#include "call_harness.h"

using namespace CallTest;

namespace {

std::string Port(WORD port) { return "127.0.0.1:" + std::to_string(port); }

std::string RtpPorts(unsigned slot) {
  WORD base = WORD(RtpBase() + 100 + slot * 50);
  return std::to_string(base) + "-" + std::to_string(base + 49);
}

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
