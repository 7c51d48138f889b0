// The web administration under abuse, through the real vocarta binary over
// HTTPS: floods of connections, the connection limits, a stop with much
// open, password guessing, the TLS suites offered, stored values that look
// like macros, left-over copies of the configuration and the answers that
// end a connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "service_run.h"
#include "web_client.h"

using namespace service_test;
using namespace web_test;

namespace {

const char* const Started = "Service Telvane IVR Started";
const char* const Admin = "-u admin:bluepine ";

// A TCP connection to the loopback port from the loopback address 127.0.0.n.
int ConnectFrom(int n, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The local port is chosen at connect, for this peer: thousands of quick
  // connections would otherwise meet their own closed ones.
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000000u + static_cast<unsigned>(n));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// How many of the connections the server has not closed within the wait.
size_t StillOpen(const std::vector<int>& fds, int waitMs) {
  size_t open = 0;
  auto deadline = Clock::now() + milliseconds(waitMs);
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::max<long>(0, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
    if (poll(&p, 1, static_cast<int>(left)) == 0) {
      ++open;
      continue;
    }
    char c;
    if (recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0)
      ++open;  // it answered something: still there
  }
  return open;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds)
    close(fd);
  fds.clear();
}

int Threads(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  return std::regex_search(status, m, std::regex("Threads:\\s+([0-9]+)")) ? std::stoi(m[1]) : -1;
}

class WebAbuse : public ::testing::Test {
 protected:
  // The log goes to a file: a flood makes much of it, and a pipe that
  // nobody reads meanwhile would hold the service's writers.
  void Start(const std::string& parameters = "") {
    WriteParameters(dir, "H.323 Port=" + std::to_string(FreePort()) + "\n" + parameters);
    run = std::make_unique<ServiceRun>(dir, std::vector<std::string>{"--log-file", LogFile()});
    ASSERT_TRUE(WaitForLog(Started)) << Log();
    std::smatch m;
    const std::string log = Log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Opened master socket for HTTP: ([0-9]+)"))) << log;
    port = std::stoi(m[1]);
  }

  std::string LogFile() const { return (dir / "vocarta.log").string(); }
  std::string Log() const { return ReadFile(LogFile()); }
  bool WaitForLog(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (Log().find(text) != std::string::npos)
        return true;
      usleep(20000);
    }
    return false;
  }

  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }

  // The HTTP status of a request from 127.0.0.n, and how long it took.
  std::string StatusFrom(int n, const std::string& args, long* ms = nullptr) {
    auto start = Clock::now();
    std::string status = Status("--interface 127.0.0." + std::to_string(n) + " " + args);
    if (ms != nullptr)
      *ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    return status;
  }

  ProgramDir dir;
  std::unique_ptr<ServiceRun> run;
  int port = 0;
};

// Connections held open from one address beyond its share are closed at
// once; the threads stay within the limits; a flood of thousands of
// connections opened and closed leaves the welcome page answering.
TEST_F(WebAbuse, FloodOfConnectionsLeavesTheServiceAnswering) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const int baseline = Threads(run->Pid());
  ASSERT_GT(baseline, 0);

  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    int fd = ConnectFrom(1, port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  EXPECT_EQ(StillOpen(held, 2000), 16u);
  EXPECT_LE(Threads(run->Pid()), baseline + 16);
  long ms = 0;
  EXPECT_EQ(StatusFrom(2, "--max-time 10 " + URL("welcome.html"), &ms), "200");
  std::printf("[ figures ] welcome page with 100 idle connections held from another address: %ld ms\n", ms);

  // Opened and closed as fast as one thread can, from eight addresses.
  std::atomic<bool> flooding{true};
  std::atomic<int> mostThreads{0};
  std::thread sampler([&] {
    while (flooding) {
      mostThreads = std::max(mostThreads.load(), Threads(run->Pid()));
      usleep(2000);
    }
  });
  const int floodCount = 5000;
  int connected = 0, reset = 0;  // reset: refused by the server before connect returned
  std::string failures;
  auto start = Clock::now();
  for (int i = 0; i < floodCount; ++i) {
    int fd = ConnectFrom(3 + i % 8, port);
    if (fd >= 0) {
      ++connected;
      close(fd);
    } else if (errno == ECONNRESET) {
      ++reset;
    } else if (failures.size() < 200) {
      failures += std::strerror(errno) + std::string("; ");
    }
  }
  long floodMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(StatusFrom(2, "--max-time 10 " + URL("welcome.html"), &ms), "200");
  flooding = false;
  sampler.join();
  std::printf("[ figures ] %d of %d connections opened and closed (%d reset at once) in %ld ms; welcome page "
              "right after: %ld ms; most threads: %d (%d before)\n",
              connected + reset, floodCount, reset, floodMs, ms, mostThreads.load(), baseline);
  EXPECT_EQ(connected + reset, floodCount) << failures;
  EXPECT_LE(mostThreads.load(), baseline + 16 + 8 * 16 + 2);
  // And again once the flood has drained.
  EXPECT_EQ(StatusFrom(2, Admin + URL("monitor.txt")), "200");
  CloseAll(held);
  EXPECT_EQ(run->Stop(SIGTERM).code, 0);
}

// The limit in all: with room for 20, two addresses holding 16 each leave a
// third without service until some are given up.
TEST_F(WebAbuse, ConnectionsInAllAreBounded) {
  ASSERT_NO_FATAL_FAILURE(Start("Maximum HTTP Connections=20\n"));
  const int baseline = Threads(run->Pid());
  std::vector<int> first, second;
  for (int i = 0; i < 16; ++i) {
    first.push_back(ConnectFrom(1, port));
    usleep(1000);
  }
  EXPECT_EQ(StillOpen(first, 1000), 16u);
  for (int i = 0; i < 16; ++i)
    second.push_back(ConnectFrom(2, port));
  EXPECT_EQ(StillOpen(second, 2000), 4u);
  EXPECT_LE(Threads(run->Pid()), baseline + 20);
  EXPECT_EQ(StatusFrom(3, "--max-time 5 " + URL("welcome.html")), "000");
  CloseAll(first);
  std::string status;
  for (int i = 0; i < 50 && status != "200"; ++i) {
    status = StatusFrom(3, "--max-time 5 " + URL("welcome.html"));
    if (status != "200")
      usleep(20000);
  }
  EXPECT_EQ(status, "200");
  CloseAll(second);
  EXPECT_TRUE(WaitForLog("HTTPSVC\tConnection from 127.0.0.")) << Log();
}

// Whatever is open (idle connections, a plain-HTTP request cut short, TLS
// sessions waiting for their next request), the service stops at once.
TEST_F(WebAbuse, StopsAtOnceWhateverIsOpen) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<int> held;
  for (int n = 1; n <= 15; ++n)
    for (int i = 0; i < 16; ++i) {
      int fd = ConnectFrom(n, port);
      ASSERT_GE(fd, 0);
      if (n % 3 == 0)
        (void)!write(fd, "GET /welcome.html", 17);  // plain HTTP, no line end yet
      held.push_back(fd);
    }
  // TLS sessions that have been served and wait for more.
  std::vector<FILE*> sessions;
  for (int i = 0; i < 4; ++i) {
    std::string cmd = "openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " -bind 127.0.0.16 >/dev/null 2>&1";
    FILE* p = popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fputs("GET /welcome.html HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", p);
    std::fflush(p);
    sessions.push_back(p);
  }
  EXPECT_EQ(StillOpen(held, 1000), held.size());
  usleep(500000);
  const int threads = Threads(run->Pid());

  Exit e = run->Stop(SIGTERM);
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(e.code, 0);
  std::printf("[ figures ] stop with %zu connections and %zu TLS sessions open (%d threads): %ld ms\n", held.size(),
              sessions.size(), threads, e.milliseconds);
  CloseAll(held);
  for (FILE* p : sessions)
    pclose(p);
}

// The eleventh wrong password within a minute from one address is refused
// with 429, even the right one then; another address logs in meanwhile; each
// failure is logged with the address and user name, never the password.
TEST_F(WebAbuse, GuessingThePasswordIsLimitedPerAddress) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(StatusFrom(1, "-u mallory:guess" + std::to_string(i) + " " + URL("Parameters")), "401") << i;
  std::string refused = Curl("-k -i --interface 127.0.0.1 -u mallory:guess10 " + URL("Parameters"));
  EXPECT_EQ(refused.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u) << refused;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(refused, m, std::regex("Retry-After: ([0-9]+)\r\n"))) << refused;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 61);
  EXPECT_EQ(StatusFrom(1, Admin + URL("Parameters")), "429");

  long ms = 0;
  EXPECT_EQ(StatusFrom(2, Admin + URL("Parameters"), &ms), "200");
  EXPECT_EQ(StatusFrom(2, "-u admin:wrong " + URL("monitor.txt")), "401");
  EXPECT_EQ(StatusFrom(1, URL("welcome.html")), "200");  // unguarded pages stay open
  std::printf("[ figures ] login from another address while one is locked out: %ld ms\n", ms);

  EXPECT_TRUE(WaitForLog("Login failed for user \"mallory\" from 127.0.0.1")) << Log();
  EXPECT_TRUE(WaitForLog("Login failed for user \"admin\" from 127.0.0.2")) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("guess"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
}

// TLS 1.2 only with ECDHE and an AEAD cipher: static RSA and CBC are refused.
TEST_F(WebAbuse, TLSOffersOnlyForwardSecretAEADSuites) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* suite;
    bool accepted;
  } cases[] = {
    {"AES128-SHA", false},              // static RSA, CBC with SHA-1
    {"AES256-GCM-SHA384", false},       // static RSA, AEAD
    {"ECDHE-RSA-AES128-SHA", false},    // forward secret, CBC with SHA-1
    {"ECDHE-RSA-AES256-SHA384", false}, // forward secret, CBC
    {"ECDHE-RSA-AES128-GCM-SHA256", true},
    {"ECDHE-RSA-AES256-GCM-SHA384", true},
    {"ECDHE-RSA-CHACHA20-POLY1305", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    std::string out = Command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls1_2 -cipher " +
                              c.suite + " </dev/null");
    bool negotiated = out.find("Cipher is " + std::string(c.suite)) != std::string::npos;
    EXPECT_EQ(negotiated, c.accepted) << out;
  }
  std::string tls13 = Command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls1_3 </dev/null");
  EXPECT_NE(tls13.find("TLSv1.3"), std::string::npos) << tls13;
}

// Stored settings that hold macro comments are shown as they are stored.
TEST_F(WebAbuse, StoredValuesAreShownWithoutMacroExpansion) {
  ASSERT_NO_FATAL_FAILURE(Start("Local User Name=<!--#brackwater Version-->\n"
                                "Call Log File=calls<!--#macro ProductName-->.csv\n"));
  std::string page = Curl("-k " + std::string(Admin) + URL("Parameters"));
  EXPECT_NE(page.find("&lt;!--&#35;brackwater Version--&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("calls&lt;!--&#35;macro ProductName--&gt;.csv"), std::string::npos) << page;
  EXPECT_EQ(page.find("callsTelvane IVR.csv"), std::string::npos) << page;
  EXPECT_EQ(page.find("VALUE=\"1.0.4\""), std::string::npos) << page;
}

// Copies that a write killed half way left beside the configuration go at
// start; other files stay.
TEST_F(WebAbuse, LeftOverCopiesOfTheConfigurationGoAtStart) {
  WriteFile(dir / ".vocarta.ini.Ab3dE9", "[Parameters]\nAdmin Password=secret\n");
  chmod((dir / ".vocarta.ini.Ab3dE9").c_str(), 0644);
  WriteFile(dir / ".vocarta.ini.keep", "mine\n");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_FALSE(fs::exists(dir / ".vocarta.ini.Ab3dE9"));
  EXPECT_TRUE(fs::exists(dir / ".vocarta.ini.keep"));

  // A write leaves no copy, and keeps the file's mode.
  chmod((dir / "vocarta.ini").c_str(), 0640);
  EXPECT_NE(Curl("-k " + std::string(Admin) + "--data-urlencode 'Log Level=4' " + URL("Parameters"))
                .find("Accepted New Configuration"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "vocarta.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.rfind(".vocarta.ini.", 0) == 0 && name != ".vocarta.ini.keep") << name;
  }
}

// Every answer after which the server ends the connection says so, and an
// answer that keeps it open says that.
TEST_F(WebAbuse, AnswersThatEndTheConnectionSaySo) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string keep = "-H 'Connection: Keep-Alive' ";
  struct Case {
    std::string args;
    const char* connection;
  } cases[] = {
    {keep + URL("welcome.html"), "Keep-Alive"},
    {URL("welcome.html"), "close"},
    {keep + URL("nowhere"), "close"},
    {keep + Admin + "--data-urlencode 'Log Level=3' " + URL("Parameters"), "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string head = Curl("-k -s -D - -o /dev/null " + c.args);
    EXPECT_NE(head.find("Connection: " + std::string(c.connection) + "\r\n"), std::string::npos) << head;
  }
}

}  // namespace
