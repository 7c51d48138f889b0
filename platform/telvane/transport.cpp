#include "telvane/transport.h"

#include <sys/socket.h>

#include "telvane/tpkt.h"

H323TransportAddress::H323TransportAddress(const PString& text) : PString(text.Trim()) {
  // Accept the "ip$host:port" form some peers and configurations use.
  if (Left(3) *= "ip$")
    PString::operator=(Mid(3));
}

H323TransportAddress::H323TransportAddress(const PIPSocket::Address& ip, WORD port)
    : PString(ip.AsString() + ":" + PString::Num(unsigned(port))) {}

bool H323TransportAddress::IsReusable() const { return !IsEmpty() && (*this)[GetLength() - 1] == '+'; }

PString H323TransportAddress::GetHost() const {
  PString text = IsReusable() ? Left(GetLength() - 1) : PString(*this);
  PINDEX colon = text.FindLast(':');
  return colon == P_MAX_INDEX ? text : text.Left(colon);
}

bool H323TransportAddress::GetIpAndPort(PIPSocket::Address& ip, WORD& port, WORD defaultPort) const {
  PString text = IsReusable() ? Left(GetLength() - 1) : PString(*this);
  if (text.IsEmpty())
    return false;
  PString host = text;
  port = defaultPort;
  PINDEX colon = text.FindLast(':');
  if (colon != P_MAX_INDEX) {
    host = text.Left(colon);
    PString portText = text.Mid(colon + 1);
    if (portText.IsEmpty() || portText.FindSpan("0123456789") != P_MAX_INDEX)
      return false;
    // Port 0 lets a listener take any free port.
    unsigned long value = portText.AsUnsigned();
    if (value > 65535)
      return false;
    port = WORD(value);
  }
  if (host.IsEmpty() || host == "*") {
    ip = PIPSocket::Address::GetAny();
    return true;
  }
  return PIPSocket::GetHostAddress(host, ip);
}

///////////////////////////////////////////////////////////////////////////////

H323TransportTCP::H323TransportTCP(PTCPSocket* s) : socket(s != nullptr ? s : new PTCPSocket) {
  if (socket->IsOpen())
    NoteAddresses();
}

H323TransportTCP::~H323TransportTCP() { Close(); }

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

bool H323TransportTCP::ReadPDU(PBYTEArray& pdu) {
  timedOut = false;
  if (TPKT::Read(*socket, pdu))
    return true;
  timedOut = socket->GetErrorCode(PChannel::LastReadError) == PChannel::Timeout;
  return false;
}

bool H323TransportTCP::WritePDU(const PBYTEArray& pdu) {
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
  PWaitAndSignal lock(writeMutex);
  if (socket->IsOpen())
    socket->Shutdown(PChannel::ShutdownWrite);
}

void H323TransportTCP::Close() { socket->Close(); }

void H323TransportTCP::Abort() {
  // A linger time of zero makes the close send a reset.
  const linger immediate{1, 0};
  if (int fd = socket->GetHandle(); fd >= 0)
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &immediate, sizeof(immediate));
  socket->Close();
}

bool H323TransportTCP::IsOpen() const { return socket->IsOpen(); }

PString H323TransportTCP::GetRemoteText() const { return remoteAddress.AsString() + ":" + PString::Num(unsigned(remotePort)); }

///////////////////////////////////////////////////////////////////////////////

H323Listener::H323Listener(AcceptHandler handler) : onAccept(std::move(handler)) {}

H323Listener::~H323Listener() { Close(); }

bool H323Listener::Open(const H323TransportAddress& address) {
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
  if (!listener.Listen(ip, 100, requested, reuse)) {
    errorText = listener.GetErrorText();
    PTRACE(1, "H323\tCannot listen on " << address << ": " << errorText);
    return false;
  }
  bindAddress = ip;
  port = listener.GetPort();
  closing = false;
  thread = PThread::Create(PNotifier::Make(this, &H323Listener::Main), 0, PThread::NoAutoDeleteThread,
                           PThread::NormalPriority, "H323 Listener");
  PTRACE(3, "H323\tListening on " << GetTransportAddress());
  return true;
}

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
    onAccept(socket);
  }
}
