// Calls of an endpoint registered with a gatekeeper: admission before each
// answer (and the refusals, with the causes they map to), the bandwidth
// granted, the disengage at the end, the gatekeeper's questions about the
// calls in progress and its own drop, and calls placed through the
// gatekeeper by vocarta-dial reaching every endpoint of one number.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "call_harness.h"
#include "test_gatekeeper.h"

using namespace CallTest;
using Tag = H225::RasMessage::Tag;

namespace {

std::string RtpPorts() {
  WORD base = WORD(RtpBase() + 100);
  return std::to_string(base) + "-" + std::to_string(base + 99);
}

std::string Local(WORD port) { return "127.0.0.1:" + std::to_string(port); }

// A true SetGatekeeper does not yet mean registered, so IsRegistered is polled for up to 5
// seconds. False means the settings were refused or the time ran out. The tests need the endpoint
// in the gatekeeper's table before a call comes in.
bool Register(TestEndPoint& ep, TestGatekeeper& gk, const char* number) {
  ep.SetGatekeeperTiming(PTimeInterval(500), 2, PTimeInterval(200), PTimeInterval(800));
  H323GatekeeperClient::Settings settings;
  settings.gatekeeper = gk.Address();
  settings.numbers.AppendString(number);
  if (!ep.SetGatekeeper(settings))
    return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ep.GetGatekeeper()->IsRegistered())
    if (std::chrono::steady_clock::now() >= until)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return true;
}

// Does nothing where tshark is missing; the tests' other checks still count. The ASSERT leaves
// only this helper, so the calling test goes on after a failure.
void ExpectClean(const TestGatekeeper& gk) {
  if (!TsharkCheck::Available())
    return;
  TsharkCheck::Result result = gk.Decode();
  ASSERT_TRUE(result.Ran()) << result.Error();
  EXPECT_TRUE(result.Clean()) << result.Problems();
}

}  // namespace

// The dialler calls the endpoint directly, so the only ARQ comes from the answering side. The test
// then ties the DRQ to that ARQ by call identifier, conference and call reference.
TEST(RasCalls, AnAdmittedCallAsksFirstAndDisengagesAtTheEnd) {
  TestGatekeeper gk;
  TestEndPoint ep;
  ASSERT_TRUE(Register(ep, gk, "5000"));
  DialResult dial = RunDial({Local(ep.Port()), "5000", "--alias", "Tester", "--duration", "1", "--rtp-ports", RtpPorts()});
  ASSERT_EQ(dial.exitCode, 0) << (dial.lines.empty() ? "" : dial.lines[0]);
  ASSERT_TRUE(ep.WaitCleared(1, 5000));
  // The call can be over at the endpoint before its DRQ has reached the gatekeeper, and the [0]
  // below needs it there.
  ASSERT_TRUE(gk.WaitFor(Tag::disengageRequest, 1, 5000));

  auto arqs = gk.Received(Tag::admissionRequest);
  ASSERT_EQ(arqs.size(), 1u);
  const H225::AdmissionRequest arq = arqs[0].admissionRequest;
  EXPECT_TRUE(arq.answerCall);
  EXPECT_EQ(arq.endpointIdentifier, u"EP1");
  EXPECT_EQ(arq.bandWidth, ep.GetInitialBandwidth());
  EXPECT_EQ(arq.srcInfo, (H225::AliasAddresses{H225::AliasAddress::H323ID(u"Tester")}));
  ASSERT_TRUE(arq.destinationInfo.has_value());
  EXPECT_EQ(arq.destinationInfo->front(), H225::AliasAddress::DialledDigits("5000"));
  EXPECT_EQ(arq.destCallSignalAddress, H225::TransportAddress::IPv4({127, 0, 0, 1}, ep.Port()));
  EXPECT_NE(arq.callIdentifier.guid, H225::GloballyUniqueID{});

  const H225::DisengageRequest drq = gk.Received(Tag::disengageRequest)[0].disengageRequest;
  EXPECT_EQ(drq.callIdentifier, arq.callIdentifier);
  EXPECT_EQ(drq.conferenceID, arq.conferenceID);
  EXPECT_EQ(drq.callReferenceValue, arq.callReferenceValue);
  EXPECT_TRUE(drq.answeredCall);
  EXPECT_EQ(drq.disengageReason, H225::DisengageReason::normalDrop);
  // The caller hung up: normal clearing, cause 16.
  EXPECT_EQ(drq.terminationCauseIE, (std::optional<std::vector<uint8_t>>{{0x80, 0x90}}));
  EXPECT_EQ(ep.GetGatekeeper()->GetStatus().admissionsConfirmed, 1u);
  ExpectClean(gk);
}

TEST(RasCalls, ARefusedCallIsReleasedWithTheCauseItsRejectMapsTo) {
  struct Case {
    H225::AdmissionRejectReason reason;
    int cause;
  };
  const Case cases[] = {
      {H225::AdmissionRejectReason::requestDenied, 21},
      {H225::AdmissionRejectReason::resourceUnavailable, 47},
      {H225::AdmissionRejectReason::calledPartyNotRegistered, 20},
      {H225::AdmissionRejectReason::exceedsCallCapacity, 17},
  };
  TestGatekeeper gk;
  TestEndPoint ep;
  ASSERT_TRUE(Register(ep, gk, "5000"));
  unsigned index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reason));
    // Takes effect with the next ARQ. The round ends by waiting for its call to clear, so no
    // earlier call meets the new reason.
    gk.rejectAdmission = c.reason;
    DialResult dial = RunDial({Local(ep.Port()), "5000", "--duration", "1", "--rtp-ports", RtpPorts()});
    EXPECT_EQ(dial.exitCode, 1);
    EXPECT_EQ(dial.Field("answered"), "false");
    EXPECT_EQ(dial.Field("q931_cause"), std::to_string(c.cause));
    ASSERT_TRUE(ep.WaitCleared(++index, 5000));
    EXPECT_EQ(ep.Calls().back().endReason, H323Connection::EndedByGatekeeper);
  }
  // Nothing admitted, nothing to disengage.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gk.Count(Tag::disengageRequest), 0u);
  EXPECT_EQ(ep.GetGatekeeper()->GetStatus().admissionsRejected, index);
  ExpectClean(gk);
}

TEST(RasCalls, TheGrantedBandwidthLimitsTheCodecs) {
  TestGatekeeper gk;
  TestEndPoint ep;
  ASSERT_TRUE(Register(ep, gk, "5000"));
  // 20 kbit/s for both ways: no room for G.711, the only codec here.
  gk.grantBandwidth = 200;
  // H.225 counts bandwidth in units of 100 bit/s. G.711 takes 64 kbit/s each way, 128 kbit/s or
  // 1280 units for both, so 200 is too little.
  DialResult dial = RunDial({Local(ep.Port()), "5000", "--duration", "1", "--timeout", "5", "--rtp-ports", RtpPorts()});
  EXPECT_EQ(dial.Field("answered"), "false");
  // Room for it: the call goes through.
  gk.grantBandwidth = 1280;
  dial = RunDial({Local(ep.Port()), "5000", "--duration", "1", "--rtp-ports", RtpPorts()});
  EXPECT_EQ(dial.Field("answered"), "true");
}

TEST(RasCalls, TheGatekeeperHearsOfTheCallsInProgressAndCanDropOne) {
  TestGatekeeper gk;
  // Goes out in the ACF, so it has to be set before the call asks for admission.
  gk.irrFrequency = 1;
  TestEndPoint ep;
  ASSERT_TRUE(Register(ep, gk, "5000"));
  // RunDial returns when the call is over, so it gets its own thread. The 20 seconds leave time
  // for the questions below; the gatekeeper's drop ends the call sooner.
  std::thread caller([&] { RunDial({Local(ep.Port()), "5000", "--duration", "20", "--rtp-ports", RtpPorts()}); });
  ASSERT_TRUE(ep.WaitEstablished(1, 10000));
  const H225::AdmissionRequest arq = gk.Received(Tag::admissionRequest).at(0).admissionRequest;
  const TestGatekeeper::Registration registration = gk.Registrations().at(0);

  // Call reference 0 asks about every call of the endpoint.
  ASSERT_TRUE(gk.SendInfoRequest(registration, 0));
  // The IRR asked for, and those the ACF asked for every second.
  ASSERT_TRUE(gk.WaitFor(Tag::infoRequestResponse, 2, 5000));
  bool answered = false, unsolicited = false;
  // The unsolicited flag tells the periodic reports the ACF asked for from the reply to the IRQ.
  // Both kinds must describe the one call in the same way.
  for (const auto& message : gk.Received(Tag::infoRequestResponse)) {
    const H225::InfoRequestResponse& irr = message.infoRequestResponse;
    (irr.unsolicited ? unsolicited : answered) = true;
    ASSERT_TRUE(irr.perCallInfo.has_value());
    ASSERT_EQ(irr.perCallInfo->size(), 1u);
    const H225::PerCallInfo& call = irr.perCallInfo->front();
    EXPECT_EQ(call.callIdentifier, arq.callIdentifier);
    EXPECT_EQ(call.callReferenceValue, arq.callReferenceValue);
    EXPECT_EQ(call.originator, std::optional<bool>(false));
    ASSERT_TRUE(call.audio.has_value());
    ASSERT_TRUE(call.audio->front().rtpAddress.recvAddress.has_value());
    EXPECT_EQ(call.audio->front().rtpAddress.recvAddress->port, ep.Calls()[0].localRtpPort);
    EXPECT_EQ(irr.irrStatus, std::optional<H225::InfoRequestResponseStatus>(H225::InfoRequestResponseStatus::complete));
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(unsolicited);

  // The DRQ names the call by the identifier and reference the endpoint itself gave in its ARQ.
  // The endpoint clears the call, which lets the dialler's thread finish, and confirms with a DCF.
  ASSERT_TRUE(gk.SendDisengage(registration, arq.callIdentifier, arq.callReferenceValue));
  ASSERT_TRUE(ep.WaitCleared(1, 5000));
  caller.join();
  EXPECT_EQ(ep.Calls()[0].endReason, H323Connection::EndedByGatekeeper);
  ASSERT_TRUE(gk.WaitFor(Tag::disengageConfirm, 1, 2000));
  // Dropped by the gatekeeper: no DRQ of ours follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gk.Count(Tag::disengageRequest), 0u);
  ExpectClean(gk);
}

// The gatekeeper's route counter starts at 0 and moves on only for callers' ARQs that are routed
// by number, so four calls go to the two endpoints as 0, 1, 0, 1: two each.
TEST(RasCalls, CallsThroughTheGatekeeperReachEveryEndpointOfTheNumber) {
  TestGatekeeper gk;
  TestEndPoint first, second;
  ASSERT_TRUE(Register(first, gk, "7000"));
  ASSERT_TRUE(Register(second, gk, "7000"));
  DialResult dial = RunDial({"--gatekeeper", gk.Address().str(), "7000", "--alias", "4711", "--calls", "4", "--rate", "4",
                             "--duration", "1", "--rtp-ports", RtpPorts()});
  ASSERT_EQ(dial.exitCode, 0) << (dial.lines.empty() ? "" : dial.lines[0]);
  ASSERT_TRUE(first.WaitCleared(2, 5000));
  ASSERT_TRUE(second.WaitCleared(2, 5000));
  EXPECT_EQ(first.Calls().size(), 2u);
  EXPECT_EQ(second.Calls().size(), 2u);

  // The caller registered its number, asked admission for each call by the
  // number, and unregistered at the end.
  unsigned callerArqs = 0;
  for (const auto& message : gk.Received(Tag::admissionRequest)) {
    const H225::AdmissionRequest& arq = message.admissionRequest;
    // Each call brings two ARQs, one from the caller and one from the endpoint that answers; the
    // second kind is passed over.
    if (arq.answerCall)
      continue;
    callerArqs++;
    ASSERT_TRUE(arq.destinationInfo.has_value());
    EXPECT_EQ(arq.destinationInfo->front(), H225::AliasAddress::DialledDigits("7000"));
  }
  EXPECT_EQ(callerArqs, 4u);
  bool callerRegistered = false;
  for (const auto& message : gk.Received(Tag::registrationRequest))
    for (const auto& alias : message.registrationRequest.terminalAlias.value_or(H225::AliasAddresses()))
      callerRegistered = callerRegistered || alias == H225::AliasAddress::DialledDigits("4711");
  EXPECT_TRUE(callerRegistered);
  // Satisfied by two or more; the exact size on the next line is what shows that the dialler has
  // unregistered.
  EXPECT_TRUE(gk.WaitRegistrations(2, 100));
  EXPECT_EQ(gk.Registrations().size(), 2u);  // the two endpoints; the caller has gone
  ExpectClean(gk);
}

TEST(RasCalls, TheDialerSaysWhenTheGatekeeperRefusesIt) {
  TestGatekeeper gk;
  // Discovery is still confirmed, so the refusal comes as the RRJ the dialler has to name.
  gk.rejectRegistration = H225::RegistrationRejectReason::securityDenial;
  DialResult dial = RunDial({"--gatekeeper", gk.Address().str(), "7000", "--timeout", "5"});
  EXPECT_EQ(dial.exitCode, 1);
  EXPECT_EQ(dial.Field("registered"), "false");
  EXPECT_EQ(dial.Field("state"), "refused");
  EXPECT_EQ(dial.Field("reason"), "RRJ, security denial");
}

TEST(RasCalls, SignallingFromTheGatekeeperMayHaveItsH245FromTheCallerItself) {
  // The caller's H.245 waits on 127.0.0.3; its signalling comes from
  // 127.0.0.1, which is the gatekeeper's host when the endpoint is registered.
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "routed by the gatekeeper" : "direct");
    TestGatekeeper gk;
    TestEndPoint ep;
    if (registered) {
      ASSERT_TRUE(Register(ep, gk, "5000"));
    }
    PTCPSocket h245;
    ASSERT_TRUE(h245.Listen(PIPSocket::Address(127, 0, 0, 3), 1, 0));
    PTCPSocket signalling;
    ASSERT_TRUE(signalling.Connect(PIPSocket::Address::GetLoopback(), ep.Port()));
    H323SignalPDU pdu;
    H225::CallIdentifier id;
    id.guid.fill(7);
    BuildRawSetup(pdu, 77, id, "5000");
    pdu.GetBody().setup.h245Address = H225::TransportAddress::IPv4({127, 0, 0, 3}, h245.GetPort());
    // With tunnelling offered, H.245 could go over the signalling connection and the address above
    // need not be used.
    pdu.GetUUIE().h323_uu_pdu.h245Tunnelling = false;
    PBYTEArray bytes;
    ASSERT_TRUE(pdu.Write(bytes));
    // H.225 signalling over TCP travels in TPKT packets, whose four-byte header gives the length.
    const std::vector<uint8_t> framed = TsharkCheck::Tpkt(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(signalling.Write(framed.data(), PINDEX(framed.size())));
    // Direct, an H.245 address off the signalling peer is not connected to.
    h245.SetReadTimeout(PTimeInterval(3000));
    PTCPSocket accepted;
    // Accept succeeds if the endpoint connects within the 3 seconds; the direct case waits them
    // out in full.
    EXPECT_EQ(accepted.Accept(h245), registered);
    signalling.Close();
    ep.ClearAllCalls();
  }
}
