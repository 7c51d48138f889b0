// HTTP client: one GET (or other) request per exchange over TCP, or over SSL
// for https URLs. The body is left on the connection for the caller to read.
#pragma once

#include <vector>

#include "kalclass/http.h"
#include "kalclass/url.h"

class PHTTPClient : public PHTTP {
  PCLASSINFO(PHTTPClient, PHTTP)

public:
  PHTTPClient();
  explicit PHTTPClient(const PString& userAgentName);

  using PHTTP::ExecuteCommand;
  using PHTTP::ReadResponse;
  using PHTTP::WriteCommand;

  // Sends the request and reads the status line and header fields; returns
  // lastResponseCode (-1 I/O failure, -2 connection failure, 400 no host).
  int ExecuteCommand(Commands cmd, const PURL& url, PMIMEInfo& outMIME, const PString& dataBody,
                     PMIMEInfo& replyMIME, bool persist = true);
  int ExecuteCommand(const PString& cmdName, const PURL& url, PMIMEInfo& outMIME, const PString& dataBody,
                     PMIMEInfo& replyMIME, bool persist = true);
  bool WriteCommand(Commands cmd, const PString& url, PMIMEInfo& outMIME, const PString& dataBody);
  bool WriteCommand(const PString& cmdName, const PString& url, PMIMEInfo& outMIME, const PString& dataBody);
  bool ReadResponse(PMIMEInfo& replyMIME);

  // GET; true for 200. The body is then read from this channel.
  bool GetDocument(const PURL& url, PMIMEInfo& outMIME, PMIMEInfo& replyMIME, bool persist = true);
  // GET and read the whole body into `document`; true for 200 and a complete body.
  bool GetTextDocument(const PURL& url, PString& document, bool persist = false);
  // Reads the body of the response whose fields are `replyMIME`, at most
  // `maxLength` bytes; false when it is longer or incomplete.
  bool ReadContentBody(const PMIMEInfo& replyMIME, PString& body, PINDEX maxLength);
  // HEAD; true for 200.
  bool GetHeader(const PURL& url, PMIMEInfo& outMIME, PMIMEInfo& replyMIME, bool persist = true);

  // Connects when not yet connected and sets "Host".
  bool AssureConnect(const PURL& url, PMIMEInfo& outMIME);

  // A chunked body is delivered decoded; its end reads as end of data.
  bool Read(void* buf, PINDEX len) override;

  void SetUserAgentName(const PString& name) { userAgentName = name; }
  const PString& GetUserAgentName() const { return userAgentName; }

protected:
  bool ConnectSSL(const PURL& url);
  void ResetBodyState();

  PString userAgentName;

  // Chunked transfer decoding of the current response body.
  bool chunkedBody = false;
  bool chunkEnded = false;
  bool chunkNeedsCRLF = false;
  uint64_t chunkRemaining = 0;
};

// The cookies a client keeps for a while (a call): what Set-Cookie fields
// gave, sent back to the hosts and paths they are for. Bounded in number
// and size, so that a server cannot make the client hold much.
class PHTTPCookieJar {
 public:
  // Takes the Set-Cookie fields of a response to `url` (several fields
  // joined by newlines, as PMIMEInfo keeps them).
  void Store(const PURL& url, const PString& setCookie);
  // The Cookie field for a request to `url`; empty when nothing applies.
  PString GetCookieHeader(const PURL& url) const;
  bool IsEmpty() const { return cookies.empty(); }
  bool HasCookiesFor(const PURL& url) const { return !GetCookieHeader(url).IsEmpty(); }

  static constexpr size_t MaxCookies = 50;
  static constexpr PINDEX MaxCookieSize = 4096;

 private:
  struct Cookie {
    PString name;
    PString value;
    PCaselessString domain;  // the host it came from, or a domain it named
    bool hostOnly = true;
    PString path;
    bool secure = false;
  };
  std::vector<Cookie> cookies;
};
