// IPv4 sockets: TCP and UDP.
#pragma once

#include <netinet/in.h>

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
  int AcceptHandle(sockaddr_in& peer, ErrorGroup group);
  // Makes the descriptor non-blocking and close-on-exec.
  bool PrepareHandle(int fd);

  WORD port = 0;
};

class PIPSocket : public PSocket {
  PCLASSINFO(PIPSocket, PSocket)

 public:
  class Address {
   public:
    // 0.0.0.0 ("any").
    Address() { addr.s_addr = INADDR_ANY; }
    Address(BYTE b1, BYTE b2, BYTE b3, BYTE b4);
    Address(const in_addr& a) : addr(a) {}
    // Dotted text; invalid text gives an invalid address.
    Address(const PString& dotted);
    Address(const char* dotted) : Address(PString(dotted)) {}
    explicit Address(DWORD networkOrder) { addr.s_addr = networkOrder; }

    PString AsString() const;
    bool IsValid() const { return valid; }
    bool IsAny() const { return valid && addr.s_addr == INADDR_ANY; }
    bool IsLoopback() const;
    bool IsBroadcast() const { return valid && addr.s_addr == INADDR_BROADCAST; }
    // RFC 1918 private ranges.
    bool IsRFC1918() const;
    operator in_addr() const { return addr; }
    DWORD GetNetworkOrder() const { return addr.s_addr; }
    BYTE operator[](PINDEX i) const;
    bool operator==(const Address& o) const { return valid == o.valid && addr.s_addr == o.addr.s_addr; }
    bool operator<(const Address& o) const { return ntohl(addr.s_addr) < ntohl(o.addr.s_addr); }

    static Address GetAny() { return Address(); }
    static Address GetLoopback() { return Address(127, 0, 0, 1); }
    static bool FromString(const PString& dotted, Address& address);

   private:
    in_addr addr;
    bool valid = true;
  };

  bool GetLocalAddress(Address& addr);
  bool GetLocalAddress(Address& addr, WORD& port);
  bool GetPeerAddress(Address& addr);
  bool GetPeerAddress(Address& addr, WORD& port);
  WORD GetLocalPort();
  // "a.b.c.d:port" of the peer ("" when not connected).
  PString GetPeerAddressString();

  // This machine's host name.
  static PString GetHostName();
  // Dotted text or a host name (resolved, IPv4).
  static bool GetHostAddress(const PString& hostOrDotted, Address& addr);
  static PString GetHostName(const Address& addr);

  bool SetTypeOfService(int tos);

  // Binds to INADDR_ANY (or `bind`) and, for stream sockets, listens.
  // Port 0 picks a free port; GetPort() then tells it.
  virtual bool Listen(unsigned queueSize = 5, WORD port = 0, Reusability reuse = AddressIsExclusive);
  virtual bool Listen(const Address& bind, unsigned queueSize = 5, WORD port = 0,
                      Reusability reuse = AddressIsExclusive) = 0;

 protected:
  bool BindHandle(int type, const Address& bind, WORD newPort, Reusability reuse);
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
  bool EnsureOpen();
  Address sendAddress;
  WORD sendPort = 0;
  Address lastReceiveAddress;
  WORD lastReceivePort = 0;
};
