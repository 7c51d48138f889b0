/*
 * Parses and prints MIME header fields and runs line-based text protocols over a channel.
 * ReadFromChannel fetches bytes under the timeout and deadline, ReadLine reads ahead into a
 * push-back buffer and takes characters from it, and the parsing of headers, commands and replies
 * from a connection builds on ReadLine. Connect or Accept attaches a socket first; ExecuteCommand
 * then sends a command and reads its reply. The last reply's code and text stay in members until
 * the next reply overwrites them.
 */
#include "kalclass/inetprot.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

// ---------------------------------------------------------------------------
// PMIMEInfo

PMIMEInfo::PMIMEInfo(std::istream& strm)
{
  ReadFrom(strm);
}

PMIMEInfo::PMIMEInfo(PInternetProtocol& socket)
{
  Read(socket);
}

// True only when the blank line that ends a header was seen; on failure the fields read so far
// stay in the map.
bool PMIMEInfo::Read(PInternetProtocol& socket)
{
  clear();
  PINDEX total = 0;
  PINDEX fields = 0;
  PString line;
  while (socket.ReadLine(line, true)) {
    if (line.IsEmpty())
      return true;
    // The 2 stands for the CR LF that ReadLine strips. Lines that AddMIME rejects count too, and
    // both limits are checked before a line is stored.
    total += line.GetLength() + 2;
    if (++fields > MaxFields || total > MaxHeaderBytes) {
      socket.SetErrorValues(PChannel::BufferTooSmall, 0, PChannel::LastReadError);
      return false;
    }
    AddMIME(line);
  }
  return false;
}

bool PMIMEInfo::AddMIME(const PString& line)
{
  PINDEX colon = line.Find(':');
  if (colon == P_MAX_INDEX)
    return false;
  PCaselessString name = line.Left(colon).Trim();
  if (name.IsEmpty())
    return false;
  PString value = line.Mid(colon + 1).Trim();
  // A repeated field keeps its values in one entry: "a=1" and then "b=2" give "a=1\nb=2". PrintOn
  // splits at the newline to write them as separate fields again.
  auto it = find(name);
  if (it != end())
    it->second = it->second + "\n" + value;
  else
    emplace(name, value);
  return true;
}

void PMIMEInfo::ReadFrom(std::istream& strm)
{
  clear();
  std::string line;
  while (std::getline(strm, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty())
      break;
    AddMIME(PString(line));
  }
}

void PMIMEInfo::PrintOn(std::ostream& strm) const
{
  // The stream's fill character doubles as a switch: AsString sets it to '\r' to ask for CR LF
  // line ends. It is a space again before any output, and stays so after the call.
  const char* eol = strm.fill() == '\r' ? "\r\n" : "\n";
  strm.fill(' ');
  for (const auto& [name, value] : *this) {
    PStringArray lines = value.Lines();
    if (lines.empty())
      strm << name << ": " << eol;
    for (const auto& v : lines)
      strm << name << ": " << v << eol;
  }
  strm << eol;
  strm.flush();
}

PString PMIMEInfo::AsString() const
{
  std::ostringstream strm;
  strm.fill('\r');
  PrintOn(strm);
  return PString(strm.str());
}

long PMIMEInfo::GetInteger(const PCaselessString& key, long dflt) const
{
  auto it = find(key);
  return it == end() ? dflt : it->second.AsInteger();
}

void PMIMEInfo::SetInteger(const PCaselessString& key, long value)
{
  SetAt(key, PString::Num(static_cast<long long>(value)));
}

// The key includes the dot and ignores case: ".GIF" gives image/gif, while "gif" is not found and
// becomes application/octet-stream.
PString PMIMEInfo::GetContentType(const PString& fileType)
{
  if (fileType.IsEmpty())
    return "text/plain";

  // Function-local static: built once, thread-safe, never changed.
  static const std::map<PCaselessString, const char*> ContentTypeTable = {
    { ".txt", "text/plain" },      { ".text", "text/plain" },     { ".html", "text/html" },
    { ".htm", "text/html" },       { ".aif", "audio/aiff" },      { ".aiff", "audio/aiff" },
    { ".au", "audio/basic" },      { ".snd", "audio/basic" },     { ".wav", "audio/wav" },
    { ".gif", "image/gif" },       { ".xbm", "image/x-bitmap" },  { ".tif", "image/tiff" },
    { ".tiff", "image/tiff" },     { ".jpg", "image/jpeg" },      { ".jpe", "image/jpeg" },
    { ".jpeg", "image/jpeg" },     { ".avi", "video/avi" },       { ".mpg", "video/mpeg" },
    { ".mpeg", "video/mpeg" },     { ".qt", "video/quicktime" },  { ".mov", "video/quicktime" },
  };
  auto it = ContentTypeTable.find(PCaselessString(fileType));
  return it != ContentTypeTable.end() ? it->second : "application/octet-stream";
}

std::ostream& operator<<(std::ostream& strm, const PMIMEInfo& mime)
{
  mime.PrintOn(strm);
  return strm;
}

std::istream& operator>>(std::istream& strm, PMIMEInfo& mime)
{
  mime.ReadFrom(strm);
  return strm;
}

// ---------------------------------------------------------------------------
// PInternetProtocol

PInternetProtocol::PInternetProtocol(const char* svcName, PINDEX cmdCount, const char* const* cmdNames)
  : defaultServiceName(svcName),
    commandNames(cmdCount, cmdNames),
    readLineTimeout(0, 10)
{
  SetReadTimeout(PTimeInterval(0, 0, 10));
}

void PInternetProtocol::SetReadDeadline(const PTimeInterval& fromNow)
{
  readDeadline = PTimer::Tick() + fromNow;
  // Zero means that no deadline is set, so a deadline falling on tick 0 moves to 1.
  if (readDeadline == 0)
    readDeadline = 1;
}

// Reads past the push-back buffer, straight from the channel. With a timeout of 10 s and 3 s left
// to the deadline it waits at most 3 s; after the deadline it fails with Timeout before touching
// the channel.
bool PInternetProtocol::ReadFromChannel(void* buf, PINDEX len)
{
  PTimeInterval timeout = GetReadTimeout();
  if (readDeadline != 0) {
    PTimeInterval remaining = readDeadline - PTimer::Tick();
    if (remaining <= 0) {
      SetErrorValues(Timeout, ETIMEDOUT, LastReadError);
      return false;
    }
    if (timeout > remaining)
      timeout = remaining;
  }
  PChannel* channel = GetReadChannel();
  if (channel == nullptr) {
    SetErrorValues(NotOpen, EBADF, LastReadError);
    return false;
  }
  // The sub-channel waits with our timeout, capped by the deadline.
  PTimeInterval saved = GetReadTimeout();
  SetReadTimeout(timeout);
  channel->SetReadTimeout(timeout);
  bool ok = PIndirectChannel::Read(buf, len);
  // Without this the capped value would become the timeout of later reads.
  SetReadTimeout(saved);
  return ok;
}

bool PInternetProtocol::Read(void* buf, PINDEX len)
{
  if (len == 0 || unReadBuffer.empty())
    return ReadFromChannel(buf, len);

  // Pushed-back bytes are delivered at once; we do not then wait on the
  // channel for the rest, so a caller asking for more than the read-ahead
  // holds is not held for the read timeout.
  PINDEX count = std::min(len, static_cast<PINDEX>(unReadBuffer.size()));
  char* out = static_cast<char*>(buf);
  for (PINDEX i = 0; i < count; ++i) {
    // The buffer is stored back to front, so the next byte to deliver is its last.
    out[i] = unReadBuffer.back();
    unReadBuffer.pop_back();
  }
  if (unReadBuffer.empty())
    std::vector<char>().swap(unReadBuffer);
  lastReadCount = count;
  SetErrorValues(NoError, 0, LastReadError);
  return true;
}

bool PInternetProtocol::Write(const void* buf, PINDEX len)
{
  if (PChannel* channel = GetWriteChannel())
    channel->SetWriteTimeout(GetWriteTimeout());
  return PIndirectChannel::Write(buf, len);
}

int PInternetProtocol::ReadOneChar()
{
  // Not the virtual Read: a subclass that filters the body (chunked
  // decoding) reads its framing lines through here.
  char c;
  if (!PInternetProtocol::Read(&c, 1) || GetLastReadCount() < 1)
    return -1;
  // Through unsigned char, a byte 0xFF returns 255 and is not taken for the -1 that means failure.
  return static_cast<unsigned char>(c);
}

// Bytes pushed back come out before those already waiting, in their own order: after UnRead("cd")
// and then UnRead("ab"), Read delivers "abcd".
void PInternetProtocol::UnRead(const void* buffer, PINDEX len)
{
  const char* bytes = static_cast<const char*>(buffer);
  // Grow in steps of 256 bytes.
  PINDEX needed = unReadBuffer.size() + len;
  // A need of 300 bytes reserves (300 + 255) / 256 * 256 = 512.
  if (needed > unReadBuffer.capacity())
    unReadBuffer.reserve((needed + 255) / 256 * 256);
  for (PINDEX i = len; i > 0; --i)
    unReadBuffer.push_back(bytes[i - 1]);
}

void PInternetProtocol::UnRead(const PString& str)
{
  UnRead(str.c_str(), str.GetLength());
}

void PInternetProtocol::UnRead(int ch)
{
  char c = static_cast<char>(ch);
  UnRead(&c, 1);
}

PIPSocket* PInternetProtocol::GetSocket() const
{
  // Through any channels stacked on it (TLS): the socket at the bottom.
  return dynamic_cast<PIPSocket*>(const_cast<PInternetProtocol*>(this)->GetBaseReadChannel());
}

// The first all-digit word is tried before any name, so "www 80" gives 80 without a lookup. Names
// are looked up in order, as TCP services, only when that gave no port from 1 to 65535. With
// neither, the call fails before a socket is created.
bool PInternetProtocol::Connect(const PString& address, const PString& service)
{
  // A service text names the service and/or its port: "www 80", "80", "http".
  WORD port = 0;
  PStringArray words = service.Tokenise(" \t", false);
  for (const auto& w : words) {
    if (!w.IsEmpty() && w.FindSpan("0123456789") == P_MAX_INDEX) {
      unsigned long n = w.AsUnsigned();
      if (n > 0 && n <= 65535)
        port = static_cast<WORD>(n);
      break;
    }
  }
  if (port == 0) {
    for (const auto& w : words) {
      struct servent entry;
      struct servent* result = nullptr;
      char buffer[1024];
      if (getservbyname_r(w.c_str(), "tcp", &entry, buffer, sizeof(buffer), &result) == 0 && result != nullptr) {
        port = ntohs(static_cast<uint16_t>(result->s_port));
        break;
      }
    }
  }
  if (port == 0) {
    SetErrorValues(BadParameter, EINVAL);
    return false;
  }
  return Connect(address, port);
}

bool PInternetProtocol::Connect(const PString& address, WORD port)
{
  // This cannot recurse without end: the service overload calls back only with a port other than
  // 0.
  if (port == 0)
    return Connect(address, defaultServiceName);

  auto socket = std::make_unique<PTCPSocket>();
  if (GetReadTimeout() != PTimeInterval::Max())
    socket->SetReadTimeout(GetReadTimeout());
  bool opened = socket->Connect(address, port);
  return AttachSocket(std::move(socket), opened);
}

bool PInternetProtocol::Accept(PSocket& listener)
{
  auto socket = std::make_unique<PTCPSocket>();
  bool opened = socket->Accept(listener);
  return AttachSocket(std::move(socket), opened);
}

// Shared end of Connect and Accept. A failed socket's error is copied to this object first,
// because the socket is destroyed on return.
bool PInternetProtocol::AttachSocket(std::unique_ptr<PTCPSocket> socket, bool opened)
{
  if (!opened) {
    SetErrorValues(socket->GetErrorCode(), socket->GetErrorNumber());
    return false;
  }
  if (!Open(socket.release(), true)) {
    Close();
    SetErrorValues(Miscellaneous, 0);
    return false;
  }
  return true;
}

// Text with line breaks inside goes out as several lines, each ended by CR LF. A failed write
// stops it, with earlier lines already sent.
bool PInternetProtocol::WriteLine(const PString& line)
{
  if (line.FindOneOf("\r\n") == P_MAX_INDEX)
    return WriteString(line + "\r\n");

  PStringArray lines = line.Lines();
  for (const auto& l : lines) {
    if (!WriteString(l + "\r\n"))
      return false;
  }
  return true;
}

// Collects one line without its line end. The wait for the first character uses the ordinary read
// timeout, the waits after it readLineTimeout. False means that no complete line came, though
// `line` may hold the part received.
bool PInternetProtocol::ReadLine(PString& line, bool allowContinuation)
{
  line.MakeEmpty();

  int c = ReadOneChar();
  if (c < 0)
    return false;

  PTimeInterval savedTimeout = GetReadTimeout();
  SetReadTimeout(readLineTimeout);

  std::string collected;
  collected.reserve(100);
  bool gotEndOfLine = false;
  bool overflow = false;

  while (c >= 0 && !gotEndOfLine) {
    if (unReadBuffer.empty()) {
      // Read ahead whatever has already arrived, so that one line is not one
      // system call per character.
      char ahead[1000];
      // A zero timeout takes what is there without waiting; ReadOneChar then serves it from the
      // push-back buffer.
      SetReadTimeout(0);
      if (ReadFromChannel(ahead, sizeof(ahead)) && GetLastReadCount() > 0)
        UnRead(ahead, GetLastReadCount());
      SetReadTimeout(readLineTimeout);
    }

    switch (c) {
      // Backspace and delete remove the last collected character: "ab", 8, "c" gives "ac".
      case 8:
      case 127:
        if (!collected.empty())
          collected.pop_back();
        c = ReadOneChar();
        break;

      // CR LF, CR CR LF, a lone CR and a lone LF are all line ends. A character after the CR that
      // is not part of the line end is pushed back.
      case '\r':
        c = ReadOneChar();
        if (c == '\r') {
          c = ReadOneChar();
          if (c != '\n') {
            if (c >= 0)
              UnRead(c);
            // The CR is pushed last so that it is read first, then c, as they arrived.
            UnRead('\r');
          }
        }
        else if (c >= 0 && c != '\n')
          UnRead(c);
        [[fallthrough]];

      case '\n':
        // An empty line ends at once: looking for a continuation after the blank line of a header
        // could wait for data the peer has no reason to send.
        if (collected.empty() || !allowContinuation)
          gotEndOfLine = true;
        else {
          c = ReadOneChar();
          if (c < 0)
            gotEndOfLine = true;
          else if (c == ' ' || c == '\t') {
            // A folded line loses its line end but keeps the blank: "a: b", CR LF, " c" gives "a:
            // b c".
            collected += static_cast<char>(c);
            c = ReadOneChar();
          }
          else {
            UnRead(c);
            gotEndOfLine = true;
          }
        }
        break;

      default:
        collected += static_cast<char>(c);
        c = ReadOneChar();
    }

    // A line of exactly maxLineLength characters passes; one more ends the read and leaves the
    // rest of the line unread.
    if (collected.size() > maxLineLength) {
      overflow = true;
      break;
    }
  }

  SetReadTimeout(savedTimeout);
  if (!collected.empty())
    line = PString(std::move(collected));
  if (overflow) {
    SetErrorValues(BufferTooSmall, 0, LastReadError);
    return false;
  }
  return gotEndOfLine;
}

bool PInternetProtocol::WriteCommand(PINDEX cmdNumber, const PString& param)
{
  if (cmdNumber >= commandNames.GetSize())
    return false;
  if (param.IsEmpty())
    return WriteLine(commandNames[cmdNumber]);
  return WriteLine(commandNames[cmdNumber] + " " + param);
}

bool PInternetProtocol::WriteCommand(PINDEX cmdNumber)
{
  return WriteCommand(cmdNumber, PString());
}

// Skips blank lines. An unknown word still returns true, with P_MAX_INDEX in `num` and the whole
// line in `args`, so callers must check `num`.
bool PInternetProtocol::ReadCommand(PINDEX& num, PString& args)
{
  PString line;
  do {
    if (!ReadLine(line))
      return false;
  } while (line.IsEmpty());

  PINDEX space = line.Find(' ');
  PCaselessString word = space == P_MAX_INDEX ? line : line.Left(space);
  num = commandNames.GetStringsIndex(word);
  if (num != P_MAX_INDEX)
    args = space == P_MAX_INDEX ? PString() : line.Mid(space + 1);
  else
    args = line;
  return true;
}

// Several lines become a continued reply: code 220 with "a\nb" is sent as "220-a" and "220 b", the
// space marking the last line.
bool PInternetProtocol::WriteResponse(const PString& code, const PString& info)
{
  if (info.FindOneOf("\r\n") == P_MAX_INDEX)
    return WriteString(code + " " + info + "\r\n");

  PStringArray lines = info.Lines();
  PString text;
  for (PINDEX i = 0; i < lines.GetSize(); ++i)
    text += code + (i + 1 < lines.GetSize() ? "-" : " ") + lines[i] + "\r\n";
  if (lines.empty())
    text = code + " \r\n";
  return WriteString(text);
}

bool PInternetProtocol::WriteResponse(unsigned code, const PString& info)
{
  return WriteResponse(PString::Printf("%03u", code), info);
}

bool PInternetProtocol::ReadResponse(int& code, PString& info)
{
  bool ok = ReadResponse();
  code = lastResponseCode;
  info = lastResponseInfo;
  return ok;
}

// A failure before the first line sets the code to -1; a later one keeps the first line's code and
// the text gathered so far.
bool PInternetProtocol::ReadResponse()
{
  PString line;
  if (!ReadLine(line)) {
    lastResponseCode = -1;
    if (GetErrorCode(LastReadError) != NoError)
      lastResponseInfo = GetErrorText(LastReadError);
    else {
      lastResponseInfo = "Remote shutdown";
      SetErrorValues(ProtocolFailure, 0, LastReadError);
    }
    return false;
  }

  PINDEX continuePos = ParseResponse(line);
  if (continuePos == 0)
    return true;

  PString prefix = line.Left(continuePos);
  char marker = line[continuePos];
  // After "220-Hello" the position is 3 and the prefix "220". Reading goes on after a line with
  // '-' at 3, or one that neither starts with a digit nor has the prefix; "220 Done" ends the
  // reply.
  while (line[continuePos] == marker ||
         (!isdigit(static_cast<unsigned char>(line[0])) && line.Find(prefix) != 0)) {
    lastResponseInfo += "\n";
    if (!ReadLine(line)) {
      if (GetErrorCode(LastReadError) != NoError)
        lastResponseInfo += GetErrorText(LastReadError);
      else
        SetErrorValues(ProtocolFailure, 0, LastReadError);
      return false;
    }
    if (line.Find(prefix) == 0)
      lastResponseInfo += line.Mid(continuePos + 1);
    else
      lastResponseInfo += line;
  }
  return true;
}

void PInternetProtocol::FlushInput()
{
  unReadBuffer.clear();
  PTimeInterval saved = GetReadTimeout();
  SetReadTimeout(0);
  char discard[1000];
  while (ReadFromChannel(discard, sizeof(discard)) && GetLastReadCount() > 0)
    ;
  SetReadTimeout(saved);
}

int PInternetProtocol::ExecuteCommand(PINDEX cmdNumber, const PString& param)
{
  // Waiting input is dropped first, so that a late reply to an earlier command is not taken for
  // this one's. Replies not yet read are therefore lost.
  FlushInput();
  if (!WriteCommand(cmdNumber, param) || !ReadResponse())
    return -1;
  return lastResponseCode;
}

int PInternetProtocol::ExecuteCommand(PINDEX cmdNumber)
{
  return ExecuteCommand(cmdNumber, PString());
}

// Splits at the first space or '-': "250 OK" gives 250 and "OK" and returns 0, meaning complete,
// while "250-OK" returns 3, the place of the '-'. With neither separator the code is -1 and the
// whole line is the text.
PINDEX PInternetProtocol::ParseResponse(const PString& line)
{
  PINDEX endCode = line.FindOneOf(" -");
  if (endCode == P_MAX_INDEX) {
    lastResponseCode = -1;
    lastResponseInfo = line;
    return 0;
  }
  lastResponseCode = static_cast<int>(line.Left(endCode).AsInteger());
  lastResponseInfo = line.Mid(endCode + 1);
  return line[endCode] == '-' ? endCode : 0;
}
