// The service framework and the Vocarta process, run for real as a child
// process: start-up, signals, command line, refusals, daemon mode.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "service_run.h"

using namespace service_test;

namespace {

// Tests copy the binary into a fresh program directory, launch it there and collect its output
// through pipes. Started doubles as the readiness mark: a test that signals a direct child waits
// for it first, and some tests of a refused start check that it is absent. The exit status, the
// captured text and the files left in the directory then decide the outcome. The daemon test
// differs in that the process it stops is not a direct child, so this program has to adopt it
// before it can wait for it.
const char* const Started = "Service Telvane IVR Started";

// Lets a daemon that leaves its launcher be reaped (and its exit code seen) here.
class Subreaper : public ::testing::Environment {
 public:
  // When the launcher exits, the kernel hands its orphaned daemon to the nearest subreaper above
  // it. Without this the daemon would go to another process, waitpid here would fail, and
  // WaitForExit would return with ended still false.
  void SetUp() override { prctl(PR_SET_CHILD_SUBREAPER, 1); }
};
// The initialiser runs before main, so SetUp is done before the first test starts. GoogleTest owns
// the object and deletes it; the pointer exists just to make the registration happen.
[[maybe_unused]] const auto* const subreaper = ::testing::AddGlobalTestEnvironment(new Subreaper);

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsWithExitCodeZero) {
  ProgramDir dir;
  WriteParameters(dir);
  ServiceRun run(dir, {});
  // A signal sent before the service has its handlers in place would take the default action and
  // kill it, giving code -15 for SIGTERM instead of 0.
  ASSERT_TRUE(run.WaitForOutput(Started)) << run.Stderr();
  // The start-up message says what runs where.
  EXPECT_NE(run.Stderr().find("Telvane IVR 1.0.4 starting"), std::string::npos) << run.Stderr();

  Exit e = run.Stop(GetParam());
  ASSERT_TRUE(e.ended) << "still running after the stop signal\n" << run.Stderr();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0) << run.Stderr();
  // Stop empties both pipes after the exit, so the last lines written are already in Stderr() and
  // need no further wait.
  EXPECT_NE(run.Stderr().find(std::string("stopping on ") + (GetParam() == SIGINT ? "SIGINT" : "SIGTERM")),
            std::string::npos)
      << run.Stderr();
  RecordProperty("stop_ms", static_cast<int>(e.milliseconds));
  std::printf("stop on signal %d took %ld ms\n", GetParam(), e.milliseconds);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM));

TEST(Service, HangupReadsTheConfigurationAgain) {
  ProgramDir dir;
  WriteParameters(dir);
  ServiceRun run(dir, {});
  ASSERT_TRUE(run.WaitForOutput(Started)) << run.Stderr();

  // Debug level shows the parameters the re-initialisation read.
  WriteParameters(dir, "Log Level=4\nVoice Document File=other.vxml\n");
  // WriteParameters asks for a free port each time, so the file read on this signal may change
  // HTTP Port as well.
  run.Signal(SIGHUP);
  // WaitForOutput searches all text since the start, so each awaited string must be one that
  // earlier steps could not have printed. "Restarted" does not match Started, and other.vxml first
  // appears in the second file.
  EXPECT_TRUE(run.WaitForOutput("Service Telvane IVR Restarted")) << run.Stderr();
  EXPECT_TRUE(run.WaitForOutput("Voice Document File other.vxml")) << run.Stderr();

  // A file that cannot be parsed is not applied in part; the service runs on.
  WriteFile(dir / "vocarta.ini", "[Parameters]\nLog Level=4\nAdmin Password secret\n");
  run.Signal(SIGHUP);
  EXPECT_TRUE(run.WaitForOutput("not re-initialised on SIGHUP, the settings in force are kept")) << run.Stderr();
  EXPECT_NE(run.Stderr().find("vocarta.ini, line 3"), std::string::npos) << run.Stderr();
  // Signal 0 delivers nothing and just asks whether the pid exists. The clean stop below shows
  // that the process still handles signals.
  EXPECT_EQ(kill(run.Pid(), 0), 0);

  Exit e = run.Stop(SIGTERM);
  EXPECT_TRUE(e.ended && e.exited);
  EXPECT_EQ(e.code, 0) << run.Stderr();
}

struct CommandLineCase {
  std::vector<std::string> args;
  int code;
  bool onStdout;  // else stderr
  // Each of these must appear in the one stream that onStdout selects.
  std::vector<std::string> texts;
};

// GoogleTest finds this by argument lookup and shows the command line as the parameter, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
  for (const std::string& a : c.args)
    *os << a << ' ';
}

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, ExitsWithCodeAndText) {
  const CommandLineCase& c = GetParam();
  ProgramDir dir;
  // No WriteParameters before this run: the last check below needs vocarta.ini to be absent unless
  // the process made it.
  ServiceRun run(dir, c.args);
  Exit e = run.WaitForExit();
  ASSERT_TRUE(e.ended) << "kept running";
  EXPECT_EQ(e.code, c.code) << run.Stderr();
  const std::string& text = c.onStdout ? run.Stdout() : run.Stderr();
  for (const std::string& t : c.texts)
    EXPECT_NE(text.find(t), std::string::npos) << "missing \"" << t << "\" in:\n" << text;
  // Nothing ran, so nothing was left behind.
  EXPECT_FALSE(fs::exists(dir / "vocarta-install.ini"));
  EXPECT_FALSE(fs::exists(dir / "vocarta.ini"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CommandLineCase{{"--help"}, 0, true, {"Usage: vocarta [options]", "--config FILE", "--daemon"}},
        CommandLineCase{{"--version"}, 0, true, {"Telvane IVR 1.0.4 by Brackwater"}},
        CommandLineCase{{"--bogus"}, 2, false, {"unknown option \"--bogus\"", "Usage:"}},
        CommandLineCase{{"stray"}, 2, false, {"unexpected argument \"stray\"", "Usage:"}},
        CommandLineCase{{"--config"}, 2, false, {"--config needs a value", "Usage:"}},
        CommandLineCase{{"--log-level", "10"}, 2, false, {"--log-level needs a level from 0 to 9", "Usage:"}},
        CommandLineCase{{"--trace-level=x"}, 2, false, {"--trace-level needs a level", "Usage:"}},
        CommandLineCase{{"--daemon=yes"}, 2, false, {"--daemon takes no value", "Usage:"}}));

TEST(Service, MalformedConfigurationIsRefusedAndKept) {
  ProgramDir dir;
  const std::string config = "[Parameters]\nLog Level=3\nthis line is no setting\nHTTP Port=42420\n";
  WriteFile(dir / "vocarta.ini", config);
  ServiceRun run(dir, {});
  Exit e = run.WaitForExit();
  ASSERT_TRUE(e.ended);
  EXPECT_NE(e.code, 0);
  EXPECT_NE(run.Stderr().find("vocarta.ini, line 3"), std::string::npos) << run.Stderr();
  EXPECT_EQ(run.Stderr().find(Started), std::string::npos);
  // Both helpers open the file in binary mode, so this compares byte for byte.
  EXPECT_EQ(ReadFile(dir / "vocarta.ini"), config);
}

TEST(Service, SecondInstanceOnTheSameConfigurationIsRefused) {
  ProgramDir dir;
  WriteParameters(dir);
  ServiceRun first(dir, {});
  ASSERT_TRUE(first.WaitForOutput(Started)) << first.Stderr();

  // Sharing the directory means sharing the configuration file, which is what the two instances
  // collide on.
  ServiceRun second(dir, {});
  Exit e = second.WaitForExit();
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(second.Stderr().find("already running"), std::string::npos) << second.Stderr();
  EXPECT_NE(second.Stderr().find("pid " + std::to_string(first.Pid())), std::string::npos) << second.Stderr();

  // The first one is untouched by that and stops normally.
  EXPECT_EQ(kill(first.Pid(), 0), 0);
  Exit f = first.Stop(SIGTERM);
  EXPECT_TRUE(f.ended && f.exited);
  EXPECT_EQ(f.code, 0);

  // With the first gone, the lock is free again.
  ServiceRun third(dir, {});
  EXPECT_TRUE(third.WaitForOutput(Started)) << third.Stderr();
  // Exit starts with code -1, so a 0 here also proves that the process ended in time.
  EXPECT_EQ(third.Stop(SIGINT).code, 0);
}

TEST(Service, DaemonWritesPidFileAndStopsOnTerm) {
  ProgramDir dir;
  WriteParameters(dir);
  ServiceRun launcher(dir, {"--daemon", "--log-file", (dir / "service.log").string()});
  // This reads until both pipes close, so it returns only if the daemon has let go of the stdout
  // and stderr it inherited.
  Exit l = launcher.WaitForExit();
  ASSERT_TRUE(l.ended);
  ASSERT_EQ(l.code, 0) << launcher.Stderr();

  std::smatch m;
  // The matches in m point into this string, so it is a reference to the launcher's own buffer,
  // which outlives them.
  const std::string& out = launcher.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("running in the background, pid ([0-9]+)"))) << out;
  pid_t daemonPid = std::stoi(m[1]);
  EXPECT_NE(daemonPid, launcher.Pid());

  // The launcher returns once the daemon has started.
  EXPECT_EQ(ReadFile(dir / "vocarta.pid"), std::to_string(daemonPid) + "\n");
  EXPECT_NE(ReadFile(dir / "service.log").find(Started), std::string::npos);

  auto since = Clock::now();
  ASSERT_EQ(kill(daemonPid, SIGTERM), 0);
  // No ServiceRun owns the daemon, so the free function waits on its pid directly.
  Exit d = service_test::WaitForExit(daemonPid, since, milliseconds(10000));
  // The kill comes before the assertion, which leaves the test on failure and would otherwise
  // leave the daemon running.
  if (!d.ended)
    kill(daemonPid, SIGKILL);
  ASSERT_TRUE(d.ended) << "daemon still running; its log:\n" << ReadFile(dir / "service.log");
  EXPECT_TRUE(d.exited);
  EXPECT_EQ(d.code, 0);
  EXPECT_FALSE(fs::exists(dir / "vocarta.pid"));
  EXPECT_NE(ReadFile(dir / "service.log").find("stopping on SIGTERM"), std::string::npos);
}

TEST(Service, CannotRunIsReported) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool readOnlyDir;
    const char* text;
  };
  // The argument table needs its paths before the loop makes a directory for each case, hence a
  // separate one. Nothing creates no/such/dir in it.
  ProgramDir scratch;
  const std::vector<Case> cases = {
      {"log file in a missing directory", {"--log-file", (scratch / "no/such/dir/x.log").string()}, false,
       "cannot open log file"},
      {"trace file in a missing directory", {"--trace-file", (scratch / "no/such/dir/x.trace").string()}, false,
       "cannot open trace file"},
      {"program directory not writable", {}, true, "is not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramDir dir;
    // Owner, group and others lose write access but keep read and execute, so that user 65534 can
    // still enter the directory and run the binary. The ProgramDir destructor restores the owner's
    // rights before removing it.
    if (c.readOnlyDir)
      fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The switch of user takes effect only when the tests run as root; any other user owns the
    // directory and is already stopped by its mode.
    ServiceRun run(dir, c.args, {.asNobody = c.readOnlyDir});
    Exit e = run.WaitForExit();
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 1) << run.Stderr();
    EXPECT_NE(run.Stderr().find(c.text), std::string::npos) << run.Stderr();
    EXPECT_EQ(run.Stderr().find(Started), std::string::npos) << run.Stderr();
  }
}

TEST(Service, InstallationSettingsAreMadePrivateAndKept) {
  ProgramDir dir;
  WriteParameters(dir);
  {
    ServiceRun run(dir, {});
    ASSERT_TRUE(run.WaitForOutput(Started)) << run.Stderr();
    ASSERT_EQ(run.Stop(SIGTERM).code, 0);
  }
  fs::path file = dir / "vocarta-install.ini";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 leaves 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string first = ReadFile(file);
  EXPECT_NE(first.find("Admin Password=bluepine\n"), std::string::npos) << first;
  std::smatch pw, sig;
  // The newline right after the group makes the length exact: 32 hex digits, or 16 bytes. Both
  // matches point into first, which must stay alive and unchanged.
  ASSERT_TRUE(std::regex_search(first, pw, std::regex("Password Key=([0-9a-f]{32})\n"))) << first;
  ASSERT_TRUE(std::regex_search(first, sig, std::regex("Signature Key=([0-9a-f]{32})\n"))) << first;
  EXPECT_NE(pw[1], sig[1]);
  EXPECT_NE(first.find("TLS No Verify Hosts=\n"), std::string::npos) << first;

  {
    ServiceRun run(dir, {});
    ASSERT_TRUE(run.WaitForOutput(Started)) << run.Stderr();
    ASSERT_EQ(run.Stop(SIGTERM).code, 0);
  }
  // The second start must reuse the file as it stands; a newly made key would show up as a
  // difference here.
  EXPECT_EQ(ReadFile(file), first);
}

}  // namespace
