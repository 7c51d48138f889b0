// The Vocarta process object in this process: what Initialise makes of the
// "Parameters" section.
#include <gtest/gtest.h>

#include <regex>

#include "service_run.h"
#include "vocarta/main.h"

using namespace service_test;

namespace {

// A configuration store of its own for each test, in a fresh directory.
class VocartaParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vocarta-params-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    store = dir / "vocarta.ini";
    ASSERT_TRUE(PConfig::SetStoreFile(PFilePath(store.string())));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The web server on a free port, its certificate in the test's directory.
  std::string WebParameters() const {
    return "[Parameters]\nHTTP Port=" + httpPort + "\nCertificate=" + (dir / "server.pem").string() + "\n";
  }

  void WriteParameters(const std::string& lines) {
    WriteFile(store, WebParameters() + lines);
    // The store caches what it read; point it at the file again.
    ASSERT_TRUE(PConfig::SetStoreFile(PFilePath(store.string())));
  }

  fs::path dir;
  fs::path store;
  std::string httpPort = std::to_string(test_ports::FreePort());
};

TEST_F(VocartaParameters, LogLevelSetsTraceLevel) {
  struct Case {
    const char* logLevel;
    int expectedLog;
    unsigned expectedTrace;
  };
  const Case cases[] = {{"0", 0, 0}, {"1", 1, 0}, {"2", 2, 0}, {"3", 3, 1}, {"5", 5, 3}, {"9", 9, 7}};
  Vocarta vocarta;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLevel);
    WriteParameters(std::string("Log Level=") + c.logLevel + "\n");
    ASSERT_TRUE(vocarta.Initialise("Started"));
    EXPECT_EQ(vocarta.GetLogLevel(), c.expectedLog);
    EXPECT_EQ(PTrace::GetLevel(), c.expectedTrace);
  }
}

TEST_F(VocartaParameters, MissingKeysGiveDefaultsAndAreNotWritten) {
  Vocarta vocarta;
  vocarta.SetLogLevel(PSystemLog::Debug);
  WriteParameters("");
  ASSERT_TRUE(vocarta.Initialise("Started"));
  // "Log Level" defaults to the level in force.
  EXPECT_EQ(vocarta.GetLogLevel(), PSystemLog::Debug);
  EXPECT_EQ(vocarta.GetParameters()->GetString("Voice Document File"), "root.vxml");
  // With none in the home, the installation's demo.
  EXPECT_EQ(PFilePath(vocarta.GetVXMLFile()).GetFileName(), "root.vxml");
  EXPECT_EQ(vocarta.GetCallLogFile(), "call_log.csv");
  EXPECT_FALSE(vocarta.GetAllowG7231());
  EXPECT_EQ(ReadFile(store), WebParameters());

  WriteParameters("Voice Document File=menu.vxml\nCall Log File=/var/log/calls.csv\nAllow G.723.1=True\n");
  ASSERT_TRUE(vocarta.Initialise("Restarted"));
  EXPECT_EQ(vocarta.GetVXMLFile(), "menu.vxml");
  EXPECT_EQ(vocarta.GetCallLogFile(), "/var/log/calls.csv");
  EXPECT_TRUE(vocarta.GetAllowG7231());
}

TEST_F(VocartaParameters, ABadCertificateKeepsThePreviousPagesAndListener) {
  Vocarta vocarta;
  WriteParameters("Call Log File=first.csv\n");
  ASSERT_TRUE(vocarta.Initialise("Started"));
  PHTTPResource* page = vocarta.GetHTTPSpace().FindResource(PURL("Parameters"));
  ASSERT_NE(page, nullptr);
  WORD port = vocarta.GetListenerPort();
  ASSERT_NE(port, 0);

  WriteFile(dir / "server.pem", "not a certificate\n");
  WriteParameters("Call Log File=second.csv\n");
  EXPECT_FALSE(vocarta.Initialise("Restarted"));
  EXPECT_EQ(vocarta.GetHTTPSpace().FindResource(PURL("Parameters")), page);
  EXPECT_EQ(vocarta.GetListenerPort(), port);
  EXPECT_EQ(ReadFile(dir / "server.pem"), "not a certificate\n");
}

TEST_F(VocartaParameters, ProductRecordDateAndKey) {
  const Vocarta::Info& info = Vocarta::GetProductInfo();
  // Time of day directly followed by the date: "hh:mm:ssMmm dd yyyy".
  EXPECT_TRUE(std::regex_match(std::string(info.compilationDate),
                               std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}")))
      << info.compilationDate;
  PBYTEArray key = PInstallSettings::GetKey(PInstallSettings::SignatureKey);
  ASSERT_EQ(key.GetSize(), info.signatureKey.size());
  EXPECT_TRUE(std::equal(key.begin(), key.end(), info.signatureKey.begin()));
}

}  // namespace
