// The state of the service's two listeners, H.323 call signalling and the
// HTTPS administration server, as the log, the monitor page, /health,
// /metrics and systemd's status line show it.
#pragma once

#include <kalcore/kalcore.h>

struct ListenerState {
  PString name;       // "H.323" or "HTTP"
  PString address;    // the configured interface address, "*" for every one
  WORD port = 0;      // the configured port
  bool up = false;    // open on that address and port
  WORD openPort = 0;  // the port open when down on the configured one (an old one kept), or 0
  PString reason;     // why it is not open there: the system's error text

  // "H.323 listener on *:1720" and its state: "is open", "is down: Address
  // already in use", "is down: Address already in use; still open on *:1721".
  PString Describe() const;
  // "*:1720".
  PString Where() const;
};

namespace Listeners {

// Whether a TCP listener could be opened on `address` (an IP or "*") and
// `port` now; when not, the system's reason. Used to refuse a new port
// before anything is stored.
bool CanListen(const PString& address, WORD port, PString& reason);

// The system's reason, with a hint where the operator can do something
// about it: a port below 1024 refused for want of the capability.
PString Explain(WORD port, const PString& reason);

}  // namespace Listeners
