// The IVR's H.323 endpoint: the program's parameters applied to the stack,
// and every incoming call made an IVR call.
#pragma once

#include <kalcore/kalcore.h>
#include <telvane/endpoint.h>

class PHTTPConfig;
class Vocarta;

class MyH323EndPoint : public H323EndPoint {
  PCLASSINFO(MyH323EndPoint, H323EndPoint)

 public:
  explicit MyH323EndPoint(Vocarta& process);
  ~MyH323EndPoint() override;

  H323Connection* CreateConnection(unsigned callReference) override;

  // Reads "Bandwidth", "IP Type Of Service", "H.323 Port", "H.323 Bind IP"
  // and "Local User Name", adds their fields to `page` (when there is one)
  // and (re)opens the call listener when its port or address asks for it.
  // False when the listener cannot be opened.
  bool Initialise(PConfig& cfg, PHTTPConfig* page);

  // The listener must be reopened: none yet, another port, or a specific
  // bind address (which may now name another interface).
  static bool MustReopenListener(bool hasListener, WORD listenerPort, WORD configuredPort, const PString& bindIP);

 protected:
  Vocarta& process;
};
