/*
 * Sets up the H.323 side of the service from the parameters and creates a MyH323Connection for
 * each call. Initialise can run again with new values: it applies the limits, keeps or replaces
 * the listener, and then registers with the gatekeeper or drops it. It works on a copy of the
 * listener state and stores it under stateMutex, from where GetListenerState gives it to other
 * threads. Changes of registration come back through OnRegistrationState, which only logs them.
 */
#include "vocarta/endpoint.h"

#include <algorithm>

#include <kalcore/pmetrics.h>
#include <telvane/mediaengine.h>

#include "vocarta/connection.h"
#include "vocarta/main.h"
#include "vocarta/parameters.h"

namespace {

const char* const AllInterfaces = "*";

// What the capacity benchmark (bench/capacity) holds within its pacing goal
// on two cores.
const long CallsPerTwoCores = 500;

}  // namespace

MyH323EndPoint::MyH323EndPoint(Vocarta& proc) : process(proc) {
  listenerState.name = "H.323";
  SetProductInfo("Vocarta", "1");
  // The function captures `this`, so it must not stay registered after the endpoint is gone. The
  // destructor replaces it for that reason.
  PMetrics::Registry::Default().AddGaugeFunction(
      "vocarta_gatekeeper_registered", "Whether the endpoint is registered with its gatekeeper", "", [this] {
        std::shared_ptr<H323GatekeeperClient> gatekeeper = GetGatekeeper();
        return gatekeeper != nullptr && gatekeeper->IsRegistered() ? 1.0 : 0.0;
      });
}

MyH323EndPoint::~MyH323EndPoint() {
  // Registered under the same name, this takes the place of the function that captures `this`, and
  // it reads 0 from then on.
  PMetrics::Registry::Default().AddGaugeFunction("vocarta_gatekeeper_registered",
                                                 "Whether the endpoint is registered with its gatekeeper", "",
                                                 [] { return 0.0; });
  // The calls end while this object is whole: their connections are ours.
  RemoveListeners();
  // Listeners are removed first, so no new call can come in while the present ones are cleared.
  // The gatekeeper goes last, when the calls have been told to end.
  ClearAllCalls(H323Connection::EndedByLocalUser, true);
  RemoveGatekeeper();
}

H323Connection* MyH323EndPoint::CreateConnection(unsigned callReference) {
  return new MyH323Connection(*this, callReference, process);
}

// A listener is kept only when it exists, has the configured port and the bind address is "*".
// With a specific address it is reopened each time, because the port alone does not show which
// address the listener has.
bool MyH323EndPoint::MustReopenListener(bool hasListener, WORD listenerPort, WORD configuredPort,
                                        const PString& bindIP) {
  return !hasListener || listenerPort != configuredPort || bindIP != AllInterfaces;
}

ListenerState MyH323EndPoint::GetListenerState() const {
  PWaitAndSignal lock(stateMutex);
  return listenerState;
}

long MyH323EndPoint::DefaultMaximumCalls() {
  // Scales with the cores: 1 gives 250 calls and 4 give 1000. The lower bound of 1 keeps the limit
  // from becoming 0.
  return std::max(1L, CallsPerTwoCores * long(H323MediaEngine::GetUsableCores()) / 2);
}

// The result tells only whether the listener is up. A gatekeeper that cannot be reached is logged
// and does not change it.
bool MyH323EndPoint::Initialise(const Parameters::Values& values) {
  SetMaxCalls(static_cast<unsigned>(values.GetInteger("Maximum Calls")));
  // The parameter is divided into units of 100, so 64000 is passed on as 640, and any remainder is
  // dropped.
  SetInitialBandwidth(static_cast<unsigned>(values.GetInteger("Bandwidth") / 100));
  SetRtpIpTypeofService(static_cast<BYTE>(values.GetInteger("IP Type Of Service")));
  SetRtpIpPorts(static_cast<WORD>(values.GetInteger("RTP Port Base")), static_cast<WORD>(values.GetInteger("RTP Port Max")));
  PString external = values.GetString("External Address");
  SetExternalAddress(external.IsEmpty() ? PIPSocket::Address::GetAny() : PIPSocket::Address(external));

  auto port = static_cast<WORD>(values.GetInteger("H.323 Port"));
  PString bindIP = values.GetString("H.323 Bind IP");

  // Work goes on in a copy, so stateMutex is not held while sockets are opened, and readers see
  // the old state or the new one, never a mix.
  ListenerState state = GetListenerState();
  // Down after an earlier try, rather than not tried yet.
  bool wasDown = !state.up && !state.reason.IsEmpty();
  state.address = bindIP;
  state.port = port;
  if (MustReopenListener(HasListener(), GetListenerPort(), port, bindIP)) {
    PString iface;
    // An IPv6 address goes in brackets before its port.
    iface.sprintf(bindIP.Find(':') != P_MAX_INDEX ? "[%s]:%u+" : "%s:%u+", bindIP.c_str(), static_cast<unsigned>(port));
    PString error;
    if (ReplaceListeners(H323TransportAddress(iface), error)) {
      state.up = true;
      state.reason.MakeEmpty();
      state.openPort = 0;
      PTRACE(2, "Vocarta\tListening for H.323 calls on " << iface);
      // Only a recovery is announced in the system log. A first start has no earlier reason
      // stored, so it goes to the trace alone.
      if (wasDown)
        PSYSTEMLOG(Info, "Vocarta\tH.323 listener on " << state.Where() << " is open now");
    } else {
      state.up = false;
      state.reason = Listeners::Explain(port, error);
      // After a failed change the earlier listener may still be open. Its port is kept to tell the
      // operator where calls still arrive, and 0 means that none can.
      state.openPort = GetListenerPort();
      PSYSTEMLOG(Error, "Vocarta\tCould not open H.323 listener on "
                            << state.Where() << ": " << state.reason
                            << (state.openPort != 0 ? "; still listening on port " + PString::Num(unsigned(state.openPort))
                                                    : PString("; no call can come in")));
    }
  } else {
    // Kept as it is: open on the configured address.
    state.up = true;
    state.reason.MakeEmpty();
    state.openPort = 0;
  }
  {
    PWaitAndSignal lock(stateMutex);
    listenerState = state;
  }

  PString localUserName = values.GetString("Local User Name");
  // An empty parameter leaves the current name in place.
  if (!localUserName.IsEmpty() && localUserName != GetLocalUserName())
    SetLocalUserName(localUserName);
  ApplyGatekeeper(values);
  return state.up;
}

void MyH323EndPoint::ApplyGatekeeper(const Parameters::Values& values) {
  H323GatekeeperClient::Settings settings;
  settings.gatekeeper = values.GetString("Gatekeeper").Trim();
  if (settings.gatekeeper.IsEmpty()) {
    // The message is written only when there was a gatekeeper to leave, so applying the parameters
    // again without one logs nothing.
    if (GetGatekeeper() != nullptr) {
      RemoveGatekeeper();
      PSYSTEMLOG(Info, "Vocarta\tNo gatekeeper any more: unregistered");
    }
    return;
  }
  settings.identifier = values.GetString("Gatekeeper Identifier").Trim();
  // Spaces and empty entries are dropped: "100, 200,," registers 100 and 200.
  for (const PString& number : values.GetString("E.164 Numbers").Tokenise(",", false))
    if (!number.Trim().IsEmpty())
      settings.numbers.AppendString(number.Trim());
  settings.timeToLive = static_cast<unsigned>(values.GetInteger("Registration Time To Live"));
  if (!SetGatekeeper(settings))
    PSYSTEMLOG(Error, "Vocarta\tCannot register with gatekeeper \"" << settings.gatekeeper
                                                                     << "\": no such address, or no RAS socket");
}

PString MyH323EndPoint::DescribeRegistration() const {
  // The shared pointer keeps the client alive while the text is built, even if the gatekeeper is
  // removed meanwhile.
  std::shared_ptr<H323GatekeeperClient> gatekeeper = GetGatekeeper();
  if (gatekeeper == nullptr)
    return "none";
  const H323GatekeeperClient::Status status = gatekeeper->GetStatus();
  PString text = H323GatekeeperClient::GetStateName(status.state);
  // Only a registered client is shown with its gatekeeper and endpoint identifier. Other states
  // show the reason, if there is one.
  if (status.state == H323GatekeeperClient::Registered)
    return text + " with " + status.gatekeeperAddress + " as " + status.endpointIdentifier;
  if (!status.reason.IsEmpty())
    text += ": " + status.reason;
  return text;
}

void MyH323EndPoint::OnRegistrationState(const H323GatekeeperClient::Status& status) {
  switch (status.state) {
    case H323GatekeeperClient::Registered:
      PSYSTEMLOG(Info, "Vocarta\tRegistered with gatekeeper " << status.gatekeeperAddress << " ("
                                                               << status.gatekeeperIdentifier << ") as "
                                                               << status.endpointIdentifier);
      break;
    case H323GatekeeperClient::Refused:
      PSYSTEMLOG(Warning, "Vocarta\tGatekeeper registration refused: " << status.reason);
      break;
    case H323GatekeeperClient::Lost:
      PSYSTEMLOG(Warning, "Vocarta\tGatekeeper registration lost: " << status.reason);
      break;
    case H323GatekeeperClient::Unregistered:
      PSYSTEMLOG(Warning, "Vocarta\tUnregistered " << status.reason << "; registering again");
      break;
    // States not named above go only to the trace, so the system log holds just the registrations
    // and their failures.
    default:
      PTRACE(3, "Vocarta\tGatekeeper registration " << H323GatekeeperClient::GetStateName(status.state)
                                                     << (status.reason.IsEmpty() ? PString() : ": " + status.reason));
      break;
  }
}
