#include "kalcore/psocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

// ---------------------------------------------------------------------------

bool PSocket::PrepareHandle(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return ConvertOSError(-1);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  nonBlocking = true;
  isSocket = true;
  return true;
}

bool PSocket::Shutdown(ShutdownValue value) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  int how = value == ShutdownRead ? SHUT_RD : (value == ShutdownWrite ? SHUT_WR : SHUT_RDWR);
  return ConvertOSError(::shutdown(fd, how));
}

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

int PSocket::AcceptHandle(sockaddr_in& peer, ErrorGroup group) {
  IOScope io(*this, group);
  if (!io.IsOK()) {
    SetErrorValues(NotOpen, EBADF, group);
    return -1;
  }
  for (;;) {
    socklen_t len = sizeof(peer);
    int fd = ::accept4(io.GetFD(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
      return fd;
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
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

PIPSocket::Address::Address(const PString& dotted) {
  valid = FromString(dotted, *this);
  if (!valid)
    addr.s_addr = INADDR_ANY;
}

bool PIPSocket::Address::FromString(const PString& dotted, Address& address) {
  in_addr a;
  PString text = dotted.Trim();
  // inet_pton takes strictly four decimal parts (no octal or short forms).
  if (text.IsEmpty() || ::inet_pton(AF_INET, text.c_str(), &a) != 1)
    return false;
  address.addr = a;
  address.valid = true;
  return true;
}

PString PIPSocket::Address::AsString() const {
  char buf[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &addr, buf, sizeof(buf)) == nullptr)
    return PString();
  return PString(buf);
}

bool PIPSocket::Address::IsLoopback() const {
  return valid && (ntohl(addr.s_addr) >> 24) == 127;
}

bool PIPSocket::Address::IsRFC1918() const {
  DWORD a = ntohl(addr.s_addr);
  return valid && ((a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168));
}

BYTE PIPSocket::Address::operator[](PINDEX i) const {
  if (i > 3)
    return 0;
  return static_cast<BYTE>(ntohl(addr.s_addr) >> (8 * (3 - i)));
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
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (!ConvertOSError(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len)))
    return false;
  addr = Address(sa.sin_addr);
  localPort = ntohs(sa.sin_port);
  return true;
}

bool PIPSocket::GetPeerAddress(Address& addr) {
  WORD p;
  return GetPeerAddress(addr, p);
}

bool PIPSocket::GetPeerAddress(Address& addr, WORD& peerPort) {
  int fd = os_handle.load();
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (!ConvertOSError(::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)))
    return false;
  addr = Address(sa.sin_addr);
  peerPort = ntohs(sa.sin_port);
  return true;
}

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
  return a.AsString() + ":" + PString::Num(static_cast<unsigned>(p));
}

PString PIPSocket::GetHostName() {
  char buf[256];
  if (::gethostname(buf, sizeof(buf)) != 0)
    return "localhost";
  buf[sizeof(buf) - 1] = '\0';
  return PString(buf);
}

bool PIPSocket::GetHostAddress(const PString& hostOrDotted, Address& addr) {
  if (Address::FromString(hostOrDotted, addr))
    return true;
  PString host = hostOrDotted.Trim();
  if (host.IsEmpty())
    return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr)
    return false;
  addr = Address(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr);
  ::freeaddrinfo(result);
  return true;
}

PString PIPSocket::GetHostName(const Address& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), host, sizeof(host), nullptr, 0, 0) != 0)
    return addr.AsString();
  return PString(host);
}

bool PIPSocket::SetTypeOfService(int tos) {
  return SetOption(IP_TOS, tos, IPPROTO_IP);
}

bool PIPSocket::Listen(unsigned queueSize, WORD newPort, Reusability reuse) {
  return Listen(Address::GetAny(), queueSize, newPort, reuse);
}

bool PIPSocket::BindHandle(int type, const Address& bind, WORD newPort, Reusability reuse) {
  if (IsOpen())
    Close();
  if (!bind.IsValid())
    return SetErrorValues(BadParameter, EINVAL);
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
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
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = bind;
  sa.sin_port = htons(newPort);
  if (!ConvertOSError(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)))) {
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
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  channelName = Address(sa.sin_addr).AsString() + ":" + PString::Num(static_cast<unsigned>(port));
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
    int err = GetErrorNumber();
    PChannel::Close();
    SetErrorValues(MapOSError(err), err);
    return false;
  }
  return true;
}

bool PTCPSocket::Accept(PSocket& listener) {
  if (IsOpen())
    Close();
  sockaddr_in peer{};
  // Errors of the accept are this socket's (and the listener's).
  int fd = listener.AcceptHandle(peer, LastReadError);
  if (fd < 0) {
    SetErrorValues(listener.GetErrorCode(LastReadError), listener.GetErrorNumber(LastReadError));
    return false;
  }
  nonBlocking = true;
  isSocket = true;
  os_handle = fd;
  port = ntohs(peer.sin_port);
  channelName = Address(peer.sin_addr).AsString() + ":" + PString::Num(static_cast<unsigned>(port));
  return SetErrorValues(NoError, 0);
}

bool PTCPSocket::Connect(const PString& host) {
  return Connect(host, port);
}

bool PTCPSocket::Connect(const PString& host, WORD newPort) {
  Address addr;
  if (!GetHostAddress(host, addr))
    return SetErrorValues(NotFound, EHOSTUNREACH);
  return Connect(Address::GetAny(), addr, newPort);
}

bool PTCPSocket::Connect(const Address& addr, WORD newPort) {
  return Connect(Address::GetAny(), addr, newPort);
}

bool PTCPSocket::Connect(const Address& local, const Address& addr, WORD newPort) {
  if (!addr.IsValid() || newPort == 0)
    return SetErrorValues(BadParameter, EINVAL);
  if (!BindHandle(SOCK_STREAM, local, 0, AddressIsExclusive))
    return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(newPort);
  port = newPort;
  bool connected = false;
  {
    IOScope io(*this, LastGeneralError);
    if (!io.IsOK())
      return SetErrorValues(NotOpen, EBADF);
    int r = ::connect(io.GetFD(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (r == 0) {
      connected = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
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
    Errors code = GetErrorCode();
    int number = GetErrorNumber();
    if (IsOpen())
      PChannel::Close();
    SetErrorValues(code, number);
    return false;
  }
  channelName = addr.AsString() + ":" + PString::Num(static_cast<unsigned>(newPort));
  return SetErrorValues(NoError, 0);
}

bool PTCPSocket::SetNoDelay(bool on) {
  return SetOption(TCP_NODELAY, on ? 1 : 0, IPPROTO_TCP);
}

// ---------------------------------------------------------------------------

PUDPSocket::PUDPSocket(WORD newPort) {
  port = newPort;
}

bool PUDPSocket::Listen(const Address& bind, unsigned, WORD newPort, Reusability reuse) {
  return BindHandle(SOCK_DGRAM, bind, newPort, reuse);
}

bool PUDPSocket::EnsureOpen() {
  if (IsOpen())
    return true;
  // Writing before binding: take any local port.
  return BindHandle(SOCK_DGRAM, Address::GetAny(), 0, AddressIsExclusive);
}

bool PUDPSocket::ReadFrom(void* buf, PINDEX len, Address& addr, WORD& fromPort) {
  lastReadCount = 0;
  IOScope io(*this, LastReadError);
  if (!io.IsOK())
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  for (;;) {
    sockaddr_in sa{};
    socklen_t salen = sizeof(sa);
    msghdr msg{};
    iovec iov{buf, len};
    msg.msg_name = &sa;
    msg.msg_namelen = salen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(io.GetFD(), &msg, 0);
    if (n >= 0) {
      lastReadCount = static_cast<PINDEX>(n);
      addr = Address(sa.sin_addr);
      fromPort = ntohs(sa.sin_port);
      lastReceiveAddress = addr;
      lastReceivePort = fromPort;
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
  if (!EnsureOpen())
    return false;
  IOScope io(*this, LastWriteError);
  if (!io.IsOK())
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(toPort);
  for (;;) {
    ssize_t n = ::sendto(io.GetFD(), buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (n >= 0) {
      lastWriteCount = static_cast<PINDEX>(n);
      return SetErrorValues(NoError, 0, LastWriteError);
    }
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

bool PUDPSocket::Read(void* buf, PINDEX len) {
  Address addr;
  WORD p;
  return ReadFrom(buf, len, addr, p);
}

bool PUDPSocket::Write(const void* buf, PINDEX len) {
  return WriteTo(buf, len, sendAddress, sendPort);
}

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
