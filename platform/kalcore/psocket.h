// IP sockets, IPv4 and IPv6: TCP and UDP.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "kalcore/pchannel.h"

class PSocket : public PChannel {
  PCLASSINFO(PSocket, PChannel)

 public:
  enum Reusability { AddressIsExclusive, CanReuseAddress };

  WORD GetPort() const { return port; }
  void SetPort(WORD newPort) { port = newPort; }
  bool Shutdown(ShutdownValue value) override;
  // SO_* option at SOL_SOCKET (or another level).
  bool SetOption(int option, int value, int level = SOL_SOCKET);
  bool GetOption(int option, int& value, int level = SOL_SOCKET);

 protected:
  friend class PTCPSocket;
  PSocket() = default;
  // Accepts one connection on this (listening) socket; -1 with the error set
  // on failure or when this socket is closed meanwhile.
  int AcceptHandle(sockaddr_storage& peer, ErrorGroup group);
  // Makes the descriptor non-blocking and close-on-exec.
  bool PrepareHandle(int fd);

  WORD port = 0;
};

class PIPSocket : public PSocket {
  PCLASSINFO(PIPSocket, PSocket)

 public:
  // An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses (of a dual-stack
  // socket) are kept as the IPv4 address they stand for.
  class Address {
   public:
    // 0.0.0.0 ("any").
    Address() { addr.s_addr = INADDR_ANY; }
    Address(BYTE b1, BYTE b2, BYTE b3, BYTE b4);
    Address(const in_addr& a) : addr(a) {}
    Address(const in6_addr& a);
    // Dotted IPv4 or IPv6 text (also in [brackets]); invalid text gives an
    // invalid address.
    Address(const PString& text);
    Address(const char* text) : Address(PString(text)) {}
    explicit Address(DWORD networkOrder) { addr.s_addr = networkOrder; }

    // "a.b.c.d" or the IPv6 text without brackets.
    PString AsString() const;
    // As in a URL or "host:port": IPv6 in brackets.
    PString AsHostString() const { return v6 ? "[" + AsString() + "]" : AsString(); }
    bool IsValid() const { return valid; }
    bool IsV6() const { return v6; }
    int GetFamily() const { return v6 ? AF_INET6 : AF_INET; }
    bool IsAny() const;
    bool IsLoopback() const;
    bool IsBroadcast() const { return valid && !v6 && addr.s_addr == INADDR_BROADCAST; }
    // RFC 1918 private ranges.
    bool IsRFC1918() const;
    operator in_addr() const { return addr; }
    const in6_addr& GetV6() const { return addr6; }
    // IPv4: the address; IPv6: a digest of it (a key, not an address).
    DWORD GetNetworkOrder() const;
    // Byte i of the address (0..3 for IPv4, 0..15 for IPv6).
    BYTE operator[](PINDEX i) const;
    bool operator==(const Address& o) const;
    bool operator<(const Address& o) const;

    static Address GetAny() { return Address(); }
    static Address GetAny6() { return Address(in6addr_any); }
    static Address GetLoopback() { return Address(127, 0, 0, 1); }
    static Address GetLoopback6() { return Address(in6addr_loopback); }
    static bool FromString(const PString& text, Address& address);

   private:
    in_addr addr;
    in6_addr addr6 = in6addr_any;
    bool v6 = false;
    bool valid = true;
  };

  // The socket address of ip:port for a socket of `family` (0: the
  // address's own; an IPv4 address is mapped for an IPv6 socket), and its
  // length.
  static socklen_t ToSockAddr(const Address& ip, WORD port, sockaddr_storage& sa, int family = 0);
  // The address and port of a socket address; false for another family.
  static bool FromSockAddr(const sockaddr_storage& sa, Address& ip, WORD& port);

  bool GetLocalAddress(Address& addr);
  bool GetLocalAddress(Address& addr, WORD& port);
  bool GetPeerAddress(Address& addr);
  bool GetPeerAddress(Address& addr, WORD& port);
  WORD GetLocalPort();
  // "a.b.c.d:port" or "[v6]:port" of the peer ("" when not connected).
  PString GetPeerAddressString();

  // This machine's host name.
  static PString GetHostName();
  // IPv4 or IPv6 text, or a host name (resolved, IPv4 first).
  static bool GetHostAddress(const PString& hostOrDotted, Address& addr);
  static PString GetHostName(const Address& addr);

  bool SetTypeOfService(int tos);

  // Binds to INADDR_ANY (or `bind`) and, for stream sockets, listens.
  // Port 0 picks a free port; GetPort() then tells it. An IPv6 any (::)
  // takes IPv4 too (dual stack).
  virtual bool Listen(unsigned queueSize = 5, WORD port = 0, Reusability reuse = AddressIsExclusive);
  virtual bool Listen(const Address& bind, unsigned queueSize = 5, WORD port = 0,
                      Reusability reuse = AddressIsExclusive) = 0;

 protected:
  bool BindHandle(int type, const Address& bind, WORD newPort, Reusability reuse);
  // The family of the open socket (AF_INET when closed).
  int family = AF_INET;
};

class PTCPSocket : public PIPSocket {
  PCLASSINFO(PTCPSocket, PIPSocket)

 public:
  explicit PTCPSocket(WORD port = 0);

  using PIPSocket::Listen;
  bool Listen(const Address& bind, unsigned queueSize = 5, WORD port = 0,
              Reusability reuse = AddressIsExclusive) override;
  // Waits for a connection on `listener` (Close() of the listener from
  // another thread ends the wait).
  virtual bool Accept(PSocket& listener);
  // Connects to the port set in the constructor or by SetPort.
  bool Connect(const PString& host);
  bool Connect(const PString& host, WORD port);
  bool Connect(const char* host, WORD port) { return Connect(PString(host), port); }
  bool Connect(const Address& addr, WORD port);
  // Binds locally to `local` first.
  bool Connect(const Address& local, const Address& addr, WORD port);
  void SetConnectTimeout(const PTimeInterval& t) { connectTimeout = t; }
  PTimeInterval GetConnectTimeout() const { return connectTimeout; }
  bool SetNoDelay(bool on);

 private:
  PTimeInterval connectTimeout{0, 10};
};

class PUDPSocket : public PIPSocket {
  PCLASSINFO(PUDPSocket, PIPSocket)

 public:
  explicit PUDPSocket(WORD port = 0);

  using PIPSocket::Listen;
  // Binds; `queueSize` is ignored. (No defaults, so Listen(addr, port) is
  // never ambiguous.)
  bool Listen(const Address& bind, unsigned queueSize, WORD port, Reusability reuse) override;
  bool Listen(const Address& bind, WORD newPort) { return Listen(bind, 0, newPort, AddressIsExclusive); }

  // One datagram (truncated to len; error BufferTooSmall then).
  bool ReadFrom(void* buf, PINDEX len, Address& addr, WORD& port);
  bool WriteTo(const void* buf, PINDEX len, const Address& addr, WORD port);
  // Plain Read receives one datagram and remembers its sender; plain Write
  // sends to the send address.
  bool Read(void* buf, PINDEX len) override;
  bool Write(const void* buf, PINDEX len) override;
  void SetSendAddress(const Address& addr, WORD port);
  void GetSendAddress(Address& addr, WORD& port) const;
  void GetLastReceiveAddress(Address& addr, WORD& port) const;

 private:
  bool EnsureOpen(const Address& destination);
  Address sendAddress;
  WORD sendPort = 0;
  Address lastReceiveAddress;
  WORD lastReceivePort = 0;
};
