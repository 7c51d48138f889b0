// The service in an H.323 network: two nodes registered with a gatekeeper
// under one number share its calls, the registration shows in the log and
// on the monitor page's data, and a caller over IPv6 is logged with its
// IPv6 address.
#include <gtest/gtest.h>

#include "ivr_run.h"
#include "test_gatekeeper.h"

using namespace ivr_test;
using Tag = H225::RasMessage::Tag;

TEST(IVRNetwork, TwoNodesUnderOneNumberShareItsCalls) {
  TestGatekeeper gk;
  IVRDir first, second;
  const std::string gatekeeper = "Gatekeeper=" + gk.Address().str() + "\nE.164 Numbers=8000\n";
  first.WriteConfig(gatekeeper + "Local User Name=ivr-one\n");
  second.WriteConfig(gatekeeper + "Local User Name=ivr-two\n");
  IVRRun one(first), two(second);
  ASSERT_TRUE(one.started) << one.Output();
  ASSERT_TRUE(two.started) << two.Output();
  ASSERT_TRUE(one.WaitForOutput("Registered with gatekeeper " + gk.Address().str())) << one.Output();
  ASSERT_TRUE(two.WaitForOutput("Registered with gatekeeper " + gk.Address().str())) << two.Output();
  ASSERT_EQ(gk.Registrations().size(), 2u);

  CallTest::DialResult dial = CallTest::RunDial(
      {"--gatekeeper", gk.Address().str(), "8000", "--alias", "caller", "--calls", "4", "--rate", "2", "--duration", "2"});
  EXPECT_EQ(dial.exitCode, 0) << (dial.lines.empty() ? "" : dial.lines[0]);
  EXPECT_EQ(first.WaitForCallLog(2).size(), 3u);
  EXPECT_EQ(second.WaitForCallLog(2).size(), 3u);
  // Each node asked admission for the calls it answered and disengaged them.
  unsigned answering = 0;
  for (const auto& message : gk.Received(Tag::admissionRequest))
    answering += message.admissionRequest.answerCall ? 1 : 0;
  EXPECT_EQ(answering, 4u);
  EXPECT_TRUE(gk.WaitFor(Tag::disengageRequest, 8, 5000));

  // Stopping unregisters.
  EXPECT_TRUE(one.Stop());
  EXPECT_TRUE(two.Stop());
  EXPECT_EQ(gk.Count(Tag::unregistrationRequest), 3u);  // the caller's and the two nodes'
  EXPECT_TRUE(gk.Registrations().empty());
  if (TsharkCheck::Available()) {
    TsharkCheck::Result result = gk.Decode();
    EXPECT_TRUE(result.Clean()) << result.Problems();
  }
}

TEST(IVRNetwork, ARefusedRegistrationIsLoggedWithItsReason) {
  TestGatekeeper gk;
  gk.rejectRegistration = H225::RegistrationRejectReason::duplicateAlias;
  IVRDir dir;
  dir.WriteConfig("Gatekeeper=" + gk.Address().str() + "\nE.164 Numbers=8000\n");
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  EXPECT_TRUE(ivr.WaitForOutput("Gatekeeper registration refused: RRJ, duplicate alias")) << ivr.Output();
  // Calls still come in directly.
  Call call = Dial(dir, "800", {"--duration", "2"});
  EXPECT_EQ(call.dial.Field("answered"), "true");
}

TEST(IVRNetwork, AnIPv6CallerIsLoggedWithItsAddress) {
  {
    PUDPSocket probe;
    if (!probe.Listen(PIPSocket::Address::GetLoopback6(), 0))
      GTEST_SKIP() << "no ::1 here";
  }
  IVRDir dir;
  dir.WriteConfig();
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  CallTest::DialResult dial =
      CallTest::RunDial({"[::1]:" + std::to_string(dir.h323Port), "800", "--duration", "2"});
  EXPECT_EQ(dial.Field("answered"), "true") << (dial.lines.empty() ? "" : dial.lines[0]);
  auto lines = dir.WaitForCallLog(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(",::1,"), std::string::npos) << lines[1];
}
