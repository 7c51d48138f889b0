// The HTTPS service process in this test process: the certificate file's
// life, TLS only on the listener, the redirect of plain HTTP.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "kalclass/shttpsvc.h"
#include "web_client.h"

namespace fs = std::filesystem;
using web_test::Curl;
using web_test::Exchange;

namespace {

class TestSecureService : public PSecureHTTPServiceProcess {
  PCLASSINFO(TestSecureService, PSecureHTTPServiceProcess)

 public:
  static const Info& TestInfo() {
    static const Info info = [] {
      Info i{};
      i.productName = "Secure Product";
      i.manufacturersName = "Testmaker";
      i.majorVersion = 1;
      i.buildStatus = ReleaseCode;
      i.buildNumber = 1;
      i.compilationDate = "01:02:03Jan  1 2025";
      return i;
    }();
    return info;
  }
  TestSecureService() : PSecureHTTPServiceProcess(TestInfo()) {}
  ~TestSecureService() override { StopListening(); }
  void Main() override {}
  void OnControl() override {}
  void OnConfigChanged() override {}
  bool Initialise(const char*) override { return true; }
};

TestSecureService* service = nullptr;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SecureService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "shttpsvc-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    pem = dir / "server.pem";
  }
  void TearDown() override {
    service->StopListening();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(service->GetListenerPort()) + "/" + path;
  }
  // The subject of the certificate the server presents.
  std::string ServedSubject() const {
    return web_test::Command("echo | openssl s_client -connect 127.0.0.1:" +
                             std::to_string(service->GetListenerPort()) +
                             " 2>/dev/null | openssl x509 -noout -subject");
  }

  fs::path dir;
  fs::path pem;
};

TEST_F(SecureService, CertificateFileIsMadeOnceAndABadOneKeepsThePairInForce) {
  ASSERT_TRUE(service->SetServerCertificate(pem.string(), true));
  std::string made = ReadFile(pem);
  EXPECT_EQ(made.find("-----BEGIN CERTIFICATE-----"), 0u);
  EXPECT_GT(made.find("-----BEGIN PRIVATE KEY-----"), made.find("-----END CERTIFICATE-----"));
  struct stat st {};
  ASSERT_EQ(stat(pem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(pem.string() + ".new"));

  std::string info = web_test::Command("openssl x509 -in " + pem.string() + " -noout -subject -text");
  EXPECT_NE(info.find("O = Testmaker, CN = Secure Product@"), std::string::npos) << info;
  EXPECT_NE(info.find("Public-Key: (2048 bit)"), std::string::npos) << info;
  EXPECT_NE(info.find("sha256WithRSAEncryption"), std::string::npos) << info;

  // Loaded again, not made again.
  ASSERT_TRUE(service->SetServerCertificate(pem.string(), true));
  EXPECT_EQ(ReadFile(pem), made);

  ASSERT_TRUE(service->ListenForHTTP(WORD(0)));
  service->GetHTTPSpace().AddResource(new PServiceHTTPString("hi", "hello"), PHTTPSpace::Overwrite);
  EXPECT_EQ(Curl("-k " + URL("hi")), "hello");
  const std::string subject = ServedSubject();
  EXPECT_NE(subject.find("CN = Secure Product@"), std::string::npos) << subject;

  // Files that fail leave the pair in force, and are not touched.
  fs::path other = dir / "other.pem";
  const std::string cases[] = {"", "junk", made.substr(0, made.find("-----BEGIN PRIVATE KEY-----"))};
  for (const std::string& content : cases) {
    std::ofstream(other, std::ios::binary | std::ios::trunc) << content;
    EXPECT_FALSE(service->SetServerCertificate(other.string(), true)) << content;
    EXPECT_EQ(ReadFile(other), content);
  }
  // A certificate with another certificate's key.
  fs::path second = dir / "second.pem";
  ASSERT_TRUE(service->SetServerCertificate(second.string(), true, "/O=Other/CN=second"));
  std::string secondText = ReadFile(second);
  std::string mixed = made.substr(0, made.find("-----BEGIN PRIVATE KEY-----")) +
                      secondText.substr(secondText.find("-----BEGIN PRIVATE KEY-----"));
  std::ofstream(other, std::ios::binary | std::ios::trunc) << mixed;
  EXPECT_FALSE(service->SetServerCertificate(other.string(), false));
  EXPECT_NE(ServedSubject().find("CN = second"), std::string::npos);
  EXPECT_EQ(Curl("-k " + URL("hi")), "hello");
}

TEST_F(SecureService, OnlyTLSIsServedAndPlainHTTPIsRedirected) {
  ASSERT_TRUE(service->SetServerCertificate(pem.string(), true));
  ASSERT_TRUE(service->ListenForHTTP(WORD(0)));
  int port = service->GetListenerPort();
  service->GetHTTPSpace().AddResource(new PServiceHTTPString("status", "fine"), PHTTPSpace::Overwrite);

  EXPECT_EQ(Exchange(port, "GET /status HTTP/1.1\r\nHost: box:8443\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: https://box:8443/status\r\n\r\n");
  std::string bare = Exchange(port, "GET /status HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(std::regex_match(bare, std::regex("HTTP/1\\.1 301 Moved Permanently\r\nLocation: https://[0-9.]+:" +
                                                std::to_string(port) + "\r\n\r\n")))
      << bare;
  // A Host field cannot add header lines.
  std::string odd = Exchange(port, "GET / HTTP/1.1\r\nHost: a\rSet-Cookie: x\r\n\r\n");
  EXPECT_EQ(odd.find("\rSet-Cookie"), std::string::npos) << odd;

  // TLS passes the detection; old protocol versions do not get in.
  EXPECT_EQ(Curl("-k " + URL("status")), "fine");
  std::string old = Curl("-k --tlsv1.1 --tls-max 1.1 " + URL("status"));
  EXPECT_EQ(old.find("fine"), std::string::npos) << old;
  EXPECT_EQ(Curl("-k " + URL("status")), "fine");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static TestSecureService process;
  service = &process;
  return RUN_ALL_TESTS();
}
