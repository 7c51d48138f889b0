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

  // Applies "Maximum Calls", "Bandwidth", "IP Type Of Service" and "Local User Name", and
  // (re)opens the call listener when "H.323 Port" or "H.323 Bind IP" ask for
  // it. A listener that cannot be opened on its new address leaves the old
  // one open. False when the configured listener is not open.
  bool Initialise(const Parameters::Values& values);

  // The listener must be reopened: none yet, another port, or a specific
  // bind address (which may now name another interface).
  static bool MustReopenListener(bool hasListener, WORD listenerPort, WORD configuredPort, const PString& bindIP);
  // "Maximum Calls" when the configuration sets none: what the capacity
  // benchmark holds on two cores, scaled to the cores the process may use.
  static long DefaultMaximumCalls();

  ListenerState GetListenerState() const;
  // The calls in progress.
  CallRegistry& GetCalls() { return calls; }
  const CallRegistry& GetCalls() const { return calls; }

 protected:
  Vocarta& process;
  CallRegistry calls;
  mutable PMutex stateMutex;
  ListenerState listenerState;
};
