// HTTP client: one GET (or other) request per exchange over TCP, or over SSL
// for https URLs. The body is left on the connection for the caller to read.
#pragma once

#include "kalclass/http.h"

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
