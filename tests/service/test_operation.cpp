// What an operator meets running the real binary: configurations checked
// before use and at every reading, listeners that cannot open said so
// everywhere, a form that never reports a failure as success, a log that
// follows a rotation, and the health page.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>

#include "service_run.h"
#include "web_client.h"

using namespace service_test;
using web_test::Curl;
using web_test::FreePort;

namespace {

// The sign that start-up got through; several tests also check that it is absent. A
// re-initialisation logs "Restarted" instead, which does not contain this text, so a search tells
// the two apart.
const char* const Started = "Service Telvane IVR Started";
// The trailing space lets further curl arguments be appended directly.
const char* const Admin = "-u admin:bluepine ";

// A TCP port held by this test: listening, so that nobody else can.
class HeldPort {
 public:
  // With 0 the port comes from FreePort(); any other number is tried as given. Failure is not
  // thrown but left in held, which a caller has to look at before relying on the port being taken.
  explicit HeldPort(int wanted = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound on all addresses, so it collides with a service listener on "*".
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(wanted != 0 ? wanted : FreePort()));
    // listen() is reached only when bind() succeeded, so held means that both worked.
    held = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd, 1) == 0;
    port = ntohs(addr.sin_port);
  }
  // Closing gives the port back, so the object has to live as long as the port must look busy.
  ~HeldPort() { close(fd); }
  // A copy would close the same descriptor a second time.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port;
  bool held;  // false: someone else holds it

 private:
  int fd;
};

std::string URL(int port, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
}

// The form's values as the page shows them.
std::map<std::string, std::string> FormValues(int port) {
  std::string page = Curl("-k " + std::string(Admin) + URL(port, "Parameters"));
  // Group 2 is the field's name and group 3 its value, whose quotes are optional. Fields of other
  // kinds do not match, so they are missing from the map and from what PostForm() sends.
  static const std::regex input("<INPUT TYPE=(text|range|password) NAME=\"([^\"]+)\"[^>]*VALUE=\"?([^\">]*)\"?>");
  std::map<std::string, std::string> values;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it)
    values[(*it)[2]] = (*it)[3];
  return values;
}

// Posts the form with some values changed; the status line and body.
std::string PostForm(int port, const std::map<std::string, std::string>& changes) {
  // Starts from what the page shows now, so the request carries the unchanged fields too, much as
  // a browser's would. A test that changes one value therefore still submits both ports.
  std::map<std::string, std::string> values = FormValues(port);
  for (const auto& [name, value] : changes)
    values[name] = value;
  // With -i the reply begins with the status line and headers, which callers search together with
  // the body.
  std::string args = "-k -i " + std::string(Admin);
  for (const auto& [name, value] : values)
    args += "--data-urlencode '" + name + "=" + value + "' ";
  return Curl(args + URL(port, "Parameters"));
}

// Each case runs the program once in a directory of its own. Exit code 0 goes with a usable
// configuration, which includes a missing file, and 1 with at least one error.
TEST(CheckConfig, ReportsEveryFindingAndExitsZeroOrOne) {
  struct Case {
    const char* what;
    const char* file;  // null: no file at all
    int code;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"good", "[Parameters]\nHTTP Port=8080\nAllow G.723.1=True\n", 0, {"vocarta.ini: usable, 0 errors, 0 warnings"}},
      {"bad number",
       "[Parameters]\nHTTP Port=abc\n",
       1,
       {"error: ", "vocarta.ini, line 2: \"HTTP Port\" = \"abc\" is not a whole number; allowed: 1 to 65535",
        "not usable, 1 error, 0 warnings"}},
      {"out of range and misspelt",
       "[Paramters]\nLog Level=1\n[Parameters]\nH.323 Port=99999\nLog Levl=2\n",
       1,
       {"line 1: unknown section [Paramters], its keys are not used; did you mean [Parameters]?",
        "line 4: \"H.323 Port\" = \"99999\" is out of range; allowed: 1 to 65535",
        "line 5: unknown key \"Log Levl\" in [Parameters] is not used; did you mean \"Log Level\"?",
        "not usable, 1 error, 2 warnings"}},
      {"unparsable", "[Parameters]\nthis is no setting\n", 1, {"line 2", "not usable"}},
      {"missing", nullptr, 0, {"does not exist; every setting takes its default", "usable, 0 errors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramDir dir;
    // For the missing case nothing is written, though --config still names the path.
    if (c.file != nullptr)
      WriteFile(dir / "vocarta.ini", c.file);
    ServiceRun run(dir, {"--check-config", "--config", (dir / "vocarta.ini").string()});
    Exit e = run.WaitForExit();
    // Without an exit there is no code to compare, so the test stops here.
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, c.code) << run.Stdout() << run.Stderr();
    for (const std::string& t : c.texts)
      EXPECT_NE(run.Stdout().find(t), std::string::npos) << "missing \"" << t << "\" in\n" << run.Stdout();
    // A check changes nothing and starts nothing.
    EXPECT_FALSE(fs::exists(dir / "vocarta-install.ini"));
    // A real start would leave files such as these behind, so their absence shows that the check
    // ended before that stage.
    EXPECT_FALSE(fs::exists(dir / "server.pem"));
    EXPECT_EQ(run.Stderr().find(Started), std::string::npos);
  }
}

TEST(ConfigurationErrors, StopTheStartAndLeaveARunningServiceAsItIs) {
  ProgramDir dir;
  WriteParameters(dir, "Log Level=4\nIP Type Of Service=300\n");
  {
    // This run lives in its own block, so it is gone before the second one starts in the same
    // directory.
    ServiceRun run(dir, {});
    Exit e = run.WaitForExit();
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 1);
    EXPECT_NE(run.Stderr().find("vocarta.ini, line 4: \"IP Type Of Service\" = \"300\" is out of range; allowed: 0 to 255"),
              std::string::npos)
        << run.Stderr();
    EXPECT_NE(run.Stderr().find("Not started"), std::string::npos) << run.Stderr();
    EXPECT_EQ(run.Stderr().find(Started), std::string::npos);
  }

  int port = FreePort();
  // Ports of its own: another test's service may hold the default H.323 port.
  WriteFile(dir / "vocarta.ini", "[Parameters]\nLog Level=4\nHTTP Port=" + std::to_string(port) + "\nH.323 Port=" +
                                     std::to_string(FreePort()) + "\n");
  ServiceRun run(dir, {});
  ASSERT_TRUE(run.WaitForOutput(Started)) << run.Stderr();
  // A bad value on SIGHUP: nothing of the new file is applied.
  size_t from = run.Stderr().size();
  // A good value stands beside the bad port on purpose. If settings were applied one by one, the
  // new document name would turn up in the output.
  WriteFile(dir / "vocarta.ini", "[Parameters]\nLog Level=4\nHTTP Port=abc\nVoice Document File=other.vxml\n");
  run.Signal(SIGHUP);
  ASSERT_TRUE(run.WaitForOutput("Not re-initialised")) << run.Stderr();
  // Cuts off the start-up output, so the searches below see only what the signal caused.
  std::string after = run.Stderr().substr(from);
  EXPECT_NE(after.find("line 3: \"HTTP Port\" = \"abc\" is not a whole number"), std::string::npos) << after;
  EXPECT_NE(after.find("the settings in force are kept"), std::string::npos) << after;
  EXPECT_EQ(after.find("other.vxml"), std::string::npos) << after;
  // An answer on the first port shows that the listener outlived the refused file.
  EXPECT_EQ(web_test::Status(URL(port, "health")), "200");
  EXPECT_EQ(run.Stop(SIGTERM).code, 0) << run.Stderr();
}

// An empty file is valid, unlike one with a bad value: each setting falls back to its default. The
// HTTP port then moves to 42420, which this test keeps busy so that the move must fail.
TEST(ReInitialisation, AnEmptiedFileWithTheDefaultPortTakenKeepsTheServiceRunning) {
  // The default HTTP port, held here: another test's service may hold it a while.
  std::unique_ptr<HeldPort> defaultPort;
  // Up to 100 tries with 0.1 s between them, about 10 s in all. The loop body runs at least once,
  // so the pointer is set afterwards.
  for (int i = 0; i < 100 && (defaultPort == nullptr || !defaultPort->held); ++i) {
    // The new object is built before the old one is destroyed. That is no obstacle, since the old
    // one is replaced only when it failed to get the port.
    defaultPort = std::make_unique<HeldPort>(42420);
    if (!defaultPort->held)
      usleep(100000);
  }
  // Without the port the move could succeed or fail for other reasons, so the test is skipped
  // rather than failed.
  if (!defaultPort->held)
    GTEST_SKIP() << "port 42420 stays taken by someone else";
  ProgramDir dir;
  int port = FreePort();
  WriteParameters(dir, "");
  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(port) + "\nH.323 Port=" +
                                     std::to_string(FreePort()) + "\n");
  ServiceRun run(dir, {});
  ASSERT_TRUE(run.WaitForOutput(Started)) << run.Stderr();

  WriteFile(dir / "vocarta.ini", "");
  run.Signal(SIGHUP);
  // The failure to open comes before the "Restarted" line, and the message names both the wanted
  // port and the one still served.
  ASSERT_TRUE(run.WaitForOutput("Could not open HTTP listener on *:42420: Address already in use; still listening "
                                "on port " + std::to_string(port)))
      << run.Stderr();
  // The default H.323 port may be another test's service's just now, and
  // then the line names its listener first.
  ASSERT_TRUE(run.WaitForOutput("Service Telvane IVR Restarted;")) << run.Stderr();
  const std::string output = run.Stderr();
  const size_t restarted = output.find("Service Telvane IVR Restarted;");
  // Takes just the one line, so that the earlier message about the same listener cannot satisfy
  // the check below.
  const std::string line = output.substr(restarted, output.find('\n', restarted) - restarted);
  EXPECT_NE(line.find("HTTP listener on *:42420 is down"), std::string::npos) << line;
  // Still there, and its pages too, on the port it had.
  EXPECT_EQ(kill(run.Pid(), 0), 0);
  // The request goes to the old port, while the answer describes the configured one: 42420 is
  // reported as down, and the status is 503 although the service is plainly answering.
  std::string health = Curl("-k -i " + URL(port, "health"));
  EXPECT_NE(health.find("HTTP/1.1 503"), std::string::npos) << health;
  EXPECT_NE(health.find("\"http\":{\"up\":false,\"address\":\"*\",\"port\":42420,\"reason\":\"Address already in use\"}"),
            std::string::npos)
      << health;
  EXPECT_EQ(run.Stop(SIGTERM).code, 0) << run.Stderr();
}

// One listener is kept from opening and the other works. The same state must then be read from the
// launcher's output, the health answer, the monitor page and the metrics.
TEST(Listeners, ADownListenerIsNamedByTheDaemonTheMonitorAndHealth) {
  // Declared first and so destroyed last: the port stays busy for the whole test.
  HeldPort h323;
  ASSERT_TRUE(h323.held);
  ProgramDir dir;
  int port = FreePort();
  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(port) + "\nH.323 Port=" +
                                     std::to_string(h323.port) + "\n");
  // The launcher is a process of its own that ends once it has reported, while the daemon goes on.
  // Destroying this object is therefore not relied on to stop the daemon.
  ServiceRun launcher(dir, {"--daemon", "--log-file", (dir / "service.log").string()});
  Exit l = launcher.WaitForExit();
  ASSERT_TRUE(l.ended);
  // A listener that is down is a warning and not a failed start, so the code is still 0.
  ASSERT_EQ(l.code, 0) << launcher.Stderr();
  const std::string where = "*:" + std::to_string(h323.port);
  EXPECT_NE(launcher.Stdout().find("Warning: H.323 listener on " + where + " is down: Address already in use"),
            std::string::npos)
      << launcher.Stdout();
  std::smatch m;
  // A named string is needed because the match results point into it.
  std::string out = launcher.Stdout();
  // The test needs the pid to stop the daemon at the end, so it cannot go on without it.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("pid ([0-9]+)"))) << out;
  pid_t daemon = std::stoi(m[1]);

  std::string health = Curl("-k -i " + URL(port, "health"));
  EXPECT_NE(health.find("HTTP/1.1 503"), std::string::npos) << health;
  EXPECT_NE(health.find("\"status\":\"down\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"h323\":{\"up\":false"), std::string::npos) << health;
  EXPECT_NE(health.find("\"http\":{\"up\":true"), std::string::npos) << health;
  EXPECT_NE(health.find("\"default_password\":true"), std::string::npos) << health;
  // No login, and nothing of the configuration's secrets.
  EXPECT_EQ(health.find("bluepine"), std::string::npos) << health;

  // The order of requests matters from here on. Health gave one 503 and this page gives one 200,
  // and the metrics below are compared with exactly these counts. Another request in between would
  // change them.
  std::string monitor = Curl("-k " + std::string(Admin) + URL(port, "monitor.txt"));
  for (const std::string& line : std::vector<std::string>{"Active Calls: 0\n", "Total Calls: 0\n",
                                  "H.323 Listener: " + where + " down (Address already in use)\n",
                                  "HTTP Listener: *:" + std::to_string(port) + " open\n"})
    EXPECT_NE(monitor.find(line), std::string::npos) << line << " missing from\n" << monitor;

  // The count of 200 answers is expected to be 1, so this request is not yet included in the
  // figures it returns.
  std::string metrics = Curl("-k " + std::string(Admin) + URL(port, "metrics"));
  EXPECT_NE(metrics.find("vocarta_listener_up{listener=\"h323\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("vocarta_listener_up{listener=\"http\"} 1\n"), std::string::npos) << metrics;
  // The health answer and the monitor page before it.
  EXPECT_NE(metrics.find("vocarta_http_requests_total{status=\"503\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("vocarta_http_requests_total{status=\"200\"} 1\n"), std::string::npos) << metrics;
  // Sent without a login, and only after the counters were read. Unlike health, this page asks for
  // one.
  EXPECT_EQ(web_test::Status(URL(port, "metrics")), "401");

  // The rest of the form can still be changed while the listener stays down.
  std::string reply = PostForm(port, {{"Local User Name", "Front Desk"}});
  // The form also carried the H.323 port that is still busy. An unchanged port must not be refused
  // for that, or nothing could be edited while a listener is down.
  EXPECT_NE(reply.find("Accepted New Configuration"), std::string::npos) << reply;
  EXPECT_NE(ReadFile(dir / "vocarta.ini").find("Local User Name=Front Desk\n"), std::string::npos);

  kill(daemon, SIGTERM);
  // Waits up to 10 s for a normal end. After that the daemon is killed, so that a failed test
  // leaves none running, and the check below still reports the failure.
  Exit d = service_test::WaitForExit(daemon, Clock::now(), milliseconds(10000));
  if (!d.ended)
    kill(daemon, SIGKILL);
  EXPECT_TRUE(d.ended);
}

TEST(Form, RefusesValuesThatCannotWorkBeforeStoringAnything) {
  ProgramDir dir;
  int port = FreePort();
  int h323 = FreePort();
  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(port) + "\nH.323 Port=" +
                                     std::to_string(h323) + "\n");
  ServiceRun run(dir, {});
  ASSERT_TRUE(run.WaitForOutput(Started)) << run.Stderr();
  // The exact text of the file, against which each refused form is compared.
  const std::string stored = ReadFile(dir / "vocarta.ini");

  // Taken once the service is running and has its own two ports, so the busy port is a third one.
  HeldPort busy;
  struct Case {
    std::map<std::string, std::string> changes;
    std::string text;
  };
  // The first two cases can be found only by trying the port. In the third, H.323 is given the
  // service's own HTTP port, a clash visible in the form's values alone, and its message has the
  // quotes escaped for HTML.
  const Case cases[] = {
      {{{"H.323 Port", std::to_string(busy.port)}},
       "The H.323 listener cannot be opened on *:" + std::to_string(busy.port) + ": Address already in use"},
      {{{"HTTP Port", std::to_string(busy.port)}},
       "The HTTP listener cannot be opened on *:" + std::to_string(busy.port) + ": Address already in use"},
      {{{"H.323 Port", std::to_string(port)}},
       "&quot;HTTP Port&quot; and &quot;H.323 Port&quot; are both " + std::to_string(port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // PostForm() reads the page again for each case, so a value refused in one case is not carried
    // into the next.
    std::string reply = PostForm(port, c.changes);
    EXPECT_NE(reply.find("Validation Error in Request"), std::string::npos) << reply;
    EXPECT_NE(reply.find(c.text), std::string::npos) << reply;
    EXPECT_NE(reply.find("Nothing was stored"), std::string::npos) << reply;
    EXPECT_EQ(ReadFile(dir / "vocarta.ini"), stored);
  }
  // The listeners are where they were.
  EXPECT_EQ(web_test::Status(URL(port, "health")), "200");
  EXPECT_EQ(run.Stop(SIGTERM).code, 0);
}

// Permission bits do not hold back root, so the service has to run as another user to meet a
// directory it cannot write to, and only root can start it that way.
TEST(Form, AConfigurationThatCannotBeStoredIsReportedAndNotApplied) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run the service as another user";
  ProgramDir dir;
  // The service's user is not the owner of this directory, so it needs access through the bits for
  // others.
  fs::permissions(dir.Path(), fs::perms::all);
  fs::path conf = dir / "conf";
  fs::create_directory(conf);
  fs::permissions(conf, fs::perms::all);
  int port = FreePort();
  WriteFile(conf / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(port) + "\nH.323 Port=" +
                                      std::to_string(FreePort()) + "\n");
  // The file itself belongs to the service's user and stays writable, so only the directory can
  // make the store fail.
  chown((conf / "vocarta.ini").c_str(), 65534, 65534);
  std::vector<std::string> args = {"--config", (conf / "vocarta.ini").string()};
  {
    // The first run makes its installation settings and lock there.
    ServiceRun first(dir, args, {.asNobody = true});
    ASSERT_TRUE(first.WaitForOutput(Started)) << first.Stderr();
    // The first run must have ended before the directory is closed and the second run starts with
    // the files it left.
    ASSERT_EQ(first.Stop(SIGTERM).code, 0);
  }
  // Now the files may be written, but no new file (the store's temporary
  // copy) made beside them.
  fs::permissions(conf, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The directory now has mode 0755 and another owner: its files can be opened, but none can be
  // created in it.
  ServiceRun run(dir, args, {.asNobody = true});
  ASSERT_TRUE(run.WaitForOutput(Started)) << run.Stderr();
  const std::string stored = ReadFile(conf / "vocarta.ini");
  size_t from = run.Stderr().size();

  // The new value is valid, so the request gets past the checks and fails at storing, which is why
  // a 500 is expected and not a validation error.
  std::string reply = PostForm(port, {{"Call Log File", "elsewhere.csv"}});
  EXPECT_NE(reply.find("HTTP/1.1 500"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Configuration Not Stored"), std::string::npos) << reply;
  EXPECT_NE(reply.find("cannot create a temporary file"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Accepted New Configuration"), std::string::npos) << reply;
  EXPECT_EQ(ReadFile(conf / "vocarta.ini"), stored);
  // No re-initialisation follows.
  usleep(500000);
  // That nothing happens can be seen only after giving it time, here half a second. The search
  // starts behind the start-up output.
  EXPECT_EQ(run.Stderr().find("Restart", from), std::string::npos) << run.Stderr().substr(from);
  EXPECT_EQ(run.Stop(SIGTERM).code, 0);
}

// The log is renamed under the running service, as a rotation would do, and the two files must
// then divide the messages cleanly between them.
TEST(LogFile, IsReopenedOnSIGUSR1AfterARotation) {
  ProgramDir dir;
  WriteParameters(dir, "H.323 Port=" + std::to_string(FreePort()) + "\n");
  fs::path log = dir / "service.log";
  ServiceRun run(dir, {"--log-file", log.string()});
  // The log goes to a file here, so the test polls that file: up to 200 times every 50 ms, about
  // 10 s.
  for (int i = 0; i < 200 && ReadFile(log).find(Started) == std::string::npos; ++i)
    usleep(50000);
  ASSERT_NE(ReadFile(log).find(Started), std::string::npos) << ReadFile(log);

  // A rename does not touch an open descriptor: until it reopens the log, the service goes on
  // writing to the renamed file.
  fs::rename(log, dir / "service.log.1");
  run.Signal(SIGUSR1);
  // The new file's appearance shows that SIGUSR1 was handled. Only then is SIGHUP sent, so its
  // "Restarted" line cannot land in the old file.
  for (int i = 0; i < 200 && !fs::exists(log); ++i)
    usleep(50000);
  run.Signal(SIGHUP);
  for (int i = 0; i < 200 && ReadFile(log).find("Restarted") == std::string::npos; ++i)
    usleep(50000);
  // What came after the rotation is in the new file only.
  std::string fresh = ReadFile(log);
  EXPECT_NE(fresh.find("Log file " + log.string() + " reopened"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("Service Telvane IVR Restarted"), std::string::npos) << fresh;
  EXPECT_EQ(fresh.find(Started), std::string::npos) << fresh;
  std::string old = ReadFile(dir / "service.log.1");
  EXPECT_NE(old.find(Started), std::string::npos);
  // The renamed file must have received nothing from after the reopening.
  EXPECT_EQ(old.find("Restarted"), std::string::npos) << old;
  EXPECT_EQ(run.Stop(SIGTERM).code, 0);
}

// The fields of one journal message in the native protocol: "NAME=value\n",
// or "NAME\n" with a 64-bit little-endian length and the value, for values
// holding a line end.
std::map<std::string, std::string> JournalFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < datagram.size()) {
    size_t eol = datagram.find('\n', at);
    // A rest without a line end is no complete field, so parsing stops with what was found.
    if (eol == std::string::npos)
      break;
    std::string line = datagram.substr(at, eol - at);
    // Only the first "=" divides name and value; further ones belong to the value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      fields[line.substr(0, eq)] = line.substr(eq + 1);
      at = eol + 1;
      continue;
    }
    uint64_t length = 0;
    // The line end and eight length bytes take up nine characters, which must be there before they
    // are read.
    if (eol + 9 > datagram.size())
      break;
    // Goes from the last byte to the first, because the lowest comes first in the data. Bytes 5, 1
    // and six zeros give 1 and then 1 * 256 + 5 = 261. The cast keeps bytes above 127 from turning
    // negative.
    for (int i = 7; i >= 0; --i)
      length = length << 8 | static_cast<unsigned char>(datagram[eol + 1 + i]);
    fields[line] = datagram.substr(eol + 9, length);
    // Skips the value and its closing line end. For "MESSAGE" the line end is at 7, so a value of
    // 3 bytes starts at 16 and the next field at 20.
    at = eol + 9 + length + 1;
  }
  return fields;
}

TEST(Journal, UnderSystemdEveryMessageCarriesItsPriority) {
  // A journal of our own: a socket where the real one would be, in a mount
  // namespace of this test's process.
  const fs::path journalDir = "/run/systemd/journal";
  std::error_code ec;
  // True only if the directory was not there before; only then is it removed again.
  bool created = fs::create_directories(journalDir, ec);
  // The order matters. The process first gets its own mount namespace, then its mounts are made
  // private so that nothing spreads back to the system, and only then does the tmpfs cover the
  // real journal directory. The first step that fails ends the chain, and the test is skipped.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", journalDir.c_str(), "tmpfs", 0, nullptr) != 0) {
    if (created)
      fs::remove(journalDir, ec);
    GTEST_SKIP() << "no mount namespace for a journal of the test's own: " << std::strerror(errno);
  }
  int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
  ASSERT_EQ(bind(journal, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  // A receive gives up after 0.2 s, so waitFor() can count its attempts: 100 of them, about 20 s
  // at most.
  timeval tv{0, 200000};
  setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  std::vector<std::map<std::string, std::string>> messages;
  // Returns the priority of the first message holding the text, "none" if that message has no
  // priority, or "missing" if it did not come in time. Received messages are kept, so those that
  // arrived during an earlier wait are still found and the calls need not follow the order of
  // arrival.
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      for (const auto& m : messages)
        if (m.count("MESSAGE") != 0 && m.at("MESSAGE").find(text) != std::string::npos)
          return m.count("PRIORITY") != 0 ? m.at("PRIORITY") : std::string("none");
      char buf[65536];
      ssize_t n = recv(journal, buf, sizeof(buf), 0);
      if (n > 0)
        messages.push_back(JournalFields(std::string(buf, static_cast<size_t>(n))));
    }
    return std::string("missing");
  };

  ProgramDir dir;
  // The misspelt key is deliberate: it causes the configuration warning awaited below without
  // stopping the start.
  WriteParameters(dir, "H.323 Port=" + std::to_string(FreePort()) + "\nHTTP Prot=1\n");
  // Started after the mount, so the child inherits this namespace and finds the test's socket at
  // the usual path.
  ServiceRun run(dir, {}, {.journalStream = true});
  // Syslog levels: 6 is informational, 4 a warning and 3 an error.
  EXPECT_EQ(waitFor(Started), "6");
  EXPECT_EQ(waitFor("Configuration warning"), "4");
  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=abc\n");
  run.Signal(SIGHUP);
  EXPECT_EQ(waitFor("Configuration error"), "3");
  EXPECT_EQ(waitFor("Not re-initialised"), "3");
  Exit e = run.Stop(SIGTERM);
  EXPECT_EQ(e.code, 0);
  // Can be read after the process has ended, since sent datagrams stay queued in the test's
  // socket.
  EXPECT_EQ(waitFor("stopped."), "6");  // a normal stop is no warning
  // The journal had them; standard error did not.
  EXPECT_EQ(run.Stderr().find(Started), std::string::npos) << run.Stderr();
  for (const auto& m : messages)
    if (m.count("MESSAGE") != 0 && m.at("MESSAGE").find(Started) != std::string::npos) {
      // A missing field makes at() throw, which also fails the test.
      EXPECT_EQ(m.at("SYSLOG_IDENTIFIER"), "vocarta");
      EXPECT_EQ(m.at("THREAD_NAME"), "Main");
    }
  close(journal);
  // Unmounted first, because a directory that is a mount point cannot be removed.
  umount(journalDir.c_str());
  if (created)
    fs::remove(journalDir, ec);
}

TEST(Systemd, ReadinessReloadStatusWatchdogAndStopAreNotified) {
  // The notification socket systemd would give, here the test's own.
  ProgramDir dir;
  std::string path = (dir / "notify").string();
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left out of the copy, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  timeval tv{0, 200000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::vector<std::string> received;
  // The index of the first notification from `from` on that holds `text`.
  auto waitFor = [&](const std::string& text, size_t from = 0) {
    for (int i = 0; i < 100; ++i) {
      // Looks through what has already arrived before receiving more. The returned index lets a
      // later call ask for something that came after a known notification.
      for (size_t k = from; k < received.size(); ++k)
        if (received[k].find(text) != std::string::npos)
          return static_cast<long>(k);
      char buf[4096];
      ssize_t n = recv(sock, buf, sizeof(buf), 0);
      if (n > 0)
        received.emplace_back(buf, static_cast<size_t>(n));
    }
    return -1L;
  };

  // Keeps one listener down, so the status line has to show both states.
  HeldPort h323;
  ASSERT_TRUE(h323.held);
  int port = FreePort();
  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(port) + "\nH.323 Port=" +
                                     std::to_string(h323.port) + "\n");
  // A watchdog of 0.4 s: a keep-alive every 0.2 s.
  ServiceRun run(dir, {}, {.env = {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=400000"}});
  long ready = waitFor("READY=1");
  ASSERT_GE(ready, 0) << run.Stderr();
  // Ready with the status: which listener is down, and the calls.
  const std::string& line = received[size_t(ready)];
  // The reference points into the vector, so it is used before the next waitFor() can add to it
  // and move its elements.
  EXPECT_NE(line.find("STATUS=H.323 *:" + std::to_string(h323.port) + " DOWN (Address already in use), HTTP *:" +
                      std::to_string(port) + " open, 0 active calls"),
            std::string::npos)
      << line;
  long first = waitFor("WATCHDOG=1", size_t(ready));
  ASSERT_GE(first, 0);
  // Starting one past the first keep-alive keeps the same datagram from being counted twice.
  EXPECT_GE(waitFor("WATCHDOG=1", size_t(first) + 1), 0) << "one keep-alive only";

  run.Signal(SIGHUP);
  long reloading = waitFor("RELOADING=1");
  ASSERT_GE(reloading, 0);
  // systemd expects this time stamp in the same message as RELOADING=1, to match the reload to its
  // request.
  EXPECT_NE(received[size_t(reloading)].find("MONOTONIC_USEC="), std::string::npos);
  // The READY=1 from the start is still in the vector, so the search must begin at the reload.
  EXPECT_GE(waitFor("READY=1", size_t(reloading)), 0);

  Exit e = run.Stop(SIGTERM);
  EXPECT_EQ(e.code, 0);
  EXPECT_GE(waitFor("STOPPING=1"), 0);
  close(sock);
}

}  // namespace
