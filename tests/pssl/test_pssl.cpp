#include "kalclass/pssl.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One key for the whole run: generating RSA keys is slow.
const PSSLPrivateKey& TestKey()
{
  static PSSLPrivateKey key(PSSLPrivateKey::DefaultModulus);
  return key;
}


// A certificate for "localhost" signed by TestKey, and a PEM file holding it.
struct ServerIdentity {
  PSSLCertificate certificate;
  fs::path certFile;
  ServerIdentity()
  {
    certificate.CreateRoot("/O=Vocarta Test/CN=localhost", TestKey());
    char pattern[] = "/tmp/dataB-pssl-id-XXXXXX";
    const char* dir = mkdtemp(pattern);
    certFile = fs::path(dir != nullptr ? dir : "/tmp") / "server.pem";
    certificate.Save(PFilePath(certFile.string()));
  }
  ~ServerIdentity()
  {
    std::error_code ec;
    fs::remove_all(certFile.parent_path(), ec);
  }
};

const ServerIdentity& Identity()
{
  static ServerIdentity identity;
  return identity;
}


class TempDir {
public:
  TempDir()
  {
    char pattern[] = "/tmp/dataB-pssl-XXXXXX";
    const char* dir = mkdtemp(pattern);
    path = dir != nullptr ? dir : "";
  }
  ~TempDir()
  {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  PFilePath operator/(const char* name) const { return PFilePath((path / name).string()); }

private:
  fs::path path;
};


std::string ReadFile(const PFilePath& file)
{
  std::ifstream in(file.c_str(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}


// Runs a shell command, returning its output (stdout and stderr).
std::string RunCommand(const std::string& command, int* status = nullptr)
{
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    output.append(buffer, n);
  const int rc = pclose(pipe);
  if (status != nullptr)
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}


int CountOpenFiles()
{
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}


// A loopback listener whose thread accepts connections one after another
// and hands each, already wrapped, to the handler.
class TestServer {
public:
  using Handler = std::function<void(PSSLChannel& channel, bool accepted)>;

  TestServer(PSSLContext& ctx, Handler h, int connections = 1, PTimeInterval handshake = PTimeInterval(0, 10))
    : context(ctx)
    , handler(std::move(h))
  {
    listener.Listen(PIPSocket::Address::GetLoopback(), 50, 0, PSocket::CanReuseAddress);
    port = listener.GetPort();
    thread = std::thread([this, connections, handshake] {
      for (int i = 0; i < connections; ++i) {
        auto* socket = new PTCPSocket;
        if (!socket->Accept(listener)) {
          delete socket;
          break;
        }
        PSSLChannel channel(context);
        channel.SetHandshakeTimeout(handshake);
        const bool ok = channel.Accept(socket, true);
        if (!ok) {
          std::lock_guard<std::mutex> lock(mutex);
          errors.push_back(channel.GetErrorText().str());
          codes.push_back(channel.GetErrorCode());
        }
        handler(channel, ok);
        ++accepted;
        if (ok)
          ++succeeded;
      }
    });
  }

  ~TestServer()
  {
    listener.Close();
    if (thread.joinable())
      thread.join();
  }

  void Wait()
  {
    if (thread.joinable())
      thread.join();
  }

  WORD port = 0;
  std::atomic<int> accepted{ 0 };
  std::atomic<int> succeeded{ 0 };
  std::mutex mutex;
  std::vector<std::string> errors;
  std::vector<PChannel::Errors> codes;

private:
  PSSLContext& context;
  Handler handler;
  PTCPSocket listener;
  std::thread thread;
};


PSSLContext& ServerContext()
{
  static PSSLContext* context = [] {
    auto* ctx = new PSSLContext;
    ctx->UseCertificate(Identity().certificate);
    ctx->UsePrivateKey(TestKey());
    return ctx;
  }();
  return *context;
}


// Reads until `terminator` has arrived or the channel fails.
std::string ReadUntil(PChannel& channel, const std::string& terminator)
{
  std::string data;
  char buffer[1024];
  while (data.find(terminator) == std::string::npos && channel.Read(buffer, sizeof(buffer)))
    data.append(buffer, channel.GetLastReadCount());
  return data;
}


void EchoHandler(PSSLChannel& channel, bool accepted)
{
  if (!accepted)
    return;
  channel.SetReadTimeout(PTimeInterval(0, 10));
  const std::string line = ReadUntil(channel, "\n");
  const std::string reply = "got " + line;
  channel.Write(reply.data(), reply.size());
  channel.Close();
}


PTCPSocket* ConnectTo(WORD port)
{
  auto* socket = new PTCPSocket;
  if (!socket->Connect(PIPSocket::Address::GetLoopback(), port)) {
    delete socket;
    return nullptr;
  }
  return socket;
}

} // namespace


TEST(SSLPrivateKey, SizesAndFiles)
{
  PSSLPrivateKey tooSmall(256);
  EXPECT_FALSE(tooSmall.IsValid());
  TempDir dir;
  EXPECT_FALSE(tooSmall.Save(dir / "small.pem"));

  ASSERT_TRUE(TestKey().IsValid());
  EXPECT_EQ(TestKey().GetModulusBits(), 2048u);

  int progressCalls = 0;
  PSSLPrivateKey small(512, [](int, int, void* arg) { ++*static_cast<int*>(arg); }, &progressCalls);
  ASSERT_TRUE(small.IsValid());
  EXPECT_GT(progressCalls, 0);

  // PEM and DER, chosen by the extension unless given.
  const PFilePath pemFile = dir / "key.pem", derFile = dir / "key.der", oddFile = dir / "key.key";
  ASSERT_TRUE(small.Save(pemFile));
  ASSERT_TRUE(small.Save(derFile));
  ASSERT_TRUE(small.Save(oddFile, false, PSSLFileTypePEM));
  EXPECT_NE(ReadFile(pemFile).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(ReadFile(derFile).find("-----BEGIN"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(pemFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const auto& [file, type, ok] : { std::tuple{ pemFile, PSSLFileTypeDEFAULT, true },
                                        std::tuple{ derFile, PSSLFileTypeDEFAULT, true },
                                        std::tuple{ oddFile, PSSLFileTypeDEFAULT, false },  // PEM read as DER
                                        std::tuple{ oddFile, PSSLFileTypePEM, true },
                                        std::tuple{ pemFile, PSSLFileTypeASN1, false },
                                        std::tuple{ pemFile, PSSLFileTypes(7), false } }) {
    PSSLPrivateKey loaded;
    EXPECT_EQ(loaded.Load(file, type), ok) << file << " " << int(type);
    EXPECT_EQ(loaded.IsValid(), ok);
    if (ok) {
      EXPECT_EQ(EVP_PKEY_eq(loaded.GetKey(), small.GetKey()), 1);
    }
    ERR_clear_error();
  }

  // A missing file leaves a system error on the library's queue.
  ERR_clear_error();
  PSSLPrivateKey missing(dir / "missing.pem");
  EXPECT_FALSE(missing.IsValid());
  bool sysError = false;
  for (unsigned long code; (code = ERR_get_error()) != 0;)
    sysError = sysError || ERR_SYSTEM_ERROR(code);
  EXPECT_TRUE(sysError);

  // An encrypted key fails rather than asking for a pass phrase.
  const PFilePath encrypted = dir / "enc.pem";
  RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -aes128 -pass pass:secret -out " +
      encrypted.str());
  ASSERT_TRUE(fs::exists(encrypted.str()));
  EXPECT_FALSE(PSSLPrivateKey(encrypted).IsValid());
  ERR_clear_error();
}


TEST(SSLCertificate, CreateRoot)
{
  PSSLCertificate cert;
  ASSERT_TRUE(cert.CreateRoot("/O=Org/CN=server", TestKey()));
  EXPECT_EQ(cert.GetSubjectName(), "/O=Org/CN=server");
  EXPECT_EQ(cert.GetIssuerName(), "/O=Org/CN=server");

  X509* x = cert.GetCertificate();
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(x, TestKey().GetKey()), 1);

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days * 86400LL + seconds, 157680000LL);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x)), 0);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  PSSLCertificate other;
  ASSERT_TRUE(other.CreateRoot("/CN=x", TestKey()));
  BIGNUM* otherSerial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(other.GetCertificate()), nullptr);
  EXPECT_NE(BN_cmp(serial, otherSerial), 0);
  BN_free(serial);
  BN_free(otherSerial);

  const struct { const char* subject; bool ok; const char* name; } cases[] = {
    { "//O=Org///CN=a b//", true, "/O=Org/CN=a b" },
    { "junk/CN=x/XX=1/=y", true, "/CN=x" },
    { "/XX=1", false, "" },
    { "", false, "" },
    { "/CN", false, "" },
  };
  for (const auto& c : cases) {
    PSSLCertificate made;
    EXPECT_EQ(made.CreateRoot(c.subject, TestKey()), c.ok) << c.subject;
    EXPECT_EQ(made.GetSubjectName(), c.name) << c.subject;
  }

  PSSLPrivateKey noKey;
  EXPECT_FALSE(cert.CreateRoot("/CN=x", noKey));
  EXPECT_FALSE(cert.IsValid());
}


TEST(SSLCertificate, CertificateAndKeyInOneFile)
{
  TempDir dir;
  const PFilePath file = dir / "server.pem";
  PSSLCertificate cert;
  ASSERT_TRUE(cert.CreateRoot("/O=Org/CN=server", TestKey()));
  ASSERT_TRUE(cert.Save(file));
  ASSERT_TRUE(TestKey().Save(file, true));

  const std::string text = ReadFile(file);
  const auto certAt = text.find("-----BEGIN CERTIFICATE-----");
  const auto keyAt = text.find("-----BEGIN PRIVATE KEY-----");
  ASSERT_NE(certAt, std::string::npos);
  ASSERT_NE(keyAt, std::string::npos);
  EXPECT_LT(certAt, keyAt);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PSSLCertificate loadedCert(file);
  PSSLPrivateKey loadedKey(file);
  ASSERT_TRUE(loadedCert.IsValid());
  ASSERT_TRUE(loadedKey.IsValid());
  EXPECT_EQ(X509_cmp(loadedCert.GetCertificate(), cert.GetCertificate()), 0);

  PSSLContext context;
  EXPECT_TRUE(context.UseCertificate(loadedCert));
  EXPECT_TRUE(context.UsePrivateKey(loadedKey));

  // DER by extension, and a key that does not match.
  ASSERT_TRUE(cert.Save(dir / "server.der"));
  PSSLCertificate der(dir / "server.der");
  ASSERT_TRUE(der.IsValid());
  EXPECT_EQ(X509_cmp(der.GetCertificate(), cert.GetCertificate()), 0);
  EXPECT_FALSE(PSSLCertificate(dir / "server.der", PSSLFileTypePEM).IsValid());

  PSSLPrivateKey otherKey(1024);
  PSSLContext mismatch;
  EXPECT_TRUE(mismatch.UseCertificate(cert));
  EXPECT_FALSE(mismatch.UsePrivateKey(otherKey));
  ERR_clear_error();
}


// Our server against the openssl client, both protocol versions.
TEST(SSLChannel, ServesOpenSSLClient)
{
  for (const char* version : { "-tls1_2", "-tls1_3" }) {
    TestServer server(ServerContext(), EchoHandler);
    const std::string output =
      RunCommand("printf 'hello\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
          " -brief -ign_eof " + version + " -CAfile " + Identity().certFile.string() + " -verify_hostname localhost");
    server.Wait();
    EXPECT_EQ(server.succeeded, 1) << output;
    EXPECT_NE(output.find("got hello"), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("Protocol version: TLSv1.") + version[6]), std::string::npos) << output;
    EXPECT_NE(output.find("Verification: OK"), std::string::npos) << output;
  }
}


TEST(SSLChannel, RefusesTLS11)
{
  TestServer server(ServerContext(), EchoHandler);
  const std::string output = RunCommand("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                                 " -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null");
  server.Wait();
  EXPECT_EQ(server.succeeded, 0);
  ASSERT_EQ(server.errors.size(), 1u);
  EXPECT_NE(server.errors[0].find("unsupported protocol"), std::string::npos) << server.errors[0];
  EXPECT_NE(output.find("alert protocol version"), std::string::npos) << output;
}


TEST(SSLChannel, ServesCurl)
{
  TestServer server(ServerContext(), [](PSSLChannel& channel, bool accepted) {
    if (!accepted)
      return;
    channel.SetReadTimeout(PTimeInterval(0, 10));
    const std::string request = ReadUntil(channel, "\r\n\r\n");
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    reply += request.substr(0, request.find("\r\n"));
    channel.Write(reply.data(), reply.size());
    channel.Close();
  });
  const std::string port = std::to_string(server.port);
  int status = -1;
  const std::string output = RunCommand("timeout 20 curl -sS --http1.1 --cacert " + Identity().certFile.string() +
                                   " --resolve localhost:" + port + ":127.0.0.1 https://localhost:" + port +
                                   "/status?x=1",
                                 &status);
  server.Wait();
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "GET /status?x=1 HTTP/1.1");
}


TEST(SSLChannel, ClientVerifiesServer)
{
  PSSLContext trusting;
  ASSERT_TRUE(trusting.AddTrustedCertificate(Identity().certificate));
  PSSLContext untrusting;

  const struct {
    PSSLContext* context;
    const char* name;
    bool verify;
    bool ok;
  } cases[] = {
    { &trusting, "localhost", true, true },
    { &trusting, "LOCALHOST", true, true },
    { &trusting, "other.example", true, false },
    { &trusting, "", true, false },
    { &untrusting, "localhost", true, false },
    { &untrusting, "other.example", false, true },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.verify ? " verify" : " no verify"));
    TestServer server(ServerContext(), EchoHandler);
    PSSLChannel client(c.context);
    client.SetServerName(c.name);
    client.SetVerifyPeer(c.verify);
    const bool connected = client.Connect(ConnectTo(server.port), true);
    EXPECT_EQ(connected, c.ok) << client.GetErrorText();
    if (connected) {
      EXPECT_EQ(client.GetProtocolVersion(), "TLSv1.3");
      client.SetReadTimeout(PTimeInterval(0, 10));
      ASSERT_TRUE(client.Write("ping\n", 5));
      EXPECT_EQ(ReadUntil(client, "\n"), "got ping\n");
    }
    else if (*c.name != '\0') {
      EXPECT_NE(client.GetErrorText().Find("certificate verify failed"), P_MAX_INDEX) << client.GetErrorText();
      EXPECT_EQ(client.GetErrorCode(), PChannel::Miscellaneous);
    }
    else
      EXPECT_EQ(client.GetErrorCode(), PChannel::BadParameter);
    client.Close();
  }
}


TEST(SSLChannel, ZeroTimeoutReadAndShutdown)
{
  PSyncPoint wrote, readDone;
  TestServer server(ServerContext(), [&](PSSLChannel& channel, bool accepted) {
    if (!accepted)
      return;
    readDone.Wait(PTimeInterval(0, 10));
    channel.Write("hello world", 11);
    wrote.Signal();
    channel.SetReadTimeout(PTimeInterval(0, 10));
    ReadUntil(channel, "\n");
    channel.Close();
  });

  PSSLChannel client;
  client.SetVerifyPeer(false);
  ASSERT_TRUE(client.Connect(ConnectTo(server.port), true));

  client.SetReadTimeout(PTimeInterval(0));
  const auto start = std::chrono::steady_clock::now();
  char buffer[64];
  EXPECT_FALSE(client.Read(buffer, sizeof(buffer)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(client.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  readDone.Signal();

  // Bytes already deciphered are delivered without waiting.
  ASSERT_TRUE(wrote.Wait(PTimeInterval(0, 10)));
  client.SetReadTimeout(PTimeInterval(0, 10));
  ASSERT_TRUE(client.Read(buffer, 5));
  EXPECT_EQ(std::string(buffer, client.GetLastReadCount()), "hello");
  client.SetReadTimeout(PTimeInterval(0));
  ASSERT_TRUE(client.Read(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer, client.GetLastReadCount()), " world");

  EXPECT_TRUE(client.Shutdown(PChannel::ShutdownReadAndWrite));
  EXPECT_TRUE(client.Write("bye\n", 4));
  EXPECT_TRUE(client.Close());
  EXPECT_FALSE(client.IsOpen());
  EXPECT_FALSE(client.Read(buffer, sizeof(buffer)));
  EXPECT_EQ(client.GetErrorCode(PChannel::LastReadError), PChannel::NotOpen);
}


TEST(SSLChannel, CloseFromAnotherThreadEndsAHandshake)
{
  PTCPSocket listener;
  ASSERT_TRUE(listener.Listen(PIPSocket::Address::GetLoopback(), 5, 0));
  std::unique_ptr<PTCPSocket> silent(ConnectTo(listener.GetPort()));
  ASSERT_NE(silent, nullptr);
  auto* socket = new PTCPSocket;
  ASSERT_TRUE(socket->Accept(listener));

  PSSLChannel channel(ServerContext());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    channel.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel.Accept(socket, true));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  closer.join();
}


// Clients that do not complete a handshake: each accept fails on its own,
// and after some hundreds of them no descriptor is left behind.
TEST(SSLChannel, BrokenClientsFailCleanly)
{
  // A real client hello, as our own client sends it.
  std::string hello;
  {
    PTCPSocket listener;
    ASSERT_TRUE(listener.Listen(PIPSocket::Address::GetLoopback(), 5, 0));
    std::thread capture([&] {
      PTCPSocket socket;
      if (!socket.Accept(listener))
        return;
      socket.SetReadTimeout(PTimeInterval(500));
      char buffer[4096];
      while (socket.Read(buffer, sizeof(buffer)))
        hello.append(buffer, socket.GetLastReadCount());
    });
    PSSLChannel client;
    client.SetVerifyPeer(false);
    EXPECT_FALSE(client.Connect(ConnectTo(listener.GetPort()), true));
    capture.join();
  }
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], 0x16);  // handshake record

  enum Kind { RandomBytes, TruncatedHello, CloseAtOnce, HelloThenClose, HelloThenSilence, NumKinds };
  std::mt19937 gen(42);
  auto runClient = [&](Kind kind, WORD port) {
    std::unique_ptr<PTCPSocket> socket(ConnectTo(port));
    if (socket == nullptr)
      return;
    switch (kind) {
      case RandomBytes: {
        std::string junk(1 + gen() % 600, '\0');
        for (char& c : junk)
          c = char(gen());
        socket->Write(junk.data(), junk.size());
        break;
      }
      case TruncatedHello:
        socket->Write(hello.data(), 1 + gen() % (hello.size() - 1));
        break;
      case CloseAtOnce:
        break;
      case HelloThenClose: {
        socket->Write(hello.data(), hello.size());
        char buffer[256];
        socket->SetReadTimeout(PTimeInterval(2000));
        socket->Read(buffer, sizeof(buffer));  // the server's first flight has begun
        break;
      }
      case HelloThenSilence: {
        socket->Write(hello.data(), hello.size());
        char buffer[8192];
        socket->SetReadTimeout(PTimeInterval(0, 5));
        while (socket->Read(buffer, sizeof(buffer)))
          ;  // until the server gives up
        break;
      }
      default:
        break;
    }
    socket->Close();
  };

  auto runRound = [&](int connections, int silentEvery) {
    TestServer server(ServerContext(), [](PSSLChannel&, bool) {}, connections, PTimeInterval(300));
    for (int i = 0; i < connections; ++i)
      runClient(i % silentEvery == silentEvery - 1 ? HelloThenSilence : Kind(i % HelloThenSilence), server.port);
    server.Wait();
    EXPECT_EQ(server.accepted, connections);
    EXPECT_EQ(server.succeeded, 0);
    return std::vector<PChannel::Errors>(server.codes);
  };

  runRound(NumKinds, NumKinds);  // the library's one-time set-up
  const int before = CountOpenFiles();
  const auto codes = runRound(300, 60);
  EXPECT_EQ(CountOpenFiles(), before);

  int timeouts = 0;
  for (PChannel::Errors code : codes)
    timeouts += code == PChannel::Timeout;
  EXPECT_EQ(timeouts, 5);
}
