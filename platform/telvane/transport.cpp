/*
 * Parses and formats transport addresses, converts them to and from the H.225 and H.245 address
 * types, and runs the TCP side of signalling. A listener accepts on its own thread and passes each
 * socket to its handler; a transport works on a socket it is given or connects one itself. Its
 * frames go through TPKT and its reader. Frame writes and the write shutdown share a mutex, while
 * reading takes none and relies on a single reading thread.
 */
#include "telvane/transport.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "telvane/tpkt.h"

H323TransportAddress::H323TransportAddress(const PString& text) : PString(text.Trim()) {
  // Accept the "ip$host:port" form some peers and configurations use.
  if (Left(3) *= "ip$")
    PString::operator=(Mid(3));
}

H323TransportAddress::H323TransportAddress(const PIPSocket::Address& ip, WORD port)
    : PString(ip.AsHostString() + ":" + PString::Num(unsigned(port))) {}

bool H323TransportAddress::IsReusable() const { return !IsEmpty() && (*this)[GetLength() - 1] == '+'; }

bool H323TransportAddress::Split(PString& host, PString& port) const {
  PString text = IsReusable() ? Left(GetLength() - 1) : PString(*this);
  port = PString();
  if (!text.IsEmpty() && text[0] == '[') {
    PINDEX close = text.Find(']');
    if (close == P_MAX_INDEX)
      return false;
    // In "[::1]" the closing bracket is at index 4, so the 3 characters from index 1 are the host.
    host = text.Mid(1, close - 1);
    PString rest = text.Mid(close + 1);
    if (rest.IsEmpty())
      return true;
    if (rest[0] != ':')
      return false;
    port = rest.Mid(1);
    return !port.IsEmpty();
  }
  PINDEX colon = text.FindLast(':');
  // More than one colon: an IPv6 address without a port.
  if (colon == P_MAX_INDEX || text.Find(':') != colon) {
    host = text;
    return true;
  }
  host = text.Left(colon);
  port = text.Mid(colon + 1);
  return !port.IsEmpty();
}

// Text that Split refuses comes back whole, so the caller gets something to show in place of an
// error.
PString H323TransportAddress::GetHost() const {
  PString host, port;
  if (!Split(host, port))
    return PString(*this);
  return host;
}

// The port is written before the host is resolved, so the outputs count only when the result is
// true.
bool H323TransportAddress::GetIpAndPort(PIPSocket::Address& ip, WORD& port, WORD defaultPort) const {
  PString host, portText;
  if (IsEmpty() || !Split(host, portText))
    return false;
  port = defaultPort;
  if (!portText.IsEmpty()) {
    // Digits only: a sign or a letter is refused here rather than left to the number conversion.
    if (portText.FindSpan("0123456789") != P_MAX_INDEX)
      return false;
    // Port 0 lets a listener take any free port.
    unsigned long value = portText.AsUnsigned();
    // Checked before the narrowing to WORD, where 65536 would turn into 0 and so ask for any free
    // port.
    if (value > 65535)
      return false;
    port = WORD(value);
  }
  // A port alone, as in ":1730", also means every interface.
  if (host.IsEmpty() || host == "*") {
    ip = PIPSocket::Address::GetAny();
    return true;
  }
  return PIPSocket::GetHostAddress(host, ip);
}

H225::TransportAddress ToH225Address(const PIPSocket::Address& ip, WORD port) {
  if (!ip.IsV6())
    return H225::TransportAddress::IPv4({ip[0], ip[1], ip[2], ip[3]}, port);
  H225::TransportAddress address;
  address.tag = H225::TransportAddress::Tag::ip6Address;
  for (PINDEX i = 0; i < 16; i++)
    address.ip6[size_t(i)] = ip[i];
  address.port = port;
  return address;
}

// The outputs are filled before the port is checked, so an address with port 0 leaves both changed
// although the result is false.
bool FromH225Address(const H225::TransportAddress& address, PIPSocket::Address& ip, WORD& port) {
  if (address.tag == H225::TransportAddress::Tag::ipAddress)
    ip = PIPSocket::Address(address.ip[0], address.ip[1], address.ip[2], address.ip[3]);
  else if (address.tag == H225::TransportAddress::Tag::ip6Address) {
    in6_addr a6;
    std::copy(address.ip6.begin(), address.ip6.end(), a6.s6_addr);
    ip = PIPSocket::Address(a6);
  } else
    return false;
  port = address.port;
  return port != 0;
}

H245::TransportAddress ToH245Address(const PIPSocket::Address& ip, WORD port) {
  if (!ip.IsV6())
    return H245::TransportAddress::IPv4({ip[0], ip[1], ip[2], ip[3]}, port);
  H245::TransportAddress address;
  address.tag = H245::TransportAddress::Tag::unicastAddress;
  address.unicastAddress.tag = H245::UnicastAddress::Tag::iP6Address;
  for (PINDEX i = 0; i < 16; i++)
    address.unicastAddress.network6[size_t(i)] = ip[i];
  address.unicastAddress.tsapIdentifier = port;
  return address;
}

// H.245 nests two choices: the outer tag must be unicast before the inner one can tell IPv4 from
// IPv6. As with H.225, port 0 fails after the outputs are written.
bool FromH245Address(const H245::TransportAddress& address, PIPSocket::Address& ip, WORD& port) {
  if (address.tag != H245::TransportAddress::Tag::unicastAddress)
    return false;
  const H245::UnicastAddress& unicast = address.unicastAddress;
  if (unicast.tag == H245::UnicastAddress::Tag::iPAddress)
    ip = PIPSocket::Address(unicast.network[0], unicast.network[1], unicast.network[2], unicast.network[3]);
  else if (unicast.tag == H245::UnicastAddress::Tag::iP6Address) {
    in6_addr a6;
    std::copy(unicast.network6.begin(), unicast.network6.end(), a6.s6_addr);
    ip = PIPSocket::Address(a6);
  } else
    return false;
  port = unicast.tsapIdentifier;
  return port != 0;
}

///////////////////////////////////////////////////////////////////////////////

H323TransportTCP::H323TransportTCP(PTCPSocket* s) : socket(s != nullptr ? s : new PTCPSocket) {
  // A socket that arrives open has its addresses noted now; any other waits for Connect.
  if (socket->IsOpen())
    NoteAddresses();
}

H323TransportTCP::~H323TransportTCP() { Close(); }

// Keeps copies, so the address getters need no socket call and still answer after Close. No-delay
// sends small signalling frames at once instead of holding them back to be joined with later data.
void H323TransportTCP::NoteAddresses() {
  socket->GetLocalAddress(localAddress, localPort);
  socket->GetPeerAddress(remoteAddress, remotePort);
  socket->SetNoDelay(true);
}

bool H323TransportTCP::Connect(const PIPSocket::Address& ip, WORD port, const PTimeInterval& timeout) {
  socket->SetConnectTimeout(timeout);
  if (!socket->Connect(ip, port))
    return false;
  NoteAddresses();
  return true;
}

// The reader sets the socket's read time-out to whatever is left of its deadline, so the
// configured value is saved and put back. Without that, a 5 s time-out used for 3 s would leave
// about 2 s for the next read.
bool H323TransportTCP::ReadPDU(PBYTEArray& pdu) {
  const PTimeInterval timeout = socket->GetReadTimeout();
  const TPKTReader::Result result = reader.Read(*socket, pdu, timeout);
  socket->SetReadTimeout(timeout);
  timedOut = result == TPKTReader::TimedOut;
  return result == TPKTReader::Frame;
}

bool H323TransportTCP::WritePDU(const PBYTEArray& pdu) {
  // Held for the whole frame, so that frames from two threads cannot mix in the stream.
  PWaitAndSignal lock(writeMutex);
  if (!socket->IsOpen())
    return false;
  if (TPKT::Write(*socket, pdu))
    return true;
  // A peer that took nothing for so long is gone, and a frame sent in part
  // leaves a stream it could not read on: both directions end here.
  if (socket->GetErrorCode(PChannel::LastWriteError) == PChannel::Timeout)
    socket->Shutdown(PChannel::ShutdownReadAndWrite);
  return false;
}

void H323TransportTCP::SetWriteTimeout(const PTimeInterval& timeout) { socket->SetWriteTimeout(timeout); }

void H323TransportTCP::SetReadTimeout(const PTimeInterval& timeout) { socket->SetReadTimeout(timeout); }

void H323TransportTCP::ShutdownWrite() {
  // Waits for a frame being written, so the end of the stream cannot cut it short. It can
  // therefore block for as long as that write does.
  PWaitAndSignal lock(writeMutex);
  if (socket->IsOpen())
    socket->Shutdown(PChannel::ShutdownWrite);
}

// Takes no lock, so it does not wait behind a write in progress.
void H323TransportTCP::Close() { socket->Close(); }

void H323TransportTCP::Abort() {
  // A linger time of zero makes the close send a reset.
  const linger immediate{1, 0};
  // The option has to be set while the descriptor is still open, hence before Close.
  if (int fd = socket->GetHandle(); fd >= 0)
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof(immediate));
  socket->Close();
}

bool H323TransportTCP::IsOpen() const { return socket->IsOpen(); }

// Counts only bytes still in the kernel; part of a frame already held in the reader's buffer does
// not show here.
bool H323TransportTCP::HasInputWaiting() const {
  int waiting = 0;
  const int fd = socket->GetHandle();
  return fd >= 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

PString H323TransportTCP::GetRemoteText() const { return H323TransportAddress(remoteAddress, remotePort); }

///////////////////////////////////////////////////////////////////////////////

namespace {
// Connections the kernel completes while the listener is busy: a gateway's
// burst of calls while the calls in progress take the cores is not turned
// away (the kernel holds no more than its somaxconn).
constexpr int ListenQueue = 1024;
}  // namespace

H323Listener::H323Listener(AcceptHandler handler) : onAccept(std::move(handler)) {}

H323Listener::~H323Listener() { Close(); }

bool H323Listener::Open(const H323TransportAddress& address) {
  // A listener that is already open is left as it is; Close has to come before another Open.
  if (thread != nullptr)
    return false;
  PIPSocket::Address ip;
  WORD requested;
  if (!address.GetIpAndPort(ip, requested)) {
    PTRACE(1, "H323\tBad listener address \"" << address << '"');
    errorText = "not an address";
    return false;
  }
  PSocket::Reusability reuse = address.IsReusable() ? PSocket::CanReuseAddress : PSocket::AddressIsExclusive;
  // Every interface: IPv6 and IPv4 on one socket, or IPv4 alone where the
  // system has no IPv6.
  if (ip.IsAny() && !ip.IsV6() && listener.Listen(PIPSocket::Address::GetAny6(), ListenQueue, requested, reuse))
    ip = PIPSocket::Address::GetAny6();
  else if (!listener.Listen(ip, ListenQueue, requested, reuse)) {
    errorText = listener.GetErrorText();
    PTRACE(1, "H323\tCannot listen on " << address << ": " << errorText);
    return false;
  }
  bindAddress = ip;
  // The requested port may be 0, so the port actually bound is asked of the socket.
  port = listener.GetPort();
  // Reset before the thread starts: an earlier Close leaves it true, and Main would return at
  // once.
  closing = false;
  // Above the calls in progress, so that a new caller is answered (or
  // refused) at once however busy they are.
  thread = PThread::Create(PNotifier::Make(this, &H323Listener::Main), 0, PThread::NoAutoDeleteThread,
                           PThread::HighPriority, "H323 Listener");
  PTRACE(3, "H323\tListening on " << GetTransportAddress());
  return true;
}

// The order matters. The flag is set first so that Main takes the failing Accept for the end,
// closing the socket makes that Accept fail, and the thread is deleted only once it has finished.
// The accept handler must not call this, as the listener's thread would then wait for itself.
void H323Listener::Close() {
  if (thread == nullptr)
    return;
  closing = true;
  listener.Close();
  thread->WaitForTermination();
  delete thread;
  thread = nullptr;
}

H323TransportAddress H323Listener::GetTransportAddress() const { return H323TransportAddress(bindAddress, port); }

void H323Listener::Main(PThread&, INT) {
  while (!closing) {
    // Each connection needs its own socket object. It is deleted here when Accept fails and
    // belongs to the handler otherwise.
    auto* socket = new PTCPSocket;
    if (!socket->Accept(listener)) {
      delete socket;
      if (closing || !listener.IsOpen())
        break;
      // Out of descriptors and the like: do not spin.
      PTRACE(2, "H323\tAccept failed: " << listener.GetErrorText(PChannel::LastReadError));
      PThread::Sleep(PTimeInterval(100));
      continue;
    }
    // Runs on this thread, so a slow handler delays the next accept while new connections wait in
    // the kernel's queue.
    onAccept(socket);
  }
}
