// Calls cleared from both sides at every moment of their life: callers of
// every signalling style clear at a moment drawn per call (before the Setup
// is out, during H.245, while channels open, while prompts play) and in a
// way drawn per call (endSessionCommand first, both at once, Release
// Complete alone, the connections reset), while the answering side ends its
// calls at moments of its own. Nothing may crash, every call must end and
// leave its call-log line, and the service must answer the next call.
//
// VOCARTA_STRESS_CALLS sets how many calls each test places (a few hundred
// by default); the stress target of the Makefile runs thousands in builds
// with AddressSanitizer and ThreadSanitizer, where a report fails the test.
#include <telvane/vxml/tarnvxml.h>

#include <dirent.h>

#include <cstdlib>
#include <future>
#include <random>
#include <sstream>

#include "ivr_run.h"

using namespace ivr_test;
using CallTest::DialResult;

namespace {

unsigned StressCalls() {
  const char* text = std::getenv("VOCARTA_STRESS_CALLS");
  unsigned calls = text != nullptr ? unsigned(std::strtoul(text, nullptr, 10)) : 0;
  return calls > 0 ? calls : 240;
}

// The signalling styles callers use.
struct Style {
  const char* name;
  std::vector<std::string> args;
};
const std::vector<Style> Styles = {
    {"fast-connect", {}},
    {"tunnelled", {"--no-fast-start"}},
    {"separate-ours", {"--no-fast-start", "--separate-h245", "listen"}},
    {"separate-theirs", {"--no-fast-start", "--separate-h245", "connect"}},
    {"facility", {"--no-fast-start", "--separate-h245", "facility"}},
    {"version-1", {"--h225-version", "1"}},
};

// When the callers press a key, if they do: the answering side ends the call
// on it, which moves its own clearing about.
const char* const KeyTimes[] = {nullptr, "5@0.7", "5@1.6"};

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    count++;
  return count;
}

// Trace lines of calls that ended ("H323\tCall <token> ended: <reason>").
size_t EndedCalls(const std::string& text) {
  const std::string head = "H323\tCall ";
  size_t count = 0;
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + head.size())) {
    size_t end = text.find('\n', at);
    size_t ended = text.find(" ended: ", at);
    if (ended != std::string::npos && ended < end)
      count++;
  }
  return count;
}

// The lines where a sanitizer or the runtime reported a fault, if any.
std::string Reports(const std::string& output) {
  std::string found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:", "LeakSanitizer"})
      if (line.find(mark) != std::string::npos)
        found += line + "\n";
  return found;
}

// The number of entries in a /proc directory of the process.
size_t ProcEntries(pid_t pid, const char* what) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr)
    return 0;
  size_t count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.')
      count++;
  ::closedir(dir);
  return count;
}

// A sanitizer's report ends the caller with an exit code of its own, which
// tells it apart from "a call was not answered" (1).
void SetSanitizerExitCodes() {
  ::setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=0", 0);
  ::setenv("TSAN_OPTIONS", "exitcode=66", 0);
}

// One caller process per style, each placing its share of the calls.
struct CallerRun {
  std::string style;
  std::future<DialResult> result;
  unsigned calls;
};

// Each caller takes `ports` RTP ports from `rtpBase` on and places calls
// at `rate` a second, cleared by it within `clearMax` seconds of placing.
std::vector<CallerRun> StartCallers(const std::string& address, unsigned total, unsigned rtpBase, unsigned ports,
                                    double rate, double clearMax, unsigned seed) {
  std::vector<CallerRun> runs;
  const unsigned share = std::max(1u, total / unsigned(Styles.size()));
  for (size_t i = 0; i < Styles.size(); i++) {
    const unsigned base = rtpBase + unsigned(i) * ports;
    std::vector<std::string> args = {address, "700", "--calls", std::to_string(share), "--rate", std::to_string(rate),
                                     "--duration", "0", "--timeout", "15", "--clear-after",
                                     // Half the calls within their first 30 ms: Setup, H.245, channels opening.
                                     "0-0.03,0-" + std::to_string(clearMax), "--clear-by", "endsession,both,release,reset",
                                     "--seed", std::to_string(seed + i), "--rtp-ports",
                                     std::to_string(base) + "-" + std::to_string(base + ports - 1)};
    if (const char* keys = KeyTimes[i % std::size(KeyTimes)])
      args.insert(args.end(), {"--dtmf", keys});
    args.insert(args.end(), Styles[i].args.begin(), Styles[i].args.end());
    runs.push_back({Styles[i].name, std::async(std::launch::async, CallTest::RunDial, args), share});
  }
  return runs;
}

// Waits for the callers; each must have reported every call and ended by
// itself (0, or 1 for calls cleared before their answer). Prints figures.
unsigned CollectCallers(std::vector<CallerRun>& runs) {
  unsigned placed = 0;
  for (auto& run : runs) {
    DialResult dial = run.result.get();
    EXPECT_TRUE(dial.exitCode == 0 || dial.exitCode == 1) << run.style << ": the caller ended with " << dial.exitCode;
    EXPECT_EQ(dial.lines.size(), run.calls + 1) << run.style << ": not every call reported";
    if (!dial.lines.empty())
      std::printf("  %-16s %s\n", run.style.c_str(), dial.lines.back().c_str());
    placed += run.calls;
  }
  return placed;
}

}  // namespace

// The real service: its connections hold the VoiceXML session that the
// media threads read and write while the call is cleared.
TEST(ClearingStress, TheServiceSurvivesCallsClearedAtEveryMomentByBothSides) {
  SetSanitizerExitCodes();
  IVRDir dir;
  // A prompt that a key stops, then the goodbye when no key came: the
  // service clears from 0.5 s on, at moments the callers' keys move.
  service_test::WriteFile(dir / "root.vxml", R"(<?xml version="1.0"?>
<vxml version="2.0">
  <form id="main">
    <field name="key" type="digits?length=1">
      <prompt timeout="1s"><audio src="dialled.wav"/></prompt>
    </field>
    <filled><disconnect/></filled>
    <noinput><audio src="goodbye.wav"/><disconnect/></noinput>
    <nomatch><disconnect/></nomatch>
  </form>
</vxml>
)");
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  const pid_t pid = std::stoi(service_test::ReadFile(dir / "vocarta.ini.lock"));
  // The media engine's pool and the audio feeders start with the first
  // call and stay: the figures to return to are those after it.
  ASSERT_EQ(Dial(dir, "700", {"--duration", "0"}).dial.Field("answered"), "true");
  dir.WaitForCallLog(1);
  usleep(300000);
  const size_t baseThreads = ProcEntries(pid, "task"), baseFiles = ProcEntries(pid, "fd");

  const unsigned calls = StressCalls();
  const unsigned seed = std::random_device{}();
  std::printf("%u calls, seed %u\n", calls, seed);
  auto started = std::chrono::steady_clock::now();
  std::vector<CallerRun> runs = StartCallers(dir.Address(), calls, CallTest::RtpBase(), 32, 2.5, 4.0, seed);
  unsigned placed = CollectCallers(runs);
  ASSERT_FALSE(HasFatalFailure());

  // Every connection the service made ends and writes its line.
  std::string output;
  size_t incoming = 0, ended = 0;
  std::vector<std::string> log;
  for (int i = 0; i < 300; i++) {
    output = ivr.Output();
    // Less the first call's.
    incoming = Count(output, "H225\tIncoming call from ") - 1;
    ended = EndedCalls(output) - 1;
    log = dir.CallLogLines();
    if (log.size() == incoming + 2 && ended == incoming)
      break;
    usleep(100000);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%u calls placed, %zu reached the service, %zu ended, %zu call-log lines, %.1f s\n", placed, incoming,
              ended, log.size() < 2 ? 0 : log.size() - 2, seconds);
  EXPECT_EQ(Reports(output), "");
  EXPECT_GT(incoming, placed / 2);
  EXPECT_EQ(ended, incoming) << "calls that never ended";
  EXPECT_EQ(log.size(), incoming + 2) << "connections and call-log lines differ";

  // What the calls held is given back (audio feeder threads started for
  // a rush end 30 s after it).
  size_t threads = 0, files = 0;
  for (int i = 0; i < 400; i++) {
    threads = ProcEntries(pid, "task");
    files = ProcEntries(pid, "fd");
    if (threads <= baseThreads + 2 && files <= baseFiles + 2)
      break;
    usleep(100000);
  }
  std::printf("threads %zu -> %zu, descriptors %zu -> %zu\n", baseThreads, threads, baseFiles, files);
  EXPECT_LE(threads, baseThreads + 2);
  EXPECT_LE(files, baseFiles + 2);

  // And the next caller is served as ever.
  Call after = Dial(dir, "701", {"--duration", "0"});
  EXPECT_EQ(after.dial.Field("answered"), "true") << ivr.Output().substr(output.size());
  EXPECT_GE(FindPrompt(after.heard, Prompt("dialled")), 0);
  EXPECT_TRUE(ivr.Stop()) << Reports(ivr.Output());
}

namespace {

// The stack's own answering side: each call plays a prompt, records what
// the caller sends, and is cleared by us at a moment and in a way drawn for
// it, unless its document or the caller ends it first.
class StressConnection : public H323Connection {
 public:
  StressConnection(H323EndPoint& ep, unsigned ref, const PString& document, const PString& recording,
                   PTimeInterval clearAt, ClearingStyles style)
      : H323Connection(ep, ref), session(this), document(document), recording(recording), clearAt(clearAt),
        style(style) {}
  ~StressConnection() override { ::remove(recording.c_str()); }

  void OnBuildLocalCapabilities() override {
    localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
  }

  bool OnOpenAudioChannel(bool, unsigned, H323AudioCodec& codec) override {
    PWaitAndSignal lock(mutex);
    if (opened++ == 0 && !session.Open(!codec.IsRawDataChannelNative()))
      return false;
    codec.SetSilenceDetectionMode(H323AudioCodec::NoSilenceDetection, 0, 80, 3200, 4800);
    if (!codec.AttachChannel(&session, false))
      return false;
    if (opened < 2)
      return true;
    return session.LoadVXML(document) && session.StartRecording(recording);
  }

  bool OnCallerInput(const PString& text) override { return session.OnUserInput(text); }
  void OnCleared() override { cleared = true; }

  PMutex mutex;
  unsigned opened = 0;
  TarnVXMLSession session;
  PString document;
  PString recording;
  const PTimeInterval clearAt;
  const ClearingStyles style;
  std::atomic<bool> cleared{false};
};

class StressEndPoint : public H323EndPoint {
 public:
  StressEndPoint(const PString& document, unsigned seed) : document(document), random(seed) {
    SetRtpIpPorts(CallTest::RtpBase(), WORD(CallTest::RtpBase() + 99));
    // A caller that never answers our end of the session holds no call for long.
    SetEndSessionTimeout(PTimeInterval(500));
    StartListener("127.0.0.1:0");
    clearer = std::thread([this] { ClearDueCalls(); });
  }
  ~StressEndPoint() override {
    stopping = true;
    clearer.join();
    RemoveListeners();
    ClearAllCalls();
  }

  H323Connection* CreateConnection(unsigned ref) override {
    PWaitAndSignal lock(mutex);
    static const H323Connection::ClearingStyles styles[] = {H323Connection::ClearByTheBook, H323Connection::ClearAtOnce,
                                                           H323Connection::ClearReleaseOnly,
                                                           H323Connection::ClearByDropping};
    created++;
    PString recording = CallTest::TempPath("stress-" + std::to_string(created) + ".wav");
    // Some calls we leave to the document and the caller; of the others,
    // half within their first 30 ms (Setup, H.245, channels opening).
    const unsigned draw = unsigned(random() % 8);
    PTimeInterval clearAt = draw < 2   ? PTimeInterval::Max()
                            : draw < 5 ? PTimer::Tick() + PTimeInterval(int64_t(random() % 30))
                                       : PTimer::Tick() + PTimeInterval(int64_t(random() % 4000));
    return new StressConnection(*this, ref, document, recording, clearAt, styles[random() % 4]);
  }

  void OnConnectionCleared(H323Connection& connection) override {
    EXPECT_TRUE(static_cast<StressConnection&>(connection).cleared);
    finished++;
  }

  unsigned Created() {
    PWaitAndSignal lock(mutex);
    return created;
  }
  std::atomic<unsigned> finished{0};
  std::atomic<unsigned> clearedByUs{0};

 private:
  void ClearDueCalls() {
    while (!stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (const PString& token : GetAllConnections()) {
        auto connection = std::static_pointer_cast<StressConnection>(FindConnection(token));
        if (connection == nullptr || connection->IsCleared() || PTimer::Tick() < connection->clearAt)
          continue;
        connection->ClearCall(H323Connection::EndedByLocalUser, Q931::NormalCallClearing, connection->style);
        clearedByUs++;
      }
    }
  }

  PString document;
  PMutex mutex;
  std::mt19937 random;
  unsigned created = 0;
  std::atomic<bool> stopping{false};
  std::thread clearer;
};

}  // namespace

// In-process, where a sanitizer sees the stack's threads and the session's
// together: prompts playing and recordings running while either side clears.
TEST(ClearingStress, CallsRecordingAndPlayingClearedAtEveryMomentByBothSides) {
  SetSanitizerExitCodes();
  const std::string prompt = CallTest::TempPath("stress-prompt.wav");
  ASSERT_TRUE(CallTest::WriteWAV(prompt, CallTest::Pattern(8000 * 2, 3)));
  const unsigned seed = std::random_device{}();
  const unsigned calls = StressCalls();
  std::printf("%u calls, seed %u\n", calls, seed);
  unsigned placed = 0;
  {
    StressEndPoint ep("<?xml version=\"1.0\"?><vxml version=\"2.0\"><form><block><audio src=\"file://" + PString(prompt) +
                          "\"/><disconnect/></block></form></vxml>",
                      seed);
    ASSERT_NE(ep.GetListenerPort(), 0);
    std::vector<CallerRun> runs = StartCallers("127.0.0.1:" + std::to_string(ep.GetListenerPort()), calls,
                                               CallTest::RtpBase() + 100u, 16, 2.0, 4.0, seed);
    placed = CollectCallers(runs);
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 200 && ep.finished < ep.Created(); i++)
      usleep(50000);
    std::printf("%u calls placed, %u reached the endpoint, %u cleared by it, %u ended\n", placed, ep.Created(),
                ep.clearedByUs.load(), ep.finished.load());
    EXPECT_GT(ep.Created(), placed / 2);
    EXPECT_EQ(ep.finished.load(), ep.Created());
    EXPECT_EQ(ep.GetConnectionCount(), PINDEX(0));
  }
  ::remove(prompt.c_str());
}
