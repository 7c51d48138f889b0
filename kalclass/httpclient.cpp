/*
 * Sends HTTP requests over a new or kept-open connection, reads the replies and keeps cookies.
 * ExecuteCommand runs AssureConnect, WriteCommand and then ReadResponse, which takes the status
 * line and header and sets the chunk state. Read uses that state to strip the chunk framing, and
 * ReadContentBody collects the body through Read. On a kept connection the body must be read to
 * its end before the next request, or its rest is taken for the next reply.
 */
#include "kalclass/httpclient.h"

#if __has_include("kalclass/pssl.h")
#include "kalclass/pssl.h"
#define HTTPCLIENT_HAS_SSL 1
#endif

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The peer dropped a connection we had kept open: worth one more try.
bool IsDroppedConnection(const PChannel& channel, PChannel::ErrorGroup group)
{
  // ProtocolFailure is what ReadResponse sets when the stream ends without an error, so a silent
  // close counts as dropped too.
  PChannel::Errors code = channel.GetErrorCode(group);
  if (code == PChannel::ProtocolFailure)
    return true;
  int err = channel.GetErrorNumber(group);
  return code != PChannel::Timeout && (err == ECONNRESET || err == EPIPE || err == ECONNABORTED);
}

} // namespace

PHTTPClient::PHTTPClient() = default;

PHTTPClient::PHTTPClient(const PString& name)
  : userAgentName(name)
{
}

// Runs before each reply, so that chunk state left by an unfinished body cannot distort the next
// one.
void PHTTPClient::ResetBodyState()
{
  chunkedBody = false;
  chunkEnded = false;
  chunkNeedsCRLF = false;
  chunkRemaining = 0;
}

int PHTTPClient::ExecuteCommand(Commands cmd, const PURL& url, PMIMEInfo& outMIME, const PString& dataBody,
                                PMIMEInfo& replyMIME, bool persist)
{
  return ExecuteCommand(commandNames[cmd], url, outMIME, dataBody, replyMIME, persist);
}

// The fields added here and in the calls below stay in the caller's outMIME. A Content-Length
// already there is kept, so remove it before using the same object with another body.
int PHTTPClient::ExecuteCommand(const PString& cmdName, const PURL& url, PMIMEInfo& outMIME,
                                const PString& dataBody, PMIMEInfo& replyMIME, bool persist)
{
  if (!outMIME.Contains(DateTag))
    outMIME.SetAt(DateTag, PTime().AsString(PTime::RFC1123, PTime::Local));
  if (!userAgentName.IsEmpty() && !outMIME.Contains(UserAgentTag))
    outMIME.SetAt(UserAgentTag, userAgentName);
  if (persist)
    outMIME.SetAt(ConnectionTag, KeepAliveTag);

  PString uri = url.AsString(PURL::URIOnly);
  if (uri.IsEmpty() || uri[0] != '/')
    uri = "/" + uri;  // a URL without path asks for the root

  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Must be read before AssureConnect, which opens the connection. A failed write is tried again
    // only on a connection that was already open.
    bool reused = IsOpen();
    if (!AssureConnect(url, outMIME))
      return lastResponseCode;

    if (!WriteCommand(cmdName, uri, outMIME, dataBody)) {
      lastResponseCode = -1;
      lastResponseInfo = GetErrorText(LastWriteError);
      // A kept-alive connection the server has closed meanwhile.
      if (reused && attempt < 3 && IsDroppedConnection(*this, LastWriteError)) {
        Close();
        continue;
      }
      return -1;
    }

    if (!persist)
      Shutdown(ShutdownWrite);

    // With persist, a dropped connection leads to another round, so the request, body included,
    // can go out up to three times.
    if (ReadResponse(replyMIME) || !persist || !IsDroppedConnection(*this, LastReadError))
      return lastResponseCode;

    Close();
  }
  return lastResponseCode;
}

bool PHTTPClient::WriteCommand(Commands cmd, const PString& url, PMIMEInfo& outMIME, const PString& dataBody)
{
  return WriteCommand(commandNames[cmd], url, outMIME, dataBody);
}

bool PHTTPClient::WriteCommand(const PString& cmdName, const PString& url, PMIMEInfo& outMIME,
                               const PString& dataBody)
{
  if (!outMIME.Contains(ContentLengthTag))
    outMIME.SetInteger(ContentLengthTag, static_cast<long>(dataBody.GetLength()));

  // An empty name means GET. The header text must end with the blank line itself, since nothing is
  // put between it and the body.
  PString request = (cmdName.IsEmpty() ? PString("GET") : cmdName) + " " + url + " HTTP/1.1\r\n";
  request += outMIME.AsString();
  request += dataBody;
  return WriteString(request);
}

bool PHTTPClient::ReadResponse(PMIMEInfo& replyMIME)
{
  replyMIME.clear();
  ResetBodyState();

  // Enough of the reply to tell a status line from a bare HTTP/0.9 body.
  char start[7];
  // Seven bytes are just enough for a stray CR LF and "HTTP/", 2 + 5.
  PINDEX got = 0;
  PTimeInterval saved = GetReadTimeout();
  while (got < sizeof(start) && PInternetProtocol::Read(start + got, sizeof(start) - got) && GetLastReadCount() > 0) {
    got += GetLastReadCount();
    // The first bytes may take the full read timeout; once the reply has begun, the rest get only
    // the line timeout.
    SetReadTimeout(readLineTimeout);
  }
  SetReadTimeout(saved);

  if (got > 0) {
    UnRead(start, got);
    if (std::string(start, got).find("HTTP/") == std::string::npos) {
      lastResponseCode = RequestOK;
      lastResponseInfo = "HTTP/0.9";
      return true;
    }

    // A stray line end left over from a previous body.
    char dummy[2];
    if (start[0] == '\n')
      PInternetProtocol::Read(dummy, 1);
    else if (got > 1 && start[0] == '\r' && start[1] == '\n')
      PInternetProtocol::Read(dummy, 2);

    PString line;
    if (ReadLine(line)) {
      ParseResponse(line);
      if (replyMIME.Read(*this)) {
        PString encoding = replyMIME(TransferEncodingTag);
        chunkedBody = PCaselessString(encoding).Find(ChunkedTag) != P_MAX_INDEX;
        return true;
      }
    }
  }

  lastResponseCode = -1;
  if (GetErrorCode(LastReadError) != NoError)
    lastResponseInfo = GetErrorText(LastReadError);
  else {
    lastResponseInfo = "Premature shutdown";
    // Lets IsDroppedConnection recognise the close, so that ExecuteCommand can try again.
    SetErrorValues(ProtocolFailure, 0, LastReadError);
  }
  return false;
}

// A chunked read returns data from one chunk at most: with 10 bytes left, a request for 4096 gets
// no more than 10. Callers must loop.
bool PHTTPClient::Read(void* buf, PINDEX len)
{
  if (!chunkedBody)
    return PHTTP::Read(buf, len);

  if (chunkRemaining == 0) {
    // After the last chunk the result is false with no error and a count of 0. Reading on would
    // take bytes of the next reply.
    if (chunkEnded) {
      lastReadCount = 0;
      SetErrorValues(NoError, 0, LastReadError);
      return false;
    }
    PString line;
    if (chunkNeedsCRLF) {
      if (!ReadLine(line))
        return false;
      chunkNeedsCRLF = false;
    }
    if (!ReadLine(line))
      return false;
    // An extension after the semicolon is dropped: "1A;x=y" gives 1A, which is 26 bytes.
    PINDEX ext = line.Find(';');
    PString sizeText = (ext == P_MAX_INDEX ? line : line.Left(ext)).Trim();
    // Digits only, since strtoull would also take a sign or 0x. Fifteen hex digits are 60 bits,
    // which cannot overflow it.
    if (sizeText.IsEmpty() || sizeText.GetLength() > 15 ||
        sizeText.FindSpan("0123456789abcdefABCDEF") != P_MAX_INDEX) {
      chunkEnded = true;
      SetErrorValues(ProtocolFailure, 0, LastReadError);
      return false;
    }
    chunkRemaining = std::strtoull(sizeText.c_str(), nullptr, 16);
    if (chunkRemaining == 0) {
      // The trailer ends with an empty line.
      while (ReadLine(line, true) && !line.IsEmpty())
        ;
      chunkEnded = true;
      lastReadCount = 0;
      SetErrorValues(NoError, 0, LastReadError);
      return false;
    }
  }

  PINDEX want = len < chunkRemaining ? len : static_cast<PINDEX>(chunkRemaining);
  if (!PHTTP::Read(buf, want))
    return false;
  chunkRemaining -= GetLastReadCount();
  // The line end after the data is read on the next call, so the caller gets its data without
  // waiting for it.
  if (chunkRemaining == 0)
    chunkNeedsCRLF = true;
  return true;
}

bool PHTTPClient::GetDocument(const PURL& url, PMIMEInfo& outMIME, PMIMEInfo& replyMIME, bool persist)
{
  return ExecuteCommand(GET, url, outMIME, PString(), replyMIME, persist) == RequestOK;
}

bool PHTTPClient::GetHeader(const PURL& url, PMIMEInfo& outMIME, PMIMEInfo& replyMIME, bool persist)
{
  bool ok = ExecuteCommand(HEAD, url, outMIME, PString(), replyMIME, persist) == RequestOK;
  ResetBodyState();  // a HEAD reply has no body, whatever its fields say
  return ok;
}

bool PHTTPClient::GetTextDocument(const PURL& url, PString& document, bool persist)
{
  document.MakeEmpty();
  PMIMEInfo outMIME, replyMIME;
  if (!GetDocument(url, outMIME, replyMIME, persist))
    return false;
  return ReadContentBody(replyMIME, document, P_MAX_INDEX);
}

bool PHTTPClient::ReadContentBody(const PMIMEInfo& replyMIME, PString& document, PINDEX maxLength)
{
  document.MakeEmpty();
  std::string body;
  char block[4096];
  if (!chunkedBody && replyMIME.Contains(ContentLengthTag)) {
    long long length = replyMIME(ContentLengthTag).AsInt64();
    if (length < 0 || (maxLength != P_MAX_INDEX && length > static_cast<long long>(maxLength)))
      return false;
    while (static_cast<long long>(body.size()) < length) {
      // Asks for no more than is left, so a kept connection does not wait for, or swallow, the
      // next reply: 5000 bytes take at most 4096, then the rest.
      PINDEX want = static_cast<PINDEX>(std::min<long long>(sizeof(block), length - static_cast<long long>(body.size())));
      if (!Read(block, want) || GetLastReadCount() == 0)
        break;
      body.append(block, GetLastReadCount());
    }
    document = PString(std::move(body));
    return static_cast<long long>(document.GetLength()) == length;
  }

  // Without a length the body ends where Read stops. Over maxLength the document stays empty,
  // though part of the body has been read.
  while (Read(block, sizeof(block)) && GetLastReadCount() > 0) {
    body.append(block, GetLastReadCount());
    if (maxLength != P_MAX_INDEX && body.size() > size_t(maxLength))
      return false;
  }
  document = PString(std::move(body));
  return !chunkedBody || chunkEnded;
}

bool PHTTPClient::AssureConnect(const PURL& url, PMIMEInfo& outMIME)
{
  // An open connection is used as it is, without comparing its host with the URL, so the caller
  // must close it before turning to another server.
  if (!IsOpen()) {
    // Bytes put back from the old connection would otherwise open the new reply.
    unReadBuffer.clear();
    ResetBodyState();

    if (url.GetHostName().IsEmpty()) {
      lastResponseCode = BadRequest;
      lastResponseInfo = "No host specified";
      SetErrorValues(ProtocolFailure, 0);
      return false;
    }

    if (url.GetScheme() *= "https") {
      if (!ConnectSSL(url))
        return false;
    }
    else if (!Connect(url.GetHostName(), url.GetPort())) {
      // -2 means no connection was made; -1 is a failure while sending or reading.
      lastResponseCode = -2;
      lastResponseInfo = GetErrorText();
      return false;
    }
  }

  if (!outMIME.Contains("Host")) {
    PString host = url.GetHostName();
    if (host.IsEmpty() && GetSocket() != nullptr)
      host = PIPSocket::GetHostName();
    outMIME.SetAt("Host", host);
  }
  return true;
}

bool PHTTPClient::ConnectSSL(const PURL& url)
{
#ifdef HTTPCLIENT_HAS_SSL
  auto socket = std::make_unique<PTCPSocket>(url.GetPort());
  socket->SetReadTimeout(GetReadTimeout());
  if (!socket->Connect(url.GetHostName())) {
    lastResponseCode = -2;
    lastResponseInfo = socket->GetErrorText();
    return false;
  }

  // The server's certificate and name are checked, unless the installation
  // lists the host as one not to check (a device with a self-signed one).
  auto ssl = std::make_unique<PSSLChannel>();
  // Name and check must be set before Connect, which does the handshake and needs both.
  ssl->SetServerName(url.GetHostName());
  ssl->SetVerifyPeer(!PInstallSettings::IsNoVerifyHost(url.GetHostName()));
  if (!ssl->Connect(socket.release(), true)) {
    lastResponseCode = -2;
    lastResponseInfo = ssl->GetErrorText();
    return false;
  }

  if (!Open(ssl.release(), true)) {
    lastResponseCode = -2;
    lastResponseInfo = GetErrorText();
    return false;
  }
  return true;
#else
  lastResponseCode = -2;
  lastResponseInfo = "SSL is not available";
  SetErrorValues(PChannel::NotFound, 0);
  return false;
#endif
}

// ---------------------------------------------------------------- cookies

namespace {

// The directory of the URL: "/a/b/c" gives "/a/b", and "/a" or no path gives "/".
PString DefaultCookiePath(const PURL& url)
{
  const PStringArray& path = url.GetPath();
  if (path.GetSize() <= 1)
    return "/";
  PString dir;
  for (PINDEX i = 0; i + 1 < path.GetSize(); ++i)
    dir += "/" + path[i];
  return dir;
}

bool PathMatches(const PString& requestPath, const PString& cookiePath)
{
  if (requestPath == cookiePath)
    return true;
  if (requestPath.GetLength() <= cookiePath.GetLength() || requestPath.Left(cookiePath.GetLength()) != cookiePath)
    return false;
  // The match must end at a path step: "/doc" covers "/doc/x" but not "/docs".
  return cookiePath.Right(1) == "/" || requestPath[cookiePath.GetLength()] == '/';
}

bool DomainMatches(const PCaselessString& host, const PCaselessString& domain)
{
  if (host == domain)
    return true;
  // The character before the suffix must be a dot: "x.ab.cd" (7) against "ab.cd" (5) tests index
  // 1, a dot; "xab.cd" tests index 0, an "x", and fails.
  return host.GetLength() > domain.GetLength() &&
         PCaselessString(host.Right(domain.GetLength())) == domain &&
         host[host.GetLength() - domain.GetLength() - 1] == '.';
}

PString RequestPath(const PURL& url)
{
  PString path;
  for (PINDEX i = 0; i < url.GetPath().GetSize(); ++i)
    path += "/" + url.GetPath()[i];
  return path.IsEmpty() ? PString("/") : path;
}

}  // namespace

void PHTTPCookieJar::Store(const PURL& url, const PString& setCookie)
{
  // Several Set-Cookie fields arrive joined by newlines; a bad one is skipped without losing the
  // others.
  const PStringArray fields = setCookie.Tokenise("\n", false);
  for (PINDEX f = 0; f < fields.GetSize(); ++f) {
    const PString& field = fields[f];
    if (field.GetLength() > MaxCookieSize)
      continue;
    const PStringArray parts = field.Tokenise(";", false);
    if (parts.IsEmpty())
      continue;
    const PINDEX equals = parts[0].Find('=');
    if (equals == P_MAX_INDEX || equals == 0)
      continue;
    Cookie cookie;
    cookie.name = parts[0].Left(equals).Trim();
    cookie.value = parts[0].Mid(equals + 1).Trim();
    cookie.domain = url.GetHostName();
    cookie.path = DefaultCookiePath(url);
    bool remove = false;
    for (PINDEX i = 1; i < parts.GetSize(); ++i) {
      const PINDEX eq = parts[i].Find('=');
      const PCaselessString key = (eq == P_MAX_INDEX ? parts[i] : parts[i].Left(eq)).Trim();
      PString value = eq == P_MAX_INDEX ? PString() : parts[i].Mid(eq + 1).Trim();
      if (key == "domain" && !value.IsEmpty()) {
        // DomainMatches tests the dot itself, so ".ab.cd" becomes "ab.cd". A value with no dot
        // left, such as "cd", is refused as too wide.
        if (value[0] == '.')
          value = value.Mid(1);
        // Only the host's own domain or one above it.
        if (!DomainMatches(PCaselessString(url.GetHostName()), PCaselessString(value)) || value.Find('.') == P_MAX_INDEX)
          remove = true;
        cookie.domain = value;
        cookie.hostOnly = false;
      }
      else if (key == "path" && !value.IsEmpty() && value[0] == '/')
        cookie.path = value;
      else if (key == "secure")
        cookie.secure = true;
      else if (key == "max-age" && value.AsInteger() <= 0)
        remove = true;
      else if (key == "expires") {
        PTime when(value);
        if (when.IsValid() && when < PTime())
          remove = true;
      }
    }
    if (cookie.name.IsEmpty())
      continue;
    // Name, domain and path together identify a cookie. The old one goes first, so removal needs
    // nothing more and a replacement in a full jar pushes out no other cookie.
    for (auto it = cookies.begin(); it != cookies.end();)
      it = it->name == cookie.name && it->domain == cookie.domain && it->path == cookie.path ? cookies.erase(it)
                                                                                             : std::next(it);
    if (remove)
      continue;
    if (cookies.size() >= MaxCookies)
      cookies.erase(cookies.begin());
    cookies.push_back(cookie);
  }
}

PString PHTTPCookieJar::GetCookieHeader(const PURL& url) const
{
  const PCaselessString host = url.GetHostName();
  const PString path = RequestPath(url);
  const bool secure = PCaselessString(url.GetScheme()) == "https";
  PString header;
  for (const Cookie& cookie : cookies) {
    // A host-only cookie goes back to that very host, the others to subdomains as well.
    if (cookie.hostOnly ? host != cookie.domain : !DomainMatches(host, cookie.domain))
      continue;
    if (!PathMatches(path, cookie.path) || (cookie.secure && !secure))
      continue;
    if (!header.IsEmpty())
      header += "; ";
    header += cookie.name + "=" + cookie.value;
  }
  // Like "a=1; b=2" in stored order, or empty when no cookie fits.
  return header;
}
