// The IVR's H.323 endpoint: the program's parameters applied to the stack,
// and every incoming call made an IVR call.
#pragma once

#include <kalcore/kalcore.h>
#include <telvane/endpoint.h>

#include "vocarta/callrecord.h"
#include "vocarta/listeners.h"

namespace Parameters {
class Values;
}
class Vocarta;

class MyH323EndPoint : public H323EndPoint {
  PCLASSINFO(MyH323EndPoint, H323EndPoint)

 public:
  explicit MyH323EndPoint(Vocarta& process);
  ~MyH323EndPoint() override;

  H323Connection* CreateConnection(unsigned callReference) override;

  // Applies "Maximum Calls", "Bandwidth", "IP Type Of Service", "Local User
  // Name", the RTP port range and "External Address", and (re)opens the
  // call listener when "H.323 Port" or "H.323 Bind IP" ask for it. A
  // listener that cannot be opened on its new address leaves the old one
  // open. Then registers with the gatekeeper of "Gatekeeper" (unregistering
  // first when the settings changed), or unregisters when there is none.
  // False when the configured listener is not open.
  bool Initialise(const Parameters::Values& values);

  // The listener must be reopened: none yet, another port, or a specific
  // bind address (which may now name another interface).
  static bool MustReopenListener(bool hasListener, WORD listenerPort, WORD configuredPort, const PString& bindIP);
  // "Maximum Calls" when the configuration sets none: what the capacity
  // benchmark holds on two cores, scaled to the cores the process may use.
  static long DefaultMaximumCalls();

  ListenerState GetListenerState() const;
  // "registered with 192.0.2.1:1719 as EP1", "lost: no answer ...", "none".
  PString DescribeRegistration() const;
  // Logs each change of the registration.
  void OnRegistrationState(const H323GatekeeperClient::Status& status) override;
  // The calls in progress.
  CallRegistry& GetCalls() { return calls; }
  const CallRegistry& GetCalls() const { return calls; }

 protected:
  void ApplyGatekeeper(const Parameters::Values& values);

  Vocarta& process;
  CallRegistry calls;
  mutable PMutex stateMutex;
  ListenerState listenerState;
};
