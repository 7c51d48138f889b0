// The IVR's web administration through the real vocarta binary: the pages
// over HTTPS with curl, logins, the plain-HTTP redirect, the certificate's
// life, accepted and refused configurations and the re-initialisation they
// cause, and junk on the TLS port.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <regex>
#include <thread>

#include "service_run.h"
#include "web_client.h"

using namespace service_test;
using namespace web_test;

namespace {

const char* const Started = "Service Telvane IVR Started";
const char* const Restarted = "Service Telvane IVR Restart\tInitialisation";
const char* const Admin = "-u admin:bluepine ";

// A running service with its web server on a free port.
class WebAdmin : public ::testing::Test {
 protected:
  // With a log file the log goes there rather than to stderr.
  void Start(const std::string& parameters = "", const std::string& logFile = "") {
    WriteParameters(dir, "H.323 Port=" + std::to_string(FreePort()) + "\n" + parameters);
    std::vector<std::string> args;
    if (!logFile.empty())
      args = {"--log-file", logFile};
    run = std::make_unique<ServiceRun>(dir, args);
    for (int i = 0; i < 200 && Log(logFile).find(Started) == std::string::npos; ++i)
      run->WaitForOutput(Started, milliseconds(50));
    ASSERT_NE(Log(logFile).find(Started), std::string::npos) << Log(logFile);
    port = ListenerPort(0, logFile);
    ASSERT_GT(port, 0) << Log(logFile);
  }

  std::string Log(const std::string& logFile = "") const {
    return logFile.empty() ? run->Stderr() : ReadFile(logFile);
  }

  // The port of the n-th "Opened master socket" line.
  int ListenerPort(size_t n, const std::string& logFile = "") const {
    static const std::regex opened("Opened master socket for HTTP: ([0-9]+)");
    const std::string err = Log(logFile);
    size_t i = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), opened); it != std::sregex_iterator(); ++it, ++i)
      if (i == n)
        return std::stoi((*it)[1]);
    return 0;
  }

  size_t Count(const std::string& text) const {
    size_t count = 0;
    for (size_t pos = run->Stderr().find(text); pos != std::string::npos; pos = run->Stderr().find(text, pos + 1))
      ++count;
    return count;
  }

  std::string URL(const std::string& path, int p = 0) const {
    return "https://127.0.0.1:" + std::to_string(p != 0 ? p : port) + "/" + path;
  }

  // The form's current values, as the page shows them.
  std::map<std::string, std::string> FormValues(const std::string& login = Admin) {
    std::string page = Curl("-k " + login + URL("Parameters"));
    static const std::regex input(
        "<INPUT TYPE=(text|number|password) NAME=\"([^\"]+)\"[^>]*VALUE=(?:\"([^\"]*)\"|([^ >]*))[^>]*>");
    std::map<std::string, std::string> values;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it)
      values[(*it)[2]] = (*it)[3].matched ? (*it)[3].str() : (*it)[4].str();
    values["Allow G.723.1"] = "FALSE";
    return values;
  }

  // Posts the form with some values changed; returns the reply.
  std::string Post(const std::map<std::string, std::string>& changes, const std::string& extra = "",
                   const std::string& login = Admin) {
    std::map<std::string, std::string> values = FormValues(login);
    values["HTTP Port"] = std::to_string(port);
    for (const auto& [name, value] : changes)
      values[name] = value;
    // A new password is typed twice, as on the page.
    if (changes.count("Admin Password") != 0 && changes.count("Admin Password Confirm") == 0)
      values["Admin Password Confirm"] = changes.at("Admin Password");
    std::string args = "-k " + login + extra + " ";
    for (const auto& [name, value] : values)
      args += "--data-urlencode '" + name + "=" + value + "' ";
    return Curl(args + URL("Parameters"));
  }

  ProgramDir dir;
  std::unique_ptr<ServiceRun> run;
  int port = 0;
};

TEST_F(WebAdmin, PagesAndLogins) {
  ASSERT_NO_FATAL_FAILURE(Start());

  std::string welcome = Curl("-k -i " + URL("welcome.html"));
  EXPECT_NE(welcome.find("HTTP/1.1 200 OK"), std::string::npos) << welcome;
  EXPECT_NE(welcome.find("<TITLE>Welcome to Telvane IVR</TITLE>"), std::string::npos) << welcome;
  EXPECT_NE(welcome.find("<A HREF=\"Parameters\">System Parameters</A>"), std::string::npos) << welcome;
  // The system log goes to the console: no log links.
  EXPECT_EQ(welcome.find("logfile.txt"), std::string::npos) << welcome;

  struct Case {
    const char* path;
    const char* login;
    const char* status;
  };
  const Case cases[] = {
      {"welcome.html", "", "200"},
      {"Parameters", "", "401"},
      {"Parameters", "-u admin:wrong ", "401"},
      {"Parameters", "-u someone:bluepine ", "401"},
      {"Parameters", Admin, "200"},
      {"monitor.txt", "", "401"},
      {"monitor.txt", Admin, "200"},
      {"logfile.txt", Admin, "404"},
      {"vocarta.gif", "", "200"},  // the built-in logo: no file in the program directory
      {"vocarta.css", "", "200"},
      {"vocarta-calls.js", "", "200"},
      {"Calls", "", "401"},
      {"Calls", Admin, "200"},
      {"CallLog", "", "401"},
      {"CallLog", Admin, "200"},
      {"call_log.csv", "", "401"},
      {"call_log.csv", Admin, "404"},  // no call yet, so no file
      {"call_detail.jsonl", "", "401"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Status(std::string(c.login) + URL(c.path)), c.status) << c.path << " " << c.login;

  std::string page = Curl("-k -i " + std::string(Admin) + URL("Parameters"));
  EXPECT_NE(page.find("Expires: Tue, 01 Jan 1980"), std::string::npos) << page;
  // The fields in their order, then the buttons.
  size_t at = 0;
  for (const char* label : {"Log Level", "Admin User Name", "Admin Password", "HTTP Port", "Certificate",
                            "Voice Document File", "Call Log File", "Allow G.723.1", "VALUE=\"Accept\"",
                            "VALUE=\"Reset\""}) {
    size_t found = page.find(label, at);
    ASSERT_NE(found, std::string::npos) << label << " missing or out of order in\n" << page;
    at = found;
  }
  EXPECT_NE(page.find("0 = fatal only, 1 = errors, 2 = warnings, 3 = information, 4 = debug, 5 to 9 = more detail"), std::string::npos);
  // The password is shown encoded only.
  EXPECT_EQ(page.find("bluepine"), std::string::npos) << page;

  std::string monitor = Curl("-k -i " + std::string(Admin) + URL("monitor.txt"));
  EXPECT_NE(monitor.find("Content-Type: text/plain"), std::string::npos) << monitor;
  for (std::string line : {"Program: Telvane IVR\n", "Version: 1.0.4\n", "Manufacturer: Brackwater\n",
                           "Peer Addr: 127.0.0.1\n", "Local Addr: 127.0.0.1\n"})
    EXPECT_NE(monitor.find(line), std::string::npos) << line << " missing in\n" << monitor;
  EXPECT_NE(monitor.find("Local Port: " + std::to_string(port) + "\n"), std::string::npos) << monitor;
}

TEST_F(WebAdmin, CallLogPageShowsTheNewestRecordsEscaped) {
  // 250 calls, one from a caller whose values are markup, a macro and a comma.
  std::string log = "\"Timestamp\",\"Origin Address\",\"Destination DN\",\"Duration\",\"Codec\"\n";
  for (int i = 1; i <= 250; ++i)
    log += "2026/01/01 00:00:00,10.0.0.1," +
           (i == 200   ? std::string("\"<b>bold</b>,<!--#brackwater ProductName-->\"")
            : i == 220 ? std::string(2000, 'y')  // more than a cell shows
                       : "n" + std::to_string(i)) +
           ",5,G.711\n";
  WriteFile(dir / "call_log.csv", log);
  WriteFile(dir / "call_detail.jsonl", "{\"dialled_number\":\"d1\",\"caller_alias\":\"<i>x</i>\"}\nnot a record\n"
                                       "{\"dialled_number\":\"d3\"}\n");
  ASSERT_NO_FATAL_FAILURE(Start());

  std::string page = Curl("-k -i " + std::string(Admin) + URL("CallLog"));
  EXPECT_NE(page.find("Cache-Control: no-store"), std::string::npos) << page;
  const std::string calls = page.substr(0, page.find("Call detail records"));
  // The last 200, newest first; n50 and before are left out.
  EXPECT_LT(calls.find(">n250<"), calls.find(">n201<")) << calls;
  EXPECT_LT(calls.find(">n201<"), calls.find("&lt;b&gt;bold")) << calls;
  EXPECT_NE(calls.find(">n51<"), std::string::npos);
  EXPECT_EQ(calls.find(">n50<"), std::string::npos);
  EXPECT_NE(calls.find("The last 200 calls, newest first"), std::string::npos);
  EXPECT_NE(calls.find("&lt;b&gt;bold&lt;/b&gt;,&lt;!--&#35;brackwater ProductName--&gt;"), std::string::npos) << calls;
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(calls.find(">" + std::string(500, 'y') + "\xe2\x80\xa6<"), std::string::npos) << calls;
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  const std::string details = page.substr(page.find("Call detail records"));
  EXPECT_LT(details.find(">d3<"), details.find("Not a record: not a record")) << details;
  EXPECT_LT(details.find("Not a record: not a record"), details.find(">d1<")) << details;
  EXPECT_NE(details.find("&lt;i&gt;x&lt;/i&gt;"), std::string::npos) << details;

  // The whole file, as an attachment.
  std::string download = Curl("-k -i " + std::string(Admin) + URL("call_log.csv"));
  EXPECT_NE(download.find("Content-Type: text/csv"), std::string::npos) << download.substr(0, 600);
  EXPECT_NE(download.find("Content-Disposition: attachment; filename=\"call_log.csv\""), std::string::npos)
      << download.substr(0, 600);
  EXPECT_EQ(download.substr(download.find("\r\n\r\n") + 4), log);
}

TEST_F(WebAdmin, CallsAreClearedOnlyByPostsOfTheService) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_NE(Curl("-k " + std::string(Admin) + URL("Calls?part=table")).find("No calls in progress."), std::string::npos);
  std::string page = Curl("-k " + std::string(Admin) + URL("Calls"));
  EXPECT_NE(page.find("<SCRIPT src=\"/vocarta-calls.js\"></SCRIPT>"), std::string::npos) << page;
  EXPECT_NE(page.find("class=\"notice\""), std::string::npos) << page;  // the default password's

  struct Case {
    std::string args;
    std::string expect;
  } cases[] = {
      {"-d token=none", "/Calls?cleared=0"},
      {"-H 'Origin: https://127.0.0.1:" + std::to_string(port) + "' -d token=none", "/Calls?cleared=0"},
      {"-H 'Origin: https://elsewhere.example' -d token=none", ""},
      {"-H 'Referer: https://elsewhere.example/page' -d token=none", ""},
  };
  // Answered with the calls page to go to (so that a reload posts nothing), or refused.
  for (const Case& c : cases) {
    std::string reply = Curl("-k -o /dev/null -w '%{http_code} %{redirect_url}' " + std::string(Admin) + c.args + " " +
                             URL("Calls"));
    EXPECT_EQ(reply.substr(0, 4), c.expect.empty() ? "403 " : "303 ") << c.args << ": " << reply;
    EXPECT_NE(reply.find(c.expect), std::string::npos) << c.args << ": " << reply;
  }
  EXPECT_EQ(Status("-d token=none " + URL("Calls")), "401");
}

TEST_F(WebAdmin, PlainHTTPIsRedirected) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Exchange(port, "GET /status HTTP/1.1\r\nHost: box:8443\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: https://box:8443/status\r\n\r\n");
  std::string bare = Exchange(port, "GET /status HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(std::regex_match(bare, std::regex("HTTP/1\\.1 301 Moved Permanently\r\nLocation: https://[0-9.]+:" +
                                                std::to_string(port) + "\r\n\r\n")))
      << bare;
  std::string post = Exchange(port, "POST /Parameters HTTP/1.1\r\nHost: box\r\nContent-Length: 3\r\n\r\nx=1");
  EXPECT_EQ(post, "HTTP/1.1 301 Moved Permanently\r\nLocation: https://box/Parameters\r\n\r\n");
  // curl follows it to the HTTPS page.
  EXPECT_EQ(Curl("-k -L -o /dev/null -w '%{http_code} %{url_effective}' http://127.0.0.1:" + std::to_string(port) +
                 "/welcome.html"),
            "200 " + URL("welcome.html"));
  // The listener goes on.
  EXPECT_EQ(Status(URL("welcome.html")), "200");
}

TEST_F(WebAdmin, PersistentConnectionHasNoRequestLimit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string urls;
  for (int i = 0; i < 15; ++i)
    urls += URL("welcome.html") + " ";
  // Persistence is asked for; without it every answer says the connection closes.
  std::string out = Curl("-k -v -H 'Connection: Keep-Alive' -o /dev/null " + urls);
  size_t reused = 0;
  for (size_t pos = out.find("Re-using existing connection"); pos != std::string::npos;
       pos = out.find("Re-using existing connection", pos + 1))
    ++reused;
  EXPECT_EQ(reused, 14u) << out;
}

TEST_F(WebAdmin, CertificateIsMadeOnceAndACorruptOneStopsTheStart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  fs::path pem = dir / "server.pem";
  std::string first = ReadFile(pem);
  size_t cert = first.find("-----BEGIN CERTIFICATE-----");
  size_t key = first.find("-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(cert, 0u) << first;
  EXPECT_NE(key, std::string::npos);
  EXPECT_GT(key, cert);
  struct stat st {};
  ASSERT_EQ(stat(pem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // curl trusts exactly this certificate (its name is not 127.0.0.1).
  EXPECT_EQ(Curl("--cacert " + pem.string() + " --resolve x:1:127.0.0.1 -o /dev/null -w '%{http_code}' -k " +
                 URL("welcome.html")),
            "200");
  ASSERT_EQ(run->Stop(SIGTERM).code, 0);

  // The next start uses it as it is.
  run = std::make_unique<ServiceRun>(dir, std::vector<std::string>{});
  ASSERT_TRUE(run->WaitForOutput(Started)) << run->Stderr();
  EXPECT_EQ(ReadFile(pem), first);
  ASSERT_EQ(run->Stop(SIGTERM).code, 0);

  // A file that is no certificate stops the start and is left alone.
  const std::string junk = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  WriteFile(pem, junk);
  run = std::make_unique<ServiceRun>(dir, std::vector<std::string>{});
  Exit e = run->WaitForExit();
  ASSERT_TRUE(e.ended);
  EXPECT_NE(e.code, 0);
  EXPECT_NE(run->Stderr().find("Vocarta\tCould not load certificate \"server.pem\""), std::string::npos)
      << run->Stderr();
  EXPECT_EQ(run->Stderr().find(Started), std::string::npos);
  EXPECT_EQ(ReadFile(pem), junk);
}

TEST_F(WebAdmin, AcceptedConfigurationReinitialisesTheService) {
  ASSERT_NO_FATAL_FAILURE(Start());

  std::string reply = Post({{"Log Level", "5"}, {"Call Log File", "calls-2.csv"}});
  EXPECT_NE(reply.find("Accepted New Configuration"), std::string::npos) << reply;
  // The reply is a whole document, closed after the macros were expanded.
  EXPECT_NE(reply.find("</BODY>\r\n\r\n</HTML>\r\n"), std::string::npos) << reply;
  ASSERT_TRUE(run->WaitForOutput(Restarted)) << run->Stderr();
  std::string ini = ReadFile(dir / "vocarta.ini");
  EXPECT_NE(ini.find("Log Level=5\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Call Log File=calls-2.csv\n"), std::string::npos) << ini;
  // The password is stored encoded, never in clear.
  EXPECT_EQ(ini.find("bluepine"), std::string::npos) << ini;
  EXPECT_EQ(FormValues()["Call Log File"], "calls-2.csv");
  EXPECT_EQ(FormValues()["Log Level"], "5");
  // Same port: the listener stayed.
  EXPECT_EQ(ListenerPort(1), port);

  // Refused posts store nothing and leave the service serving.
  const std::string before = ReadFile(dir / "vocarta.ini");
  struct Bad {
    std::map<std::string, std::string> changes;
    std::string extra;
    std::string expect;
  };
  const Bad bad[] = {
      {{{"Log Level", "42"}}, "", "Validation Error in Request"},
      {{{"Log Level", "five"}}, "", "Validation Error in Request"},
      {{{"HTTP Port", "70000"}}, "", "Validation Error in Request"},
      // Refused as a whole configuration: the form comes back as it was typed.
      {{{"H.323 Port", std::to_string(port)}, {"Call Log File", "typed.csv"}}, "", "VALUE=\"typed.csv\""},
      {{{"Call Log File", "other.csv"}}, "-H 'Origin: https://elsewhere.example' -o /dev/null -w '%{http_code}'",
       "403"},
  };
  for (const Bad& b : bad) {
    std::string r = Post(b.changes, b.extra);
    EXPECT_NE(r.find(b.expect), std::string::npos) << b.expect << " missing in\n" << r;
    EXPECT_EQ(ReadFile(dir / "vocarta.ini"), before);
  }
  EXPECT_EQ(Status(Admin + URL("Parameters")), "200");

  // A new password is needed at once after the re-initialisation. At log
  // level 6 the post is logged, without the password.
  size_t restarts = Count(Restarted);
  Post({{"Log Level", "6"}});
  for (int i = 0; i < 100 && Count(Restarted) == restarts; ++i)
    run->WaitForOutput("\x01", milliseconds(50));
  restarts = Count(Restarted);
  Post({{"Admin Password", "n3w secret"}, {"Log Level", "6"}});
  for (int i = 0; i < 100 && Count(Restarted) == restarts; ++i)
    run->WaitForOutput("\x01", milliseconds(50));
  EXPECT_EQ(Status(Admin + URL("Parameters")), "401");
  EXPECT_EQ(Status("-u 'admin:n3w secret' " + URL("Parameters")), "200");
  EXPECT_EQ(ReadFile(dir / "vocarta.ini").find("n3w secret"), std::string::npos);
  EXPECT_NE(run->Stderr().find("Post to "), std::string::npos) << run->Stderr();
  EXPECT_NE(run->Stderr().find("Call Log File=calls-2.csv"), std::string::npos) << run->Stderr();
  EXPECT_EQ(run->Stderr().find("n3w"), std::string::npos) << run->Stderr();

  // A new port moves the listener: the old one refuses, the new one serves.
  int newPort = FreePort();
  restarts = Count(Restarted);
  Post({{"HTTP Port", std::to_string(newPort)}}, "", "-u 'admin:n3w secret' ");
  for (int i = 0; i < 100 && Count(Restarted) == restarts; ++i)
    run->WaitForOutput("\x01", milliseconds(50));
  EXPECT_EQ(Status(URL("welcome.html", newPort)), "200") << run->Stderr();
  EXPECT_EQ(Status(URL("welcome.html", port)), "000");
  EXPECT_EQ(Status("-u 'admin:n3w secret' " + URL("Parameters", newPort)), "200");

  Exit e = run->Stop(SIGTERM);
  EXPECT_TRUE(e.ended && e.exited);
  EXPECT_EQ(e.code, 0) << run->Stderr();
}

TEST_F(WebAdmin, OddPostsLeaveAWholeConfiguration) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string big(PHTTPServer::MaxEntityBody + 10, 'x');
  WriteFile(dir / "big.txt", "Log Level=5&Call Log File=" + big);
  const std::string posts[] = {
      "--data-binary 'Log Level=5'",                                  // the other fields missing
      "--data-binary 'Bogus Field=1&Log Level=5'",                    // a field the form has not
      "--data-binary 'Log Level=5&Log Level=7'",                      // a field twice
      "--data-binary 'Log%20Level=%ZZ&=&&=x'",                        // broken encoding
      "--data-binary @" + (dir / "big.txt").string(),                 // over the size limit
  };
  for (const std::string& post : posts) {
    size_t restarts = Count(Restarted);
    std::string status = Status(std::string(Admin) + post + " " + URL("Parameters"));
    EXPECT_NE(status, "000") << post;
    for (int i = 0; i < 20 && Count(Restarted) == restarts; ++i)
      run->WaitForOutput("\x01", milliseconds(50));
    // Still serving, and the store still reads back.
    EXPECT_EQ(Status(Admin + URL("Parameters")), "200") << post;
    std::string ini = ReadFile(dir / "vocarta.ini");
    EXPECT_EQ(ini.find("Bogus"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("xxxxxxxx"), std::string::npos);
  }
  run->Signal(SIGHUP);
  EXPECT_TRUE(run->WaitForOutput("Service Telvane IVR Restarted")) << run->Stderr();
  EXPECT_EQ(kill(run->Pid(), 0), 0);
}

TEST_F(WebAdmin, ABusyHTTPPortStopsTheStart) {
  // Someone else holds the port.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int busy = ntohs(addr.sin_port);

  WriteFile(dir / "vocarta.ini", "[Parameters]\nHTTP Port=" + std::to_string(busy) + "\nH.323 Port=" +
                                     std::to_string(FreePort()) + "\n");
  run = std::make_unique<ServiceRun>(dir, std::vector<std::string>{});
  Exit e = run->WaitForExit();
  close(holder);
  ASSERT_TRUE(e.ended);
  EXPECT_NE(e.code, 0);
  EXPECT_NE(run->Stderr().find("Cannot run without HTTP port: "), std::string::npos) << run->Stderr();
  EXPECT_EQ(run->Stderr().find(Started), std::string::npos) << run->Stderr();
}

TEST_F(WebAdmin, PageFilesMustBeSignedWithTheInstallationKey) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string settings = (dir / "vocarta-install.ini").string();
  const std::string page = (dir / "Parameters").string();
  const std::string sign = std::string(VOCARTA_SIGN) + " --settings " + settings + " ";

  // The form's page from a file of the program directory, signed or not.
  WriteFile(page, "<HTML><BODY><H1>Our own page</H1>\r\n<!--#form html Log Level-->\r\n</BODY></HTML>\r\n");
  std::string unsignedPage = Curl("-k " + std::string(Admin) + URL("Parameters"));
  EXPECT_NE(unsignedPage.find("Invalid OEM Signature"), std::string::npos) << unsignedPage;
  EXPECT_EQ(unsignedPage.find("Our own page"), std::string::npos) << unsignedPage;

  int code = -1;
  std::string out = Command(sign + "check " + page, &code);
  EXPECT_EQ(code, 1) << out;
  out = Command(sign + "sign " + page, &code);
  ASSERT_EQ(code, 0) << out;
  out = Command(sign + "check " + page, &code);
  EXPECT_EQ(code, 0) << out;
  std::string signedPage = Curl("-k " + std::string(Admin) + URL("Parameters"));
  EXPECT_NE(signedPage.find("Our own page"), std::string::npos) << signedPage;
  EXPECT_NE(signedPage.find("NAME=\"Log Level\""), std::string::npos) << signedPage;
  EXPECT_EQ(signedPage.find("signature"), std::string::npos) << signedPage;

  // One changed character and the signature is gone.
  std::string text = ReadFile(page);
  text.replace(text.find("Our"), 3, "Any");
  WriteFile(page, text);
  EXPECT_NE(Command(sign + "check " + page, &code).find("signature does not match"), std::string::npos);
  EXPECT_EQ(code, 1);
  EXPECT_NE(Curl("-k " + std::string(Admin) + URL("Parameters")).find("Invalid OEM Signature"), std::string::npos);
}

int OpenFiles(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

TEST_F(WebAdmin, JunkOnTheTLSPortLeaksNothing) {
  // A log line per connection: into a file, not a pipe someone must drain.
  const std::string logFile = (dir / "service.log").string();
  ASSERT_NO_FATAL_FAILURE(Start("", logFile));
  // With the log in a file the welcome page links it, at addresses no page serves.
  std::string welcome = Curl("-k " + URL("welcome.html"));
  EXPECT_NE(welcome.find("<A HREF=\"logfile.txt\">Full Log File</A>"), std::string::npos) << welcome;
  EXPECT_NE(welcome.find("<A HREF=\"tail_logfile\">Tail Log File</A>"), std::string::npos) << welcome;
  EXPECT_EQ(Status(Admin + URL("logfile.txt")), "404");
  EXPECT_EQ(Status(Admin + URL("tail_logfile")), "404");
  int before = OpenFiles(run->Pid());

  const std::string junks[] = {
      std::string("\x16\x03\x01\x00\x05hello", 10),                  // a cut-off client hello
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a hello that stops short
      "random bytes that are no TLS at all\r\n\r\n",
      std::string(1, '\0'),
  };
  for (int i = 0; i < 1000; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    const std::string& junk = junks[i % 4];
    send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    // Most wait for the server to give up; some leave in mid-handshake.
    if (i % 10 != 0) {
      shutdown(fd, SHUT_WR);
      char buf[256];
      while (recv(fd, buf, sizeof(buf), 0) > 0) {
      }
    }
    close(fd);
  }
  EXPECT_EQ(Status(URL("welcome.html")), "200");
  int after = 0;
  for (int i = 0; i < 100; ++i) {
    after = OpenFiles(run->Pid());
    if (after <= before)
      break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_LE(after, before);
  EXPECT_NE(Log(logFile).find("HTTPS\tTLS handshake with 127.0.0.1:"), std::string::npos);
}

}  // namespace
