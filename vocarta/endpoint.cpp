#include "vocarta/endpoint.h"

#include <algorithm>

#include <telvane/mediaengine.h>

#include "vocarta/connection.h"
#include "vocarta/main.h"
#include "vocarta/parameters.h"

namespace {

const char* const AllInterfaces = "*";

// What the capacity benchmark (bench/capacity) holds within its pacing goal
// on two cores.
const long CallsPerTwoCores = 1000;

}  // namespace

MyH323EndPoint::MyH323EndPoint(Vocarta& proc) : process(proc) {
  listenerState.name = "H.323";
}

MyH323EndPoint::~MyH323EndPoint() {
  // The calls end while this object is whole: their connections are ours.
  RemoveListeners();
  ClearAllCalls(H323Connection::EndedByLocalUser, true);
}

H323Connection* MyH323EndPoint::CreateConnection(unsigned callReference) {
  return new MyH323Connection(*this, callReference, process);
}

bool MyH323EndPoint::MustReopenListener(bool hasListener, WORD listenerPort, WORD configuredPort,
                                        const PString& bindIP) {
  return !hasListener || listenerPort != configuredPort || bindIP != AllInterfaces;
}

ListenerState MyH323EndPoint::GetListenerState() const {
  PWaitAndSignal lock(stateMutex);
  return listenerState;
}

long MyH323EndPoint::DefaultMaximumCalls() {
  return std::max(1L, CallsPerTwoCores * long(H323MediaEngine::GetUsableCores()) / 2);
}

bool MyH323EndPoint::Initialise(const Parameters::Values& values) {
  SetMaxCalls(static_cast<unsigned>(values.GetInteger("Maximum Calls")));
  SetInitialBandwidth(static_cast<unsigned>(values.GetInteger("Bandwidth") / 100));
  SetRtpIpTypeofService(static_cast<BYTE>(values.GetInteger("IP Type Of Service")));

  auto port = static_cast<WORD>(values.GetInteger("H.323 Port"));
  PString bindIP = values.GetString("H.323 Bind IP");

  ListenerState state = GetListenerState();
  // Down after an earlier try, rather than not tried yet.
  bool wasDown = !state.up && !state.reason.IsEmpty();
  state.address = bindIP;
  state.port = port;
  if (MustReopenListener(HasListener(), GetListenerPort(), port, bindIP)) {
    PString iface;
    iface.sprintf("%s:%u+", bindIP.c_str(), static_cast<unsigned>(port));
    PString error;
    if (ReplaceListeners(H323TransportAddress(iface), error)) {
      state.up = true;
      state.reason.MakeEmpty();
      state.openPort = 0;
      PTRACE(2, "Vocarta\tListening for H.323 calls on " << iface);
      if (wasDown)
        PSYSTEMLOG(Info, "Vocarta\tH.323 listener on " << state.Where() << " is open now");
    } else {
      state.up = false;
      state.reason = error;
      state.openPort = GetListenerPort();
      PSYSTEMLOG(Error, "Vocarta\tCould not open H.323 listener on "
                            << state.Where() << ": " << error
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
  if (!localUserName.IsEmpty() && localUserName != GetLocalUserName())
    SetLocalUserName(localUserName);
  return state.up;
}
