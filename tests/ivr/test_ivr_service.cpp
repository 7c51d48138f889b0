// The IVR as a service: documents and call logs that do not work, and the
// call listener across re-initialisations.
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>

#include "ivr_run.h"

using namespace ivr_test;

namespace {

// Overlapping matches count too, because the search resumes one character after each hit: "aa" is
// found twice in "aaa". The tests use it to prove that a message appeared exactly once over the
// whole run.
size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    count++;
  return count;
}


// A web server that takes connections and never answers.
class SilentServer {
 public:
  // The kernel completes connections for a listening socket by itself, up to the backlog of 8, so
  // a client connects and sends its request although accept is never called. Other tests use the
  // object just to keep a port occupied.
  SilentServer() {
    // With SOCK_CLOEXEC a program started from here does not inherit the socket. An inherited copy
    // would keep the port occupied after the destructor has closed this one.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, which lets the system choose a free one; getsockname then
    // writes the chosen port back into addr.
    socklen_t len = sizeof(addr);
    // The calls run left to right and stop at the first failure. A failed socket() ends here as
    // well, since bind rejects the descriptor -1. The whole test program aborts, because a
    // constructor cannot use a fatal gtest assertion.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  WORD port = 0;

 private:
  int fd = -1;
};

}  // namespace

// The good document is renamed before the service starts, so the service must come up without one.
// Each case then costs one refused call and one log record, and a last call checks that the
// service recovers without a restart or a signal.
TEST(IVRBadInput, MissingOrBrokenDocumentClearsTheCallWithAReasonAndTheNextCallWorks) {
  IVRDir dir;
  fs::rename(dir / "root.vxml", dir / "good.vxml");
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  struct Case {
    const char* name;
    const char* document;  // nullptr: no file
  };
  // The missing case has to come first: the other two write root.vxml, and nothing removes it
  // between the cases.
  const Case cases[] = {{"missing", nullptr},
                        {"not XML", "this is not a VoiceXML document <"},
                        {"another root element", "<?xml version=\"1.0\"?><html><body/></html>"}};
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.document != nullptr)
      service_test::WriteFile(dir / "root.vxml", c.document);
    // Searching from this offset keeps the same message from an earlier case from satisfying the
    // wait below.
    size_t from = ivr.Output().size();
    Call call = Dial(dir, "300", {"--duration", "15"});
    calls++;
    ASSERT_EQ(call.dial.lines.size(), 1u);
    // Refused with a temporary failure (the document is read while the
    // call is being answered) rather than answered and left silent.
    EXPECT_EQ(call.dial.Field("clear_reason"), "refused");
    EXPECT_EQ(call.dial.Field("q931_cause"), "41");
    // The caller was told to stay for 15 s, so a call shorter than 5 s was ended by the service.
    EXPECT_LT(std::stod(call.dial.Field("duration_s")), 5.0);
    EXPECT_TRUE(ivr.WaitForOutput("Cannot run voice document \"root.vxml\"", 5000, from)) << ivr.Output();
    // The log has one line more than there are calls, because its first line is not a call record.
    // The first case therefore expects 2 lines, the third 4.
    EXPECT_EQ(dir.WaitForCallLog(calls).size(), calls + 1);
  }

  // The rename replaces the broken file that the last case left. The running service gets no
  // signal, so the call below works only if the document is read afresh.
  fs::rename(dir / "good.vxml", dir / "root.vxml");
  Call good = Dial(dir, "301", {"--duration", "4"});
  EXPECT_GE(FindPrompt(good.heard, Prompt("welcome")), 0) << ivr.Output();
  std::vector<std::string> log = dir.WaitForCallLog(calls + 1);
  // calls is still 3 here: three refused calls, this one and the first line make 5.
  ASSERT_EQ(log.size(), calls + 2);
  // The commas on both sides make the number match as a whole field, not as part of a longer one.
  EXPECT_NE(log.back().find(",301,"), std::string::npos) << log.back();
}

TEST(IVRBadInput, DocumentURLThatTimesOutClearsTheCall) {
  SilentServer server;
  IVRDir dir;
  dir.WriteConfig("Voice Document File=http://127.0.0.1:" + std::to_string(server.port) + "/root.vxml\n");
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  // The caller would stay for 40 s, above the 30 s limit checked below, so a caller that ends the
  // call itself fails the test.
  Call call = Dial(dir, "400", {"--duration", "40"});
  ASSERT_EQ(call.dial.lines.size(), 1u);
  EXPECT_EQ(call.dial.Field("clear_reason"), "refused");
  EXPECT_EQ(call.dial.Field("q931_cause"), "41");
  // The fetch gives up after its time-out (10 s), not the caller.
  EXPECT_LT(std::stod(call.dial.Field("duration_s")), 30.0);
  EXPECT_TRUE(ivr.WaitForOutput("Cannot run voice document", 5000)) << ivr.Output();
  std::vector<std::string> log = dir.WaitForCallLog(1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(",400,"), std::string::npos) << log[1];
}

// The log's directory does not exist at first, so the first record can only go to the trace. Once
// the directory is there, the second record must reach the file without a restart.
TEST(IVRBadInput, UnwritableCallLogIsTracedWithTheRecordAndCallsGoOn) {
  IVRDir dir;
  dir.WriteConfig("Call Log File=no/such/dir/calls.csv\n");
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  Call first = Dial(dir, "500", {"--duration", "2"});
  EXPECT_GE(FindPrompt(first.heard, Prompt("welcome")), 0);
  // The trace keeps what the log could not.
  EXPECT_TRUE(ivr.WaitForOutput("Cannot write call log \"no/such/dir/calls.csv\"")) << ivr.Output();
  // The fields are start time, caller address, dialled number, length in whole seconds and codec.
  // The 2 follows from the --duration given above.
  EXPECT_TRUE(std::regex_search(ivr.Output(), std::regex(R"(the call was: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d,127\.0\.0\.1,500,2,G\.711-uLaw-64k)")))
      << ivr.Output();

  fs::create_directories(dir / "no" / "such" / "dir");
  Call second = Dial(dir, "501", {"--duration", "2"});
  EXPECT_GE(FindPrompt(second.heard, Prompt("welcome")), 0);
  std::vector<std::string> lines;
  // The record may be written a little after the caller has finished, so the file is polled up to
  // 100 times, 50 ms apart, about 5 s in all. Each pass reads the file from its beginning, hence
  // the clear().
  for (int i = 0; i < 100 && lines.size() < 2; i++, usleep(50000)) {
    lines.clear();
    std::istringstream text(service_test::ReadFile(dir / "no" / "such" / "dir" / "calls.csv"));
    for (std::string l; std::getline(text, l);)
      lines.push_back(l);
  }
  // The first line and call 501 make two. Call 500 is not written later, so its record exists in
  // the trace alone.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(",501,"), std::string::npos);
}

// SIGHUP makes the service read its configuration again. The first signal arrives during a call
// and leaves the port alone; the second changes the port, so the old one must stop answering.
TEST(IVRService, ReinitialisationKeepsCallsOnAnUnchangedPortAndMovesTheListenerToANewOne) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  // A call in progress across a re-initialisation that keeps the port.
  std::future<Call> running = DialAsync(dir, "600", {"--duration", "8"});
  // Two and a half seconds into an 8 s call, the signal arrives while the call is still up.
  usleep(2500000);
  // The offset is taken before the signal, so a quick restart message cannot slip in ahead of the
  // search.
  size_t from = ivr.Output().size();
  dir.WriteConfig("Local User Name=Vocarta Test\n");
  ivr.Signal(SIGHUP);
  ASSERT_TRUE(ivr.WaitForOutput("Service Telvane IVR Restarted", 10000, from)) << ivr.Output();
  Call call = running.get();
  ASSERT_EQ(call.dial.lines.size(), 1u);
  EXPECT_EQ(call.dial.Field("clear_reason"), "local user");
  // Not cut short by the re-initialisation: the caller ended it at its own time.
  EXPECT_GE(std::stod(call.dial.Field("duration_s")), 7.0);
  EXPECT_GE(FindInOrder(call.heard, {"welcome", "dialled"})[1], 0);
  // The count covers all output since the start, so a listener closed and reopened on the same
  // port would give 2.
  EXPECT_EQ(CountOf(ivr.Output(), "Listening for H.323 calls on"), 1u) << ivr.Output();

  // A new port: the listener moves.
  WORD oldPort = dir.h323Port;
  // WriteConfig takes the port from this field, so the field must change first. Dial then calls
  // the new port as well.
  dir.h323Port = FreePort();
  from = ivr.Output().size();
  dir.WriteConfig();
  ivr.Signal(SIGHUP);
  ASSERT_TRUE(ivr.WaitForOutput("Service Telvane IVR Restarted", 10000, from)) << ivr.Output();
  // The "+" closes the port number, so 1720 would not match 17201.
  EXPECT_NE(ivr.Output().find("Listening for H.323 calls on *:" + std::to_string(dir.h323Port) + "+", from),
            std::string::npos)
      << ivr.Output();
  Call moved = Dial(dir, "601", {"--duration", "3"});
  EXPECT_EQ(moved.dial.Field("answered"), "true");
  EXPECT_GE(FindPrompt(moved.heard, Prompt("welcome")), 0);

  CallTest::DialResult old = CallTest::RunDial({"127.0.0.1:" + std::to_string(oldPort), "602", "--timeout", "5"});
  // Any value but "true" passes, so it does not matter what the field holds for a call that
  // failed.
  EXPECT_NE(old.Field("answered"), "true");
  EXPECT_TRUE(ivr.Stop()) << ivr.Output();
}

namespace {

// The "System Parameters" form as the page shows it: field name to value.
std::vector<std::pair<std::string, std::string>> ReadForm(const IVRDir& dir) {
  std::string command = "curl -sk -u admin:bluepine https://127.0.0.1:" + std::to_string(dir.httpPort) + "/Parameters";
  std::string page;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // fread returns 0 at the end of the output. If curl fails, the page stays empty and the caller
    // gets an empty field list.
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), pipe)) > 0;)
      page.append(buf, n);
    ::pclose(pipe);
  }
  std::vector<std::pair<std::string, std::string>> fields;
  // Group 2 is the name, group 3 a quoted value and group 4 an unquoted one. The pattern needs
  // TYPE, NAME and VALUE in that order and passes over inputs of other types.
  std::regex input(R"re(<INPUT TYPE=(number|text|password) NAME="([^"]+)"[^>]* VALUE=(?:"([^"]*)"|([^ >]*))[^>]*>)re");
  // An empty quoted value still counts as matched, so VALUE="" yields an empty string from group 3
  // instead of falling through to group 4.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it)
    fields.emplace_back((*it)[2], (*it)[3].matched ? (*it)[3].str() : (*it)[4].str());
  return fields;
}

// Accepts the form with the values given; the HTTP status.
int PostForm(const IVRDir& dir, const std::vector<std::pair<std::string, std::string>>& fields) {
  // The page body is thrown away and only the status code is printed, so the pipe carries nothing
  // but that number.
  std::string command = "curl -sk -o /dev/null -w '%{http_code}' -u admin:bluepine https://127.0.0.1:" +
                        std::to_string(dir.httpPort) + "/Parameters";
  for (const auto& [name, value] : fields)
    command += " --data-urlencode '" + name + "=" + value + "'";
  std::string status;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof(buf), pipe) != nullptr)
      status += buf;
    ::pclose(pipe);
  }
  // curl prints 000 when it gets no HTTP response, which gives 0; -1 means that it printed nothing
  // at all.
  return status.empty() ? -1 : std::atoi(status.c_str());
}

}  // namespace

// The form is read once and posted twice, first as it was and then with a new port. No signal is
// sent: accepting the form must itself make the service initialise again.
TEST(IVRService, ParametersPageShowsTheEndpointsFieldsAndMovesTheListener) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  auto fields = ReadForm(dir);
  std::vector<std::string> names;
  for (const auto& field : fields)
    names.push_back(field.first);
  // The endpoint's fields follow the process's own, in this order.
  const std::vector<std::string> endpointFields = {
      "Bandwidth",     "IP Type Of Service", "H.323 Port",   "Local User Name",  "E.164 Numbers", "Gatekeeper",
      "Gatekeeper Identifier", "Registration Time To Live", "RTP Port Base", "RTP Port Max", "External Address"};
  // The min keeps the iterator from going before begin() when the page has fewer than 11 fields.
  // The comparison below then fails in the ordinary way.
  std::vector<std::string> tail(names.end() - std::min<long>(long(endpointFields.size()), long(names.size())),
                                names.end());
  EXPECT_EQ(tail, endpointFields);

  // Accepting the page unchanged keeps the listener and the call in progress.
  std::future<Call> running = DialAsync(dir, "800", {"--duration", "7"});
  usleep(2500000);
  size_t from = ivr.Output().size();
  ASSERT_EQ(PostForm(dir, fields), 200);
  ASSERT_TRUE(ivr.WaitForOutput("Service Telvane IVR Restart\tInitialisation", 10000, from)) << ivr.Output();
  Call call = running.get();
  EXPECT_EQ(call.dial.Field("clear_reason"), "local user");
  EXPECT_GE(std::stod(call.dial.Field("duration_s")), 6.0);
  EXPECT_EQ(CountOf(ivr.Output(), "Listening for H.323 calls on"), 1u) << ivr.Output();

  // A new "H.323 Port" moves it.
  WORD oldPort = dir.h323Port;
  // The configuration file is not rewritten here. The field only tells the test where to dial,
  // while the posted form carries the port to the service.
  dir.h323Port = FreePort();
  // The binding is by reference, so the assignment changes the form that is posted next.
  for (auto& [name, value] : fields)
    if (name == "H.323 Port")
      value = std::to_string(dir.h323Port);
  from = ivr.Output().size();
  ASSERT_EQ(PostForm(dir, fields), 200);
  ASSERT_TRUE(ivr.WaitForOutput("Listening for H.323 calls on *:" + std::to_string(dir.h323Port) + "+", 10000, from))
      << ivr.Output();
  Call moved = Dial(dir, "801", {"--duration", "3"});
  EXPECT_GE(FindPrompt(moved.heard, Prompt("welcome")), 0) << ivr.Output();
  CallTest::DialResult old = CallTest::RunDial({"127.0.0.1:" + std::to_string(oldPort), "802", "--timeout", "5"});
  EXPECT_NE(old.Field("answered"), "true");
}

namespace {

// A caller whose stack takes the call but opens no audio of its own: it
// sends no media and takes none.
class MutedCaller : public H323EndPoint {
 public:
  // It offers a codec, so the call itself can be set up, and then refuses every audio channel.
  class Connection : public H323Connection {
   public:
    Connection(MutedCaller& ep, unsigned ref) : H323Connection(ep, ref), caller(ep) {}
    void OnBuildLocalCapabilities() override {
      localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    }
    // The direction is ignored, so both sending and receiving are refused.
    bool OnOpenAudioChannel(bool, unsigned, H323AudioCodec&) override { return false; }
    // The test waits on this signal to learn that the call is over, whichever side ended it.
    void OnCleared() override { caller.cleared.Signal(); }
    MutedCaller& caller;
  };
  MutedCaller() { SetRtpIpPorts(WORD(CallTest::RtpBase() + 100), WORD(CallTest::RtpBase() + 199)); }
  // The calls are cleared here, while `cleared` still exists, because each connection refers to
  // this object and signals that member.
  ~MutedCaller() override { ClearAllCalls(); }
  H323Connection* CreateConnection(unsigned ref) override { return new Connection(*this, ref); }
  PSyncPoint cleared;
};

}  // namespace

TEST(IVRBadInput, CallerThatNeverOpensMediaIsLoggedAndTheNextCallWorks) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  {
    // The inner scope destroys the caller before the log is read, so its call is over by then.
    MutedCaller caller;
    PString token;
    ASSERT_TRUE(caller.MakeCall(H323TransportAddress(PString(dir.Address())), "900", token));
    // Whoever ends it, the call does not outlive the demo.
    if (!caller.cleared.Wait(PTimeInterval(0, 8))) {
      caller.ClearCall(token);
      ASSERT_TRUE(caller.cleared.Wait(PTimeInterval(0, 10)));
    }
  }
  std::vector<std::string> log = dir.WaitForCallLog(1);
  ASSERT_EQ(log.size(), 2u) << ivr.Output();
  EXPECT_NE(log[1].find(",900,"), std::string::npos) << log[1];

  Call next = Dial(dir, "901", {"--duration", "3"});
  EXPECT_GE(FindPrompt(next.heard, Prompt("welcome")), 0) << ivr.Output();
  EXPECT_EQ(dir.WaitForCallLog(2).size(), 3u);
}

// On Linux the service cannot listen on all addresses while another socket listens on the same
// port, even if that one is bound to loopback only.
TEST(IVRService, BusyH323PortIsReportedTheServiceStartsAndTheNextInitialisationOpensIt) {
  IVRDir dir;
  // Someone else holds the port.
  auto blocker = std::make_unique<SilentServer>();
  dir.h323Port = blocker->port;
  dir.WriteConfig();
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  // Where, and the system's reason; the start message says it too.
  const std::string where = "*:" + std::to_string(dir.h323Port);
  EXPECT_NE(ivr.Output().find("Vocarta\tCould not open H.323 listener on " + where + ": Address already in use"),
            std::string::npos)
      << ivr.Output();
  EXPECT_NE(ivr.Output().find("Service Telvane IVR Started; H.323 listener on " + where +
                              " is down: Address already in use"),
            std::string::npos)
      << ivr.Output();

  // Only the port's availability changes; the configuration stays as it is, so the signal alone
  // must make the service try again.
  blocker.reset();
  size_t from = ivr.Output().size();
  ivr.Signal(SIGHUP);
  ASSERT_TRUE(ivr.WaitForOutput("Listening for H.323 calls on " + where + "+", 10000, from)) << ivr.Output();
  EXPECT_TRUE(ivr.WaitForOutput("H.323 listener on " + where + " is open now", 10000, from)) << ivr.Output();
  Call call = Dial(dir, "1100", {"--duration", "3"});
  EXPECT_GE(FindPrompt(call.heard, Prompt("welcome")), 0) << ivr.Output();
}

// A failed move must not cost the working listener. The test blocks the new port, checks that the
// old one still takes calls, then frees the new port and checks that the listener moves.
TEST(IVRService, AnH323PortThatCannotBeOpenedOnSighupLeavesTheOldListenerAnswering) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  const WORD oldPort = dir.h323Port;

  auto blocker = std::make_unique<SilentServer>();
  dir.h323Port = blocker->port;
  dir.WriteConfig();
  size_t from = ivr.Output().size();
  ivr.Signal(SIGHUP);
  const std::string where = "*:" + std::to_string(blocker->port);
  ASSERT_TRUE(ivr.WaitForOutput("Could not open H.323 listener on " + where +
                                    ": Address already in use; still listening on port " + std::to_string(oldPort),
                                10000, from))
      << ivr.Output();
  EXPECT_TRUE(ivr.WaitForOutput("Service Telvane IVR Restarted; H.323 listener on " + where + " is down", 10000, from));
  // Calls still come in where they did.
  dir.h323Port = oldPort;
  // Only the field went back to the old port, for Dial. The configuration file still names the
  // blocked one, so the last signal needs no new WriteConfig.
  Call call = Dial(dir, "1200", {"--duration", "3"});
  EXPECT_GE(FindPrompt(call.heard, Prompt("welcome")), 0) << ivr.Output();

  // Once the port is free, the next reading moves the listener there.
  dir.h323Port = blocker->port;
  // The port had to be copied first, since blocker is null from here on.
  blocker.reset();
  from = ivr.Output().size();
  ivr.Signal(SIGHUP);
  ASSERT_TRUE(ivr.WaitForOutput("H.323 listener on " + where + " is open now", 10000, from)) << ivr.Output();
  Call moved = Dial(dir, "1201", {"--duration", "3"});
  EXPECT_GE(FindPrompt(moved.heard, Prompt("welcome")), 0) << ivr.Output();
}
