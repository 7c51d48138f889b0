// HTTP vocabulary shared by the server connection and the client: methods,
// status codes and their reason texts, header field names, status lines.
#pragma once

#include "kalclass/inetprot.h"
#include "kalclass/url.h"

class PHTTP : public PInternetProtocol {
  PCLASSINFO(PHTTP, PInternetProtocol)

protected:
  PHTTP();

public:
  // Request methods; the number is the index in the command table.
  enum Commands { GET, HEAD, POST, PUT, DELETE, TRACE, OPTIONS, CONNECT, NumCommands };

  enum StatusCode {
    Continue = 100, SwitchingProtocols,
    RequestOK = 200, Created, Accepted, NonAuthoritativeInformation, NoContent, ResetContent, PartialContent,
    MultipleChoices = 300, MovedPermanently, MovedTemporarily, SeeOther, NotModified, UseProxy,
    BadRequest = 400, UnAuthorised, PaymentRequired, Forbidden, NotFound, MethodNotAllowed, NoneAcceptable,
    ProxyAuthenticationRequired, RequestTimeout, Conflict, Gone, LengthRequired, UnlessTrue,
    TooManyRequests = 429,
    InternalServerError = 500, NotImplemented, BadGateway, ServiceUnavailable, GatewayTimeout
  };

  struct StatusCodeStruct {
    int code;
    const char* text;
    bool allowedBody;
    int majorVersion;
    int minorVersion;
  };

  // The row of the code, or the first row (500) for a code not in the table.
  static const StatusCodeStruct& GetStatusCodeStruct(int code);

  // Status lines are never continued: always 0.
  PINDEX ParseResponse(const PString& line) override;

  // Header field names and the values that go with some of them.
  static constexpr const char* AllowTag = "Allow";
  static constexpr const char* AuthorizationTag = "Authorization";
  static constexpr const char* ContentEncodingTag = "Content-Encoding";
  static constexpr const char* ContentLengthTag = "Content-Length";
  static constexpr const char* ContentTypeTag = "Content-Type";
  static constexpr const char* DateTag = "Date";
  static constexpr const char* ExpiresTag = "Expires";
  static constexpr const char* FromTag = "From";
  static constexpr const char* IfModifiedSinceTag = "If-Modified-Since";
  static constexpr const char* LastModifiedTag = "Last-Modified";
  static constexpr const char* LocationTag = "Location";
  static constexpr const char* PragmaTag = "Pragma";
  static constexpr const char* PragmaNoCacheTag = "no-cache";
  static constexpr const char* RefererTag = "Referer";
  static constexpr const char* ServerTag = "Server";
  static constexpr const char* UserAgentTag = "User-Agent";
  static constexpr const char* WWWAuthenticateTag = "WWW-Authenticate";
  static constexpr const char* MIMEVersionTag = "MIME-Version";
  static constexpr const char* ConnectionTag = "Connection";
  static constexpr const char* KeepAliveTag = "Keep-Alive";
  static constexpr const char* CloseTag = "close";
  static constexpr const char* RetryAfterTag = "Retry-After";
  static constexpr const char* TransferEncodingTag = "Transfer-Encoding";
  static constexpr const char* ChunkedTag = "chunked";
  static constexpr const char* ProxyConnectionTag = "Proxy-Connection";
  static constexpr const char* ProxyAuthorizationTag = "Proxy-Authorization";
  static constexpr const char* ProxyAuthenticateTag = "Proxy-Authenticate";
  static constexpr const char* ForwardedTag = "Forwarded";
  static constexpr const char* SetCookieTag = "Set-Cookie";
  static constexpr const char* CookieTag = "Cookie";
};
