// cmake --install: the program directory with the binary and the demo, the
// systemd unit, its user and permissions; the installed service answers calls.
#include <regex>

#include "ivr_run.h"

using namespace ivr_test;

TEST(IVRInstall, InstalledServiceAnswersWithTheDemoAndItsUnitRunsItInTheForeground) {
  IVRDir dir;
  fs::path prefix = dir / "prefix";
  std::string command = std::string("'") + CMAKE_COMMAND + "' --install '" + VOCARTA_BUILD_DIR + "' --prefix '" +
                        prefix.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  fs::path program = prefix / "lib" / "vocarta";
  for (const char* file : {"vocarta", "root.vxml", "more.vxml", "welcome.wav", "goodbye.wav"})
    EXPECT_TRUE(fs::exists(program / file)) << file;

  std::string unit = service_test::ReadFile(prefix / "lib" / "systemd" / "system" / "vocarta.service");
  // In the foreground: the binary with no options.
  EXPECT_NE(unit.find("ExecStart=" + (program / "vocarta").string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
  EXPECT_NE(unit.find("User=vocarta"), std::string::npos);
  EXPECT_NE(service_test::ReadFile(prefix / "lib" / "sysusers.d" / "vocarta.conf").find("u vocarta "),
            std::string::npos);
  EXPECT_NE(service_test::ReadFile(prefix / "lib" / "tmpfiles.d" / "vocarta.conf")
                .find("d " + program.string() + " 1770 root vocarta"),
            std::string::npos);
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    std::string verify = "systemd-analyze verify '" + (prefix / "lib" / "systemd" / "system" / "vocarta.service").string() +
                         "' 2>&1";
    EXPECT_EQ(std::system((verify + " >/dev/null").c_str()), 0) << verify;
  }

  // The installed program directory is the service's home.
  dir.WriteConfig(program, "");
  IVRRun ivr(program);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  Call call = Dial(dir, "700", {"--duration", "3"});
  EXPECT_GE(FindPrompt(call.heard, Prompt("welcome")), 0) << ivr.Output();
  EXPECT_TRUE(ivr.Stop()) << ivr.Output();
  std::string log = service_test::ReadFile(program / "call_log.csv");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d,127\.0\.0\.1,700,3,G\.711-uLaw-64k\n)")))
      << log;
}
