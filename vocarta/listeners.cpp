/*
 * Words a listener's state for people, and tries out an address and port for a listener. The trial
 * opens a real TCP socket, binds it, listens and closes it again, so its answer holds only for
 * that moment. Bind and listen failures get a hint about privileged ports where one applies.
 */
#include "vocarta/listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

PString ListenerState::Where() const {
  // Brackets keep an IPv6 address apart from the port: "::1" and 1720 give "[::1]:1720", while "*"
  // gives "*:1720".
  PString host = address.Find(':') != P_MAX_INDEX ? "[" + address + "]" : address;
  return host + ":" + PString::Num(unsigned(port));
}

PString ListenerState::Describe() const {
  PString text = name + " listener on " + Where();
  if (up)
    return text + " is open";
  text += " is down: " + (reason.IsEmpty() ? PString("not opened") : reason);
  if (openPort != 0)
    text += "; still open on port " + PString::Num(unsigned(openPort));
  return text;
}

namespace Listeners {

bool CanListen(const PString& address, WORD port, PString& reason) {
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  sockaddr* sa = nullptr;
  socklen_t length = 0;
  int family = AF_INET;
  if (address == "*" || address.IsEmpty()) {
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(port);
    sa = reinterpret_cast<sockaddr*>(&a4);
    length = sizeof(a4);
  } else if (inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    sa = reinterpret_cast<sockaddr*>(&a4);
    length = sizeof(a4);
  } else if (inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
    family = AF_INET6;
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    sa = reinterpret_cast<sockaddr*>(&a6);
    length = sizeof(a6);
  } else {
    reason = "not an IP address";
    return false;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  // As the listeners themselves bind: a port in TIME_WAIT is free.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // The && stops at the first call that fails, so errno is that call's; it becomes text before
  // close, which may change it.
  bool ok = ::bind(fd, sa, length) == 0 && ::listen(fd, 1) == 0;
  if (!ok)
    reason = Explain(port, std::strerror(errno));
  ::close(fd);
  return ok;
}

PString Explain(WORD port, const PString& reason) {
  // The comparison is by text because only the message is passed in. Port 0 asks for any free
  // port, so it gets no hint.
  if (port != 0 && port < 1024 && reason == std::strerror(EACCES))
    return reason + " (a port below 1024 needs CAP_NET_BIND_SERVICE: see vocarta(8))";
  return reason;
}

}  // namespace Listeners
