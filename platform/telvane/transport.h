// Transport addresses, the TCP transport of call signalling and H.245 (TPKT
// framed), and the call-signalling listener.
#pragma once

#include <functional>
#include <memory>

#include <kalcore/kalcore.h>

#include "telvane/asn/h225.h"
#include "telvane/asn/h245.h"
#include "telvane/tpkt.h"

// "host:port", "[IPv6]:port" or a bare IPv6 address; "*" is every interface
// (IPv6 and IPv4 where the system has both); a trailing "+" lets a listener
// reuse the address.
class H323TransportAddress : public PString {
 public:
  H323TransportAddress() = default;
  H323TransportAddress(const PString& text);
  H323TransportAddress(const char* text) : H323TransportAddress(PString(text)) {}
  H323TransportAddress(const PIPSocket::Address& ip, WORD port);

  // The IP (names are resolved; "*" is any) and the port, `defaultPort`
  // when none is given (port 0 is any port, for listeners). False for text
  // that is no address.
  bool GetIpAndPort(PIPSocket::Address& ip, WORD& port, WORD defaultPort = 1720) const;
  bool IsReusable() const;
  // The host part, without the brackets of an IPv6 address.
  PString GetHost() const;

 private:
  // Host and port text; false for text that is no address.
  bool Split(PString& host, PString& port) const;
};

// Our addresses in messages and theirs out of them: ipAddress or ip6Address
// of H.225.0, iPAddress or iP6Address of H.245. The From functions are false
// for another kind of address or port 0.
H225::TransportAddress ToH225Address(const PIPSocket::Address& ip, WORD port);
bool FromH225Address(const H225::TransportAddress& address, PIPSocket::Address& ip, WORD& port);
H245::TransportAddress ToH245Address(const PIPSocket::Address& ip, WORD port);
bool FromH245Address(const H245::TransportAddress& address, PIPSocket::Address& ip, WORD& port);

// One TCP connection carrying TPKT frames.
class H323TransportTCP : public PObject {
  PCLASSINFO(H323TransportTCP, PObject)

 public:
  // Takes an open socket (owned).
  explicit H323TransportTCP(PTCPSocket* socket = nullptr);
  ~H323TransportTCP() override;

  bool Connect(const PIPSocket::Address& ip, WORD port, const PTimeInterval& timeout);
  // One frame within the read time-out in all (a frame that has come in
  // part waits for the next read); false on time-out (IsTimedOut), end of
  // input or error. One thread at a time reads.
  bool ReadPDU(PBYTEArray& pdu);
  bool IsTimedOut() const { return timedOut; }
  bool WritePDU(const PBYTEArray& pdu);
  void SetReadTimeout(const PTimeInterval& timeout);
  // A write that cannot finish within this fails and ends the connection
  // both ways (by default writes wait as long as it takes).
  void SetWriteTimeout(const PTimeInterval& timeout);
  // No more writes; the peer sees the end of our stream after what was sent.
  void ShutdownWrite();
  void Close();
  // Closes with a reset instead of the orderly end of the stream.
  void Abort();
  bool IsOpen() const;
  // Whether the peer has sent something that no read has taken yet.
  bool HasInputWaiting() const;

  PIPSocket::Address GetLocalAddress() const { return localAddress; }
  WORD GetLocalPort() const { return localPort; }
  PIPSocket::Address GetRemoteAddress() const { return remoteAddress; }
  WORD GetRemotePort() const { return remotePort; }
  PString GetRemoteText() const;

 private:
  void NoteAddresses();

  std::unique_ptr<PTCPSocket> socket;
  TPKTReader reader;  // used by the one thread that reads
  PMutex writeMutex;
  bool timedOut = false;
  PIPSocket::Address localAddress;
  WORD localPort = 0;
  PIPSocket::Address remoteAddress;
  WORD remotePort = 0;
};

// Accepts TCP connections on one address and hands each to `onAccept`
// (which then owns the socket) on the listener's thread.
class H323Listener : public PObject {
  PCLASSINFO(H323Listener, PObject)

 public:
  using AcceptHandler = std::function<void(PTCPSocket*)>;

  explicit H323Listener(AcceptHandler onAccept);
  ~H323Listener() override;

  bool Open(const H323TransportAddress& address);
  void Close();

  WORD GetListenerPort() const { return port; }
  PIPSocket::Address GetListenerAddress() const { return bindAddress; }
  // Why the last Open failed: the system's error text.
  PString GetErrorText() const { return errorText; }
  H323TransportAddress GetTransportAddress() const;

 private:
  void Main(PThread&, INT);

  AcceptHandler onAccept;
  PTCPSocket listener;
  PIPSocket::Address bindAddress;
  WORD port = 0;
  PString errorText;
  PThread* thread = nullptr;
  std::atomic<bool> closing{false};
};
