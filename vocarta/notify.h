// Telling systemd how the service is: ready, reloading, stopping, a status
// line, and the watchdog's keep-alive. Without NOTIFY_SOCKET (not started
// by systemd with Type=notify) every call does nothing.
#pragma once

#include <kalcore/kalcore.h>

namespace Notify {

// Whether systemd listens for our notifications.
bool IsActive();
void Ready(const PString& status);
void Reloading();
// After a reload: ready again, with the new status.
void Reloaded(const PString& status);
void Stopping();
void Status(const PString& status);

// The watchdog interval systemd expects keep-alives within (WatchdogSec),
// or 0 when it runs no watchdog for us.
PTimeInterval WatchdogInterval();
void KeepAlive();

}  // namespace Notify
