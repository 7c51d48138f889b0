// The demo application over real calls, with its web application running:
// the main menu routes 1, 2 and 3 three ways (an account number submitted
// and answered, a message recorded and sent, a transfer to the operator),
// silence is asked about and then said goodbye to, and a web application
// that cannot be reached is said so.
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "ivr_run.h"
#include "test_ports.h"

using namespace ivr_test;

namespace {

// The demo's web application (vocarta/demo/webapp.py) on a port of its own,
// keeping messages and its log of requests in `dir`.
class WebApp {
 public:
  explicit WebApp(const fs::path& dir) : log(dir / "webapp.jsonl"), output(dir / "webapp.out") {
    port = test_ports::FreePort();
    const std::string portText = std::to_string(port);
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execlp("python3", "python3", DEMO_WEBAPP, "--port", portText.c_str(), "--messages", dir.c_str(), "--log",
             log.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && service_test::ReadFile(output).find("listening") == std::string::npos; i++)
      usleep(50000);
  }
  ~WebApp() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The requests it was sent, a JSON line each.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream text(service_test::ReadFile(log));
    for (std::string line; std::getline(text, line);)
      lines.push_back(line);
    return lines;
  }

  int port = 0;
  fs::path log;
  fs::path output;
  pid_t pid = -1;
};

// The demo pointed at the web application (or a port where none listens).
void PointDemoAt(const IVRDir& dir, const std::string& webapp) {
  service_test::WriteFile(dir / "settings.js", "var webapp = \"" + webapp +
                                                   "\";\nvar operator = \"h323:operator@127.0.0.1:1820\";\n");
}

// Seconds into the call where the main menu's prompt is playing (no number
// is dialled, so "You dialled" is not said).
double InMenu() {
  return PromptSeconds("welcome") + 2.0;
}

std::string At(const std::string& keys, double seconds) {
  std::string text;
  for (char key : keys) {
    text += (text.empty() ? "" : ",") + std::string(1, key) + "@" + std::to_string(seconds);
    seconds += 0.25;
  }
  return text;
}

std::string Join(const std::vector<long>& at) {
  std::string text;
  for (long a : at)
    text += std::to_string(a) + " ";
  return text;
}

}  // namespace

// 1: the account number goes to the web application, whose answer is
// spoken with the number as digits and the balance as an amount.
TEST(IVRDemo, KeyOneLooksUpTheAccountAtTheWebApplication) {
  IVRDir dir;
  WebApp web(dir.Path());
  ASSERT_NE(web.port, 0);
  PointDemoAt(dir, web.URL());
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  const double account = InMenu() + 1.5;
  Call call = Dial(dir, "", {"--duration", "0", "--timeout", "40",
                             "--dtmf", At("1", InMenu()) + "," + At("123456", account + 1.0)});
  ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(call.dial.Field("clear_reason"), "remote user");
  const std::vector<long> at = FindInOrder(call.heard, {"welcome", "menu", "account"});
  for (size_t i = 0; i < at.size(); i++)
    EXPECT_GE(at[i], 0) << "prompt " << i << " not heard in order: " << Join(at);

  const std::vector<std::string> requests = web.Requests();
  ASSERT_EQ(requests.size(), 1u) << ivr.Output();
  EXPECT_EQ(requests[0], R"({"method": "POST", "path": "/account", "fields": {"account": "123456"}})");
  // The answer's say-as reached the synthesiser as words.
  const std::string output = ivr.Output();
  EXPECT_NE(output.find("TTS\tSpeaking one two three four five six"), std::string::npos) << output;
  EXPECT_NE(output.find("TTS\tSpeaking one thousand two hundred thirty four dollars and fifty six cents"),
            std::string::npos)
      << output;
}

// 2: what the caller says after the tone, until a key, reaches the web
// application as a WAV file of about that length.
TEST(IVRDemo, KeyTwoRecordsAMessageAndSendsItToTheWebApplication) {
  IVRDir dir;
  WebApp web(dir.Path());
  PointDemoAt(dir, web.URL());
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  // The caller talks all along; the recording starts after the prompt and
  // the beep, and the key ends it.
  const std::string speech = (dir / "talk.wav").string();
  ASSERT_TRUE(CallTest::WriteWAV(speech, CallTest::Pattern(8000 * 40, 3)));
  const double recordingFrom = InMenu() + 1.0 + PromptSeconds("record") + 0.5;
  const double stop = recordingFrom + 4.0;
  Call call = Dial(dir, "", {"--duration", "0", "--timeout", "60", "--play", speech, "--dtmf",
                             At("2", InMenu()) + "," + At("#", stop)});
  ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_GE(FindInOrder(call.heard, {"menu", "record"})[1], 0);

  const std::vector<std::string> requests = web.Requests();
  ASSERT_EQ(requests.size(), 1u) << ivr.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(requests[0], m, std::regex(R"xx("path": "/message".*"message": \{"filename": "[^"]+", "type": "audio/x?-?wav", "bytes": (\d+)\})xx")))
      << requests[0];
  std::vector<short> message;
  ASSERT_TRUE(CallTest::ReadWAV((dir / "message-1.wav").string(), message));
  EXPECT_EQ(std::stoul(m[1]), fs::file_size(dir / "message-1.wav"));
  const double seconds = double(message.size()) / 8000.0;
  EXPECT_GT(seconds, 2.5) << "recorded " << seconds << " s";
  EXPECT_LT(seconds, 6.0) << "recorded " << seconds << " s";
  EXPECT_NE(ivr.Output().find("TTS\tSpeaking Your message of"), std::string::npos) << ivr.Output();
}

// 3 then 1: the caller is asked to call the operator (a Facility that
// vocarta-dial reports) after "Please hold"; 3 then 2 goes back to the menu.
TEST(IVRDemo, KeyThreeOffersTheOperatorAndTransfers) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  const double offer = InMenu() + 1.5;
  Call transferred = Dial(dir, "", {"--duration", "0", "--dtmf", At("3", InMenu()) + "," + At("1", offer)});
  ASSERT_EQ(transferred.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(transferred.dial.Field("forwarded_to"), "h323:operator@127.0.0.1:1820");
  EXPECT_EQ(transferred.dial.Field("clear_reason"), "call forwarded");
  std::vector<long> at = FindInOrder(transferred.heard, {"menu", "operator", "transferring"});
  for (size_t i = 0; i < at.size(); i++)
    EXPECT_GE(at[i], 0) << "prompt " << i << " not heard in order: " << Join(at);

  Call back = Dial(dir, "", {"--duration", "0", "--timeout", "60", "--dtmf", At("3", InMenu()) + "," + At("2", offer)});
  ASSERT_EQ(back.dial.lines.size(), 1u);
  EXPECT_EQ(back.dial.Field("forwarded_to"), "");
  at = FindInOrder(back.heard, {"menu", "operator", "menu"});
  for (size_t i = 0; i < at.size(); i++)
    EXPECT_GE(at[i], 0) << "prompt " << i << " not heard in order: " << Join(at);
  EXPECT_EQ(FindPrompt(back.heard, Prompt("transferring")), -1);
}

// No key: the menu asks once more, then says goodbye and clears the call;
// an account service that cannot be reached is said so, back to the menu.
TEST(IVRDemo, SilenceAndAMissingWebApplicationAreHandled) {
  IVRDir dir;
  PointDemoAt(dir, "http://127.0.0.1:" + std::to_string(test_ports::FreePort()));
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  Call silent = Dial(dir, "", {"--duration", "0", "--timeout", "60"});
  ASSERT_EQ(silent.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(silent.dial.Field("clear_reason"), "remote user");
  std::vector<long> at = FindInOrder(silent.heard, {"welcome", "menu", "choose", "menu", "goodbye"});
  for (size_t i = 0; i < at.size(); i++)
    EXPECT_GE(at[i], 0) << "prompt " << i << " not heard in order: " << Join(at);

  const double account = InMenu() + 1.5;
  Call lookup = Dial(dir, "", {"--duration", "0", "--timeout", "60",
                               "--dtmf", At("1", InMenu()) + "," + At("654321", account + 1.0)});
  ASSERT_EQ(lookup.dial.lines.size(), 1u);
  at = FindInOrder(lookup.heard, {"menu", "account", "unavailable", "menu"});
  for (size_t i = 0; i < at.size(); i++)
    EXPECT_GE(at[i], 0) << "prompt " << i << " not heard in order: " << Join(at);
}
