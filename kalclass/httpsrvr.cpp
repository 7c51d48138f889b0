/*
 * Runs the server side of HTTP on one connection and maps URLs to the resources that answer them.
 * ProcessCommand reads one request, has PHTTPConnectionInfo::Initialise judge version, headers and
 * body length, reads the body and hands it to OnGET, OnHEAD or OnPOST, which look up the resource
 * in a PHTTPSpace tree and run it under that tree's read lock. A resource checks its authority,
 * fills outMIME and calls StartResponse before any body bytes, because the head is held in
 * pendingOutput until the next Write or FlushOutput. The connection is kept when the handler's
 * result, isPersistant, closeAfterResponse and the transaction limit all allow it. Failed logins
 * are counted by source address in one table for the whole process.
 */
#include "kalclass/httpsrvr.h"

#include <kalcore/pmetrics.h>

#include <array>
#include <atomic>

#include "kalclass/cypher.h"
#include "kalclass/html.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

const char* const CacheControlTag = "Cache-Control";

// Failed logins per source address over the last minute. Bounded: beyond
// MaxSources addresses the oldest entries go, so a stranger with many
// addresses cannot make it grow without end.
class LoginFailures {
public:
  using Clock = std::chrono::steady_clock;
  // Each failure expires on its own after this time, so the window slides and is not cleared in
  // steps.
  static constexpr auto Window = std::chrono::minutes(1);
  static constexpr size_t MaxSources = 4096;

  // Seconds until this source may log in again, 0 when it may try now. Failed keeps at most
  // MaxFailedLogins times, so a full queue drops below the limit as soon as its oldest entry
  // expires. When that entry is 20.5 seconds old, 39.5 remain, cut to 39, and the answer is 40.
  long RetryAfter(DWORD source)
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = failures.find(source);
    if (it == failures.end())
      return 0;
    Expire(it->second, Clock::now());
    if (it->second.size() < PHTTPAuthority::MaxFailedLogins)
      return 0;
    // The clock is read again after Expire, so the rest may have reached zero meanwhile. The lower
    // bound of 1 keeps a blocked source from getting 0, which means it may go on.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(it->second.front() + Window - Clock::now());
    return std::max<long>(1, static_cast<long>(left.count()) + 1);
  }

  void Failed(DWORD source)
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto now = Clock::now();
    // Room is made when a new source would add an entry; a known source does not enlarge the map.
    // This comes before the entry is created below, because Prune would erase it while its queue
    // is still empty.
    if (failures.size() >= MaxSources && failures.find(source) == failures.end())
      Prune(now);
    auto& times = failures[source];
    Expire(times, now);
    times.push_back(now);
    // The newest MaxFailedLogins times are enough to decide, and the cap keeps the queue of one
    // busy source short.
    while (times.size() > PHTTPAuthority::MaxFailedLogins)
      times.pop_front();
  }

  // Forgets the whole history of the source, so mistakes made before a good login do not add up
  // with later ones.
  void Succeeded(DWORD source)
  {
    std::lock_guard<std::mutex> lock(mutex);
    failures.erase(source);
  }

  void Reset()
  {
    std::lock_guard<std::mutex> lock(mutex);
    failures.clear();
  }

private:
  // Times are appended in clock order, so the search can stop at the first one that is still
  // young. A failure aged exactly one Window is already out.
  static void Expire(std::deque<Clock::time_point>& times, Clock::time_point now)
  {
    while (!times.empty() && now - times.front() >= Window)
      times.pop_front();
  }

  // Frees at least one place in a full map. Sources whose failures have all expired go first; if
  // that is not enough, the one whose latest failure lies furthest back is given up.
  void Prune(Clock::time_point now)
  {
    for (auto it = failures.begin(); it != failures.end();) {
      Expire(it->second, now);
      it = it->second.empty() ? failures.erase(it) : std::next(it);
    }
    if (failures.size() >= MaxSources) {
      // back() has an element to return here, because the loop above erased every source with an
      // empty queue.
      auto oldest = std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
        return a.second.back() < b.second.back();
      });
      failures.erase(oldest);
    }
  }

  // Guards `failures`. The public methods hold it for their whole body; Expire and Prune expect
  // the caller to hold it and must not lock it again.
  std::mutex mutex;
  std::unordered_map<DWORD, std::deque<Clock::time_point>> failures;
};

// One table for all connections, built on first use. A client therefore cannot start a new count
// by reconnecting.
LoginFailures& Failures()
{
  static LoginFailures failures;
  return failures;
}

// A user name as it may stand in a log line: no line breaks or controls.
PString Loggable(const PString& text)
{
  // The cut at 64 characters bounds what one request can add to the log.
  const PString head = text.Left(64);
  PString out;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, compare below
  // 0x20 and turn into '?', which would spoil names in UTF-8.
  for (char c : head.str())
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  return out;
}

// True for 1 to maxDigits decimal digits and nothing else, so signs, spaces and an empty text
// fail. The limit on digits lets callers convert the text afterwards without overflow.
bool IsAllDigits(const PString& text, PINDEX maxDigits)
{
  return !text.IsEmpty() && text.GetLength() <= maxDigits && text.FindSpan("0123456789") == P_MAX_INDEX;
}

// Compares without an early exit, so the time taken does not tell how much
// of a guessed credential was right.
bool ConstantTimeEquals(const PString& a, const PString& b)
{
  const std::string& x = a.str();
  const std::string& y = b.str();
  size_t len = std::max(x.size(), y.size());
  // A difference in length counts from the start. The loop reads missing bytes as 0, so without
  // this "ab" would equal "ab" followed by a zero byte.
  unsigned diff = x.size() == y.size() ? 0 : 1;
  for (size_t i = 0; i < len; ++i) {
    unsigned char cx = i < x.size() ? static_cast<unsigned char>(x[i]) : 0;
    unsigned char cy = i < y.size() ? static_cast<unsigned char>(y[i]) : 0;
    // Differences are gathered with OR, so a later equal byte cannot cancel an earlier mismatch.
    diff |= static_cast<unsigned>(cx ^ cy);
  }
  return diff == 0;
}

// "<code> <reason>" page: title, heading, then the extra text.
PString ErrorPage(const PString& title, const PString& extra)
{
  // Inserting Title, Heading or Body a second time closes the element. Text taken from a request
  // has to be escaped by the caller before it arrives in `extra`.
  PHTML html;
  html << PHTML::Title() << title << PHTML::Body() << PHTML::Heading(1) << title << PHTML::Heading(1)
       << extra << PHTML::Body();
  return html;
}

} // namespace

// ---------------------------------------------------------------------------
// PHTTPConnectionInfo

PHTTPConnectionInfo::PHTTPConnectionInfo()
  : persistenceTimeout(0, 30)
{
}

// Takes the version off the end of the arguments, reads the headers and settles persistence and
// body length. On success `args` holds the URL alone: "/x HTTP/1.1" becomes "/x" with version 1
// and 1. The caller must have set commandCode, since a POST without a length is treated
// differently. On false an error reply has been sent, unless reading the headers failed for a
// reason other than their size.
bool PHTTPConnectionInfo::Initialise(PHTTPServer& server, PString& args)
{
  // The flag is cleared before anything can fail, so an error reply from an early return announces
  // the end of the connection. The previous request's value stays available in wasPersistant.
  wasPersistant = isPersistant;
  isPersistant = false;

  PINDEX lastSpace = args.FindLast(' ');
  // The search runs from the end, so a URL that itself contains a space stays whole: in "/a b
  // HTTP/1.0" the split is at the second space.
  if (lastSpace == P_MAX_INDEX || !(PCaselessString(args.Mid(lastSpace + 1, 5)) == "HTTP/")) {
    // HTTP/0.9: the whole of the arguments is the URL, and no headers follow.
    majorVersion = 0;
    minorVersion = 9;
    // This object serves one request after another, so headers of the previous one would otherwise
    // still be here.
    mimeInfo.clear();
    entityBodyLength = 0;
    return true;
  }

  PString version = args.Mid(lastSpace + 6);
  PINDEX dot = version.Find('.');
  // Both sides of the dot need 1 to 4 digits: "1.1" passes, while "1", ".1" and "1." are refused.
  // The dot is tested first because Left and Mid below rely on its position.
  if (dot == 0 || dot == P_MAX_INDEX || !IsAllDigits(version.Left(dot), 4) ||
      !IsAllDigits(version.Mid(dot + 1), 4)) {
    // The client did ask for a versioned reply: answer with a status line.
    majorVersion = 1;
    minorVersion = 0;
    server.OnError(PHTTP::BadRequest, "Malformed version number: " + PHTTPServer::EscapeHTML(version), *this);
    return false;
  }
  majorVersion = static_cast<int>(version.Left(dot).AsInteger());
  minorVersion = static_cast<int>(version.Mid(dot + 1).AsInteger());
  args = args.Left(lastSpace);

  if (!mimeInfo.Read(server)) {
    // An oversized header block gets an answer. After other read failures, such as a lost
    // connection or a timeout, nothing is sent.
    if (server.GetErrorCode(PChannel::LastReadError) == PChannel::BufferTooSmall)
      server.OnError(PHTTP::BadRequest, "Request header block too large", *this);
    return false;
  }

  // When Proxy-Connection is present it decides in place of Connection, and the reply later uses
  // the same field to state its choice.
  isProxyConnection = mimeInfo.Contains(PHTTP::ProxyConnectionTag);
  PString connection = isProxyConnection ? mimeInfo(PHTTP::ProxyConnectionTag) : mimeInfo(PHTTP::ConnectionTag);
  for (const auto& token : connection.Tokenise(", \r\n", false)) {
    // Persistence needs this explicit token, whatever the version; a request without it is the
    // last on its connection.
    if (token *= PHTTP::KeepAliveTag)
      isPersistant = true;
  }

  // A chunked (or otherwise coded) request body cannot be read here; taken
  // as plain it would be handled as data it is not.
  if (mimeInfo.Contains(PHTTP::TransferEncodingTag) &&
      !(PCaselessString(mimeInfo(PHTTP::TransferEncodingTag).Trim()) == "identity")) {
    server.OnError(PHTTP::NotImplemented, "Transfer-Encoding not supported", *this);
    return false;
  }

  // A length we cannot trust (not a plain number, several differing values)
  // would make us split the stream at the wrong place.
  if (mimeInfo.Contains(PHTTP::ContentLengthTag)) {
    PString length = mimeInfo(PHTTP::ContentLengthTag).Trim();
    // 18 digits fit a signed 64-bit number, so the conversion for the size check below cannot
    // overflow. "-1", "+5" and "5, 5" fail here.
    if (!IsAllDigits(length, 18)) {
      server.OnError(PHTTP::BadRequest, "Invalid Content-Length", *this);
      return false;
    }
    if (length.AsInt64() > PHTTPServer::MaxEntityBody) {
      server.OnError(PHTTP::BadRequest, "Request body too large", *this);
      return false;
    }
  }

  // entityBodyLength tells ReadEntityBody how to read: a positive value is a byte count, 0 means
  // no body, and -2 marks a POST without a length, whose body is taken as one line. On a
  // persistent connection a missing length has to mean 0, because nothing else would show where
  // the next request starts.
  if (isPersistant) {
    entityBodyLength = mimeInfo.GetInteger(PHTTP::ContentLengthTag, -1);
    if (entityBodyLength < 0) {
      PTRACE(5, "HTTPServer\tPersistant connection has no content length");
      entityBodyLength = 0;
      // Handlers that look at the header then see the same length that is used for reading.
      mimeInfo.SetAt(PHTTP::ContentLengthTag, "0");
    }
  }
  else
    entityBodyLength = mimeInfo.GetInteger(PHTTP::ContentLengthTag, commandCode == PHTTP::POST ? -2 : 0);

  return true;
}

// Splits a multipart body at its boundary and appends each part to multipartFormInfos. With
// boundary X, the body "--X", line end, headers, blank line, "hello", line end, "--X--" gives one
// part whose body is "hello". Text before the first separator and after the closing one is
// ignored. Without a usable boundary parameter no part is added.
void PHTTPConnectionInfo::DecodeMultipartFormInfo(const PString& contentType, const PString& body)
{
  PINDEX pos = contentType.Find(',');
  if (pos == P_MAX_INDEX)
    pos = contentType.Find(';');
  if (pos == P_MAX_INDEX)
    return;

  PString params = contentType.Mid(pos + 1).Trim();
  PINDEX boundaryPos = params.Find("boundary");
  if (boundaryPos == P_MAX_INDEX)
    return;
  PString boundary = params.Mid(boundaryPos + 8).Trim();
  // After trimming, the equals sign must come next, so "boundary = X" is accepted while
  // "boundaryX" is not.
  if (boundary.Find('=') != 0)
    return;
  boundary = boundary.Mid(1).Trim();
  PINDEX semicolon = boundary.Find(';');
  if (semicolon != P_MAX_INDEX)
    boundary = boundary.Left(semicolon).Trim();
  // The two arguments are the first and last index: for "ab" in quotes, length 4, they are 1 and
  // 2. The length test keeps a lone quote from counting as both ends. An empty quoted value ends
  // at the check below.
  if (boundary.GetLength() >= 2 && boundary[0] == '"' && boundary[boundary.GetLength() - 1] == '"')
    boundary = boundary(1, boundary.GetLength() - 2);
  if (boundary.IsEmpty())
    return;

  // A view into `body`, which outlives this call, so the pieces are examined without copying the
  // whole upload.
  std::string_view text = body.str();
  std::string separator = "--" + boundary.str();
  size_t pos2 = 0;
  bool first = true;
  // pos2 never passes the end, as substr would throw there: it moves past a separator that was
  // found, and by two more when those two characters were matched.
  while (pos2 <= text.size()) {
    size_t next = text.find(separator, pos2);
    // Without a further separator the piece runs to the end of the text, so a body that lacks its
    // closing separator still yields its last part.
    std::string_view piece = text.substr(pos2, next == std::string_view::npos ? std::string_view::npos : next - pos2);

    if (!first) {
      // The header block ends after two line ends (CR, optionally LF); a
      // part that starts with a line end has no header fields at all.
      size_t headerEnd = std::string_view::npos;
      if (!piece.empty() && piece[0] == '\r')
        headerEnd = piece.size() > 1 && piece[1] == '\n' ? 2 : 1;
      // Looks for two line ends in a row. In "A: b\r\n\r\nhi" the first CR is at 4 and the second
      // at 6, so headerEnd becomes 8, the index of "hi".
      for (size_t i = 0; headerEnd == std::string_view::npos && i < piece.size(); ++i) {
        if (piece[i] != '\r')
          continue;
        size_t j = i + 1;
        if (j < piece.size() && piece[j] == '\n')
          ++j;
        if (j < piece.size() && piece[j] == '\r') {
          ++j;
          if (j < piece.size() && piece[j] == '\n')
            ++j;
          headerEnd = j;
          break;
        }
      }
      auto info = std::make_unique<PMultipartFormInfo>();
      // When no blank line was found, headerEnd is npos: the whole piece is read as header fields
      // and the part's body is not set.
      std::istringstream headers(std::string(piece.substr(0, headerEnd)));
      info->mime.ReadFrom(headers);
      if (headerEnd != std::string_view::npos)
        info->body = PString(piece.substr(headerEnd));
      multipartFormInfos.push_back(std::move(info));
    }

    if (next == std::string_view::npos)
      break;
    pos2 = next + separator.size();
    // Two dashes directly after the separator mark the closing one. The rest of that separator's
    // line end is skipped below so that the next part starts with its headers.
    bool last = text.substr(pos2, 2) == "--";
    if (last)
      pos2 += 2;
    if (text.substr(pos2, 2) == "\r\n")
      pos2 += 2;
    if (last)
      break;
    if (first) {
      // From now on the line break before a separator belongs to it.
      first = false;
      separator = "\r\n--" + boundary.str();
    }
  }
}

// ---------------------------------------------------------------------------
// PHTTPServer

PHTTPServer::PHTTPServer()
{
  readLineTimeout = PTimeInterval(0, 30);
  // A client that stops reading our replies must not hold the thread either.
  SetWriteTimeout(PTimeInterval(0, 60));
}

PHTTPServer::PHTTPServer(const PHTTPSpace& space)
  : PHTTPServer()
{
  urlSpace = space;
}

PString PHTTPServer::GetServerName() const
{
  return "Kalmic-HTTP-Server/1.0 Kalmic/1.0";
}

PString PHTTPServer::EscapeHTML(const PString& text)
{
  // Request text may also land in single-quoted attributes.
  PString escaped = PHTML::Escape(text);
  // Runs after PHTML::Escape, so the ampersand of the entity put in here is not itself escaped.
  escaped.Replace("'", "&#39;", true);
  return escaped;
}

// Decides whether ProcessCommand serves a request that names a host or passes it to OnProxy.
// Accepted are "localhost", this machine's own name, a loopback address and the local address of
// this connection; another name that is not a numeric address gives false.
bool PHTTPServer::IsLocalHost(const PString& host) const
{
  // Names are not looked up: a request must not make us query DNS.
  PCaselessString name = host;
  if (name == "localhost" || name == PIPSocket::GetHostName())
    return true;
  PIPSocket::Address addr;
  if (!PIPSocket::Address::FromString(host, addr) || !addr.IsValid())
    return false;
  if (addr.IsLoopback())
    return true;
  PIPSocket::Address local;
  PIPSocket* socket = GetSocket();
  // The comparison is with this connection's own end, so on a machine with several interfaces the
  // address the client connected to is the one that counts.
  return socket != nullptr && socket->GetLocalAddress(local) && local == addr;
}

// Handles one request from first byte to flushed reply. True means the connection can take another
// request and the method may be called again; false means it is finished. Flags and connectInfo
// are reused between calls, so whatever belongs to a single request has to be reset here.
bool PHTTPServer::ProcessCommand()
{
  // From the second request on, the idle wait is the one chosen during the previous request.
  if (transactionCount > 0)
    SetReadTimeout(nextTimeout);

  // No deadline applies while waiting for a request to begin; that wait is bounded by the read
  // timeout alone.
  ClearReadDeadline();
  entityBodyFailed = false;
  closeAfterResponse = false;

  // The deadline for the whole request starts with its first byte.
  char first;
  if (!Read(&first, 1) || GetLastReadCount() < 1)
    return false;
  // The byte was read just to see that a request has begun; ReadCommand needs it back to see the
  // whole line.
  UnRead(first);
  SetReadDeadline(requestDeadline);

  PINDEX cmd;
  PString args;
  if (!ReadCommand(cmd, args)) {
    // connectInfo still describes the previous request here. It is set to version 1.0 and no known
    // command, since a leftover version 0.9 would make StartResponse leave out the status line.
    if (GetErrorCode(LastReadError) == BufferTooSmall) {
      connectInfo.commandCode = NumCommands;
      connectInfo.majorVersion = 1;
      connectInfo.minorVersion = 0;
      connectInfo.isPersistant = false;
      OnError(BadRequest, "Request line too long", connectInfo);
      LingeringClose();
    }
    ClearReadDeadline();
    return false;
  }

  connectInfo.commandCode = cmd;
  if (cmd < NumCommands)
    connectInfo.commandName = commandNames[cmd];
  else {
    // For an unknown command its name is still the first word of the arguments: "FOO /x HTTP/1.1"
    // gives the name "FOO" and leaves " /x HTTP/1.1" for Initialise.
    PINDEX space = args.Find(' ');
    connectInfo.commandName = args.Left(space);
    args = space == P_MAX_INDEX ? PString() : args.Mid(space);
  }

  if (args.IsEmpty()) {
    OnError(BadRequest, "", connectInfo);
    LingeringClose();
    return false;
  }

  // Initialise sends its own error replies, so closing is all that remains.
  if (!connectInfo.Initialise(*this, args)) {
    LingeringClose();
    return false;
  }

  // Counted before the reply is made, because StartResponse compares the count with
  // persistenceMaximum to announce the last response.
  ++transactionCount;
  // Set before the handler runs, so that StartResponse can still shorten it for this client.
  nextTimeout = connectInfo.GetPersistenceTimeout();

  WORD myPort = 80;
  if (PIPSocket* socket = GetSocket())
    myPort = socket->GetLocalPort();

  // CONNECT names a host and port without a scheme, so one is put in front for PURL to parse.
  if (cmd == CONNECT)
    connectInfo.url = PURL("https://" + args);
  else {
    connectInfo.url = PURL(args);
    // A request that gives just a path has no port; it gets the server's own and so passes the
    // port test below.
    if (connectInfo.url.GetPort() == 0)
      connectInfo.url.SetPort(myPort);
  }
  const PURL& url = connectInfo.url;

  // Parts decoded from an earlier upload on this connection must not reach this request's handler.
  connectInfo.ResetMultipartFormInfo();

  bool persist;
  bool unreadInput = false;
  if (!(url.GetScheme() *= "http") || (url.GetPort() != 0 && url.GetPort() != myPort) ||
      (!url.GetHostName().IsEmpty() && !IsLocalHost(url.GetHostName()))) {
    persist = OnProxy(connectInfo);
    unreadInput = true;  // the body was never read
  }
  else {
    connectInfo.entityBody = ReadEntityBody();
    if (entityBodyFailed) {
      // With part of the body missing or unread, the start of the next request is unknown, so the
      // connection cannot be used again and the reply has to say so.
      connectInfo.isPersistant = false;
      OnError(BadRequest,
              connectInfo.entityBodyLength > MaxEntityBody || connectInfo.entityBody.GetLength() > MaxEntityBody
                ? "Request body too large"
                : "Request body incomplete",
              connectInfo);
      persist = false;
      unreadInput = true;
    }
    else {
      // The request is complete; the time the handler takes must not count against the client's
      // deadline.
      ClearReadDeadline();
      switch (cmd) {
        case GET:
          persist = OnGET(url, connectInfo.mimeInfo, connectInfo);
          break;
        case HEAD:
          persist = OnHEAD(url, connectInfo.mimeInfo, connectInfo);
          break;
        case POST: {
          PStringToString postData;
          PString type = connectInfo.mimeInfo(ContentTypeTag);
          // A multipart body goes to connectInfo and leaves postData empty, so handlers of uploads
          // read the multipart array. Any other type is parsed as URL-encoded variables.
          if (type.Find("multipart/form-data") == 0)
            connectInfo.DecodeMultipartFormInfo(type, connectInfo.entityBody);
          else
            PURL::SplitQueryVars(connectInfo.entityBody, postData);
          persist = OnPOST(url, connectInfo.mimeInfo, postData, connectInfo);
          break;
        }
        default:
          persist = OnUnknown(args, connectInfo);
      }
    }
  }
  ClearReadDeadline();
  // A reply without a body, such as one to HEAD, is still waiting in pendingOutput and must leave
  // before the shutdown or the wait for the next request.
  FlushOutput();

  // A maximum of 0 means no limit. With a maximum of 3 the third request ends the connection, as 3
  // < 3 is false.
  if (persist && connectInfo.isPersistant && !closeAfterResponse &&
      (connectInfo.persistenceMaximum == 0 || transactionCount < connectInfo.persistenceMaximum))
    return true;

  PTRACE(5, "HTTPServer\tConnection end: " << (connectInfo.isPersistant ? 1 : 0));
  // Where the whole body was read, ending the sending side is enough; otherwise the remaining
  // input has to be drained first.
  if (unreadInput)
    LingeringClose();
  else
    Shutdown(ShutdownWrite);
  return false;
}

void PHTTPServer::LingeringClose()
{
  // Closing a socket with unread input makes the kernel reset the
  // connection, and the client may lose the error reply we just sent: end
  // our side, then read and drop what the client still sends, within bounds.
  FlushOutput();
  Shutdown(ShutdownWrite);
  // Draining is limited to one second overall, 200 milliseconds for each read, and stops once 1
  // MiB has been dropped.
  SetReadDeadline(PTimeInterval(1000));
  SetReadTimeout(PTimeInterval(200));
  char discard[4096];
  size_t total = 0;
  while (total < 1024 * 1024 && Read(discard, sizeof(discard)) && GetLastReadCount() > 0)
    total += GetLastReadCount();
  ClearReadDeadline();
}

// Reads the body in the way entityBodyLength asks for. A body that is too large or too short sets
// entityBodyFailed, and ProcessCommand answers that with an error before a handler sees the data.
PString PHTTPServer::ReadEntityBody()
{
  if (connectInfo.majorVersion == 0)
    return PString();

  std::string body;
  long length = connectInfo.entityBodyLength;
  if (length > 0) {
    if (length > MaxEntityBody)
      entityBodyFailed = true;
    else {
      body.resize(static_cast<size_t>(length));
      size_t got = 0;
      // One Read may deliver less than asked for, so the loop goes on until the count is met or
      // the input ends.
      while (got < body.size() && Read(body.data() + got, body.size() - got) && GetLastReadCount() > 0)
        got += GetLastReadCount();
      if (got < body.size()) {
        // Cuts off the zero bytes that resize put in for data that did not come.
        body.resize(got);
        entityBodyFailed = true;
      }
    }
  }
  else if (length == -2) {
    // The body is a single line here, so the line limit is raised to the body limit for this one
    // read and put back afterwards. An input that ends early is accepted; a line beyond the limit
    // is a failure.
    PINDEX saved = maxLineLength;
    maxLineLength = MaxEntityBody;
    PString line;
    if (!ReadLine(line) && GetErrorCode(LastReadError) == BufferTooSmall)
      entityBodyFailed = true;
    maxLineLength = saved;
    body = line.str();
  }
  else if (length < 0) {
    char block[1000];
    while (Read(block, sizeof(block)) && GetLastReadCount() > 0) {
      body.append(block, GetLastReadCount());
      // The body is left longer than the limit, which is how ProcessCommand tells "too large" from
      // "incomplete".
      if (body.size() > static_cast<size_t>(MaxEntityBody)) {
        entityBodyFailed = true;
        break;
      }
    }
  }

  if (!connectInfo.isPersistant) {
    if (PIPSocket* socket = GetSocket())
      socket->Shutdown(ShutdownRead);
  }
  return PString(std::move(body));
}

// The inner block ends the lock before the 404 is written, so a client that reads slowly does not
// keep others from changing the tree. OnHEAD and OnPOST follow the same pattern.
bool PHTTPServer::OnGET(const PURL& url, const PMIMEInfo& info, const PHTTPConnectionInfo& connectInfo)
{
  {
    PReadWaitAndSignal lock(urlSpace.GetMutex());  // held while the resource runs
    if (PHTTPResource* resource = urlSpace.FindResource(url))
      return resource->OnGET(*this, url, info, connectInfo);
  }
  return OnError(NotFound, EscapeHTML(url.AsString(PURL::FullURL)), connectInfo);
}

bool PHTTPServer::OnHEAD(const PURL& url, const PMIMEInfo& info, const PHTTPConnectionInfo& connectInfo)
{
  {
    PReadWaitAndSignal lock(urlSpace.GetMutex());  // held while the resource runs
    if (PHTTPResource* resource = urlSpace.FindResource(url))
      return resource->OnHEAD(*this, url, info, connectInfo);
  }
  return OnError(NotFound, EscapeHTML(url.AsString(PURL::FullURL)), connectInfo);
}

bool PHTTPServer::OnPOST(const PURL& url, const PMIMEInfo& info, const PStringToString& data,
                         const PHTTPConnectionInfo& connectInfo)
{
  {
    PReadWaitAndSignal lock(urlSpace.GetMutex());  // held while the resource runs
    if (PHTTPResource* resource = urlSpace.FindResource(url))
      return resource->OnPOST(*this, url, info, data, connectInfo);
  }
  return OnError(NotFound, EscapeHTML(url.AsString(PURL::FullURL)), connectInfo);
}

// The default for requests meant for another host. The result false also makes ProcessCommand
// close the connection.
bool PHTTPServer::OnProxy(const PHTTPConnectionInfo& connectInfo)
{
  OnError(BadGateway, "Proxy not implemented.", connectInfo);
  return false;
}

bool PHTTPServer::OnUnknown(const PCaselessString&, const PHTTPConnectionInfo& connectInfo)
{
  return OnError(NotImplemented, "", connectInfo);
}

bool PHTTPServer::OnError(int code, const PCaselessString& extra, const PHTTPConnectionInfo& connectInfo)
{
  // Every error ends the connection (the result is false), and says so.
  if (code != RequestOK)
    CloseAfterResponse();
  const StatusCodeStruct* row = &GetStatusCodeStruct(code);
  // A status introduced after the client's version is described by the general code of its class:
  // 429 / 100 * 100 gives 400. The row chosen here supplies the page title and whether a body is
  // allowed.
  if (row->majorVersion > connectInfo.majorVersion ||
      (row->majorVersion == connectInfo.majorVersion && row->minorVersion > connectInfo.minorVersion))
    row = &GetStatusCodeStruct(code / 100 * 100);

  PMIMEInfo headers;
  SetDefaultMIMEInfo(headers, connectInfo);

  if (row->allowedBody) {
    PString page;
    // Text with a body tag of its own is taken as a complete page and sent unchanged; anything
    // else is wrapped in the standard error page.
    if (extra.Find("<body") != P_MAX_INDEX)
      page = extra;
    else
      page = ErrorPage(PString::Printf("%d %s", row->code, row->text), extra);
    headers.SetAt(ContentTypeTag, "text/html");
    StartResponse(code, headers, page.GetLength());
    WriteString(page);
  }
  else
    StartResponse(code, headers, 0);

  return row->code == RequestOK;
}

// Puts a held-back response head in front of the first data, so both go out in one write.
bool PHTTPServer::Write(const void* buf, PINDEX len)
{
  if (pendingOutput.IsEmpty())
    return PHTTP::Write(buf, len);
  std::string combined = std::move(pendingOutput.str());
  // A string that was moved from has no defined content; it is emptied explicitly so that the head
  // is not sent twice.
  pendingOutput.MakeEmpty();
  combined.append(static_cast<const char*>(buf), len);
  bool ok = PHTTP::Write(combined.data(), combined.size());
  // The caller asked for `len` bytes and must not see the bytes of the head in the count.
  if (ok)
    lastWriteCount = len;
  return ok;
}

bool PHTTPServer::FlushOutput()
{
  if (pendingOutput.IsEmpty())
    return true;
  // Writing zero bytes sends the waiting head on its own.
  return Write("", 0);
}

namespace {

// Every answer counted by its status, for /metrics; found once per status.
void CountResponse(int code)
{
  static std::array<std::atomic<PMetrics::Counter*>, 600> counters{};
  // The status is the index into `counters`, so values outside 100 to 599 must stop here.
  if (code < 100 || code >= 600)
    return;
  PMetrics::Counter* counter = counters[code].load(std::memory_order_acquire);
  if (counter == nullptr) {
    counter = &PMetrics::Registry::Default().AddCounter("vocarta_http_requests_total",
                                                          "Answers of the administration server, by status",
                                                          "status=\"" + std::to_string(code) + "\"");
    // The release store pairs with the acquire load above: a thread that sees the pointer also
    // sees the finished counter behind it.
    counters[code].store(counter, std::memory_order_release);
  }
  counter->Increment();
}

}  // namespace

// Settles how the body is delimited, completes `headers` and queues the head. True means the
// caller has to write the body in chunks. A bodySize of P_MAX_INDEX stands for an unknown length.
// The headers are changed in place, and callers look at them afterwards to decide on persistence.
bool PHTTPServer::StartResponse(int code, PMIMEInfo& headers, PINDEX bodySize)
{
  CountResponse(code);
  // An HTTP/0.9 client expects the bare body, without status line or headers.
  if (connectInfo.majorVersion < 1)
    return false;

  const char* reason = connectInfo.commandCode == P_MAX_INDEX ? "" : GetStatusCodeStruct(code).text;
  PString text = PString::Printf("HTTP/%d.%d %d %s\r\n", connectInfo.majorVersion, connectInfo.minorVersion,
                                 code, reason);

  bool chunked = false;
  // A length set by the resource is kept. For minor version 0 a known size above zero is stated,
  // while an empty or unknown one gets no length. Later minor versions state any known size, zero
  // included, and use chunks for an unknown one.
  if (!headers.Contains(ContentLengthTag)) {
    if (connectInfo.minorVersion == 0) {
      if (bodySize > 0 && bodySize != P_MAX_INDEX)
        headers.SetAt(ContentLengthTag, PString::Num(static_cast<unsigned long long>(bodySize)));
    }
    else if (bodySize == P_MAX_INDEX) {
      headers.SetAt(TransferEncodingTag, ChunkedTag);
      chunked = true;
    }
    else
      headers.SetAt(ContentLengthTag, PString::Num(static_cast<unsigned long long>(bodySize)));
  }

  // A body without length or chunks ends with the connection; and whatever
  // ends the connection after this response is announced in it.
  const bool lastRequest =
    connectInfo.persistenceMaximum != 0 && transactionCount >= connectInfo.persistenceMaximum;
  if (!chunked && !headers.Contains(ContentLengthTag) && GetStatusCodeStruct(code).allowedBody && code != NotModified)
    closeAfterResponse = true;
  // Every reason to end is folded into closeAfterResponse, which ProcessCommand tests after the
  // handler. The Keep-Alive that SetDefaultMIMEInfo may have put in is replaced, so that the
  // header agrees with what will happen.
  if (closeAfterResponse || lastRequest || !connectInfo.IsPersistant()) {
    closeAfterResponse = true;
    if (connectInfo.IsProxyConnection())
      headers.SetAt(ProxyConnectionTag, CloseTag);
    else {
      headers.erase(PCaselessString(ProxyConnectionTag));
      headers.SetAt(ConnectionTag, CloseTag);
    }
  }

  // Held back and sent with the first bytes of the body (or at the end of the
  // request): status line, headers and a small body then leave in one segment
  // instead of waiting on the peer's delayed acknowledgement.
  pendingOutput += text;
  pendingOutput += headers.AsString();

  // After a small body, a client naming itself Mozilla/2.0 gets just 3 seconds to send its next
  // request.
  if (bodySize < 1024 && connectInfo.mimeInfo(UserAgentTag).Find("Mozilla/2.0") != P_MAX_INDEX)
    nextTimeout = PTimeInterval(3000);

  return chunked;
}

// Fills in what is absent, so a field the caller set earlier wins, and a resource can still
// overwrite these defaults if this runs first. The connection field is the exception: on a
// persistent connection it is set regardless.
void PHTTPServer::SetDefaultMIMEInfo(PMIMEInfo& info, const PHTTPConnectionInfo& connectInfo)
{
  if (!info.Contains(DateTag))
    info.SetAt(DateTag, PTime().AsString(PTime::RFC1123, PTime::GMT));
  if (!info.Contains(MIMEVersionTag))
    info.SetAt(MIMEVersionTag, "1.0");
  if (!info.Contains(ServerTag))
    info.SetAt(ServerTag, GetServerName());
  for (const auto& [name, value] : standardHeaders)
    if (!info.Contains(name))
      info.SetAt(name, value);

  if (connectInfo.IsPersistant()) {
    if (connectInfo.IsProxyConnection()) {
      PTRACE(5, "HTTPServer\tSetting proxy persistant response");
      info.SetAt(ProxyConnectionTag, KeepAliveTag);
    }
    else {
      PTRACE(5, "HTTPServer\tSetting direct persistant response");
      info.SetAt(ConnectionTag, KeepAliveTag);
    }
  }
}

// ---------------------------------------------------------------------------
// PHTTPSpace

PHTTPSpace::Node::Node(const PString& name, Node* parentNode)
  : PString(name), parent(parentNode)
{
}

PHTTPSpace::Node::~Node() = default;

// Children are kept sorted by the bytes of their names, so a binary search finds them and upper
// and lower case differ. lower_bound may stop at the next larger name, hence the test for
// equality.
PHTTPSpace::Node* PHTTPSpace::Node::FindChild(const PString& name) const
{
  auto it = std::lower_bound(children.begin(), children.end(), name,
                             [](const std::unique_ptr<Node>& n, const PString& s) { return n->str() < s.str(); });
  return it != children.end() && (*it)->str() == name.str() ? it->get() : nullptr;
}

// Inserts at the place that keeps the order FindChild depends on. The caller must have checked
// that the name is not there yet, as no duplicate is detected here. The returned pointer stays
// valid when the vector grows, because the vector holds pointers to nodes.
PHTTPSpace::Node* PHTTPSpace::Node::AddChild(const PString& name)
{
  auto it = std::lower_bound(children.begin(), children.end(), name,
                             [](const std::unique_ptr<Node>& n, const PString& s) { return n->str() < s.str(); });
  return children.insert(it, std::make_unique<Node>(name, this))->get();
}

PHTTPSpace::PHTTPSpace()
  : tree(std::make_shared<Tree>())
{
}

bool PHTTPSpace::AddResource(PHTTPResource* res, AddOptions overwrite)
{
  // Ownership is taken at once, so a refused resource is deleted on each return below and the
  // caller must not use it again.
  std::unique_ptr<PHTTPResource> resource(res);
  if (!PAssert(resource != nullptr, "Null resource"))
    return false;

  PWriteWaitAndSignal lock(tree->mutex);
  Node* node = &tree->root;
  for (const auto& segment : resource->GetURL().GetPath()) {
    // An empty segment, such as the one after a trailing slash, ends the path; a URL with no other
    // segment means the root.
    if (segment.IsEmpty())
      break;
    if (node->resource)
      return false;  // nothing can stand below a resource
    Node* child = node->FindChild(segment);
    node = child != nullptr ? child : node->AddChild(segment);
  }

  // The reverse of the rule above: with "/a/b" in place, a resource at "/a" is refused. A refusal
  // leaves no new nodes behind, since it needs a node that already had children or a resource.
  if (!node->children.empty())
    return false;
  if (node->resource && overwrite != Overwrite)
    return false;
  node->resource = std::move(resource);
  return true;
}

// Removes the resource at exactly this path and destroys it under the write lock. False means that
// no node, or a node without a resource, stands there.
bool PHTTPSpace::DelResource(const PURL& url)
{
  PWriteWaitAndSignal lock(tree->mutex);
  Node* node = &tree->root;
  for (const auto& segment : url.GetPath()) {
    if (segment.IsEmpty())
      break;
    node = node->FindChild(segment);
    if (node == nullptr)
      return false;
  }
  if (!node->resource)
    return false;
  node->resource.reset();
  // Drop the branch that now leads nowhere.
  while (node->parent != nullptr && node->children.empty() && !node->resource) {
    // The parent is fetched first because erasing the entry destroys `node`. The climb ends at the
    // root or at a node that still has children.
    Node* parent = node->parent;
    auto it = std::find_if(parent->children.begin(), parent->children.end(),
                           [node](const std::unique_ptr<Node>& n) { return n.get() == node; });
    parent->children.erase(it);
    node = parent;
  }
  return true;
}

// The first resource met on the way down answers for everything below it: one at "/a" also
// receives "/a/b/c". If the path ends at a node without a resource, the default documents are
// tried in their listed order. The result belongs to the tree, and the lock taken here ends on
// return, so the caller needs the space's lock for as long as it uses the pointer.
PHTTPResource* PHTTPSpace::FindResource(const PURL& url) const
{
  PReadWaitAndSignal lock(tree->mutex);
  const Node* node = &tree->root;
  for (const auto& segment : url.GetPath()) {
    if (segment.IsEmpty())
      break;
    node = node->FindChild(segment);
    if (node == nullptr)
      return nullptr;
    if (node->resource)
      return node->resource.get();
  }
  if (node->resource)
    return node->resource.get();

  static const char* const DefaultDocuments[] = {
    "Welcome.html", "welcome.html", "index.html", "Welcome.htm", "welcome.htm", "index.htm"
  };
  for (const char* name : DefaultDocuments) {
    if (const Node* child = node->FindChild(name))
      return child->resource.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// PHTTPRequest

PHTTPRequest::PHTTPRequest(const PURL& u, const PMIMEInfo& mime, const PMultipartFormInfoArray& multipart,
                           PHTTPServer& s)
  : server(s), url(u), inMIME(mime), multipartFormInfo(multipart)
{
  if (PIPSocket* socket = server.GetSocket()) {
    // `origin` is the key under which CheckAuthority counts failed logins.
    socket->GetPeerAddress(origin);
    socket->GetLocalAddress(localAddr, localPort);
  }
}

PHTTPFileRequest::PHTTPFileRequest(const PURL& u, const PMIMEInfo& mime, const PMultipartFormInfoArray& multipart,
                                   PHTTPServer& s)
  : PHTTPRequest(u, mime, multipart, s)
{
}

// ---------------------------------------------------------------------------
// PHTTPResource

PHTTPResource::PHTTPResource(const PURL& url)
  : baseURL(url)
{
}

// The resource owns a clone, so the authority passed in may be a temporary.
PHTTPResource::PHTTPResource(const PURL& url, const PHTTPAuthority& auth)
  : baseURL(url), authority(auth.Clone())
{
}

PHTTPResource::PHTTPResource(const PURL& url, const PString& type)
  : baseURL(url), contentType(type)
{
}

PHTTPResource::PHTTPResource(const PURL& url, const PString& type, const PHTTPAuthority& auth)
  : baseURL(url), contentType(type), authority(auth.Clone())
{
}

PHTTPResource::~PHTTPResource() = default;

void PHTTPResource::SetAuthority(const PHTTPAuthority& auth)
{
  authority.reset(auth.Clone());
}

void PHTTPResource::ClearAuthority()
{
  authority.reset();
}

bool PHTTPResource::OnGET(PHTTPServer& server, const PURL& url, const PMIMEInfo& info,
                          const PHTTPConnectionInfo& connectInfo)
{
  return OnGETOrHEAD(server, url, info, connectInfo, true);
}

bool PHTTPResource::OnHEAD(PHTTPServer& server, const PURL& url, const PMIMEInfo& info,
                           const PHTTPConnectionInfo& connectInfo)
{
  return OnGETOrHEAD(server, url, info, connectInfo, false);
}

// Common path of GET and HEAD. After the login check come the default headers and then
// LoadHeaders, which sets contentSize and may refuse; GET goes on to send the data, HEAD sends the
// head alone. The result says whether the connection may stay open.
bool PHTTPResource::OnGETOrHEAD(PHTTPServer& server, const PURL& url, const PMIMEInfo& info,
                                const PHTTPConnectionInfo& connectInfo, bool isGet)
{
  if (isGet && info.Contains(PHTTP::IfModifiedSinceTag)) {
    PTime when(info(PHTTP::IfModifiedSinceTag));
    if (when.IsValid() && !IsModifiedSince(when))
      return server.OnError(PHTTP::NotModified, PHTTPServer::EscapeHTML(url.AsString(PURL::FullURL)), connectInfo);
  }

  std::unique_ptr<PHTTPRequest> request(CreateRequest(url, info, connectInfo.GetMultipartFormInfo(), server));
  // The refusal has already been sent by CheckAuthority. True leaves the connection's fate to the
  // other flags, so after a 401 the client can repeat the request on it.
  if (!CheckAuthority(server, *request, connectInfo))
    return true;

  // Comes before LoadHeaders, so that a resource can replace any of these defaults.
  server.SetDefaultMIMEInfo(request->outMIME, connectInfo);
  // What needed a login is kept by no cache.
  if (authority && authority->IsActive())
    request->outMIME.SetAt(CacheControlTag, "no-store");
  PTime expiry;
  if (GetExpirationDate(expiry))
    request->outMIME.SetAt(PHTTP::ExpiresTag, expiry.AsString(PTime::RFC1123, PTime::GMT));

  if (!LoadHeaders(*request))
    return server.OnError(request->code, PHTTPServer::EscapeHTML(url.AsString(PURL::FullURL)), connectInfo);

  if (isGet) {
    // Counts GET requests that passed the login check and LoadHeaders; HEAD is not counted.
    ++hitCount;
    return OnGETData(server, url, connectInfo, *request);
  }

  if (!request->outMIME.Contains(PHTTP::ContentTypeTag) && !contentType.IsEmpty())
    request->outMIME.SetAt(PHTTP::ContentTypeTag, contentType);
  server.StartResponse(request->code, request->outMIME, request->contentSize);
  // StartResponse may have added the length to outMIME. Without one the connection is not offered
  // for reuse.
  return request->outMIME.Contains(PHTTP::ContentLengthTag);
}

bool PHTTPResource::OnGETData(PHTTPServer&, const PURL&, const PHTTPConnectionInfo&, PHTTPRequest& request)
{
  SendData(request);
  return request.outMIME.Contains(PHTTP::ContentLengthTag) || request.outMIME.Contains(PHTTP::TransferEncodingTag);
}

bool PHTTPResource::OnPOST(PHTTPServer& server, const PURL& url, const PMIMEInfo& info,
                           const PStringToString& data, const PHTTPConnectionInfo& connectInfo)
{
  std::unique_ptr<PHTTPRequest> request(CreateRequest(url, info, connectInfo.GetMultipartFormInfo(), server));
  // Gives handlers the undecoded body next to the parsed variables in `data`.
  request->entityBody = connectInfo.GetEntityBody();
  if (!CheckAuthority(server, *request, connectInfo))
    return true;

  server.SetDefaultMIMEInfo(request->outMIME, connectInfo);
  if (authority && authority->IsActive())
    request->outMIME.SetAt(CacheControlTag, "no-store");
  bool persist = OnPOSTData(*request, data);
  // OnPOSTData sends the reply only for RequestOK, so any other code is answered here. OnError
  // stands first in the expression because it must run even when `persist` is already false.
  if (request->code != PHTTP::RequestOK)
    persist = server.OnError(request->code, "", connectInfo) && persist;
  return persist;
}

bool PHTTPResource::OnPOSTData(PHTTPRequest& request, const PStringToString& data)
{
  PHTML msg;
  bool persist = Post(request, data, msg);
  // Post may leave the body element open; it is closed here so that the page is complete.
  if (msg.IsOpen(PHTML::InBody))
    msg << PHTML::Body();

  if (request.code != PHTTP::RequestOK)
    return persist;

  if (msg.IsEmpty())
    msg << PHTML::Title() << "200" << " OK" << PHTML::Body() << PHTML::Heading(1) << "200" << " OK"
        << PHTML::Heading(1) << PHTML::Body();

  request.outMIME.SetAt(PHTTP::ContentTypeTag, "text/html");
  PString page = msg;
  request.server.StartResponse(PHTTP::RequestOK, request.outMIME, page.GetLength());
  // The write stands first, so the page goes out even when Post asked for the connection to end.
  return request.server.WriteString(page) && persist;
}

// Without an override every resource counts as changed, and a conditional GET gets the full reply.
bool PHTTPResource::IsModifiedSince(const PTime&)
{
  return true;
}

// False means that no Expires field is sent.
bool PHTTPResource::GetExpirationDate(PTime&)
{
  return false;
}

// The caller owns the result. A resource that keeps state during a request returns its own request
// type here, as PHTTPFile does for its open file.
PHTTPRequest* PHTTPResource::CreateRequest(const PURL& url, const PMIMEInfo& inMIME,
                                           const PMultipartFormInfoArray& multipart, PHTTPServer& server)
{
  return new PHTTPRequest(url, inMIME, multipart, server);
}

// Sends the content piece by piece. LoadData fills `data` with the next piece and returns true
// while more will follow.
void PHTTPResource::SendData(PHTTPRequest& request)
{
  if (!request.outMIME.Contains(PHTTP::ContentTypeTag) && !contentType.IsEmpty())
    request.outMIME.SetAt(PHTTP::ContentTypeTag, contentType);

  PBYTEArray data;
  PHTTPServer& server = request.server;
  // The first piece is loaded before the head is sent. When it is also the last, its real size
  // becomes the length, which stays right even if OnLoadedText changed the text after LoadHeaders
  // had set contentSize.
  if (!LoadData(request, data)) {
    server.StartResponse(request.code, request.outMIME, data.size());
    server.Write(data.data(), data.size());
    return;
  }

  bool chunked = server.StartResponse(request.code, request.outMIME, request.contentSize);
  if (chunked)
    request.outMIME.clear();  // the response fields become the (empty) trailer

  bool more = true;
  for (;;) {
    // An empty piece is skipped, since in chunked form a size of zero would end the body too
    // early.
    if (!data.empty()) {
      if (chunked) {
        // Each chunk is its size in hexadecimal, a line end, the data and another line end; 4096
        // bytes are announced as "1000".
        if (!server.WriteString(PString::Printf("%zx\r\n", data.size())) ||
            !server.Write(data.data(), data.size()) || !server.WriteString("\r\n"))
          return;
      }
      else if (!server.Write(data.data(), data.size()))
        return;
    }
    if (!more)
      break;
    more = LoadData(request, data);
  }
  // The zero-sized chunk followed by an empty trailer tells the client that the body is complete.
  if (chunked)
    server.WriteString("0\r\n\r\n");
}

// The default for text: everything in one piece, after OnLoadedText has had its chance to edit it.
bool PHTTPResource::LoadData(PHTTPRequest& request, PBYTEArray& data)
{
  PString text = LoadText(request);
  OnLoadedText(request, text);
  data.assign(text.str().begin(), text.str().end());
  return false;
}

PString PHTTPResource::LoadText(PHTTPRequest&)
{
  PAssertAlways("Unimplemented function: PHTTPResource::LoadText");
  return PString();
}

void PHTTPResource::OnLoadedText(PHTTPRequest&, PString&)
{
}

// The default refuses. The code set here makes OnPOST answer with an error page.
bool PHTTPResource::Post(PHTTPRequest& request, const PStringToString&, PHTML& msg)
{
  request.code = PHTTP::MethodNotAllowed;
  msg = "Error in POST";
  msg << "Post to this resource is not allowed" << PHTML::Body();
  return true;
}

// A resource without an authority is open to every request. On false the reply has already been
// sent.
bool PHTTPResource::CheckAuthority(PHTTPServer& server, const PHTTPRequest& request,
                                   const PHTTPConnectionInfo& connectInfo)
{
  if (!authority)
    return true;
  return PHTTPAuthority::CheckAuthority(*authority, server, request, connectInfo);
}

// ---------------------------------------------------------------------------
// PHTTPString

PHTTPString::PHTTPString(const PURL& url)
  : PHTTPResource(url, "text/html")
{
}

PHTTPString::PHTTPString(const PURL& url, const PHTTPAuthority& auth)
  : PHTTPResource(url, "text/html", auth)
{
}

PHTTPString::PHTTPString(const PURL& url, const PString& str)
  : PHTTPResource(url, "text/html"), string(str)
{
}

PHTTPString::PHTTPString(const PURL& url, const PString& str, const PString& type)
  : PHTTPResource(url, type), string(str)
{
}

PHTTPString::PHTTPString(const PURL& url, const PString& str, const PHTTPAuthority& auth)
  : PHTTPResource(url, "text/html", auth), string(str)
{
}

PHTTPString::PHTTPString(const PURL& url, const PString& str, const PString& type, const PHTTPAuthority& auth)
  : PHTTPResource(url, type, auth), string(str)
{
}

// This size is what HEAD reports; GET states the size of the text after OnLoadedText.
bool PHTTPString::LoadHeaders(PHTTPRequest& request)
{
  request.contentSize = string.GetLength();
  return true;
}

PString PHTTPString::LoadText(PHTTPRequest&)
{
  return string;
}

// ---------------------------------------------------------------------------
// PHTTPFile

PHTTPFile::PHTTPFile(const PURL& url, const PFilePath& path)
  : PHTTPResource(url, PMIMEInfo::GetContentType(path.GetType())), filePath(path)
{
}

PHTTPFile::PHTTPFile(const PURL& url, const PFilePath& path, const PString& type)
  : PHTTPResource(url, type), filePath(path)
{
}

PHTTPFile::PHTTPFile(const PURL& url, const PFilePath& path, const PHTTPAuthority& auth)
  : PHTTPResource(url, PMIMEInfo::GetContentType(path.GetType()), auth), filePath(path)
{
}

PHTTPFile::PHTTPFile(const PURL& url, const PFilePath& path, const PString& type, const PHTTPAuthority& auth)
  : PHTTPResource(url, type, auth), filePath(path)
{
}

PHTTPRequest* PHTTPFile::CreateRequest(const PURL& url, const PMIMEInfo& inMIME,
                                       const PMultipartFormInfoArray& multipart, PHTTPServer& server)
{
  return new PHTTPFileRequest(url, inMIME, multipart, server);
}

bool PHTTPFile::LoadHeaders(PHTTPRequest& request)
{
  // PHTTPFile::CreateRequest makes this type. A derived class that creates a request of another
  // type ends up in the assertion and a 404.
  auto* fileRequest = dynamic_cast<PHTTPFileRequest*>(&request);
  PFileInfo info;
  // Only a regular file is served: a directory would open but never read.
  if (!PAssert(fileRequest != nullptr, "PHTTPFile needs a PHTTPFileRequest") ||
      !PFile::GetInfo(filePath, info) || info.type != PFileInfo::RegularFile ||
      !fileRequest->file.Open(filePath, PFile::ReadOnly)) {
    request.code = PHTTP::NotFound;
    return false;
  }
  // The file stays open in the request for LoadData or LoadText, which read it to its end and
  // close it.
  request.contentSize = static_cast<PINDEX>(fileRequest->file.GetLength());
  return true;
}

bool PHTTPFile::LoadData(PHTTPRequest& request, PBYTEArray& data)
{
  // Text is read whole, so that OnLoadedText sees all of it at once; other types go out in pieces
  // of PieceSize and do not pass through OnLoadedText.
  if (contentType.Find("text/") == 0)
    return PHTTPResource::LoadData(request, data);

  PFile& file = static_cast<PHTTPFileRequest&>(request).file;
  data.resize(PieceSize);
  bool ok = file.IsOpen() && file.Read(data.data(), PieceSize);
  if (!ok && file.IsOpen())
    PAssert(file.GetErrorCode(PChannel::LastReadError) == PChannel::NoError, "Read of served file failed");
  data.resize(ok ? file.GetLastReadCount() : 0);
  // Comparing the position with the length avoids an empty last piece: a file of exactly two
  // pieces ends with its second call. A failed or empty read also ends the transfer.
  if (!data.empty() && file.GetPosition() < file.GetLength())
    return true;
  if (file.IsOpen())
    PAssert(file.Close(), "Close of served file failed");
  return false;
}

PString PHTTPFile::LoadText(PHTTPRequest& request)
{
  PFile& file = static_cast<PHTTPFileRequest&>(request).file;
  std::string text;
  char block[PieceSize];
  while (file.Read(block, sizeof(block)) && file.GetLastReadCount() > 0)
    text.append(block, file.GetLastReadCount());
  PAssert(file.GetErrorCode(PChannel::LastReadError) == PChannel::NoError, "Read of served file failed");
  PAssert(file.Close(), "Close of served file failed");
  return PString(std::move(text));
}

// ---------------------------------------------------------------------------
// Authorities

bool PHTTPAuthority::IsActive() const
{
  return true;
}

// Accepts the credentials with or without the leading "Basic ". The split is at the first colon,
// so a password may contain colons and a user name may not: "bob:a:b" gives "bob" and "a:b".
// Without a colon everything is the user name and the password is empty. Blanks around both are
// dropped.
void PHTTPAuthority::DecodeBasicAuthority(const PString& authInfo, PString& username, PString& password)
{
  PString decoded;
  if (PCaselessString(authInfo.Left(6)) == "Basic ")
    decoded = PBase64::Decode(authInfo.Mid(6));
  else
    decoded = PBase64::Decode(authInfo);

  PINDEX colon = decoded.Find(':');
  if (colon == P_MAX_INDEX) {
    username = decoded;
    password = PString();
  }
  else {
    username = decoded.Left(colon).Trim();
    password = decoded.Mid(colon + 1).Trim();
  }
}

long PHTTPAuthority::LoginRetryAfter(const PIPSocket::Address& source)
{
  return Failures().RetryAfter(source.GetNetworkOrder());
}

void PHTTPAuthority::ResetLoginFailures()
{
  Failures().Reset();
}

// Lets the request pass (true) or sends the refusal itself (false). A blocked address gets 429
// with the seconds to wait; missing or wrong credentials get 401 with the realm, which makes a
// browser ask for a login.
bool PHTTPAuthority::CheckAuthority(PHTTPAuthority& authority, PHTTPServer& server, const PHTTPRequest& request,
                                    const PHTTPConnectionInfo& connectInfo)
{
  if (!authority.IsActive())
    return true;

  // Too many failures from this address: not even a right password is
  // checked, or guessing would go on at full speed with the 429s ignored.
  const DWORD source = request.origin.GetNetworkOrder();
  long retryAfter = Failures().RetryAfter(source);
  if (retryAfter > 0) {
    // Must come before StartResponse, which writes the announcement of the close into the headers.
    server.CloseAfterResponse();
    PMIMEInfo reply;
    server.SetDefaultMIMEInfo(reply, connectInfo);
    reply.SetAt(PHTTP::RetryAfterTag, PString::Num(retryAfter));
    reply.SetAt(PHTTP::ContentTypeTag, "text/html");
    const PHTTP::StatusCodeStruct& row = PHTTP::GetStatusCodeStruct(PHTTP::TooManyRequests);
    PString page = ErrorPage(PString::Printf("%d %s", row.code, row.text),
                             "Too many failed logins from your address. Try again in " + PString::Num(retryAfter) +
                               " seconds.");
    server.StartResponse(PHTTP::TooManyRequests, reply, page.GetLength());
    server.WriteString(page);
    return false;
  }

  // A request without credentials is not counted as a failure: browsers usually send the first one
  // that way and add the login after the 401.
  if (request.inMIME.Contains(PHTTP::AuthorizationTag)) {
    const PString authInfo = request.inMIME(PHTTP::AuthorizationTag);
    if (authority.Validate(request, authInfo)) {
      Failures().Succeeded(source);
      return true;
    }
    PString user, password;
    // Decoded again just for the log line, which names the user and path but leaves out the
    // password.
    DecodeBasicAuthority(authInfo, user, password);
    Failures().Failed(source);
    PSYSTEMLOG(Warning, "HTTPAuth\tLogin failed for user \"" << Loggable(user) << "\" from "
                                                             << request.origin.AsString() << " to "
                                                             << Loggable(request.url.AsString(PURL::PathOnly)));
  }

  PMIMEInfo reply;
  server.SetDefaultMIMEInfo(reply, connectInfo);
  reply.SetAt(PHTTP::WWWAuthenticateTag, "Basic realm=\"" + authority.GetRealm(request) + "\"");
  reply.SetAt(PHTTP::ContentTypeTag, "text/html");

  const PHTTP::StatusCodeStruct& row = PHTTP::GetStatusCodeStruct(PHTTP::UnAuthorised);
  PString title = PString::Printf("%d %s", row.code, row.text);
  PHTML html;
  html << PHTML::Title() << title << PHTML::Body() << PHTML::Heading(1) << title << PHTML::Heading(1)
       << "Your request cannot be authorised because it requires authentication." << PHTML::Paragraph()
       << "This may be because you entered an incorrect username or password, "
       << "or because your browser is not performing Basic authentication." << PHTML::Body();
  PString page = html;

  server.StartResponse(PHTTP::UnAuthorised, reply, page.GetLength());
  server.WriteString(page);
  return false;
}

PHTTPSimpleAuth::PHTTPSimpleAuth(const PString& realm_, const PString& username_, const PString& password_)
  : realm(realm_), username(username_), password(password_)
{
  PAssert(!realm.IsEmpty(), "Must have a realm!");
}

PHTTPAuthority* PHTTPSimpleAuth::Clone() const
{
  return new PHTTPSimpleAuth(realm, username, password);
}

PString PHTTPSimpleAuth::GetRealm(const PHTTPRequest&) const
{
  return realm;
}

// Succeeds when both the user name and the password match exactly, including case.
bool PHTTPSimpleAuth::Validate(const PHTTPRequest&, const PString& authInfo) const
{
  PString user, pass;
  DecodeBasicAuthority(authInfo, user, pass);
  // Both compared, always: no early answer on a wrong user name.
  bool userOK = ConstantTimeEquals(user, username);
  bool passOK = ConstantTimeEquals(pass, password);
  return userOK & passOK;
}

// With neither a user name nor a password configured the authority is switched off, and
// CheckAuthority lets every request through. One of the two is enough to turn it on.
bool PHTTPSimpleAuth::IsActive() const
{
  return !username.IsEmpty() || !password.IsEmpty();
}
