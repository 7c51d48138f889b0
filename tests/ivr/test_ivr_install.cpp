// cmake --install: the Debian layout (programs in sbin and bin, the demo in
// share/vocarta, configuration in /etc/vocarta, state in /var/lib/vocarta,
// man pages, logrotate), the systemd unit checked by systemd-analyze, and
// the installed service answering calls from there.
#include <sys/stat.h>

#include <regex>

#include "ivr_run.h"

using namespace ivr_test;

namespace {

std::string Shell(const std::string& command, int* code = nullptr) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
      out.append(buf, n);
    int status = ::pclose(pipe);
    if (code != nullptr)
      *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return out;
}

// An installation into a directory of its own, as a package would lay it out.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "root";
    std::string command = std::string("DESTDIR='") + root.string() + "' '" + CMAKE_COMMAND + "' --install '" +
                          VOCARTA_BUILD_DIR + "' --prefix /usr >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  IVRDir dir;
  fs::path root;
};

}  // namespace

TEST_F(Installed, LaysOutTheServiceTheDebianWay) {
  for (const char* file : {"usr/sbin/vocarta", "usr/bin/vocarta-dial", "usr/bin/vocarta-sign",
                           "usr/share/vocarta/root.vxml", "usr/share/vocarta/settings.js",
                           "usr/share/vocarta/welcome.wav", "usr/share/man/man8/vocarta.8",
                           "usr/share/man/man1/vocarta-dial.1", "usr/share/man/man1/vocarta-sign.1",
                           "usr/lib/systemd/system/vocarta.service", "usr/lib/sysusers.d/vocarta.conf",
                           "usr/lib/tmpfiles.d/vocarta.conf", "etc/logrotate.d/vocarta"})
    EXPECT_TRUE(fs::exists(root / file)) << file;
  // Nothing of the tests.
  for (const char* dir : {"usr/bin", "usr/sbin"})
    for (const auto& entry : fs::directory_iterator(root / dir))
      EXPECT_EQ(entry.path().filename().string().find("test"), std::string::npos) << entry.path();

  std::string unit = service_test::ReadFile(root / "usr/lib/systemd/system/vocarta.service");
  for (const char* line :
       {"Type=notify\n", "ExecStart=/usr/sbin/vocarta --config /etc/vocarta/vocarta.ini --home /var/lib/vocarta\n",
        "ExecReload=/bin/kill -HUP $MAINPID\n", "WatchdogSec=", "User=vocarta\n", "CapabilityBoundingSet=\n",
        "AmbientCapabilities=\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // A capability the default ports need not (the comment tells how to add one).
  EXPECT_FALSE(std::regex_search(unit, std::regex("\n[A-Za-z]+=CAP_"))) << unit;
  EXPECT_NE(service_test::ReadFile(root / "usr/lib/sysusers.d/vocarta.conf").find("u vocarta - \"Vocarta IVR\" /var/lib/vocarta"),
            std::string::npos);
  std::string tmpfiles = service_test::ReadFile(root / "usr/lib/tmpfiles.d/vocarta.conf");
  EXPECT_NE(tmpfiles.find("d /etc/vocarta 0750 vocarta vocarta -"), std::string::npos) << tmpfiles;
  EXPECT_NE(tmpfiles.find("d /var/lib/vocarta 0750 vocarta vocarta -"), std::string::npos) << tmpfiles;
  std::string logrotate = service_test::ReadFile(root / "etc/logrotate.d/vocarta");
  EXPECT_NE(logrotate.find("systemctl kill --signal=USR1 --kill-whom=main vocarta.service"), std::string::npos);
  EXPECT_NE(Shell("man -l --warnings -E UTF-8 '" + (root / "usr/share/man/man8/vocarta.8").string() +
                  "' 2>&1 >/dev/null | head -5; man -P cat -l '" + (root / "usr/share/man/man8/vocarta.8").string() +
                  "' | head -5")
                .find("vocarta"),
            std::string::npos);
}

TEST_F(Installed, UnitPassesSystemdAnalyzeVerifyAndScoresAtMostTwoAndAHalf) {
  fs::path unit = root / "usr/lib/systemd/system/vocarta.service";
  // Verified with its program where it lies in the tree installed to.
  std::string text = service_test::ReadFile(unit);
  text = std::regex_replace(text, std::regex("ExecStart=/usr/sbin/"), "ExecStart=" + (root / "usr/sbin/").string());
  fs::path copy = dir / "vocarta.service";
  service_test::WriteFile(copy, text);
  int code = -1;
  std::string verify = Shell("systemd-analyze verify --man=no '" + copy.string() + "'", &code);
  EXPECT_EQ(code, 0) << verify;
  std::string security = Shell("systemd-analyze security --offline=yes --threshold=25 '" + unit.string() + "'", &code);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(security, m, std::regex("Overall exposure level for vocarta.service: ([0-9.]+)")))
      << security;
  double score = std::stod(m[1]);
  std::printf("systemd-analyze security: exposure %.1f\n", score);
  RecordProperty("exposure", m[1].str());
  EXPECT_LE(score, 2.5) << security;
  EXPECT_EQ(code, 0) << security;
}

TEST_F(Installed, InstalledServiceAnswersWithTheDemoFromItsHome) {
  // The unit's command line, in the installed tree: the home holds no
  // document, so the demo of share/vocarta runs.
  fs::path etc = root / "etc/vocarta";
  fs::path home = root / "var/lib/vocarta";
  fs::create_directories(etc);
  fs::create_directories(home);
  dir.WriteConfig(etc, "");
  IVRRun ivr(root / "usr/sbin", {"--config", (etc / "vocarta.ini").string(), "--home", home.string()});
  ASSERT_TRUE(ivr.started) << ivr.Output();
  Call call = Dial(dir, "700", {"--duration", "3"});
  EXPECT_GE(FindPrompt(call.heard, Prompt("welcome")), 0) << ivr.Output();
  EXPECT_TRUE(ivr.Stop()) << ivr.Output();

  // What it writes is in its home; the installation settings beside the
  // configuration, readable by the service alone.
  std::string log = service_test::ReadFile(home / "call_log.csv");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d,127\.0\.0\.1,700,3,G\.711-uLaw-64k\n)")))
      << log;
  for (const char* file : {"server.pem", "call_detail.jsonl"})
    EXPECT_TRUE(fs::exists(home / file)) << file;
  struct stat st {};
  ASSERT_EQ(stat((etc / "vocarta-install.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root / "usr/sbin/call_log.csv"));
}
