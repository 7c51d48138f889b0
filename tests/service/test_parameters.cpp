// The table of settings: what a configuration file's values, sections and
// lines make of it, and the form built from it.
#include <gtest/gtest.h>

#include "kalclass/httpsvc.h"
#include "service_run.h"
#include "vocarta/parameters.h"

using namespace service_test;

namespace {

// Sends text down the path a real configuration takes: written to a file, opened by PConfig, then
// checked by Parameters::Values::Read(). Line numbers in the issues are therefore those of the
// file as written.
class ParameterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vocarta-table-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Reads `text` as the file; one new file per call, so no cache is in the way.
  bool Read(const std::string& text, Parameters::Values& values, std::vector<Parameters::Issue>& issues) {
    fs::path file = dir / ("case" + std::to_string(++files) + ".ini");
    WriteFile(file, text);
    PConfig cfg(PFilePath(file.string()), Parameters::Section);
    // The log level's default comes from the caller, here 3. The result is false once there is an
    // error; warnings alone leave it true.
    return Parameters::Values::Read(cfg, Parameters::Defaults{{"Log Level", "3"}}, values, issues);
  }

  fs::path dir;
  int files = 0;
};

// Each case holds exactly one mistake, and one mistake must give exactly one issue.
TEST_F(ParameterFile, BadValuesAreErrorsNamingLineKeyValueAndRange) {
  struct Case {
    const char* lines;  // after "[Parameters]" on line 1
    unsigned line;
    const char* text;
  };
  const Case cases[] = {
      {"HTTP Port=abc", 2, "\"HTTP Port\" = \"abc\" is not a whole number; allowed: 1 to 65535"},
      {"HTTP Port=70000", 2, "\"HTTP Port\" = \"70000\" is out of range; allowed: 1 to 65535"},
      {"Log Level=9\nHTTP Port=99999", 3, "\"HTTP Port\" = \"99999\" is out of range"},
      {"HTTP Port=0", 2, "\"HTTP Port\" = \"0\" is out of range"},
      {"HTTP Port=8080x", 2, "is not a whole number"},
      {"HTTP Port=99999999999999999999", 2, "is not a whole number"},
      {"Log Level=abc", 2, "\"Log Level\" = \"abc\" is not a whole number; allowed: 0 to 9"},
      {"Log Level=-1", 2, "\"Log Level\" = \"-1\" is out of range; allowed: 0 to 9"},
      {"H.323 Port=0", 2, "\"H.323 Port\" = \"0\" is out of range; allowed: 1 to 65535"},
      {"Bandwidth=99", 2, "\"Bandwidth\" = \"99\" is out of range; allowed: 100 to 10000000"},
      {"IP Type Of Service=256", 2, "allowed: 0 to 255"},
      {"Allow G.723.1=maybe", 2, "\"Allow G.723.1\" = \"maybe\" is not a boolean; allowed: True or False"},
      {"H.323 Bind IP=10.0.0.300", 2, "\"H.323 Bind IP\" = \"10.0.0.300\" is not an IP address"},
      {"Certificate=", 2, "\"Certificate\" = \"\" is empty; allowed: a file name"},
      {"HTTP Port=1720\nH.323 Port=1720", 3, "\"HTTP Port\" and \"H.323 Port\" are both 1720"},
      {"RTP Port Base=20000\nRTP Port Max=20000", 3,
       "\"RTP Port Max\" 20000 is below \"RTP Port Base\" 20000 + 1: the range holds no RTP/RTCP pair"},
      {"RTP Port Max=80000", 2, "\"RTP Port Max\" = \"80000\" is out of range; allowed: 1025 to 65535"},
      {"E.164 Numbers=5000, 12a4", 2, "\"E.164 Numbers\" holds \"12a4\", which is not a number"},
      {"External Address=*", 2, "\"External Address\" must be one address, not *"},
      {"External Address=203.0.113.300", 2, "\"External Address\" = \"203.0.113.300\" is not an IP address"},
      {"Registration Time To Live=-5", 2, "allowed: 0 to 86400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Parameters::Values values;
    std::vector<Parameters::Issue> issues;
    EXPECT_FALSE(Read(std::string("[Parameters]\n") + c.lines + "\n", values, issues));
    // Stops the case if the count is wrong, since the checks below read the first element.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].severity, Parameters::Issue::Error);
    EXPECT_EQ(issues[0].line, c.line);
    EXPECT_NE(issues[0].text.Find(c.text), P_MAX_INDEX) << issues[0].text;
    // The file is named, with the line.
    EXPECT_NE(issues[0].AsString().Find(".ini, line " + PString::Num(c.line) + ": "), P_MAX_INDEX)
        << issues[0].AsString();
  }
}

TEST_F(ParameterFile, UnknownAndRepeatedNamesAreWarningsWithTheNearestName) {
  struct Case {
    const char* file;
    unsigned line;
    const char* text;
  };
  const Case cases[] = {
      {"[Paramters]\nHTTP Port=8080\n", 1, "unknown section [Paramters], its keys are not used; did you mean [Parameters]?"},
      {"[Parameters]\nHTTP Prot=8080\n", 2, "unknown key \"HTTP Prot\" in [Parameters] is not used; did you mean \"HTTP Port\"?"},
      {"[Parameters]\nlog level=3\nVoice Dokument File=x.vxml\n", 3, "did you mean \"Voice Document File\"?"},
      {"[Parameters]\nFrobnicate=1\n", 2, "unknown key \"Frobnicate\" in [Parameters] is not used"},
      {"[Parameters]\nHTTP Port=8080\nLog Level=3\nHTTP Port=8081\n", 4,
       "\"HTTP Port\" is given again (also on line 2); the last value is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Parameters::Values values;
    std::vector<Parameters::Issue> issues;
    // Warnings do not make the file unusable.
    EXPECT_TRUE(Read(c.file, values, issues));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].severity, Parameters::Issue::Warning);
    EXPECT_EQ(issues[0].line, c.line);
    EXPECT_NE(issues[0].text.Find(c.text), P_MAX_INDEX) << issues[0].text;
  }
  // A word that is like no key gets no suggestion.
  Parameters::Values values;
  std::vector<Parameters::Issue> issues;
  // The table above compares only part of the message, so a suggestion added at its end would go
  // unnoticed there. This reads the same text again to rule that out.
  Read("[Parameters]\nFrobnicate=1\n", values, issues);
  EXPECT_EQ(issues.at(0).text.Find("did you mean"), P_MAX_INDEX) << issues[0].text;
}

TEST_F(ParameterFile, GoodValuesAndDefaults) {
  Parameters::Values values;
  std::vector<Parameters::Issue> issues;
  // Spaces round a value are dropped, "yes" counts as true, and this file name may be empty,
  // unlike the certificate's.
  ASSERT_TRUE(Read("[Parameters]\nHTTP Port = 8080 \nAllow G.723.1=yes\nCall Detail File=\n", values, issues));
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(values.GetInteger("HTTP Port"), 8080);
  // IsSet() tells a value given in the file from a default, which the getters do not.
  EXPECT_TRUE(values.IsSet("HTTP Port"));
  EXPECT_TRUE(values.GetBoolean("Allow G.723.1"));
  EXPECT_EQ(values.GetString("Call Detail File"), "");
  // Missing keys: the table's default, or the one the service gives.
  EXPECT_FALSE(values.IsSet("H.323 Port"));
  EXPECT_EQ(values.GetInteger("H.323 Port"), 1720);
  EXPECT_EQ(values.GetString("H.323 Bind IP"), "*");
  // The default that Read() passed in.
  EXPECT_EQ(values.GetInteger("Log Level"), 3);
  EXPECT_EQ(values.GetString("Voice Document File"), "root.vxml");
}

TEST(ParameterTable, EveryRowIsWhole) {
  for (const Parameters::Parameter& p : Parameters::Table()) {
    SCOPED_TRACE(p.key);
    EXPECT_NE(p.help, nullptr);
    // Compares addresses, not names: if two rows shared a key, the lookup could return only one of
    // them and the other would fail here.
    EXPECT_EQ(Parameters::Find(PCaselessString(p.key)), &p);
    if (p.kind == Parameters::Kind::Integer) {
      EXPECT_LT(p.low, p.high);
    }
    // A default as stored must pass the row's own check.
    if (p.defaultValue != nullptr) {
      Parameters::Values values;
      std::vector<Parameters::Issue> issues;
      // The layout is built by hand with this one key, so no file is needed and a failure points
      // to the row named in the trace.
      PConfig::Layout layout;
      layout.keys.push_back({Parameters::Section, p.key, p.defaultValue, 1});
      EXPECT_TRUE(Parameters::Values::Read(layout, {{"Log Level", "3"}, {"HTTP Port", "42420"}}, values, issues))
          << (issues.empty() ? PString() : issues[0].AsString());
    }
  }
}

TEST(ParameterTable, NearestNameIsASlipNotAnotherWord) {
  std::vector<PString> names = {"HTTP Port", "H.323 Port", "Log Level"};
  // Two swapped letters are near enough for a suggestion, as is the missing dot below; a wholly
  // different word gives an empty string.
  EXPECT_EQ(Parameters::Nearest("HTTP Prot", names), "HTTP Port");
  EXPECT_EQ(Parameters::Nearest("h.323 port", names), "");  // the same name, only another case
  EXPECT_EQ(Parameters::Nearest("H323 Port", names), "H.323 Port");
  EXPECT_EQ(Parameters::Nearest("Colour", names), "");
}

}  // namespace
