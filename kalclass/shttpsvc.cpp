#include "kalclass/shttpsvc.h"

#include <sys/socket.h>

#include <openssl/x509.h>

#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// A plain-HTTP client gets this long in all to send what we read of its request.
constexpr auto PlainRequestTime = std::chrono::seconds(10);

// One byte from `chan` before `deadline`; false at its end, on error or late.
bool ReadByteBefore(PChannel& chan, Clock::time_point deadline, char& c) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0)
    return false;
  chan.SetReadTimeout(PTimeInterval(left));
  return chan.Read(&c, 1) && chan.GetLastReadCount() == 1;
}

// A header line without its line end, bounded; false when none could be read.
bool ReadLineBefore(PChannel& chan, Clock::time_point deadline, PINDEX& budget, PString& line) {
  line.MakeEmpty();
  char c;
  while (budget > 0 && ReadByteBefore(chan, deadline, c)) {
    --budget;
    if (c == '\n') {
      if (line[line.GetLength() - 1] == '\r')
        line = line.Left(line.GetLength() - 1);
      return true;
    }
    line += c;
  }
  return false;
}

// What a peer put in its Host field, fit to stand in a Location line.
PString Printable(const PString& text) {
  PString out;
  for (char c : text.str())
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
      out += c;
  return out.Trim();
}

}  // namespace

PSecureHTTPServiceProcess::PSecureHTTPServiceProcess(const Info& inf)
    : PHTTPServiceProcess(inf), sslContext(std::make_unique<PSSLContext>()) {
  sslContext->SetCipherList(PSSLContext::ForwardSecretAEADCiphers);
}

PSecureHTTPServiceProcess::~PSecureHTTPServiceProcess() {
  // No connection may still use the context when it goes.
  StopListening();
}

bool PSecureHTTPServiceProcess::SetServerCertificate(const PFilePath& certFile, bool create, const char* subject) {
  if (create && !PFile::Exists(certFile)) {
    PSSLPrivateKey key(PSSLPrivateKey::DefaultModulus);
    PString name = subject != nullptr && *subject != '\0'
                       ? PString(subject)
                       : "/O=" + GetManufacturer() + "/CN=" + GetName() + "@" + PIPSocket::GetHostName();
    PSSLCertificate root;
    if (!key.IsValid() || !root.CreateRoot(name, key)) {
      PTRACE(0, "RZBK\tCould not create certificate");
      return false;
    }
    // Written aside and moved in whole, so a failure leaves no half file; the
    // key's save makes the file 0600.
    PFilePath temp = certFile + ".new";
    // The type follows the real name, not the temporary one.
    PSSLFileTypes type = (certFile.GetType() *= ".pem") ? PSSLFileTypePEM : PSSLFileTypeASN1;
    bool written = root.Save(temp, false, type) && key.Save(temp, true, type);
    if (!written || !PFile::Rename(temp, certFile)) {
      PFile::Remove(temp);
      PTRACE(1, "RZBK\tCould not write certificate file " << certFile);
      return false;
    }
  }

  PSSLCertificate certificate;
  PSSLPrivateKey key;
  if (!certificate.Load(certFile) || !key.Load(certFile))
    return false;
  // Checked before the context is touched, so a bad file leaves the pair in force.
  if (X509_check_private_key(certificate.GetCertificate(), key.GetKey()) != 1)
    return false;
  PWaitAndSignal lock(sslContext->GetMutex());
  return sslContext->UseCertificate(certificate) && sslContext->UsePrivateKey(key);
}

PHTTPServer* PSecureHTTPServiceProcess::CreateServer(PTCPSocket& socket) {
  linger ling{1, 5};
  setsockopt(socket.GetHandle(), SOL_SOCKET, SO_LINGER, &ling, sizeof(ling));

  auto channel = std::make_unique<HTTP_PSSLChannel>(*this, sslContext.get());
  if (!channel->Accept(socket)) {
    // Nothing the service can mend: a plain request redirected, a probe that
    // only connects, a browser that refuses the self-signed certificate.
    PString peer = socket.GetPeerAddressString();
    if (channel->WasPlainHTTP())
      PSYSTEMLOG(Debug, "HTTPS\tPlain HTTP from " << peer << " redirected to HTTPS");
    else if (channel->WasEmpty())
      PSYSTEMLOG(Debug, "HTTPS\tConnection from " << peer << " closed before the TLS handshake");
    else
      PSYSTEMLOG(Info, "HTTPS\tTLS handshake with " << peer << " failed: " << channel->GetErrorText());
    return nullptr;
  }

  std::unique_ptr<PHTTPServer> server(NewServer(httpSpace));
  if (server == nullptr)
    return nullptr;
  server->GetConnectionInfo().SetPersistenceMaximum(0);
  AddStandardHeaders(*server);
  if (!server->Open(channel.release(), true))
    return nullptr;
  return server.release();
}

PHTTPServer* PSecureHTTPServiceProcess::NewServer(PHTTPSpace& urlSpace) {
  return new PHTTPServer(urlSpace);
}

bool PSecureHTTPServiceProcess::OnDetectedNonSSLConnection(PChannel* chan, const PString& line) {
  if (chan == nullptr)
    return false;
  auto deadline = Clock::now() + PlainRequestTime;
  PINDEX budget = MaxPlainRequestBytes;
  PMIMEInfo mime;
  PString header;
  while (ReadLineBefore(*chan, deadline, budget, header) && !header.IsEmpty())
    mime.AddMIME(header);

  PString url;
  PString host = Printable(mime("host"));
  if (!host.IsEmpty()) {
    PINDEX space = line.Find(' ');
    if (space != P_MAX_INDEX) {
      PString rest = line.Mid(space + 1).Trim();
      PINDEX last = rest.FindLast(' ');
      if (last != P_MAX_INDEX)
        url = host + Printable(rest.Left(last));
    }
    if (url.IsEmpty())
      url = host;
  } else {
    PIPSocket::Address addr;
    if (!PIPSocket::GetHostAddress(PIPSocket::GetHostName(), addr))
      addr = PIPSocket::Address::GetLoopback();
    url = addr.AsString() + ":" + PString::Num(static_cast<unsigned>(GetListenerPort()));
  }

  chan->SetWriteTimeout(PTimeInterval(0, 10));
  chan->WriteString(CreateNonSSLMessage("http://" + url));
  // Unread input (a POST's body) would make the close a reset that can
  // destroy the answer before the client has read it.
  chan->Shutdown(PChannel::ShutdownWrite);
  auto drainUntil = Clock::now() + std::chrono::seconds(1);
  char c;
  for (PINDEX drained = 0; drained < 65536 && ReadByteBefore(*chan, drainUntil, c); ++drained) {
  }
  chan->Close();
  return false;
}

PString PSecureHTTPServiceProcess::CreateNonSSLMessage(const PString& url) {
  PString newURL = url;
  if (url.Find("http:") == 0)
    newURL = "https:" + url.Mid(5);
  return CreateRedirectMessage(newURL);
}

PString PSecureHTTPServiceProcess::CreateRedirectMessage(const PString& url) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + url + "\r\n\r\n";
}

// ---------------------------------------------------------------------------

HTTP_PSSLChannel::HTTP_PSSLChannel(PSecureHTTPServiceProcess& svc, PSSLContext* context)
    : PSSLChannel(context, false), serviceProcess(svc) {}

bool HTTP_PSSLChannel::RawRead(void* buf, PINDEX& length) {
  if (preReadLen == 0)
    return PSSLChannel::RawRead(buf, length);

  if (preReadLen == P_MAX_INDEX) {
    PINDEX got = 0;
    while (got < sizeof(preRead)) {
      PINDEX n = sizeof(preRead) - got;
      if (!PSSLChannel::RawRead(preRead + got, n) || n == 0)
        break;
      got += n;
    }
    preReadLen = got;

    if (got == sizeof(preRead) &&
        (std::memcmp(preRead, "GET", 3) == 0 || std::memcmp(preRead, "POST", 4) == 0)) {
      PChannel* lower = GetReadChannel();
      PString line(reinterpret_cast<const char*>(preRead), sizeof(preRead));
      if (lower != nullptr) {
        auto deadline = Clock::now() + PlainRequestTime;
        char c;
        while (line.GetLength() < PSecureHTTPServiceProcess::MaxPlainRequestBytes &&
               ReadByteBefore(*lower, deadline, c) && c != '\n')
          line += c;
        serviceProcess.OnDetectedNonSSLConnection(lower, line);
        plainHTTP = true;
      }
      preReadLen = 0;
      length = 0;
      return false;
    }
    if (got == 0) {
      empty = true;
      preReadLen = 0;
      length = 0;
      return false;
    }
  }

  PINDEX count = std::min(length, preReadLen);
  std::memcpy(buf, preRead + preReadDone, count);
  preReadDone += count;
  preReadLen -= count;
  length = count;
  return true;
}
