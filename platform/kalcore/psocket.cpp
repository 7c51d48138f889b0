/*
 * Implements TCP and UDP sockets over the BSD socket calls, on descriptors kept non-blocking.
 * BindHandle creates and binds the descriptor for listeners, outgoing connections and datagram
 * sockets; Accept instead takes over one from a listener's AcceptHandle. Blocking behaviour is
 * rebuilt in the I/O methods: they try the call inside an IOScope, and wait with a timeout when
 * the kernel would block. Addresses travel as Address values, which ToSockAddr and FromSockAddr
 * turn into kernel structures and back. The family stored when a socket opens decides how later
 * destinations are encoded.
 */
#include "kalcore/psocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// ---------------------------------------------------------------------------

bool PSocket::PrepareHandle(int fd) {
  // The existing flags are read first so that adding O_NONBLOCK keeps the others. The I/O loops
  // depend on this mode: without it a call would block in the kernel and the timeouts given to
  // WaitFor would have no effect.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return ConvertOSError(-1);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  nonBlocking = true;
  isSocket = true;
  return true;
}

// Ends one or both directions but keeps the descriptor, so the socket still counts as open and
// Close is still needed. A value other than ShutdownRead or ShutdownWrite ends both.
bool PSocket::Shutdown(ShutdownValue value) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  int how = value == ShutdownRead ? SHUT_RD : (value == ShutdownWrite ? SHUT_WR : SHUT_RDWR);
  return ConvertOSError(::shutdown(fd, how));
}

// Handles options whose value is an int; one that takes a structure, such as SO_LINGER, cannot be
// set through here. The socket must already be open, so options are set after Listen, Connect or
// Accept.
bool PSocket::SetOption(int option, int value, int level) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  return ConvertOSError(::setsockopt(fd, level, option, &value, sizeof(value)));
}

bool PSocket::GetOption(int option, int& value, int level) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  socklen_t len = sizeof(value);
  return ConvertOSError(::getsockopt(fd, level, option, &value, &len));
}

// Returns a raw descriptor that the caller then owns, or -1 on failure. Errors noted here go to
// this listening socket under the given group, from where PTCPSocket::Accept copies them to the
// new socket.
int PSocket::AcceptHandle(sockaddr_storage& peer, ErrorGroup group) {
  IOScope io(*this, group);
  if (!io.IsOK()) {
    SetErrorValues(NotOpen, EBADF, group);
    return -1;
  }
  for (;;) {
    // accept4 overwrites len with the size of the peer's address, so it is reset for each attempt.
    socklen_t len = sizeof(peer);
    int fd = ::accept4(io.GetFD(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
      return fd;
    // ECONNABORTED means a client gave up while still queued. That concerns only that client, so
    // the listener goes on to the next.
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
    // Another thread may take the connection between the wait and the next accept4, so the loop
    // tries again instead of assuming success. The timeout covers each wait, not the whole call.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!io.WaitFor(POLLIN, readTimeout))
        return -1;
      continue;
    }
    ConvertOSError(-1, group);
    return -1;
  }
}

// ---------------------------------------------------------------------------

PIPSocket::Address::Address(BYTE b1, BYTE b2, BYTE b3, BYTE b4) {
  addr.s_addr = htonl((static_cast<DWORD>(b1) << 24) | (static_cast<DWORD>(b2) << 16) |
                      (static_cast<DWORD>(b3) << 8) | b4);
}

PIPSocket::Address::Address(const in6_addr& a) {
  addr.s_addr = INADDR_ANY;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::memcpy(&addr.s_addr, &a.s6_addr[12], 4);
    return;
  }
  addr6 = a;
  v6 = true;
}

PIPSocket::Address::Address(const PString& text) {
  // Unparsable text leaves an invalid address holding 0.0.0.0. IsAny still answers false for it,
  // and BindHandle rejects it, so a mistyped address does not turn into a bind to every interface.
  valid = FromString(text, *this);
  if (!valid) {
    addr.s_addr = INADDR_ANY;
    v6 = false;
  }
}

// Parses literals only, without a name lookup, and leaves the address untouched on failure.
// Surrounding brackets are dropped, so "[::1]" is read as "::1"; "[]" is too short for that and
// fails to parse.
bool PIPSocket::Address::FromString(const PString& text, Address& address) {
  PString trimmed = text.Trim();
  if (trimmed.GetLength() > 2 && trimmed[0] == '[' && trimmed[trimmed.GetLength() - 1] == ']')
    trimmed = trimmed.Mid(1, trimmed.GetLength() - 2);
  if (trimmed.IsEmpty())
    return false;
  in_addr a;
  // inet_pton takes strictly four decimal parts (no octal or short forms).
  if (::inet_pton(AF_INET, trimmed.c_str(), &a) == 1) {
    address = Address(a);
    return true;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, trimmed.c_str(), &a6) == 1) {
    address = Address(a6);
    return true;
  }
  return false;
}

PString PIPSocket::Address::AsString() const {
  char buf[INET6_ADDRSTRLEN];
  if (v6 ? ::inet_ntop(AF_INET6, &addr6, buf, sizeof(buf)) == nullptr
         : ::inet_ntop(AF_INET, &addr, buf, sizeof(buf)) == nullptr)
    return PString();
  return PString(buf);
}

bool PIPSocket::Address::IsAny() const {
  return valid && (v6 ? IN6_IS_ADDR_UNSPECIFIED(&addr6) : addr.s_addr == INADDR_ANY);
}

bool PIPSocket::Address::IsLoopback() const {
  return valid && (v6 ? IN6_IS_ADDR_LOOPBACK(&addr6) : (ntohl(addr.s_addr) >> 24) == 127);
}

bool PIPSocket::Address::IsRFC1918() const {
  DWORD a = ntohl(addr.s_addr);
  return valid && !v6 && ((a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168));
}

// For IPv4 this is the address itself in network order. For IPv6 the 16 bytes are folded into 32
// bits, so different addresses can share a value and it cannot be turned back into an address.
DWORD PIPSocket::Address::GetNetworkOrder() const {
  if (!v6)
    return addr.s_addr;
  DWORD digest = 2166136261u;
  for (BYTE b : addr6.s6_addr)
    digest = (digest ^ b) * 16777619u;
  return digest;
}

BYTE PIPSocket::Address::operator[](PINDEX i) const {
  if (v6)
    return i < 16 ? addr6.s6_addr[i] : 0;
  if (i > 3)
    return 0;
  return static_cast<BYTE>(ntohl(addr.s_addr) >> (8 * (3 - i)));
}

bool PIPSocket::Address::operator==(const Address& o) const {
  if (valid != o.valid || v6 != o.v6)
    return false;
  return v6 ? std::memcmp(&addr6, &o.addr6, sizeof(addr6)) == 0 : addr.s_addr == o.addr.s_addr;
}

bool PIPSocket::Address::operator<(const Address& o) const {
  if (v6 != o.v6)
    return !v6;
  return v6 ? std::memcmp(&addr6, &o.addr6, sizeof(addr6)) < 0 : ntohl(addr.s_addr) < ntohl(o.addr.s_addr);
}

// Fills storage and returns the length to pass to the kernel. A socketFamily of 0 means the
// address's own family; callers with an open socket pass its family, because an IPv6 socket needs
// IPv4 destinations in mapped form.
socklen_t PIPSocket::ToSockAddr(const Address& ip, WORD port, sockaddr_storage& storage, int socketFamily) {
  storage = sockaddr_storage{};
  if (socketFamily == 0)
    socketFamily = ip.GetFamily();
  if (socketFamily == AF_INET6) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(storage);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (ip.IsV6())
      sa.sin6_addr = ip.GetV6();
    else {
      // ::ffff:a.b.c.d, or :: for any.
      const in_addr v4 = ip;
      if (v4.s_addr != INADDR_ANY) {
        sa.sin6_addr.s6_addr[10] = 0xff;
        sa.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&sa.sin6_addr.s6_addr[12], &v4.s_addr, 4);
      }
    }
    return sizeof(sockaddr_in6);
  }
  auto& sa = reinterpret_cast<sockaddr_in&>(storage);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = ip;
  return sizeof(sockaddr_in);
}

// Returns false for a family other than the two IP ones and then leaves ip and port unchanged.
bool PIPSocket::FromSockAddr(const sockaddr_storage& storage, Address& ip, WORD& port) {
  if (storage.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(storage);
    ip = Address(sa.sin_addr);
    port = ntohs(sa.sin_port);
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(storage);
    ip = Address(sa.sin6_addr);
    port = ntohs(sa.sin6_port);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------

bool PIPSocket::GetLocalAddress(Address& addr) {
  WORD p;
  return GetLocalAddress(addr, p);
}

bool PIPSocket::GetLocalAddress(Address& addr, WORD& localPort) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (!ConvertOSError(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)))
    return false;
  return FromSockAddr(sa, addr, localPort);
}

bool PIPSocket::GetPeerAddress(Address& addr) {
  WORD p;
  return GetPeerAddress(addr, p);
}

bool PIPSocket::GetPeerAddress(Address& addr, WORD& peerPort) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (!ConvertOSError(::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)))
    return false;
  return FromSockAddr(sa, addr, peerPort);
}

// Asks the kernel, so after a bind to port 0 this is the port actually assigned. 0 means that it
// could not be determined, for example because the socket is not open.
WORD PIPSocket::GetLocalPort() {
  Address a;
  WORD p = 0;
  return GetLocalAddress(a, p) ? p : 0;
}

PString PIPSocket::GetPeerAddressString() {
  Address a;
  WORD p = 0;
  if (!GetPeerAddress(a, p))
    return PString();
  return a.AsHostString() + ":" + PString::Num(static_cast<unsigned>(p));
}

PString PIPSocket::GetHostName() {
  char buf[256];
  if (::gethostname(buf, sizeof(buf)) != 0)
    return "localhost";
  // POSIX leaves open whether a truncated name is terminated, so the last byte is forced to zero.
  buf[sizeof(buf) - 1] = '\0';
  return PString(buf);
}

// Tries the text as a literal first, so numeric addresses need no resolver. For a name the call
// blocks while resolving, and only the first result of each family is considered.
bool PIPSocket::GetHostAddress(const PString& hostOrDotted, Address& addr) {
  if (Address::FromString(hostOrDotted, addr))
    return true;
  PString host = hostOrDotted.Trim();
  if (host.IsEmpty())
    return false;
  // IPv4 first: a name with both is reached the way it always was.
  for (int family : {AF_INET, AF_INET6}) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
      continue;
    sockaddr_storage sa{};
    // The address is copied out because freeaddrinfo releases the whole result list, including
    // ai_addr.
    std::memcpy(&sa, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof(sa)));
    ::freeaddrinfo(result);
    WORD port;
    if (FromSockAddr(sa, addr, port))
      return true;
  }
  return false;
}

PString PIPSocket::GetHostName(const Address& addr) {
  sockaddr_storage sa;
  socklen_t len = ToSockAddr(addr, 0, sa);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof(host), nullptr, 0, 0) != 0)
    return addr.AsString();
  return PString(host);
}

bool PIPSocket::SetTypeOfService(int tos) {
  // The two families use different options at different levels. The family is known only once the
  // socket has been bound or accepted.
  return family == AF_INET6 ? SetOption(IPV6_TCLASS, tos, IPPROTO_IPV6) : SetOption(IP_TOS, tos, IPPROTO_IP);
}

bool PIPSocket::Listen(unsigned queueSize, WORD newPort, Reusability reuse) {
  return Listen(Address::GetAny(), queueSize, newPort, reuse);
}

// Closes any descriptor already held, then creates, configures and binds a new one. The descriptor
// goes into os_handle only after every required step has succeeded; on earlier failures it is
// closed here, and the socket stays closed.
bool PIPSocket::BindHandle(int type, const Address& bind, WORD newPort, Reusability reuse) {
  if (IsOpen())
    Close();
  if (!bind.IsValid())
    return SetErrorValues(BadParameter, EINVAL);
  const int af = bind.GetFamily();
  int fd = ::socket(af, type | SOCK_CLOEXEC, 0);
  if (!ConvertOSError(fd))
    return false;
  // On this system SO_REUSEADDR lets a TCP listener bind over connections
  // still in TIME_WAIT (so a restarted service gets its port back at once)
  // while a live listener on the port still refuses the bind; for UDP it
  // would let two sockets share the port, so there only on request.
  if (reuse == CanReuseAddress || type == SOCK_STREAM) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  if (af == AF_INET6) {
    // [::] takes IPv4 as well; a specific IPv6 address only IPv6.
    int only = bind.IsAny() ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
  }
  sockaddr_storage sa;
  socklen_t salen = ToSockAddr(bind, newPort, sa);
  if (!ConvertOSError(::bind(fd, reinterpret_cast<sockaddr*>(&sa), salen))) {
    // close may change errno, so the value from bind is put back afterwards.
    int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  if (!PrepareHandle(fd)) {
    ::close(fd);
    return false;
  }
  os_handle = fd;
  family = af;
  Address bound = bind;
  socklen_t len = sizeof(sa);
  // With newPort 0 the kernel picks the port, so the real one is read back for port and
  // channelName.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    FromSockAddr(sa, bound, port);
  channelName = bound.AsHostString() + ":" + PString::Num(static_cast<unsigned>(port));
  return true;
}

// ---------------------------------------------------------------------------

PTCPSocket::PTCPSocket(WORD newPort) {
  port = newPort;
}

bool PTCPSocket::Listen(const Address& bind, unsigned queueSize, WORD newPort, Reusability reuse) {
  if (!BindHandle(SOCK_STREAM, bind, newPort, reuse))
    return false;
  if (!ConvertOSError(::listen(os_handle.load(), static_cast<int>(queueSize > 0 ? queueSize : 5)))) {
    // Closing can replace the recorded error, so the number from listen is saved and set again
    // afterwards.
    int err = GetErrorNumber();
    PChannel::Close();
    SetErrorValues(MapOSError(err), err);
    return false;
  }
  return true;
}

// Replaces whatever this socket had open with the next connection from the listener. Both the port
// member and channelName then describe the peer, not the local end.
bool PTCPSocket::Accept(PSocket& listener) {
  if (IsOpen())
    Close();
  sockaddr_storage peer{};
  // Errors of the accept are this socket's (and the listener's).
  int fd = listener.AcceptHandle(peer, LastReadError);
  if (fd < 0) {
    SetErrorValues(listener.GetErrorCode(LastReadError), listener.GetErrorNumber(LastReadError));
    return false;
  }
  // accept4 already made the descriptor non-blocking and close-on-exec, so PrepareHandle is not
  // called and only its two flags are set.
  nonBlocking = true;
  isSocket = true;
  os_handle = fd;
  // This is the family of the socket, not of the address as shown: an IPv4 client of an IPv6
  // listener gives AF_INET6 here although peerAddress holds plain IPv4.
  family = peer.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
  Address peerAddress;
  FromSockAddr(peer, peerAddress, port);
  channelName = peerAddress.AsHostString() + ":" + PString::Num(static_cast<unsigned>(port));
  return SetErrorValues(NoError, 0);
}

bool PTCPSocket::Connect(const PString& host) {
  return Connect(host, port);
}

bool PTCPSocket::Connect(const PString& host, WORD newPort) {
  Address addr;
  if (!GetHostAddress(host, addr))
    return SetErrorValues(NotFound, EHOSTUNREACH);
  return Connect(addr.IsV6() ? Address::GetAny6() : Address::GetAny(), addr, newPort);
}

bool PTCPSocket::Connect(const Address& addr, WORD newPort) {
  return Connect(addr.IsV6() ? Address::GetAny6() : Address::GetAny(), addr, newPort);
}

// Binds to the local address with a port chosen by the kernel, then connects within
// connectTimeout. The other overloads end here, using the wildcard of the destination's family as
// the local address.
bool PTCPSocket::Connect(const Address& local, const Address& addr, WORD newPort) {
  if (!addr.IsValid() || newPort == 0)
    return SetErrorValues(BadParameter, EINVAL);
  if (!BindHandle(SOCK_STREAM, local, 0, AddressIsExclusive))
    return false;
  sockaddr_storage sa;
  const socklen_t salen = ToSockAddr(addr, newPort, sa, family);
  // Must follow BindHandle, which stores the local port in the same member.
  port = newPort;
  bool connected = false;
  {
    IOScope io(*this, LastGeneralError);
    if (!io.IsOK())
      return SetErrorValues(NotOpen, EBADF);
    int r = ::connect(io.GetFD(), reinterpret_cast<sockaddr*>(&sa), salen);
    if (r == 0) {
      connected = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
      // An interrupted connect carries on in the background, just like one in progress, so it is
      // waited for and not called again. POLLOUT only says that the attempt has ended; SO_ERROR
      // tells how, for example with ECONNREFUSED.
      if (io.WaitFor(POLLOUT, connectTimeout)) {
        int err = 0;
        socklen_t len = sizeof(err);
        if (::getsockopt(io.GetFD(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
          connected = true;
        else
          SetErrorValues(MapOSError(err), err);
      }
    } else {
      ConvertOSError(-1);
    }
  }
  if (!connected) {
    // The cause is saved before Close can overwrite it. The IOScope has already ended with the
    // block above.
    Errors code = GetErrorCode();
    int number = GetErrorNumber();
    if (IsOpen())
      PChannel::Close();
    SetErrorValues(code, number);
    return false;
  }
  channelName = addr.AsHostString() + ":" + PString::Num(static_cast<unsigned>(newPort));
  return SetErrorValues(NoError, 0);
}

bool PTCPSocket::SetNoDelay(bool on) {
  // Turning this on disables Nagle's algorithm, so small writes go out without waiting for earlier
  // data to be acknowledged.
  return SetOption(TCP_NODELAY, on ? 1 : 0, IPPROTO_TCP);
}

// ---------------------------------------------------------------------------

PUDPSocket::PUDPSocket(WORD newPort) {
  port = newPort;
}

// Datagram sockets have no connection queue, so the queue size is ignored and binding is enough to
// receive.
bool PUDPSocket::Listen(const Address& bind, unsigned, WORD newPort, Reusability reuse) {
  return BindHandle(SOCK_DGRAM, bind, newPort, reuse);
}

// The family of the first destination sticks. A socket opened for IPv4 cannot reach IPv6 later,
// whereas one opened on [::] also sends to IPv4 through mapped addresses.
bool PUDPSocket::EnsureOpen(const Address& destination) {
  if (IsOpen())
    return true;
  // Writing before binding: take any local port of the destination's family.
  return BindHandle(SOCK_DGRAM, destination.IsV6() ? Address::GetAny6() : Address::GetAny(), 0, AddressIsExclusive);
}

// Receives one datagram and reports its sender, which is also kept for GetLastReceiveAddress. An
// empty datagram is a success with lastReadCount 0.
bool PUDPSocket::ReadFrom(void* buf, PINDEX len, Address& addr, WORD& fromPort) {
  lastReadCount = 0;
  IOScope io(*this, LastReadError);
  if (!io.IsOK())
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  for (;;) {
    sockaddr_storage sa{};
    socklen_t salen = sizeof(sa);
    msghdr msg{};
    iovec iov{buf, len};
    msg.msg_name = &sa;
    msg.msg_namelen = salen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // recvmsg is used because msg_flags reports truncation, which a plain byte count would not
    // show.
    ssize_t n = ::recvmsg(io.GetFD(), &msg, 0);
    if (n >= 0) {
      lastReadCount = static_cast<PINDEX>(n);
      FromSockAddr(sa, addr, fromPort);
      lastReceiveAddress = addr;
      lastReceivePort = fromPort;
      // The kernel discards what did not fit. A 1500-byte datagram read into 512 bytes returns
      // false with lastReadCount 512, the sender filled in and the rest lost.
      if ((msg.msg_flags & MSG_TRUNC) != 0) {
        SetErrorValues(BufferTooSmall, EMSGSIZE, LastReadError);
        return false;
      }
      return SetErrorValues(NoError, 0, LastReadError);
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!io.WaitFor(POLLIN, readTimeout))
        return false;
      continue;
    }
    // An ICMP port-unreachable for an earlier datagram: not this read's fault.
    if (errno == ECONNREFUSED)
      continue;
    return ConvertOSError(-1, LastReadError);
  }
}

bool PUDPSocket::WriteTo(const void* buf, PINDEX len, const Address& addr, WORD toPort) {
  lastWriteCount = 0;
  if (!addr.IsValid() || toPort == 0)
    return SetErrorValues(BadParameter, EINVAL, LastWriteError);
  if (!EnsureOpen(addr))
    return false;
  // Checked only after EnsureOpen, since that call may be what sets the family. An IPv4 socket has
  // no way to express an IPv6 destination.
  if (family == AF_INET && addr.IsV6())
    return SetErrorValues(BadParameter, EAFNOSUPPORT, LastWriteError);
  IOScope io(*this, LastWriteError);
  if (!io.IsOK())
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  sockaddr_storage sa;
  const socklen_t salen = ToSockAddr(addr, toPort, sa, family);
  for (;;) {
    ssize_t n = ::sendto(io.GetFD(), buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), salen);
    // A datagram is sent whole or not at all, so no remainder has to be handled.
    if (n >= 0) {
      lastWriteCount = static_cast<PINDEX>(n);
      return SetErrorValues(NoError, 0, LastWriteError);
    }
    // ECONNREFUSED here is a pending error from an earlier datagram; reporting it cleared it, so
    // the retry sends this one.
    if (errno == EINTR || errno == ECONNREFUSED)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!io.WaitFor(POLLOUT, writeTimeout))
        return false;
      continue;
    }
    return ConvertOSError(-1, LastWriteError);
  }
}

// Drops the sender from the results, but ReadFrom has stored it, so GetLastReceiveAddress can
// supply it afterwards.
bool PUDPSocket::Read(void* buf, PINDEX len) {
  Address addr;
  WORD p;
  return ReadFrom(buf, len, addr, p);
}

bool PUDPSocket::Write(const void* buf, PINDEX len) {
  return WriteTo(buf, len, sendAddress, sendPort);
}

// Only sets the destination that Write uses. The socket is not connected to it, so datagrams from
// other senders are still received, and WriteTo can still name another destination.
void PUDPSocket::SetSendAddress(const Address& addr, WORD toPort) {
  sendAddress = addr;
  sendPort = toPort;
}

void PUDPSocket::GetSendAddress(Address& addr, WORD& toPort) const {
  addr = sendAddress;
  toPort = sendPort;
}

void PUDPSocket::GetLastReceiveAddress(Address& addr, WORD& fromPort) const {
  addr = lastReceiveAddress;
  fromPort = lastReceivePort;
}
