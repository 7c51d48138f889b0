// The HTTP-administered service with its web server over TLS, and the SSL
// channel that answers plain HTTP on the TLS port with a redirect.
#pragma once

#include "kalclass/httpsvc.h"
#include "kalclass/pssl.h"

#include <memory>

class PSecureHTTPServiceProcess : public PHTTPServiceProcess {
  PCLASSINFO(PSecureHTTPServiceProcess, PHTTPServiceProcess)

 public:
  explicit PSecureHTTPServiceProcess(const Info& inf);
  ~PSecureHTTPServiceProcess() override;

  PHTTPServer* CreateServer(PTCPSocket& socket) override;
  PHTTPServer* NewServer(PHTTPSpace& urlSpace) override;
  // Whether the connection goes on: never.
  virtual bool OnDetectedNonSSLConnection(PChannel* chan, const PString& line);
  virtual PString CreateNonSSLMessage(const PString& url);
  virtual PString CreateRedirectMessage(const PString& url);

  // Installs the certificate and key of `certFile`, first making a
  // self-signed pair there (mode 0600) when `create` is set and the file is
  // missing. The context keeps its previous pair when this fails.
  bool SetServerCertificate(const PFilePath& certFile, bool create = false, const char* subject = nullptr);

  PSSLContext& GetSSLContext() { return *sslContext; }

  // Longest request line and header block read from a plain-HTTP client.
  static constexpr PINDEX MaxPlainRequestBytes = 8192;

 protected:
  std::unique_ptr<PSSLContext> sslContext;
};

class HTTP_PSSLChannel : public PSSLChannel {
  PCLASSINFO(HTTP_PSSLChannel, PSSLChannel)

 public:
  HTTP_PSSLChannel(PSecureHTTPServiceProcess& svc, PSSLContext* context);

  bool RawRead(void* buf, PINDEX& length) override;
  // What came instead of a TLS handshake: a plain HTTP request (answered
  // with a redirect), or nothing before the peer closed.
  bool WasPlainHTTP() const { return plainHTTP; }
  bool WasEmpty() const { return empty; }

 protected:
  PSecureHTTPServiceProcess& serviceProcess;
  PINDEX preReadLen = P_MAX_INDEX;
  PINDEX preReadDone = 0;
  BYTE preRead[4] = {};
  bool plainHTTP = false;
  bool empty = false;
};
