// Calls as an operator watches them: the metrics after a few calls, the
// call detail record of each, the end-of-call log line, and the calls in
// progress.
#include <regex>

#include "ivr_run.h"

using namespace ivr_test;

namespace {

// Runs the command through the shell and returns what it printed; if no pipe can be opened the
// result is an empty string. The exit status is dropped, so a caller that needs it has the command
// echo it. The redirection is appended as text, so in a list joined by semicolons it applies to
// the last command alone.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0)
      out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

// Since Shell merges stderr into the result, curl's -s keeps the progress meter out of the
// returned page. The -k accepts a certificate curl cannot verify, and the time limit keeps a stuck
// request from hanging the test.
std::string Scrape(const IVRDir& dir, const std::string& path) {
  return Shell("curl -sk --max-time 20 -u admin:bluepine https://127.0.0.1:" + std::to_string(dir.httpPort) + "/" + path);
}

// A field of a JSON line: a string's text, or a number or array as written.
std::string JSONField(const std::string& line, const std::string& name) {
  // A quoted value is tried first and returned without its quotes, escapes left as written.
  // Otherwise an array is taken up to its first closing bracket, or a bare value up to a comma or
  // brace. Trying the bracket form first keeps ["rfc2833","rfc2833"] whole instead of cutting it
  // at its comma. A missing key gives "(none)", which stays distinct from an empty string.
  std::smatch m;
  std::regex string("\"" + name + "\":\"((\\\\.|[^\"\\\\])*)\"");
  if (std::regex_search(line, m, string))
    return m[1];
  std::regex other("\"" + name + "\":(\\[[^\\]]*\\]|[^,}]*)");
  return std::regex_search(line, m, other) ? m[1].str() : "(none)";
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream text(service_test::ReadFile(file));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace

TEST(IVROperation, AScrapeAfterThreeCallsAndTheirDetailRecords) {
  IVRDir dir;
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  // The digits and ways are written as JSONField returns them: a string without its quotes, an
  // array as its raw text.
  struct CallCase {
    std::string number;
    std::vector<std::string> args;
    const char* digits;
    const char* ways;
    const char* signalling;
  };
  const CallCase calls[] = {
      {"5551001", {"--dtmf-mode", "rfc2833", "--dtmf", "1@1,2@1.5", "--alias", "alice"}, "12",
       "[\"rfc2833\",\"rfc2833\"]", "Fast Connect, H.245 tunnelled"},
      {"5551002", {"--dtmf-mode", "uii", "--dtmf", "3@1"}, "3", "[\"h245-signal\"]", "Fast Connect, H.245 tunnelled"},
      {"5551003", {"--no-fast-start", "--separate-h245"}, "", "[]", "separate H.245"},
  };
  std::vector<Call> results;
  // Each call finishes before the next is dialled, so the records can be matched to these cases by
  // index.
  for (const CallCase& c : calls) {
    std::vector<std::string> args = {"--duration", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    results.push_back(Dial(dir, c.number, args));
    ASSERT_EQ(results.back().dial.Field("answered"), "true") << ivr.Output();
  }
  // Four lines are the heading and one for each of the three calls.
  ASSERT_EQ(dir.WaitForCallLog(3).size(), 4u);

  // The detail records: one JSON line per call, written as the call log's
  // line is, beside it.
  std::vector<std::string> records;
  // The file is read again on each pass, for about ten seconds at most. The last reading stays in
  // records, and its size is asserted before anything is indexed.
  for (int i = 0; i < 100 && (records = Lines(dir / "call_detail.jsonl")).size() < 3; ++i)
    usleep(100000);
  ASSERT_EQ(records.size(), 3u);
  const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::regex isoTime("\"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\"");
  for (size_t i = 0; i < 3; ++i) {
    const std::string& r = records[i];
    SCOPED_TRACE(r);
    EXPECT_TRUE(std::regex_match(JSONField(r, "call_id"), guid));
    EXPECT_TRUE(std::regex_match(JSONField(r, "conference_id"), guid));
    EXPECT_NE(JSONField(r, "call_id"), JSONField(r, "conference_id"));
    EXPECT_NE(JSONField(r, "call_token"), "");
    for (const char* t : {"setup_time", "connect_time", "end_time"}) {
      std::smatch m;
      std::string field = "\"" + std::string(t) + "\":";
      size_t at = r.find(field);
      ASSERT_NE(at, std::string::npos) << t;
      // 26 characters are the 24 of a timestamp such as 2031-05-06T07:08:09.123Z and its two
      // quotes, which the pattern also expects; a shorter or null value therefore fails to match.
      std::string value = r.substr(at + field.size(), 26);
      EXPECT_TRUE(std::regex_match(value, isoTime)) << t << " " << value;
    }
    EXPECT_EQ(JSONField(r, "dialled_number"), calls[i].number);
    EXPECT_EQ(JSONField(r, "origin_address"), "127.0.0.1");
    EXPECT_NE(JSONField(r, "origin_port"), "0");
    EXPECT_EQ(JSONField(r, "media_address"), "127.0.0.1");
    EXPECT_EQ(JSONField(r, "codec"), "G.711-uLaw-64k");
    EXPECT_EQ(JSONField(r, "signalling"), calls[i].signalling);
    EXPECT_EQ(JSONField(r, "h225_version"), "4");
    EXPECT_EQ(JSONField(r, "digits"), calls[i].digits);
    EXPECT_EQ(JSONField(r, "digit_ways"), calls[i].ways);
    EXPECT_EQ(JSONField(r, "clear_reason"), "remote user");
    EXPECT_EQ(JSONField(r, "q931_cause"), "16");
    EXPECT_EQ(JSONField(r, "cleared_by"), "caller");
    // std::stol throws on "(none)", so a missing counter fails the test too.
    EXPECT_GT(std::stol(JSONField(r, "rtp_packets_sent")), 50);
    EXPECT_GT(std::stol(JSONField(r, "rtp_packets_received")), 50);
    EXPECT_EQ(JSONField(r, "rtp_packets_lost"), "0");
    EXPECT_NEAR(std::stod(JSONField(r, "duration_s")), 3.0, 1.0);
  }
  EXPECT_NE(JSONField(records[0], "caller_alias").find("alice"), std::string::npos) << records[0];
  // The call log is as it always was.
  EXPECT_EQ(dir.CallLogLines()[0], "\"Timestamp\",\"Origin Address\",\"Destination DN\",\"Duration\",\"Codec\"");

  // One Info line per call at its end.
  std::string output = ivr.Output();
  for (const std::string& r : records) {
    // The dot does not match a line break, so the level and the call's text must stand on one log
    // line.
    std::string line = "Info  .*Vocarta\tCall " + JSONField(r, "call_token") + " ended: from ";
    EXPECT_TRUE(std::regex_search(output, std::regex(line))) << line;
  }
  EXPECT_NE(output.find("to 5551003, G.711-uLaw-64k, separate H.245, "), std::string::npos);
  EXPECT_NE(output.find(", remote user, cause 16, cleared by caller"), std::string::npos);

  std::string metrics = Scrape(dir, "metrics");
  // The line break ending each expected sample pins the whole value: without it, a count of 3
  // would also match 30. The two rfc2833 digits come from the first call, the single h245-signal
  // one from the second.
  for (const char* line :
       {"vocarta_calls_total{result=\"completed\"} 3\n", "vocarta_calls_active 0\n",
        "vocarta_call_setup_seconds_count 3\n", "vocarta_digits_total{way=\"rfc2833\"} 2\n",
        "vocarta_digits_total{way=\"h245-signal\"} 1\n", "vocarta_listener_up{listener=\"h323\"} 1\n",
        "vocarta_listener_up{listener=\"http\"} 1\n", "vocarta_default_password 1\n"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << " missing from\n" << metrics;
  std::regex sent("vocarta_rtp_packets_sent_total ([0-9]+)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(metrics, m, sent)) << metrics;
  // Follows from the records: three calls with more than 50 packets each.
  EXPECT_GT(std::stol(m[1]), 150);
  // Prometheus' own checker takes it.
  fs::path file = dir / "scrape.txt";
  service_test::WriteFile(file, metrics);
  std::string verdict = Shell("promtool check metrics < " + file.string() + "; echo \"exit $?\"");
  EXPECT_NE(verdict.find("exit 0"), std::string::npos) << verdict;

  std::string monitor = Scrape(dir, "monitor.txt");
  EXPECT_NE(monitor.find("Active Calls: 0\nTotal Calls: 3\n"), std::string::npos) << monitor;
}

TEST(IVROperation, ACallInProgressIsCountedAndItsDetailFileMayBeSwitchedOff) {
  IVRDir dir;
  dir.WriteConfig("Call Detail File=\n");
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  // The call runs in the background for four seconds, so the pages can be read while it is up.
  std::future<Call> running = DialAsync(dir, "800", {"--duration", "4"});
  std::string monitor;
  // Stops at the first page showing the call, which leaves the rest of its four seconds for the
  // health request below.
  for (int i = 0; i < 60 && monitor.find("Active Calls: 1\n") == std::string::npos; ++i) {
    usleep(100000);
    monitor = Scrape(dir, "monitor.txt");
  }
  EXPECT_NE(monitor.find("Active Calls: 1\n"), std::string::npos) << monitor;
  EXPECT_NE(Scrape(dir, "health").find("\"active_calls\":1"), std::string::npos);
  // Waits for the call to end; only then can its log line, and the absence of a detail file, be
  // checked meaningfully.
  EXPECT_EQ(running.get().dial.Field("answered"), "true");
  ASSERT_EQ(dir.WaitForCallLog(1).size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "call_detail.jsonl"));
}
