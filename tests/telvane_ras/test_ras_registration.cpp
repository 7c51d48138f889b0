// The stack's registration with a gatekeeper: discovery, what RRQ says, the
// keep-alive, refusals, a gatekeeper that goes away, restarts or hands over
// to an alternate, one that unregisters us, and the URQ at the end, with
// tshark judging every message that went between them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "call_harness.h"
#include "test_gatekeeper.h"

using namespace CallTest;
using Tag = H225::RasMessage::Tag;
using State = H323GatekeeperClient::States;

namespace {

// Short RAS timing: answers within 300 ms, two tries, retries from 200 ms.
void QuickTiming(H323EndPoint& endpoint) {
  // With two tries of 300 ms each, a silent gatekeeper is given up after about 600 ms, well within
  // the seconds the tests wait. Each test calls this before SetGatekeeper, so even the first
  // request runs on the short timing.
  endpoint.SetGatekeeperTiming(PTimeInterval(300), 2, PTimeInterval(200), PTimeInterval(800));
}

// The lifetime is in seconds; tests that depend on keep-alives pass 1 or 2. The two numbers become
// two of the three aliases in the RRQ, the first being the endpoint's own name.
H323GatekeeperClient::Settings SettingsFor(const TestGatekeeper& gk, unsigned ttl = 0) {
  H323GatekeeperClient::Settings settings;
  settings.gatekeeper = gk.Address();
  settings.numbers.AppendString("5000");
  settings.numbers.AppendString("5001");
  settings.timeToLive = ttl;
  return settings;
}

// Polls every 10 ms and looks at the state before the clock, so there is at least one look even
// with a timeout of 0. No client yet counts as not there yet. It returns at once if the state
// already holds, perhaps from before the event a test is waiting for, and it can miss a state that
// passes between two looks; tests use counters or States() in those cases.
bool WaitState(H323EndPoint& endpoint, State state, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto client = endpoint.GetGatekeeper();
    if (client != nullptr && client->GetStatus().state == state)
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Takes a fresh snapshot at each call. It needs a gatekeeper to be set, since unlike WaitState it
// does not check the client for null.
H323GatekeeperClient::Status StatusOf(H323EndPoint& endpoint) { return endpoint.GetGatekeeper()->GetStatus(); }

// Without tshark this returns quietly instead of skipping, so the test's other checks still count.
// The ASSERT leaves only this helper, and the calling test goes on.
void ExpectClean(const TestGatekeeper& gk) {
  if (!TsharkCheck::Available())
    return;
  TsharkCheck::Result result = gk.Decode();
  ASSERT_TRUE(result.Ran()) << result.Error();
  EXPECT_TRUE(result.Clean()) << result.Problems();
}

// Records the registration states the endpoint reported.
class StateEndPoint : public TestEndPoint {
 public:
  // Removes the client while this object is still whole: a state reported during the removal
  // reaches the override below and finds the mutex and the list alive. Tests that already removed
  // the gatekeeper get here with nothing left to remove.
  ~StateEndPoint() override { RemoveGatekeeper(); }
  void OnRegistrationState(const H323GatekeeperClient::Status& status) override {
    std::lock_guard<std::mutex> lock(statesMutex);
    states.push_back(status);
  }
  // Hands out a copy made under the lock, so a test can walk it while further states are being
  // reported.
  std::vector<H323GatekeeperClient::Status> States() {
    std::lock_guard<std::mutex> lock(statesMutex);
    return states;
  }

 private:
  std::mutex statesMutex;
  std::vector<H323GatekeeperClient::Status> states;
};

}  // namespace

TEST(RasRegistration, RegistersKeepsAliveAndUnregisters) {
  // Declared before the endpoint and so destroyed after it: the endpoint's destructor, which
  // removes the client, still has a gatekeeper to talk to. The other tests keep the same order.
  TestGatekeeper gk;
  StateEndPoint endpoint;
  QuickTiming(endpoint);
  ASSERT_TRUE(endpoint.SetGatekeeper(SettingsFor(gk, 2)));
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));

  const H323GatekeeperClient::Status status = StatusOf(endpoint);
  EXPECT_EQ(status.endpointIdentifier, "EP1");
  EXPECT_EQ(status.gatekeeperIdentifier, "TestGK");
  EXPECT_EQ(status.gatekeeperAddress, gk.Address());
  EXPECT_EQ(status.timeToLive, 2u);

  ASSERT_EQ(gk.Count(Tag::gatekeeperRequest), 1u);
  auto rrqs = gk.Received(Tag::registrationRequest);
  ASSERT_EQ(rrqs.size(), 1u);
  const H225::RegistrationRequest& rrq = rrqs[0].registrationRequest;
  EXPECT_TRUE(rrq.discoveryComplete);
  EXPECT_FALSE(rrq.keepAlive);
  ASSERT_EQ(rrq.callSignalAddress.size(), 1u);
  EXPECT_EQ(rrq.callSignalAddress[0], H225::TransportAddress::IPv4({127, 0, 0, 1}, endpoint.Port()));
  EXPECT_TRUE(rrq.terminalType.terminal.has_value());
  ASSERT_TRUE(rrq.terminalAlias.has_value());
  // The order counts as well: the endpoint's name first, then the numbers as the settings list
  // them.
  EXPECT_EQ(*rrq.terminalAlias, (H225::AliasAddresses{H225::AliasAddress::H323ID(u"Telvane Test"),
                                                      H225::AliasAddress::DialledDigits("5000"),
                                                      H225::AliasAddress::DialledDigits("5001")}));
  EXPECT_EQ(rrq.timeToLive, std::optional<uint32_t>(2));

  // Before the 2 s run out, a lightweight RRQ renews it.
  ASSERT_TRUE(gk.WaitFor(Tag::registrationRequest, 3, 5000));
  const H225::RegistrationRequest keepAlive = gk.Received(Tag::registrationRequest)[1].registrationRequest;
  EXPECT_TRUE(keepAlive.keepAlive);
  EXPECT_EQ(keepAlive.endpointIdentifier, std::optional<std::u16string>(u"EP1"));
  EXPECT_FALSE(keepAlive.terminalAlias.has_value());
  // The counter goes up for full registrations only, so it is still 1 after two keep-alives.
  EXPECT_EQ(StatusOf(endpoint).registrations, 1u);

  // Nothing below waits, so this call may return only once the URQ has reached the gatekeeper and
  // the Idle state has been reported.
  endpoint.RemoveGatekeeper();
  auto urqs = gk.Received(Tag::unregistrationRequest);
  ASSERT_EQ(urqs.size(), 1u);
  EXPECT_EQ(urqs[0].unregistrationRequest.endpointIdentifier, std::optional<std::u16string>(u"EP1"));
  EXPECT_TRUE(gk.Registrations().empty());
  const auto states = endpoint.States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().state, H323GatekeeperClient::Idle);
  ExpectClean(gk);
}

TEST(RasRegistration, DiscoveryFindsTheGatekeeper) {
  TestGatekeeper gk;
  // Multicast does not reach a gatekeeper on loopback: discovery goes there instead.
  H323GatekeeperClient::SetDiscoveryAddress(PIPSocket::Address(127, 0, 0, 1), gk.Port());
  StateEndPoint endpoint;
  QuickTiming(endpoint);
  H323GatekeeperClient::Settings settings = SettingsFor(gk);
  // The asterisk asks for discovery in place of a fixed address; the identifier set next is then
  // expected in the GRQ.
  settings.gatekeeper = "*";
  settings.identifier = "TestGK";
  ASSERT_TRUE(endpoint.SetGatekeeper(settings));
  EXPECT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
  auto grqs = gk.Received(Tag::gatekeeperRequest);
  ASSERT_FALSE(grqs.empty());
  EXPECT_EQ(grqs[0].gatekeeperRequest.gatekeeperIdentifier, std::optional<std::u16string>(u"TestGK"));
  EXPECT_TRUE(grqs[0].gatekeeperRequest.endpointAlias.has_value());
  // The discovery address is static and so shared by every client in the process. Left as it was,
  // later discoveries would go to the port of a gatekeeper that is gone; this puts back the
  // standard multicast group.
  H323GatekeeperClient::SetDiscoveryAddress(PIPSocket::Address(224, 0, 1, 41), H225::RasDiscoveryPort);
  endpoint.RemoveGatekeeper();
  ExpectClean(gk);
}

TEST(RasRegistration, RefusalsAreReportedAndRetried) {
  // Each case sets one of the two rejections and leaves the other empty, so the refusal comes
  // either at discovery or at registration. The reason is the text the reported one must begin
  // with.
  struct Case {
    const char* name;
    std::optional<H225::GatekeeperRejectReason> grj;
    std::optional<H225::RegistrationRejectReason> rrj;
    const char* reason;
  };
  const Case cases[] = {
      {"GRJ", H225::GatekeeperRejectReason::terminalExcluded, std::nullopt, "GRJ, terminal excluded"},
      {"RRJ duplicate alias", std::nullopt, H225::RegistrationRejectReason::duplicateAlias,
       "RRJ, duplicate alias Telvane Test, 5000"},
      {"RRJ invalid alias", std::nullopt, H225::RegistrationRejectReason::invalidAlias, "RRJ, invalid alias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGatekeeper gk;
    gk.rejectDiscovery = c.grj;
    gk.rejectRegistration = c.rrj;
    StateEndPoint endpoint;
    QuickTiming(endpoint);
    H323GatekeeperClient::Settings settings = SettingsFor(gk);
    // Replaces both numbers with a single one, so that the duplicate alias text names just the
    // endpoint and 5000.
    settings.numbers = PStringList();
    settings.numbers.AppendString("5000");
    ASSERT_TRUE(endpoint.SetGatekeeper(settings));
    ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Refused, 5000));
    // Find gives the position of the match, so 0 means the reason starts with the expected text;
    // whatever follows it is left open.
    EXPECT_TRUE(StatusOf(endpoint).reason.Find(c.reason) == 0) << StatusOf(endpoint).reason;
    // Tried again after a while, and registered once the gatekeeper lets us.
    ASSERT_TRUE(gk.WaitFor(Tag::gatekeeperRequest, 2, 5000));
    // Lifted only after the second GRQ has come in, so the retry is seen to happen while the
    // refusal still stands. That GRQ is awaited after an RRJ too: a retry starts over from
    // discovery.
    gk.rejectDiscovery.reset();
    gk.rejectRegistration.reset();
    EXPECT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
    endpoint.RemoveGatekeeper();
    ExpectClean(gk);
  }
}

TEST(RasRegistration, SurvivesAGatekeeperRestart) {
  TestGatekeeper gk;
  StateEndPoint endpoint;
  QuickTiming(endpoint);
  // A lifetime of 1 s keeps the keep-alives close together, and an unanswered one is how the
  // endpoint finds out that the gatekeeper has gone.
  ASSERT_TRUE(endpoint.SetGatekeeper(SettingsFor(gk, 1)));
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));

  // Gone: the keep-alive goes unanswered and the registration is lost.
  gk.Stop();
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Lost, 5000));
  EXPECT_TRUE(StatusOf(endpoint).reason.Find("no answer") == 0) << StatusOf(endpoint).reason;

  // Back, having forgotten us: we register in full again.
  ASSERT_TRUE(gk.Start());
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 8000));
  // Losing the registration does not reset the counter, so the return is number 2 and the restart
  // below makes 3.
  EXPECT_EQ(StatusOf(endpoint).registrations, 2u);
  EXPECT_EQ(gk.Registrations().size(), 1u);

  // Restarted while we were away from it only between two keep-alives: it
  // asks for a full registration, and gets one.
  gk.Stop();
  ASSERT_TRUE(gk.Start());
  ASSERT_TRUE(gk.WaitFor(Tag::registrationRequest, 1, 3000));
  ASSERT_TRUE(gk.WaitRegistrations(1, 5000));
  // Waiting for Registered would prove nothing here, since the endpoint may still show it from
  // before the restart. The counter reaching 3 is what shows a new full registration.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (StatusOf(endpoint).registrations < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(StatusOf(endpoint).registrations, 3u);
  EXPECT_EQ(StatusOf(endpoint).state, H323GatekeeperClient::Registered);

  bool sawLost = false;
  for (const auto& s : endpoint.States())
    sawLost = sawLost || s.state == H323GatekeeperClient::Lost;
  EXPECT_TRUE(sawLost);
  endpoint.RemoveGatekeeper();
  ExpectClean(gk);
}

TEST(RasRegistration, MovesToTheAlternateGatekeeper) {
  TestGatekeeper alternate;
  TestGatekeeper primary;
  // Set before the endpoint registers, because it learns of the alternate from the primary's
  // answers and cannot ask once the primary has stopped. The alternate is created first so that
  // its port is known here.
  primary.alternates = {{H225::TransportAddress::IPv4({127, 0, 0, 1}, alternate.Port()), u"TestGK", true, 0}};
  StateEndPoint endpoint;
  QuickTiming(endpoint);
  ASSERT_TRUE(endpoint.SetGatekeeper(SettingsFor(primary, 1)));
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
  EXPECT_EQ(StatusOf(endpoint).gatekeeperAddress, primary.Address());

  primary.Stop();
  // The alternate is asked first because the endpoint may still show Registered from the primary,
  // in which case WaitState alone would pass too early.
  ASSERT_TRUE(alternate.WaitRegistrations(1, 8000));
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
  EXPECT_EQ(StatusOf(endpoint).gatekeeperAddress, alternate.Address());
  // An alternate the first one named takes RRQ without discovery.
  EXPECT_EQ(alternate.Count(Tag::gatekeeperRequest), 0u);
  endpoint.RemoveGatekeeper();
  // The URQ goes to the gatekeeper that now holds the registration, not to the one named in the
  // settings.
  EXPECT_EQ(alternate.Count(Tag::unregistrationRequest), 1u);
  ExpectClean(alternate);
}

TEST(RasRegistration, AnUnregisteredEndpointRegistersAgain) {
  TestGatekeeper gk;
  StateEndPoint endpoint;
  QuickTiming(endpoint);
  ASSERT_TRUE(endpoint.SetGatekeeper(SettingsFor(gk)));
  // Makes sure the list has an entry before its first element is taken below; Registered on the
  // endpoint's side is then awaited separately.
  ASSERT_TRUE(gk.WaitRegistrations(1, 5000));
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
  ASSERT_TRUE(gk.SendUnregister(gk.Registrations()[0]));
  ASSERT_TRUE(gk.WaitFor(Tag::unregistrationConfirm, 1, 3000));
  ASSERT_TRUE(gk.WaitFor(Tag::registrationRequest, 2, 3000));
  EXPECT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
  EXPECT_EQ(gk.Registrations().size(), 1u);
  // Unregistered may last only a moment before the new RRQ is answered, too short for polling to
  // rely on, so the recorded states are searched. The reason may hold the word anywhere, hence the
  // test against P_MAX_INDEX.
  bool sawUnregistered = false;
  for (const auto& s : endpoint.States())
    sawUnregistered = sawUnregistered || (s.state == H323GatekeeperClient::Unregistered &&
                                          s.reason.Find("maintenance") != P_MAX_INDEX);
  EXPECT_TRUE(sawUnregistered);
  endpoint.RemoveGatekeeper();
  ExpectClean(gk);
}

TEST(RasRegistration, ChangedSettingsRegisterAnewAndSameOnesDoNot) {
  TestGatekeeper gk;
  StateEndPoint endpoint;
  QuickTiming(endpoint);
  ASSERT_TRUE(endpoint.SetGatekeeper(SettingsFor(gk)));
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
  // Equal settings succeed without touching the registration, which is why no URQ may have
  // arrived.
  ASSERT_TRUE(endpoint.SetGatekeeper(SettingsFor(gk)));
  EXPECT_EQ(gk.Count(Tag::unregistrationRequest), 0u);

  H323GatekeeperClient::Settings changed = SettingsFor(gk);
  changed.numbers.AppendString("5002");
  ASSERT_TRUE(endpoint.SetGatekeeper(changed));
  // Checked without waiting: SetGatekeeper has to unregister the old client before it returns.
  EXPECT_EQ(gk.Count(Tag::unregistrationRequest), 1u);
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
  auto rrqs = gk.Received(Tag::registrationRequest);
  // Two requests in all, one for the first settings and one for the changed ones; had the equal
  // settings registered anew there would be three.
  ASSERT_EQ(rrqs.size(), 2u);
  // The endpoint's name and the numbers 5000, 5001 and 5002 make four aliases.
  EXPECT_EQ(rrqs[1].registrationRequest.terminalAlias->size(), 4u);
  EXPECT_EQ(gk.Registrations().size(), 1u);
  endpoint.RemoveGatekeeper();
}

TEST(RasRegistration, MessagesFromAnotherHostAreIgnored) {
  TestGatekeeper gk;
  StateEndPoint endpoint;
  QuickTiming(endpoint);
  ASSERT_TRUE(endpoint.SetGatekeeper(SettingsFor(gk)));
  ASSERT_TRUE(gk.WaitRegistrations(1, 5000));
  ASSERT_TRUE(WaitState(endpoint, H323GatekeeperClient::Registered, 5000));
  // The gatekeeper's record supplies the RAS address and port the endpoint listens on, as well as
  // the identifier it was given.
  const TestGatekeeper::Registration registration = gk.Registrations()[0];

  // A URQ from 127.0.0.2, which is not our gatekeeper.
  H225::RasMessage urq(Tag::unregistrationRequest);
  urq.unregistrationRequest.requestSeqNum = 99;
  // The identifier is the right one, so the sender's address is what sets this URQ apart from a
  // real one.
  urq.unregistrationRequest.endpointIdentifier = registration.endpointId.AsUCS2();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(H225::Encode(urq, bytes));
  PUDPSocket stranger;
  ASSERT_TRUE(stranger.Listen(PIPSocket::Address(127, 0, 0, 2), 0));
  ASSERT_TRUE(stranger.WriteTo(bytes.data(), PINDEX(bytes.size()), registration.rasIP, registration.rasPort));
  // Bounds the read below: half a second without a datagram makes ReadFrom fail, which is the
  // result wanted, since a confirm would make it succeed.
  stranger.SetReadTimeout(PTimeInterval(500));
  std::vector<uint8_t> answer(2048);
  PIPSocket::Address from;
  WORD fromPort;
  EXPECT_FALSE(stranger.ReadFrom(answer.data(), PINDEX(answer.size()), from, fromPort));
  EXPECT_EQ(StatusOf(endpoint).state, H323GatekeeperClient::Registered);
  // Nor does a datagram that is no RAS message disturb anything.
  const uint8_t junk[] = {0xff, 0xff, 0xff};
  ASSERT_TRUE(stranger.WriteTo(junk, sizeof(junk), registration.rasIP, registration.rasPort));
  // No answer is expected that could be waited for, so the pause gives the endpoint time to read
  // the datagram before its state is looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(StatusOf(endpoint).state, H323GatekeeperClient::Registered);
  endpoint.RemoveGatekeeper();
}
