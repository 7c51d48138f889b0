// TLS over the runtime's channels: keys, certificates, contexts and the
// SSL channel, on OpenSSL.
#pragma once

#include <kalcore/kalcore.h>

#include <openssl/types.h>

#include <memory>
#include <mutex>

enum PSSLFileTypes : int {
  PSSLFileTypePEM,
  PSSLFileTypeASN1,     // binary DER
  PSSLFileTypeDEFAULT,  // PEM for a ".pem" file, otherwise ASN1
};


// An RSA private key (with its public half).
class PSSLPrivateKey : public PObject
{
  PCLASSINFO(PSSLPrivateKey, PObject)

public:
  // The size new service keys should have.
  static constexpr unsigned DefaultModulus = 2048;

  using ProgressCallback = void (*)(int stage, int count, void* arg);

  PSSLPrivateKey();
  // Generates a key with public exponent 65537; below 384 bits, or when the
  // library refuses, there is no key.
  explicit PSSLPrivateKey(unsigned modulus, ProgressCallback callback = nullptr, void* cbArg = nullptr);
  PSSLPrivateKey(const PFilePath& keyFile, PSSLFileTypes fileType = PSSLFileTypeDEFAULT);
  ~PSSLPrivateKey() override;

  PSSLPrivateKey(PSSLPrivateKey&& other) noexcept = default;
  PSSLPrivateKey& operator=(PSSLPrivateKey&& other) noexcept = default;

  bool IsValid() const { return key != nullptr; }
  EVP_PKEY* GetKey() const { return key.get(); }
  unsigned GetModulusBits() const;

  bool Load(const PFilePath& keyFile, PSSLFileTypes fileType = PSSLFileTypeDEFAULT);
  // Written unencrypted; the file is given mode 0600 (also when appending).
  bool Save(const PFilePath& keyFile, bool append = false, PSSLFileTypes fileType = PSSLFileTypeDEFAULT) const;

private:
  struct Deleter {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, Deleter> key;
};


// An X.509 certificate.
class PSSLCertificate : public PObject
{
  PCLASSINFO(PSSLCertificate, PObject)

public:
  PSSLCertificate();
  PSSLCertificate(const PFilePath& certFile, PSSLFileTypes fileType = PSSLFileTypeDEFAULT);
  ~PSSLCertificate() override;

  PSSLCertificate(PSSLCertificate&& other) noexcept = default;
  PSSLCertificate& operator=(PSSLCertificate&& other) noexcept = default;

  bool IsValid() const { return certificate != nullptr; }
  X509* GetCertificate() const { return certificate.get(); }

  // A self-signed certificate for `subject` ("/O=Org/CN=name"): version 3,
  // random positive serial, valid from now for 5 years, SHA-256 signed.
  bool CreateRoot(const PString& subject, const PSSLPrivateKey& key);

  // One-line forms, "/O=Org/CN=name"; empty without a certificate.
  PString GetSubjectName() const;
  PString GetIssuerName() const;

  bool Load(const PFilePath& certFile, PSSLFileTypes fileType = PSSLFileTypeDEFAULT);
  bool Save(const PFilePath& certFile, bool append = false, PSSLFileTypes fileType = PSSLFileTypeDEFAULT) const;

private:
  struct Deleter {
    void operator()(X509* certificate) const;
  };
  std::unique_ptr<X509, Deleter> certificate;
};


// One library context: protocol range, certificate, key and trust settings.
// Only TLS 1.2 and 1.3 are negotiated, with the library's default ciphers.
class PSSLContext : public PObject
{
  PCLASSINFO(PSSLContext, PObject)

public:
  // With idSize 0 a non-null sessionId is a text, taken with its terminator.
  explicit PSSLContext(const void* sessionId = nullptr, PINDEX idSize = 0);
  ~PSSLContext() override;

  PSSLContext(const PSSLContext&) = delete;
  PSSLContext& operator=(const PSSLContext&) = delete;

  SSL_CTX* GetContext() const { return context; }
  operator SSL_CTX*() const { return context; }

  bool UseCertificate(const PSSLCertificate& certificate);
  // True when the key was taken and matches the certificate already set.
  bool UsePrivateKey(const PSSLPrivateKey& key);

  // Trust for verifying servers, beside the system's default store.
  bool SetVerifyLocations(const PFilePath& caFile, const PString& caDirectory = PString());
  bool AddTrustedCertificate(const PSSLCertificate& certificate);

  // Whether client channels made on this context check the server's
  // certificate and name (on by default). Servers never ask for client
  // certificates.
  void SetVerifyPeer(bool verify) { verifyPeer = verify; }
  bool GetVerifyPeer() const { return verifyPeer; }

  // TLS 1.2 only with forward-secret AEAD suites: ECDHE key exchange with
  // AES-GCM or ChaCha20-Poly1305 (TLS 1.3 suites are all of that kind).
  // For a server, which has no old peers to keep talking to.
  static constexpr const char* ForwardSecretAEADCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
  bool SetCipherList(const char* ciphers);

  // Serialises changes of the context with channels being made on it.
  PMutex& GetMutex() const { return contextMutex; }

private:
  SSL_CTX* context;
  bool verifyPeer;
  mutable PMutex contextMutex;
};


// An indirect channel that runs TLS over its lower channel (normally a TCP
// socket) through a library I/O adapter.
class PSSLChannel : public PIndirectChannel
{
  PCLASSINFO(PSSLChannel, PIndirectChannel)

public:
  // Without a context the channel makes a default one and owns it.
  explicit PSSLChannel(PSSLContext* context = nullptr, bool autoDeleteContext = false);
  explicit PSSLChannel(PSSLContext& context);
  ~PSSLChannel() override;

  // Server handshake on `channel`, which is not owned.
  bool Accept(PChannel& channel);
  bool Accept(PChannel* channel, bool autoDelete = true);
  // Client handshake; the lower channel is owned when autoDelete is set.
  bool Connect(PChannel& channel);
  bool Connect(PChannel* channel, bool autoDelete = true);

  // Name sent to the server (SNI) and checked against its certificate.
  void SetServerName(const PString& name) { serverName = name; }
  const PString& GetServerName() const { return serverName; }
  // Client side: whether the server's certificate is verified; starts as
  // the context says.
  void SetVerifyPeer(bool verify) { verifyPeer = verify; }
  bool GetVerifyPeer() const { return verifyPeer; }

  // Longest time a handshake may take in all (30 s unless set). A client
  // that stalls the handshake cannot hold the channel longer.
  void SetHandshakeTimeout(const PTimeInterval& timeout) { handshakeTimeout = timeout; }
  PTimeInterval GetHandshakeTimeout() const { return handshakeTimeout; }

  bool UseCertificate(const PSSLCertificate& certificate);
  bool UsePrivateKey(const PSSLPrivateKey& key);

  bool Read(void* buf, PINDEX len) override;
  bool Write(const void* buf, PINDEX len) override;
  bool Close() override;
  // Does nothing: the connection ends with Close.
  bool Shutdown(ShutdownValue value) override;
  PString GetErrorText(ErrorGroup group = LastGeneralError) const override;
  // Takes the result of a library call: a library error becomes
  // Miscellaneous with its code and bit 0x80000000 set.
  bool ConvertOSError(int libResult, ErrorGroup group = LastGeneralError) override;

  // The protocol negotiated ("TLSv1.3"), empty before a handshake.
  PString GetProtocolVersion() const;

  PSSLContext* GetContext() const { return context; }
  SSL* GetSSL() const { return ssl; }

  // The adapter reads ciphertext through this; `length` is the buffer size
  // on entry and the count read on return.
  virtual bool RawRead(void* buf, PINDEX& length);

protected:
  bool OnOpen() override;

private:
  bool Handshake(bool server);
  bool ReportResult(int result, ErrorGroup group);
  PTimeInterval GetOperationTimeout(const PTimeInterval& configured) const;

  struct Adapter;
  friend struct Adapter;

  PSSLContext* context;
  bool autoDeleteContext;
  SSL* ssl;

  PString serverName;
  bool verifyPeer;
  PTimeInterval handshakeTimeout;
  PTimeInterval handshakeDeadline;  // tick at which the handshake in progress ends; 0 when none
  bool handshakeDone = false;
  bool fatalError = false;

  // The library connection serves one operation at a time.
  std::mutex sslMutex;
};
