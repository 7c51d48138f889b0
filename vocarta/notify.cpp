#include "vocarta/notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdlib>

namespace Notify {

namespace {

void Send(const std::string& state) {
  // 0: the variables stay, later notifications need them too.
  sd_notify(0, state.c_str());
}

std::string StatusField(const PString& status) {
  // One line: a line end would end the field.
  std::string text = status.str();
  for (char& c : text)
    if (c == '\n' || c == '\r')
      c = ' ';
  return "STATUS=" + text;
}

// The monotonic clock in microseconds, as RELOADING=1 wants it.
unsigned long long MonotonicMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000;
}

}  // namespace

bool IsActive() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void Ready(const PString& status) {
  if (IsActive())
    Send("READY=1\n" + StatusField(status));
}

void Reloading() {
  if (IsActive())
    Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()));
}

void Reloaded(const PString& status) {
  Ready(status);
}

void Stopping() {
  if (IsActive())
    Send("STOPPING=1");
}

void Status(const PString& status) {
  if (IsActive())
    Send(StatusField(status));
}

PTimeInterval WatchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0)
    return PTimeInterval(0);
  return PTimeInterval(static_cast<int64_t>(usec / 1000));
}

void KeepAlive() {
  Send("WATCHDOG=1");
}

}  // namespace Notify
