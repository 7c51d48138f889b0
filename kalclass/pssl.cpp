/*
 * Runs TLS over a lower channel with OpenSSL, and creates, loads and saves the keys and
 * certificates for it. A context holds the settings from which each channel makes its own SSL
 * object. Application data goes through the channel's Read and Write into the library, which moves
 * the encrypted records through a custom BIO to and from the lower channel. OnOpen must attach
 * that BIO before Handshake can run, and Close sends a closing alert only after a successful
 * handshake. Methods that need both locks take channelPointerMutex before sslMutex.
 */
#include "kalclass/pssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Error number flag of a library error code (codes of non-system errors
// have the top bit clear).
constexpr unsigned SSLErrorFlag = 0x80000000u;

// Five years of 365 days.
constexpr long CertificateLifetime = 157680000;

constexpr int AdapterType = BIO_TYPE_SOCKET;  // 0x505
const char AdapterName[] = "KalCore-PSSLChannel";

// Everything on the library's error queue, oldest first, emptying it.
PString TakeErrorText()
{
  // The queue belongs to the calling thread, so this must run on the thread whose call failed,
  // before other library calls add to the queue or clear it.
  PString text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.IsEmpty())
      text += "; ";
    text += buffer;
  }
  return text.IsEmpty() ? PString("no library error") : text;
}


// The library sets itself up (error texts, algorithms, thread safety,
// random seeding from the system); this makes sure it happened and that the
// generator is seeded before the first key or session.
void InitialiseLibrary()
{
  static std::once_flag once;
  // Later callers wait here until the first one has finished, so no thread goes on to make a key
  // or a context with a half-prepared library.
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (RAND_status() != 1 && RAND_poll() != 1)
      PTRACE(1, "SSL\tRandom generator not seeded: " << TakeErrorText());
  });
}


// An explicit type wins. Otherwise only the extension decides, in either case of letters:
// "key.PEM" is read as PEM, while "key.der" or a name without an extension is taken as DER.
PSSLFileTypes ResolveFileType(const PFilePath& file, PSSLFileTypes type)
{
  if (type != PSSLFileTypeDEFAULT)
    return type;
  return PCaselessEqual(file.GetType().str(), ".pem") ? PSSLFileTypePEM : PSSLFileTypeASN1;
}


// PEM keys are read without a pass phrase: an encrypted key fails instead
// of the library prompting on a terminal the service does not have.
int NoPassPhrase(char*, int, int, void*)
{
  return 0;
}


// Opens a file for the library; keys get an owner-only file.
BIO* OpenFile(const PFilePath& file, bool write, bool append, bool privateFile)
{
  if (!write) {
    BIO* bio = BIO_new_file(file.c_str(), "rb");
    if (bio == nullptr)
      ERR_raise_data(ERR_LIB_SYS, errno, "opening \"%s\" for reading", file.c_str());
    return bio;
  }

  // Appending keeps what the file already holds, so a PEM key and its certificate can share one
  // file; without it the old contents are gone as soon as the open succeeds.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(file.c_str(), flags, privateFile ? 0600 : 0644);
  if (fd < 0) {
    ERR_raise_data(ERR_LIB_SYS, errno, "opening \"%s\" for writing", file.c_str());
    return nullptr;
  }
  // The mode given to open counts only when the file is created. A key file that already exists as
  // 0644 would stay readable by others, so it is narrowed to 0600 here, before any key bytes are
  // written.
  if (privateFile && ::fchmod(fd, 0600) != 0) {
    ERR_raise_data(ERR_LIB_SYS, errno, "restricting \"%s\"", file.c_str());
    ::close(fd);
    return nullptr;
  }
  // With BIO_CLOSE the BIO owns the descriptor and closes it when freed. If no BIO could be made,
  // the descriptor is still ours and has to be closed by hand.
  BIO* bio = BIO_new_fd(fd, BIO_CLOSE);
  if (bio == nullptr)
    ::close(fd);
  return bio;
}


struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;


// Reads a key or certificate in DER or PEM; failures leave their reason on
// the library's error queue.
template<class T>
T* ReadObject(const PFilePath& file, PSSLFileTypes fileType, T* (*readDER)(BIO*, T**),
              T* (*readPEM)(BIO*, T**, pem_password_cb*, void*))
{
  InitialiseLibrary();

  BIOPtr in(OpenFile(file, false, false, false));
  if (in == nullptr)
    return nullptr;

  T* object = nullptr;
  switch (ResolveFileType(file, fileType)) {
    case PSSLFileTypeASN1:
      object = readDER(in.get(), nullptr);
      // This goes on the queue after the library's own entries, so it is the newest error, while
      // TakeErrorText still lists the detailed cause first.
      if (object == nullptr)
        ERR_raise(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
      break;
    case PSSLFileTypePEM:
      object = readPEM(in.get(), nullptr, NoPassPhrase, nullptr);
      if (object == nullptr)
        ERR_raise(ERR_LIB_PEM, ERR_R_PEM_LIB);
      break;
    default:
      ERR_raise(ERR_LIB_SSL, SSL_R_BAD_SSL_FILETYPE);
      break;
  }
  return object;
}


// The type is settled before the file is opened, so an unusable type cannot truncate an existing
// file. The callback is told whether to write DER and returns the library's result, where anything
// above 0 is success.
bool WriteObject(const PFilePath& file, bool append, PSSLFileTypes fileType, bool privateFile,
                 const std::function<int(BIO* out, bool der)>& write)
{
  const PSSLFileTypes type = ResolveFileType(file, fileType);
  if (type != PSSLFileTypePEM && type != PSSLFileTypeASN1) {
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_SSL_FILETYPE);
    return false;
  }

  BIOPtr out(OpenFile(file, true, append, privateFile));
  return out != nullptr && write(out.get(), type == PSSLFileTypeASN1) > 0;
}


// Only logs. Returning ok unchanged leaves the library's verdict in force; returning 1 here would
// accept certificates that failed verification.
int VerifyCallback(int ok, X509_STORE_CTX* ctx)
{
  // There may be no current certificate for some errors; the name then stays an empty string.
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  char name[256] = "";
  if (cert != nullptr)
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
  const int depth = X509_STORE_CTX_get_error_depth(ctx);
  if (ok)
    PTRACE(4, "SSL\tVerify callback depth " << depth << " : cert name = " << name);
  else
    PTRACE(1, "SSL\tVerify callback depth " << depth << " : cert name = " << name << " : "
                << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  return ok;
}


// Gives the one-line form with a slash before each field, cut to fit the buffer. A null name gives
// an empty string.
PString NameText(const X509_NAME* name)
{
  if (name == nullptr)
    return PString();
  char buffer[1024];
  X509_NAME_oneline(name, buffer, sizeof(buffer));
  return PString(buffer);
}

} // namespace


///////////////////////////////////////////////////////////////////////////////
// PSSLPrivateKey

PSSLPrivateKey::PSSLPrivateKey() = default;


namespace {

// Carries the caller's function and argument through the single application pointer that the key
// generation context offers.
struct KeygenProgress {
  PSSLPrivateKey::ProgressCallback callback;
  void* arg;
};

int KeygenCallback(EVP_PKEY_CTX* ctx)
{
  auto* progress = static_cast<KeygenProgress*>(EVP_PKEY_CTX_get_app_data(ctx));
  if (progress != nullptr && progress->callback != nullptr)
    progress->callback(EVP_PKEY_CTX_get_keygen_info(ctx, 0), EVP_PKEY_CTX_get_keygen_info(ctx, 1), progress->arg);
  // Any other result than a positive one would make the library abandon the key generation.
  return 1;
}

} // namespace


// Failure is not thrown: a modulus under 384 bits, or a library call that fails, leaves the key
// empty, so callers have to test IsValid. Generation runs within the constructor and blocks until
// it ends.
PSSLPrivateKey::PSSLPrivateKey(unsigned modulus, ProgressCallback callback, void* cbArg)
{
  if (modulus < 384)
    return;

  InitialiseLibrary();

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  if (ctx == nullptr)
    return;

  // Lives on the stack, which is enough because the callback runs only during EVP_PKEY_keygen
  // below.
  KeygenProgress progress = { callback, cbArg };
  BIGNUM* exponent = BN_new();
  if (EVP_PKEY_keygen_init(ctx) > 0 && exponent != nullptr && BN_set_word(exponent, RSA_F4) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, int(modulus)) > 0 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent) > 0) {
    if (callback != nullptr) {
      EVP_PKEY_CTX_set_app_data(ctx, &progress);
      EVP_PKEY_CTX_set_cb(ctx, KeygenCallback);
    }
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(ctx, &generated) > 0)
      key.reset(generated);
    else
      PTRACE(2, "SSL\tCannot generate " << modulus << " bit key: " << TakeErrorText());
  }
  // The library took its own copy of the exponent (the "set1" call), so ours is freed on success
  // and failure alike. BN_free accepts null.
  BN_free(exponent);
  EVP_PKEY_CTX_free(ctx);
}


PSSLPrivateKey::PSSLPrivateKey(const PFilePath& keyFile, PSSLFileTypes fileType)
{
  Load(keyFile, fileType);
}


PSSLPrivateKey::~PSSLPrivateKey() = default;


void PSSLPrivateKey::Deleter::operator()(EVP_PKEY* k) const
{
  EVP_PKEY_free(k);
}




// The size of the modulus in bits, such as 2048, or 0 when there is no key.
unsigned PSSLPrivateKey::GetModulusBits() const
{
  return key != nullptr ? unsigned(EVP_PKEY_get_bits(key.get())) : 0;
}


bool PSSLPrivateKey::Load(const PFilePath& keyFile, PSSLFileTypes fileType)
{
  // The old key is dropped first, so a failed load leaves the object empty and never holding the
  // previous key.
  key.reset();
  key.reset(ReadObject<EVP_PKEY>(keyFile, fileType, d2i_PrivateKey_bio, PEM_read_bio_PrivateKey));
  return key != nullptr;
}


bool PSSLPrivateKey::Save(const PFilePath& keyFile, bool append, PSSLFileTypes fileType) const
{
  if (key == nullptr)
    return false;
  return WriteObject(keyFile, append, fileType, true, [this](BIO* out, bool der) {
    // Null cipher and pass phrase arguments write the PEM key unencrypted; only the file's
    // owner-only mode protects it. Load could not read an encrypted one, as it has no pass phrase
    // to give.
    return der ? i2d_PrivateKey_bio(out, key.get())
               : PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}


///////////////////////////////////////////////////////////////////////////////
// PSSLCertificate

PSSLCertificate::PSSLCertificate() = default;


PSSLCertificate::PSSLCertificate(const PFilePath& certFile, PSSLFileTypes fileType)
{
  Load(certFile, fileType);
}


PSSLCertificate::~PSSLCertificate() = default;


void PSSLCertificate::Deleter::operator()(X509* c) const
{
  X509_free(c);
}




// Makes a self-signed certificate: subject and issuer are the same name, and the signature comes
// from the key whose public half it carries. The subject is written as "/C=XX/O=Name/CN=host". Any
// earlier certificate is dropped first, and the new one is stored only after every step has
// succeeded.
bool PSSLCertificate::CreateRoot(const PString& subject, const PSSLPrivateKey& privateKey)
{
  certificate.reset();
  if (!privateKey.IsValid())
    return false;

  InitialiseLibrary();

  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  if (name == nullptr)
    return false;

  bool anyEntry = false;
  for (const PString& item : subject.Tokenise("/", false)) {
    const PINDEX equals = item.Find('=');
    // Parts without "=" are skipped, as are field names the library does not know, so a misspelt
    // field silently goes missing. A subject left with no usable field fails below.
    if (equals == P_MAX_INDEX)
      continue;
    const PString field = item.Left(equals).Trim();
    const int nid = OBJ_txt2nid(field.c_str());
    if (nid == NID_undef)
      continue;
    // Only the field name is trimmed; spaces in the value are kept. The value cannot contain a
    // slash, since the subject was split there.
    const PString value = item.Mid(equals + 1);
    // The -1 appends the entry after those already there and the 0 gives it a set of its own, so
    // the fields keep the order of the subject string.
    if (X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), int(value.GetLength()),
                                   -1, 0) != 1) {
      PTRACE(1, "SSL\tCannot use \"" << item << "\" in a certificate subject: " << TakeErrorText());
      return false;
    }
    anyEntry = true;
  }
  if (!anyEntry)
    return false;

  std::unique_ptr<X509, Deleter> made(X509_new());
  X509* cert = made.get();
  bool ok = cert != nullptr && X509_set_version(cert, X509_VERSION_3) == 1 &&
            X509_set_issuer_name(cert, name.get()) == 1 && X509_set_subject_name(cert, name.get()) == 1;

  if (ok) {
    // 128 random bits, top bit clear so the serial is positive and of one length.
    unsigned char serial[16];
    ok = RAND_bytes(serial, sizeof(serial)) == 1;
    // Bit 7 is cleared for the sign and bit 6 is set so that the first byte is never zero: 0x9C
    // becomes 0x1C, then 0x5C. The other 126 bits stay random.
    serial[0] = BYTE((serial[0] & 0x7f) | 0x40);
    BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof(serial), nullptr) : nullptr;
    ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
  }

  // Signing comes last because the signature covers the dates, the name, the serial and the public
  // key; a change after it would make the signature invalid. The lifetime is in seconds, 5 x 365 x
  // 86400, counted from now.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert), CertificateLifetime) != nullptr &&
       X509_set_pubkey(cert, privateKey.GetKey()) == 1 && X509_sign(cert, privateKey.GetKey(), EVP_sha256()) > 0;

  if (!ok) {
    PTRACE(1, "SSL\tCannot create certificate: " << TakeErrorText());
    return false;
  }
  certificate = std::move(made);
  return true;
}


PString PSSLCertificate::GetSubjectName() const
{
  return certificate != nullptr ? NameText(X509_get_subject_name(certificate.get())) : PString();
}


PString PSSLCertificate::GetIssuerName() const
{
  return certificate != nullptr ? NameText(X509_get_issuer_name(certificate.get())) : PString();
}


bool PSSLCertificate::Load(const PFilePath& certFile, PSSLFileTypes fileType)
{
  certificate.reset();
  certificate.reset(ReadObject<X509>(certFile, fileType, d2i_X509_bio, PEM_read_bio_X509));
  return certificate != nullptr;
}


// Unlike a key, a certificate is public, so the file is created with the ordinary 0644 mode.
bool PSSLCertificate::Save(const PFilePath& certFile, bool append, PSSLFileTypes fileType) const
{
  if (certificate == nullptr)
    return false;
  return WriteObject(certFile, append, fileType, false, [this](BIO* out, bool der) {
    return der ? i2d_X509_bio(out, certificate.get()) : PEM_write_bio_X509(out, certificate.get());
  });
}


///////////////////////////////////////////////////////////////////////////////
// PSSLContext

PSSLContext::PSSLContext(const void* sessionId, PINDEX idSize)
  : context(nullptr)
  , verifyPeer(true)
{
  // Has to come before the context is made, as this may be the first use of the library. If no
  // context can be made the pointer stays null, which the other methods test for.
  InitialiseLibrary();

  context = SSL_CTX_new(TLS_method());
  if (context == nullptr) {
    const PString text = "Error creating context: " + TakeErrorText();
    PTRACE(1, "SSL\t" << text);
    PAssertAlways(text.c_str());
    return;
  }

  // TLS 1.2 and 1.3 only; the library's default cipher list.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // 0 sets no upper limit, so the newest version the library supports may be negotiated.
  SSL_CTX_set_max_proto_version(context, 0);

  if (SSL_CTX_set_default_verify_paths(context) != 1 ||
      SSL_CTX_load_verify_locations(context, nullptr, ".") != 1) {
    const PString text = "Cannot set CAfile and path: " + TakeErrorText();
    PTRACE(1, "SSL\t" << text);
    PAssertAlways(text.c_str());
  }

  if (sessionId != nullptr) {
    // A size of 0 means a C string, counted with its terminating zero: "abc" gives 4 bytes. Longer
    // ids are cut to the library's limit, so two that differ only beyond it count as the same.
    if (idSize == 0)
      idSize = std::strlen(static_cast<const char*>(sessionId)) + 1;
    if (idSize > SSL_MAX_SID_CTX_LENGTH)
      idSize = SSL_MAX_SID_CTX_LENGTH;
    SSL_CTX_set_session_id_context(context, static_cast<const unsigned char*>(sessionId), unsigned(idSize));
    SSL_CTX_sess_set_cache_size(context, 128);
  }

  // Verification is off by default and the callback is installed for logging. Handshake turns it
  // on for each client connection that asks for it.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, VerifyCallback);
}


bool PSSLContext::SetCipherList(const char* ciphers)
{
  PWaitAndSignal lock(contextMutex);
  // The call succeeds if at least one cipher in the list is usable. It governs TLS 1.2 and below;
  // the TLS 1.3 suites are set separately in the library and stay as they were.
  if (context == nullptr || SSL_CTX_set_cipher_list(context, ciphers) != 1) {
    PTRACE(1, "SSL\tCipher list not accepted: " << TakeErrorText());
    return false;
  }
  // Our order, not the client's: the strongest suite both know.
  SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return true;
}


PSSLContext::~PSSLContext()
{
  SSL_CTX_free(context);
}


bool PSSLContext::UseCertificate(const PSSLCertificate& certificate)
{
  PWaitAndSignal lock(contextMutex);
  if (context == nullptr || !certificate.IsValid())
    return false;
  // The library takes its own reference, so the caller's certificate object may go away
  // afterwards.
  if (SSL_CTX_use_certificate(context, certificate.GetCertificate()) == 1)
    return true;
  PTRACE(2, "SSL\tCertificate refused: " << TakeErrorText());
  return false;
}


bool PSSLContext::UsePrivateKey(const PSSLPrivateKey& key)
{
  PWaitAndSignal lock(contextMutex);
  if (context == nullptr || !key.IsValid())
    return false;
  // The check compares the key with the certificate already in the context, so UseCertificate has
  // to come first; without a certificate this fails.
  if (SSL_CTX_use_PrivateKey(context, key.GetKey()) == 1 && SSL_CTX_check_private_key(context) == 1)
    return true;
  PTRACE(2, "SSL\tPrivate key refused: " << TakeErrorText());
  return false;
}


bool PSSLContext::SetVerifyLocations(const PFilePath& caFile, const PString& caDirectory)
{
  PWaitAndSignal lock(contextMutex);
  // At least one location is needed. An empty one is passed as null, which tells the library to
  // leave it out.
  if (context == nullptr || (caFile.IsEmpty() && caDirectory.IsEmpty()))
    return false;
  return SSL_CTX_load_verify_locations(context, caFile.IsEmpty() ? nullptr : caFile.c_str(),
                                       caDirectory.IsEmpty() ? nullptr : caDirectory.c_str()) == 1;
}


bool PSSLContext::AddTrustedCertificate(const PSSLCertificate& certificate)
{
  PWaitAndSignal lock(contextMutex);
  if (context == nullptr || !certificate.IsValid())
    return false;
  // Adds to the context's store, which its channels share, so the certificate becomes a trust
  // anchor for them and not for a single connection.
  return X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate.GetCertificate()) == 1;
}


///////////////////////////////////////////////////////////////////////////////
// The I/O adapter between the library and the lower channel

struct PSSLChannel::Adapter {
  static BIO_METHOD* GetMethod()
  {
    // Built once, on first use, and shared by the BIOs of all channels; it is kept until the
    // process ends. A failure stays null, which OnOpen checks.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(AdapterType, AdapterName);
      if (m != nullptr) {
        BIO_meth_set_write(m, Write);
        BIO_meth_set_read(m, Read);
        BIO_meth_set_puts(m, Puts);
        BIO_meth_set_ctrl(m, Ctrl);
        BIO_meth_set_create(m, Create);
        BIO_meth_set_destroy(m, Destroy);
      }
      return m;
    }();
    return method;
  }

  static int Create(BIO* bio)
  {
    BIO_set_data(bio, nullptr);
    // The library refuses to read or write a BIO that is not marked as initialised. OnOpen sets
    // the mark after it has stored the channel pointer.
    BIO_set_init(bio, 0);
    BIO_set_shutdown(bio, BIO_NOCLOSE);
    return 1;
  }

  // The lower channel belongs to the SSL channel, never to the adapter.
  static int Destroy(BIO* bio)
  {
    if (bio == nullptr)
      return 0;
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
  }

  static bool IsRetry(PChannel::Errors code)
  {
    return code == PChannel::Timeout || code == PChannel::Interrupted;
  }

  // Returns the byte count, -1 with the retry flag for a time-out or interruption, and 0 for an
  // end or a hard failure. The flag lets SSL_get_error tell a wait that may be repeated from a
  // broken connection.
  static int Read(BIO* bio, char* buf, int len)
  {
    BIO_clear_retry_flags(bio);
    auto* channel = static_cast<PSSLChannel*>(BIO_get_data(bio));
    if (channel == nullptr || buf == nullptr || len <= 0)
      return 0;

    PChannel* lower = channel->readChannel;
    if (lower == nullptr) {
      channel->SetErrorValues(PChannel::NotOpen, EBADF, PChannel::LastReadError);
      return 0;
    }
    // Set anew for each read because a handshake takes several, and the time left until its
    // deadline shrinks with every one.
    lower->SetReadTimeout(channel->GetOperationTimeout(channel->readTimeout));

    PINDEX length = PINDEX(len);
    if (channel->RawRead(buf, length))
      return int(length);

    const PChannel::Errors code = lower->GetErrorCode(PChannel::LastReadError);
    // The library sees only the return value, so the real cause is stored on the SSL channel,
    // where Handshake and ReportResult look for it.
    channel->SetErrorValues(code, lower->GetErrorNumber(PChannel::LastReadError), PChannel::LastReadError);
    if (IsRetry(code)) {
      BIO_set_retry_read(bio);
      return -1;
    }
    return 0;
  }

  static int Write(BIO* bio, const char* buf, int len)
  {
    BIO_clear_retry_flags(bio);
    auto* channel = static_cast<PSSLChannel*>(BIO_get_data(bio));
    if (channel == nullptr || buf == nullptr || len <= 0)
      return 0;

    PChannel* lower = channel->writeChannel;
    if (lower == nullptr) {
      channel->SetErrorValues(PChannel::NotOpen, EBADF, PChannel::LastWriteError);
      return 0;
    }
    lower->SetWriteTimeout(channel->GetOperationTimeout(channel->writeTimeout));

    if (lower->Write(buf, PINDEX(len)))
      return len;

    const PINDEX written = lower->GetLastWriteCount();
    const PChannel::Errors code = lower->GetErrorCode(PChannel::LastWriteError);
    channel->SetErrorValues(code, lower->GetErrorNumber(PChannel::LastWriteError), PChannel::LastWriteError);
    // Bytes already sent must be reported even though the write failed. If 100 of 500 went out,
    // returning 100 makes the library continue with the other 400; returning -1 would make it send
    // the first 100 twice.
    if (written > 0)
      return int(written);
    if (IsRetry(code)) {
      BIO_set_retry_write(bio);
      return -1;
    }
    return 0;
  }

  static int Puts(BIO* bio, const char* str)
  {
    return str != nullptr ? Write(bio, str, int(std::strlen(str))) : 0;
  }

  static long Ctrl(BIO* bio, int cmd, long num, void*)
  {
    switch (cmd) {
      case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
      case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, int(num));
        return 1;
      // Nothing is buffered here, so there is nothing to flush, but the answer must be 1: the
      // library flushes during the handshake and treats 0 as a failure.
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }
};


///////////////////////////////////////////////////////////////////////////////
// PSSLChannel

PSSLChannel::PSSLChannel(PSSLContext* ctx, bool autoDel)
  : context(ctx)
  , autoDeleteContext(autoDel)
  , ssl(nullptr)
  , handshakeTimeout(0, 30)
{
  // Without a context from the caller the channel makes its own and must delete it, whatever
  // autoDel says.
  if (context == nullptr) {
    context = new PSSLContext;
    autoDeleteContext = true;
  }
  verifyPeer = context->GetVerifyPeer();

  {
    // The context's setters take the same mutex, so the new SSL object never copies settings that
    // are half changed.
    PWaitAndSignal lock(context->GetMutex());
    if (context->GetContext() != nullptr)
      ssl = SSL_new(context->GetContext());
  }
  if (ssl == nullptr) {
    const PString text = "Error creating channel: " + TakeErrorText();
    PTRACE(1, "SSL\t" << text);
    PAssertAlways(text.c_str());
  }
}


PSSLChannel::PSSLChannel(PSSLContext& ctx)
  : PSSLChannel(&ctx, false)
{
}


PSSLChannel::~PSSLChannel()
{
  // Close still uses the SSL object for the closing alert, so it comes before SSL_free; the
  // context goes last.
  Close();
  SSL_free(ssl);
  if (autoDeleteContext)
    delete context;
}


// Applies to this connection alone and takes the place of the certificate inherited from the
// context. As with the context, it has to be set before the private key.
bool PSSLChannel::UseCertificate(const PSSLCertificate& certificate)
{
  return ssl != nullptr && certificate.IsValid() && SSL_use_certificate(ssl, certificate.GetCertificate()) == 1;
}


bool PSSLChannel::UsePrivateKey(const PSSLPrivateKey& key)
{
  return ssl != nullptr && key.IsValid() && SSL_use_PrivateKey(ssl, key.GetKey()) == 1 &&
         SSL_check_private_key(ssl) == 1;
}


bool PSSLChannel::OnOpen()
{
  if (ssl == nullptr) {
    SetErrorValues(Miscellaneous, EINVAL);
    return false;
  }

  BIO_METHOD* method = Adapter::GetMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ERR_raise(ERR_LIB_BIO, ERR_R_MALLOC_FAILURE);
    ConvertOSError(-1);
    return false;
  }

  std::lock_guard<std::mutex> lock(sslMutex);
  // Wipes the state of an earlier connection, so that the same channel can be opened again.
  SSL_clear(ssl);
  handshakeDone = false;
  fatalError = false;
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  // The SSL object now owns the BIO and frees it. One BIO serves both directions and counts as a
  // single reference, so it must not be freed here.
  SSL_set_bio(ssl, bio, bio);
  return true;
}


// Outside a handshake the deadline is zero and the configured timeout holds. During one, the
// shorter of the two wins: with 1 second left and 10 configured the result is 1 second. A deadline
// already passed gives zero, not a negative time.
PTimeInterval PSSLChannel::GetOperationTimeout(const PTimeInterval& configured) const
{
  if (handshakeDeadline == PTimeInterval(0))
    return configured;
  PTimeInterval remaining = handshakeDeadline - PTimer::Tick();
  if (remaining < PTimeInterval(0))
    remaining = PTimeInterval(0);
  return remaining < configured ? remaining : configured;
}


bool PSSLChannel::Accept(PChannel& channel)
{
  return Accept(&channel, false);
}


bool PSSLChannel::Accept(PChannel* channel, bool autoDelete)
{
  if (!Open(channel, autoDelete))
    return false;
  return Handshake(true);
}


bool PSSLChannel::Connect(PChannel& channel)
{
  return Connect(&channel, false);
}


bool PSSLChannel::Connect(PChannel* channel, bool autoDelete)
{
  if (!Open(channel, autoDelete))
    return false;
  return Handshake(false);
}


bool PSSLChannel::Handshake(bool server)
{
  PReadWaitAndSignal pointerLock(channelPointerMutex);
  std::lock_guard<std::mutex> lock(sslMutex);

  if (readChannel == nullptr || writeChannel == nullptr) {
    SetErrorValues(NotOpen, EBADF);
    return false;
  }

  if (!server) {
    // The name travels in the client's first message, so that a server with several sites can pick
    // the right certificate; it has to be set before SSL_connect.
    if (!serverName.IsEmpty())
      SSL_set_tlsext_host_name(ssl, serverName.c_str());
    if (verifyPeer) {
      // Without a name to check, any valid certificate would pass.
      if (serverName.IsEmpty()) {
        PTRACE(2, "SSL\tNo server name to verify the certificate against");
        SetErrorValues(BadParameter, EINVAL);
        return false;
      }
      // Refuses patterns where the star is only part of a label, such as "www*"; a star standing
      // for a whole label still matches.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl, serverName.c_str()) != 1) {
        ConvertOSError(-1);
        return false;
      }
      SSL_set_verify(ssl, SSL_VERIFY_PEER, VerifyCallback);
    }
    else
      SSL_set_verify(ssl, SSL_VERIFY_NONE, VerifyCallback);
  }

  for (ErrorGroup group : { LastReadError, LastWriteError, LastGeneralError })
    SetErrorValues(NoError, 0, group);
  // SSL_get_error also looks at the queue, so an entry left by earlier, unrelated work on this
  // thread would be taken for a failure of this handshake.
  ERR_clear_error();

  const PTimeInterval limit = readTimeout < handshakeTimeout ? readTimeout : handshakeTimeout;
  // One deadline covers the whole handshake. With only a timeout per read, a peer sending a byte
  // now and then could stretch it without end.
  handshakeDeadline = PTimer::Tick() + limit;
  const int result = server ? SSL_accept(ssl) : SSL_connect(ssl);
  // Cleared on success and failure alike; otherwise later reads and writes would be held to a
  // deadline long past.
  handshakeDeadline = PTimeInterval(0);

  if (result == 1) {
    handshakeDone = true;
    SetErrorValues(NoError, 0);
    PTRACE(4, "SSL\t" << (server ? "Accepted " : "Connected ") << SSL_get_version(ssl) << ' '
                      << SSL_get_cipher_name(ssl));
    return true;
  }

  fatalError = true;
  // A time-out or a close of the lower channel says more than the library.
  for (ErrorGroup group : { LastReadError, LastWriteError }) {
    // Applies only when the library queued nothing itself. The read or write error stored by the
    // adapter then becomes the general error, which the caller looks at.
    if (GetErrorCode(group) != NoError && ERR_peek_error() == 0) {
      SetErrorValues(GetErrorCode(group), GetErrorNumber(group));
      return false;
    }
  }
  if (!server && verifyPeer && SSL_get_verify_result(ssl) != X509_V_OK && ERR_peek_error() == 0)
    ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
  // With an empty queue ConvertOSError stores NoError. A failed handshake must not look like
  // success, so ProtocolFailure takes its place.
  if (ConvertOSError(result) && GetErrorCode() == NoError)
    SetErrorValues(ProtocolFailure, EPROTO);
  return false;
}


bool PSSLChannel::ReportResult(int result, ErrorGroup group)
{
  // Must be asked before the queue is cleared, as the answer depends on it. A time-out gives
  // neither of the two fatal kinds, so the connection stays usable.
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL)
    fatalError = true;
  // An error the adapter has stored is more exact and is kept. A result of 0 with no such error
  // leaves NoError, which is how an orderly close by the peer shows: false, a count of 0 and no
  // error.
  if (GetErrorCode(group) == NoError && result < 0)
    ConvertOSError(result, group);
  ERR_clear_error();
  return false;
}


bool PSSLChannel::Read(void* buf, PINDEX len)
{
  lastReadCount = 0;

  PReadWaitAndSignal pointerLock(channelPointerMutex);
  if (readChannel == nullptr || ssl == nullptr) {
    SetErrorValues(NotOpen, EBADF, LastReadError);
    return false;
  }
  if (len == 0)
    return true;

  std::lock_guard<std::mutex> lock(sslMutex);
  // A zero timeout serves only bytes that are already decrypted and waiting in the library;
  // otherwise it reports a time-out at once without touching the lower channel.
  if (readTimeout == PTimeInterval(0) && SSL_pending(ssl) == 0) {
    SetErrorValues(Timeout, ETIMEDOUT, LastReadError);
    return false;
  }

  readChannel->SetReadTimeout(readTimeout);
  SetErrorValues(NoError, 0, LastReadError);
  ERR_clear_error();

  // The library counts in int, so a larger request is cut. That is harmless, since a read may
  // return less than asked and lastReadCount tells how much.
  const int result = SSL_read(ssl, buf, len > INT_MAX ? INT_MAX : int(len));
  if (result > 0) {
    lastReadCount = PINDEX(result);
    return true;
  }
  return ReportResult(result, LastReadError);
}


bool PSSLChannel::Write(const void* buf, PINDEX len)
{
  lastWriteCount = 0;

  PReadWaitAndSignal pointerLock(channelPointerMutex);
  if (writeChannel == nullptr || ssl == nullptr) {
    SetErrorValues(NotOpen, EBADF, LastWriteError);
    return false;
  }

  std::lock_guard<std::mutex> lock(sslMutex);
  writeChannel->SetWriteTimeout(writeTimeout);
  SetErrorValues(NoError, 0, LastWriteError);
  ERR_clear_error();

  const char* data = static_cast<const char*>(buf);
  // Continues until everything is accepted, in pieces of at most INT_MAX bytes. If a later piece
  // fails, lastWriteCount still holds what went before; a length of 0 succeeds without calling the
  // library.
  while (lastWriteCount < len) {
    const PINDEX chunk = len - lastWriteCount;
    const int result = SSL_write(ssl, data + lastWriteCount, chunk > INT_MAX ? INT_MAX : int(chunk));
    if (result <= 0)
      return ReportResult(result, LastWriteError);
    lastWriteCount += PINDEX(result);
  }
  return true;
}


bool PSSLChannel::Close()
{
  bool sslOK = true;
  {
    // A Read or Write blocked in another thread holds the connection: then
    // only the lower channel is closed, which wakes it up.
    PReadWaitAndSignal pointerLock(channelPointerMutex);
    // Waiting for the lock here could last as long as the blocked call. When it is not free, the
    // closing alert is left out.
    std::unique_lock<std::mutex> lock(sslMutex, std::try_to_lock);
    if (lock.owns_lock() && ssl != nullptr && handshakeDone) {
      // After a fatal error the library does not allow SSL_shutdown, so the alert is skipped.
      if (!fatalError && writeChannel != nullptr && writeChannel->IsOpen()) {
        // Bounded: the peer may not be reading any more.
        const PTimeInterval closeTimeout(2000);
        writeChannel->SetWriteTimeout(writeTimeout < closeTimeout ? writeTimeout : closeTimeout);
        ERR_clear_error();
        // A result of 0 means that our alert is sent and the peer's has not arrived yet. That is
        // enough here, so only a negative result counts as a failure.
        sslOK = SSL_shutdown(ssl) >= 0;
        ERR_clear_error();
      }
      handshakeDone = false;
    }
  }
  const bool channelOK = PIndirectChannel::Close();
  return sslOK && channelOK;
}


// Reports success without doing anything; the closing alert is sent by Close.
bool PSSLChannel::Shutdown(ShutdownValue)
{
  return true;
}


bool PSSLChannel::ConvertOSError(int libResult, ErrorGroup group)
{
  const int sslError = ssl != nullptr ? SSL_get_error(ssl, libResult) : SSL_ERROR_SSL;
  // The newest entry decides, and the rest of the queue is dropped with it. System errors are
  // mapped to their channel error; others become Miscellaneous with the library code as the
  // number.
  const unsigned long code = ERR_peek_last_error();
  if (libResult <= 0 && (sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL) && code != 0) {
    ERR_clear_error();
    if (ERR_SYSTEM_ERROR(code)) {
      const int osError = int(ERR_GET_REASON(code));
      return SetErrorValues(MapOSError(osError), osError, group);
    }
    // The flag marks the number as a library code: 0x0A000086 is stored as 0x8A000086, and
    // GetErrorText removes the bit again before it looks up the text.
    return SetErrorValues(Miscellaneous, int(unsigned(code) | SSLErrorFlag), group);
  }
  return SetErrorValues(NoError, 0, group);
}


PString PSSLChannel::GetErrorText(ErrorGroup group) const
{
  const unsigned number = unsigned(GetErrorNumber(group));
  if (GetErrorCode(group) == Miscellaneous && (number & SSLErrorFlag) != 0) {
    char buffer[256];
    ERR_error_string_n(number & ~SSLErrorFlag, buffer, sizeof(buffer));
    return PString(buffer);
  }
  return PIndirectChannel::GetErrorText(group);
}


PString PSSLChannel::GetProtocolVersion() const
{
  return ssl != nullptr && handshakeDone ? PString(SSL_get_version(ssl)) : PString();
}


// On entry length is the room in the buffer, on return the bytes read, 0 on failure. The adapter
// gets its encrypted input through this method, so what passes here is not yet decrypted.
bool PSSLChannel::RawRead(void* buf, PINDEX& length)
{
  PChannel* lower = readChannel;
  if (lower == nullptr || !lower->Read(buf, length)) {
    length = 0;
    return false;
  }
  length = lower->GetLastReadCount();
  return true;
}
