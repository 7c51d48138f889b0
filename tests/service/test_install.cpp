// Installation settings files: made private, completed, refused when malformed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <kalcore/pinstall.h>

#include "service_run.h"

using namespace service_test;

namespace {

// Gives each test a fresh directory and a path in it that does not exist yet, so the test itself
// decides whether Load() meets no file, a partial one or a malformed one. The loaded settings live
// in PInstallSettings, not here.
class InstallSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X characters in place, so the template must be a
    // writable string.
    std::string tmpl = (fs::temp_directory_path() / "vocarta-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    file = dir / "site-install.ini";
  }
  void TearDown() override {
    // With an error_code, a failed removal does not throw out of TearDown().
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  PFilePath File() const { return PFilePath(file.string()); }

  fs::path dir;
  fs::path file;
};

TEST_F(InstallSettings, FirstLoadCreatesPrivateFileAndLaterLoadsKeepIt) {
  ASSERT_TRUE(PInstallSettings::Load(File())) << PInstallSettings::GetLoadError();
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PInstallSettings::GetFile(), File());

  EXPECT_EQ(PInstallSettings::GetString(PInstallSettings::AdminPassword), "bluepine");
  PBYTEArray passwordKey = PInstallSettings::GetKey(PInstallSettings::PasswordKey);
  PBYTEArray signatureKey = PInstallSettings::GetKey(PInstallSettings::SignatureKey);
  EXPECT_EQ(passwordKey.GetSize(), 16u);
  EXPECT_EQ(signatureKey.GetSize(), 16u);
  // Length checks alone would pass if one value served for both keys.
  EXPECT_FALSE(passwordKey == signatureKey);
  // Asked for as a key, a text setting gives an empty array, not its characters as bytes.
  EXPECT_TRUE(PInstallSettings::GetKey(PInstallSettings::AdminPassword).IsEmpty());
  EXPECT_TRUE(PInstallSettings::GetNoVerifyHosts().IsEmpty());

  const std::string text = ReadFile(file);
  ASSERT_TRUE(PInstallSettings::Load(File()));
  // The second Load() finds a complete file, so it must neither rewrite it nor make new keys.
  EXPECT_EQ(ReadFile(file), text);
  EXPECT_TRUE(PInstallSettings::GetKey(PInstallSettings::PasswordKey) == passwordKey);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(InstallSettings, MissingKeysAreAddedAndEverythingElseKept) {
  const std::string own = "; kept by the installer\n[Installation]\nAdmin Password = s3cret \n"
                          "TLS No Verify Hosts=localhost, Gateway.example  test.local\n";
  WriteFile(file, own);
  chmod(file.c_str(), 0600);
  ASSERT_TRUE(PInstallSettings::Load(File())) << PInstallSettings::GetLoadError();

  EXPECT_EQ(PInstallSettings::GetString(PInstallSettings::AdminPassword), "s3cret");
  EXPECT_EQ(PInstallSettings::GetKey(PInstallSettings::PasswordKey).GetSize(), 16u);
  EXPECT_EQ(PInstallSettings::GetKey(PInstallSettings::SignatureKey).GetSize(), 16u);
  // A comma with a space and a run of two spaces each count as one separator, so the line gives
  // three hosts and no empty entries.
  EXPECT_EQ(PInstallSettings::GetNoVerifyHosts().GetSize(), 3u);
  EXPECT_TRUE(PInstallSettings::IsNoVerifyHost("gateway.EXAMPLE"));
  EXPECT_TRUE(PInstallSettings::IsNoVerifyHost("test.local"));
  // Case is ignored, but the whole name must match: this is only the tail of a listed host.
  EXPECT_FALSE(PInstallSettings::IsNoVerifyHost("example"));

  const std::string text = ReadFile(file);
  // rfind() with position 0 is a "starts with" test: added keys must come after the original
  // bytes, whose comment and odd spacing stay.
  EXPECT_EQ(text.rfind(own, 0), 0u) << text;
  EXPECT_NE(text.find("Password Key="), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallSettings, MalformedFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[Installation]\nAdmin Password=x\nnot a setting\n", "line 3: not a \"key=value\" setting"},
      {"Password Key=0123\n", "line 1: Password Key is not 32 hex digits"},
      {"Signature Key=0123456789abcdef0123456789abcdeg\n", "line 1: Signature Key is not 32 hex digits"},
  };
  // What was in force before stays in force.
  ASSERT_TRUE(PInstallSettings::Load(PFilePath((dir / "good-install.ini").string())));
  // These keys came from another file, so a refused Load() that cleared or replaced them would
  // show below.
  PBYTEArray before = PInstallSettings::GetKey(PInstallSettings::SignatureKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    EXPECT_FALSE(PInstallSettings::Load(File()));
    EXPECT_NE(PInstallSettings::GetLoadError().Find(c.error), P_MAX_INDEX) << PInstallSettings::GetLoadError();
    // The line itself is not quoted back: it may hold a secret.
    EXPECT_EQ(ReadFile(file), c.text);
    EXPECT_TRUE(PInstallSettings::GetKey(PInstallSettings::SignatureKey) == before);
  }
}

}  // namespace
