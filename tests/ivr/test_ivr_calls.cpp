// Calls to the real vocarta running the demo application: what the caller
// hears, where its digits lead, who clears the call, and the call log.
#include <regex>

#include "ivr_run.h"

using namespace ivr_test;

namespace {

const std::regex LogLine(R"(^(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d),([^,]*),([^,]*),(-?\d+),([^,]*)$)");
const char* const Header = "\"Timestamp\",\"Origin Address\",\"Destination DN\",\"Duration\",\"Codec\"";


std::string Join(const std::vector<long>& at) {
  std::string text;
  for (long a : at)
    text += std::to_string(a) + " ";
  return text;
}

}  // namespace

TEST(IVRCall, DemoPlaysItsPromptsInOrderSpeaksTheNumberAndLogsTheCall) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  // No keys: the menu asks once more, then says goodbye.
  Call call = Dial(dir, "5551234", {"--duration", "0", "--timeout", "60"});
  ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(call.dial.Field("answered"), "true");
  // The document's disconnect cleared the call from the IVR's side.
  EXPECT_EQ(call.dial.Field("clear_reason"), "remote user");
  EXPECT_EQ(call.dial.Field("codec"), "G.711-uLaw-64k");

  std::vector<long> at = FindInOrder(call.heard, {"welcome", "dialled", "menu", "choose", "menu", "goodbye"});
  for (size_t i = 0; i < at.size(); i++)
    EXPECT_GE(at[i], 0) << "prompt " << i << " not heard in order: " << Join(at);
  EXPECT_EQ(FindPrompt(call.heard, Prompt("account")), -1);

  // The dialled number is spoken between "You dialled" and the menu: seven
  // digits of speech, not a click and not a minute.
  ASSERT_GE(at[1], 0);
  ASSERT_GE(at[2], 0);
  size_t dialledEnd = size_t(at[1]) + Prompt("dialled").size();
  long speech = NextSound(call.heard, dialledEnd);
  ASSERT_GE(speech, 0);
  EXPECT_LT(speech, at[2]) << "nothing spoken after \"You dialled\"";
  long lastSound = speech;
  for (long i = speech; i < at[2]; i++)
    if (call.heard[size_t(i)] > 16 || call.heard[size_t(i)] < -16)
      lastSound = i;
  double spoken = double(lastSound - speech) / 8000.0;
  EXPECT_GT(spoken, 1.5);
  EXPECT_LT(spoken, 10.0);

  std::vector<std::string> log = dir.WaitForCallLog(1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], Header);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[1], m, LogLine)) << log[1];
  EXPECT_EQ(m[7], "127.0.0.1");
  EXPECT_EQ(m[8], "5551234");
  EXPECT_NEAR(std::stoi(m[9]), std::stod(call.dial.Field("duration_s")), 2.0) << log[1];
  EXPECT_EQ(m[10], "G.711-uLaw-64k");
  EXPECT_NE(ivr.Output().find("Vocarta\tCall to dn 5551234 from 127.0.0.1"), std::string::npos);
}

// Digits at times that fall well inside the main menu's and then the
// operator offer's prompts (no number is dialled, so nothing is spoken
// before the menu): 3 for the operator, 1 to be put through.
struct DigitCase {
  const char* name;
  const char* mode;
  const char* codec;
  const char* digits;
  std::vector<std::string> heard;
  std::vector<std::string> notHeard;
  const char* outcomes;  // the grammar outcomes the trace shows, in order
  bool transferred;      // the caller was sent on to the operator
};

void PrintTo(const DigitCase& c, std::ostream* os) {
  *os << c.name;
}

class IVRDigits : public ::testing::TestWithParam<DigitCase> {};

TEST_P(IVRDigits, LeadToTheFormsTheDocumentSays) {
  const DigitCase& c = GetParam();
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  std::vector<std::string> args = {"--duration", "0", "--timeout", "60", "--dtmf-mode", c.mode, "--codec", c.codec};
  if (*c.digits != 0)
    args.insert(args.end(), {"--dtmf", c.digits});
  Call call = Dial(dir, "", args);
  ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(call.dial.Field("clear_reason"), c.transferred ? "call forwarded" : "remote user");
  EXPECT_EQ(call.dial.Field("forwarded_to"), c.transferred ? "h323:operator@127.0.0.1:1820" : "");

  bool aLaw = std::string(c.codec) == "pcma";
  std::vector<long> at = FindInOrder(call.heard, c.heard, aLaw);
  for (size_t i = 0; i < at.size(); i++)
    EXPECT_GE(at[i], 0) << c.heard[i] << " not heard in order: " << Join(at) << "\n" << ivr.Output();
  for (const std::string& name : c.notHeard)
    EXPECT_EQ(FindPrompt(call.heard, Prompt(name, aLaw)), -1) << name << " heard";

  std::string outcomes;
  std::string output = ivr.Output();
  std::regex outcome("Grammar outcome \"([a-z]+)\"");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), outcome); it != std::sregex_iterator(); ++it)
    outcomes += (outcomes.empty() ? "" : " ") + (*it)[1].str();
  if (c.outcomes != nullptr) {
    EXPECT_EQ(outcomes, c.outcomes);
  }

  std::vector<std::string> log = dir.WaitForCallLog(1);
  ASSERT_EQ(log.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[1], m, LogLine)) << log[1];
  EXPECT_EQ(m[8], "");
  EXPECT_EQ(m[10], aLaw ? "G.711-ALaw-64k" : "G.711-uLaw-64k");
}

INSTANTIATE_TEST_SUITE_P(
    Demo, IVRDigits,
    ::testing::Values(
        DigitCase{"H245Signal", "uii", "pcmu", "3@5,1@6.5", {"welcome", "menu", "operator", "transferring"},
                  {"choose", "account", "goodbye"}, "filled filled", true},
        DigitCase{"Alphanumeric", "alphanumeric", "pcma", "3@5,1@6.5", {"welcome", "menu", "operator", "transferring"},
                  {"choose", "account", "goodbye"}, "filled filled", true},
        DigitCase{"RFC2833", "rfc2833", "pcmu", "3@5,1@6.5", {"welcome", "menu", "operator", "transferring"},
                  {"choose", "account", "goodbye"}, "filled filled", true},
        // A key that is no choice: said so, and the menu again.
        DigitCase{"NoMatch", "uii", "pcmu", "9@5,3@10,1@11.5",
                  {"welcome", "menu", "nochoice", "menu", "operator", "transferring"}, {"choose", "account"},
                  "nomatch filled filled", true},
        // Keys faster than the prompts: the first routes, the next answers
        // the operator offer as it starts (2: back to the menu), the next
        // is no choice of the menu, and one that comes while that is being
        // said is dropped; then silence. A key with no field to take it is
        // dropped, so each comes a fifth of a second after the one before,
        // time for a loaded machine to reach the next field.
        DigitCase{"FasterThanTheGrammar", "uii", "pcmu", "3@5,2@5.2,7@5.4,8@5.45",
                  {"menu", "nochoice", "menu", "choose", "menu", "goodbye"}, {"transferring", "account"}, nullptr,
                  false}),
    [](const ::testing::TestParamInfo<DigitCase>& info) { return std::string(info.param.name); });

TEST(IVRCall, CallerHangingUpMidPromptEndsTheCallAndTheNextCallWorks) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  // Gone during the welcome prompt. The number's comma (dialled digits
  // may hold one) is quoted, so the line keeps its five fields.
  Call first = Dial(dir, "12,34", {"--duration", "1.5"});
  ASSERT_EQ(first.dial.lines.size(), 1u);
  EXPECT_EQ(first.dial.Field("clear_reason"), "local user");
  std::vector<std::string> log = dir.WaitForCallLog(1);
  ASSERT_EQ(log.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log[1], m, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d,127\.0\.0\.1,"12,34",([0-3]),G\.711-uLaw-64k$)")))
      << log[1];

  Call second = Dial(dir, "200", {"--duration", "4"});
  EXPECT_GE(FindPrompt(second.heard, Prompt("welcome")), 0) << ivr.Output();
  log = dir.WaitForCallLog(2);
  ASSERT_EQ(log.size(), 3u);
  ASSERT_TRUE(std::regex_match(log[2], m, LogLine)) << log[2];
  EXPECT_EQ(m[8], "200");
  EXPECT_TRUE(ivr.Stop()) << ivr.Output();
}

TEST(IVRCall, TwentyCallsAtOnceHearTheirOwnPromptsAndGetTheirOwnLines) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  const int calls = 20;
  std::string record = (dir / "many.wav").string();
  CallTest::DialResult dial = CallTest::RunDial({dir.Address(), "4242", "--calls", std::to_string(calls), "--rate", "20",
                                                 "--duration", "6", "--record", record, "--timeout", "30"});
  ASSERT_GE(dial.lines.size(), size_t(calls)) << ivr.Output();
  for (int i = 1; i <= calls; i++) {
    SCOPED_TRACE(i);
    std::vector<short> heard;
    ASSERT_TRUE(CallTest::ReadWAV((dir / ("many-" + std::to_string(i) + ".wav")).string(), heard));
    std::vector<long> at = FindInOrder(heard, {"welcome", "dialled"});
    EXPECT_GE(at[0], 0);
    EXPECT_GE(at[1], 0);
  }
  std::vector<std::string> log = dir.WaitForCallLog(calls);
  ASSERT_EQ(log.size(), size_t(calls + 1));
  EXPECT_EQ(log[0], Header);
  for (int i = 1; i <= calls; i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log[size_t(i)], m, LogLine)) << log[size_t(i)];
    EXPECT_EQ(m[8], "4242");
    EXPECT_EQ(m[7], "127.0.0.1");
  }
}

TEST(IVRCall, StoppingTheServiceClearsCallsInProgressAndLogsThem) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  std::future<Call> first = DialAsync(dir, "1001", {"--duration", "30"});
  std::future<Call> second = DialAsync(dir, "1002", {"--duration", "30"});
  ASSERT_TRUE(ivr.WaitForOutput("Call to dn 1001")) << ivr.Output();
  ASSERT_TRUE(ivr.WaitForOutput("Call to dn 1002")) << ivr.Output();
  usleep(1000000);
  EXPECT_TRUE(ivr.Stop()) << ivr.Output();

  for (auto* call : {&first, &second}) {
    Call c = call->get();
    ASSERT_EQ(c.dial.lines.size(), 1u);
    EXPECT_EQ(c.dial.Field("clear_reason"), "remote user");
    EXPECT_LT(std::stod(c.dial.Field("duration_s")), 20.0);
  }
  // Both lines were written before the process ended.
  std::vector<std::string> log = dir.CallLogLines();
  ASSERT_EQ(log.size(), 3u);
  std::string lines = log[1] + "\n" + log[2];
  EXPECT_NE(lines.find(",1001,"), std::string::npos) << lines;
  EXPECT_NE(lines.find(",1002,"), std::string::npos) << lines;
}

TEST(IVRCall, BeyondMaximumCallsASetupIsRefusedWithCongestionAndTheCallsInProgressGoOn) {
  IVRDir dir;
  dir.WriteConfig("Maximum Calls=2\n");
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  std::future<Call> first = DialAsync(dir, "100", {"--duration", "5"});
  std::future<Call> second = DialAsync(dir, "200", {"--duration", "5"});
  ASSERT_TRUE(ivr.WaitForOutput("Call to dn 200", 10000) && ivr.WaitForOutput("Call to dn 100", 10000)) << ivr.Output();

  CallTest::DialResult refused = CallTest::RunDial({dir.Address(), "300", "--duration", "2", "--timeout", "5"});
  ASSERT_EQ(refused.lines.size(), 1u) << ivr.Output();
  EXPECT_EQ(refused.Field("answered"), "false");
  EXPECT_EQ(refused.Field("q931_cause"), "42");
  EXPECT_NE(ivr.Output().find("refused: 2 calls in progress"), std::string::npos) << ivr.Output();

  // Those admitted hear their prompts to the end of their time.
  for (std::future<Call>* call : {&first, &second}) {
    Call done = call->get();
    ASSERT_EQ(done.dial.lines.size(), 1u);
    EXPECT_EQ(done.dial.Field("clear_reason"), "local user");
    EXPECT_GE(FindPrompt(done.heard, Prompt("welcome")), 0);
  }
  // Once they are over there is room again.
  dir.WaitForCallLog(2);
  Call after = Dial(dir, "400", {"--duration", "2"});
  EXPECT_EQ(after.dial.Field("answered"), "true") << ivr.Output();
}
