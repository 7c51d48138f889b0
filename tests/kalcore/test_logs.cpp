/*
 * Checks the trace, system log, assertion and regular expression classes. Capture objects install
 * a callback for their lifetime and collect what is reported, so a test can inspect levels and
 * text afterwards. Trace level, stream, log level and target are process-wide, so the tests set
 * them back before they end. A failed assertion reports to the log and the trace, which is why
 * that test captures both.
 */
#include <gtest/gtest.h>

#include <kalcore/kalcore.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// Returns the whole file, or an empty string if it cannot be opened.
std::string Slurp(const PString& name) {
  std::ifstream in(name.c_str());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects trace lines while alive.
struct TraceCapture {
  TraceCapture() {
    // The callback holds a pointer to this object, so the object must stay where it is until the
    // destructor removes the callback.
    PTrace::SetCapture([this](unsigned level, const PString& line) {
      // Lines may be reported from several threads, and the vector is not safe to grow from two at
      // once.
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(level, line.str());
    });
  }
  ~TraceCapture() { PTrace::SetCapture(nullptr); }
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::string>> lines;
};

// The counterpart of TraceCapture for the system log; it keeps the severity of each event with its
// text.
struct LogCapture {
  LogCapture() {
    PSystemLog::SetCapture([this](PSystemLog::Level level, const PString& text) {
      std::lock_guard<std::mutex> lock(mutex);
      events.emplace_back(level, text.str());
    });
  }
  ~LogCapture() { PSystemLog::SetCapture(nullptr); }
  std::mutex mutex;
  std::vector<std::pair<PSystemLog::Level, std::string>> events;
};

PString Described(int n) {
  PTRACE(3, "Inner\tnested " << n);  // a trace while another line is being built
  return PString::Num(n);
}

}  // namespace

// At level 3 the level 4 line is dropped. That leaves three lines: the value, the inner line and
// the outer one.
TEST(PTraceTest, LevelsFormatAndNesting) {
  TraceCapture capture;
  std::ostringstream sink;
  PTrace::SetStream(&sink);
  PTrace::SetLevel(3);
  PTRACE(4, "Test\tnot shown");
  PTRACE(2, "Test\tvalue " << 42);
  // Described traces while this line is still being put together. The inner line must come out
  // complete and first, without mixing into the outer text.
  PTRACE(3, "Outer\tdescribed " << Described(7));
  // The sink is a local variable, so tracing has to let go of it before the function returns.
  PTrace::SetStream(nullptr);
  PTrace::SetLevel(0);

  ASSERT_EQ(capture.lines.size(), 3u);
  const std::string& line = capture.lines[0].second;
  EXPECT_EQ(capture.lines[0].first, 2u);
  EXPECT_NE(line.find("test_logs.cpp("), std::string::npos) << line;
  EXPECT_NE(line.find("  Test\tvalue 42"), std::string::npos) << line;
  EXPECT_EQ(line[4], '/');  // "yyyy/MM/dd ..."
  EXPECT_NE(capture.lines[1].second.find("Inner\tnested 7"), std::string::npos);
  EXPECT_NE(capture.lines[2].second.find("Outer\tdescribed 7"), std::string::npos);
  std::string out = sink.str();
  // The stream receives the same three lines as the capture, one newline each.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

// Four threads write 200 lines each, 800 in all, into one file. Each line ends in 100 copies of a
// letter that belongs to its thread, so text from two threads mixed within a line becomes visible.
TEST(PTraceTest, FileOutputLinesAreWholeAcrossThreads) {
  PFilePath name = PFilePath::UniqueName("kalcore_trace_");
  ASSERT_TRUE(PTrace::SetOutputFile(name));
  PTrace::SetLevel(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        PTRACE(5, "Thread\t" << t << " line " << i << " " << std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& t : threads)
    t.join();
  PTRACE(5, "Multi\tfirst\nsecond");
  PTrace::SetLevel(0);
  PTrace::SetOutputFile("");
  std::string text = Slurp(name);
  PFile::Remove(name);

  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Skips lines that are not from the threads, such as the two of the multi-line message.
    if (line.find("Thread\t") == std::string::npos)
      continue;
    ++count;
    // Each line carries one thread's text only.
    char mark = line.back();
    EXPECT_EQ(line.substr(line.size() - 100), std::string(100, mark));
  }
  EXPECT_EQ(count, 800);
  EXPECT_NE(text.find("Multi\tfirst\n\tsecond\n"), std::string::npos);  // continuation indented
}

// Info is less severe than the default Warning, so the first Info message is dropped and the
// second passes once the level is Debug. Two events remain.
TEST(PSystemLogTest, LevelFilterTargetsAndCapture) {
  EXPECT_EQ(PSystemLog::GetLevel(), PSystemLog::Warning);  // default
  LogCapture capture;
  PSYSTEMLOG(Error, "Test\terror " << 1);
  PSYSTEMLOG(Info, "Test\tinfo not shown");
  PSystemLog::SetLevel(PSystemLog::Debug);
  PSYSTEMLOG(Info, "Test\tinfo shown");
  PSystemLog::SetLevel(PSystemLog::Warning);
  ASSERT_EQ(capture.events.size(), 2u);
  EXPECT_EQ(capture.events[0].first, PSystemLog::Error);
  EXPECT_EQ(capture.events[0].second, "Test\terror 1");
  EXPECT_EQ(capture.events[1].second, "Test\tinfo shown");

  PFilePath name = PFilePath::UniqueName("kalcore_log_");
  EXPECT_FALSE(PSystemLog::IsLoggingToFile());
  ASSERT_TRUE(PSystemLog::SetTargetFile(name));
  PFilePath target;
  EXPECT_TRUE(PSystemLog::IsLoggingToFile(&target));
  EXPECT_EQ(target, name);
  // The embedded line break must not look like a new record, so the file shows a tab before the
  // second part. The statement after it logs through a temporary, whose text goes out when the
  // temporary is destroyed.
  PSystemLog::Output(PSystemLog::Fatal, "Test\tto the file\ninjected line");
  { PSystemLog(PSystemLog::Warning) << "Stream\twritten at destruction"; }
  // A target that cannot be opened is refused and the current file stays in use.
  EXPECT_FALSE(PSystemLog::SetTargetFile("/nonexistent-dir/x.log"));
  EXPECT_TRUE(PSystemLog::IsLoggingToFile());  // unchanged
  PSystemLog::SetTargetStderr();
  EXPECT_FALSE(PSystemLog::IsLoggingToFile());

  std::string text = Slurp(name);
  PFile::Remove(name);
  EXPECT_NE(text.find("Fatal  Main  Test\tto the file\n\tinjected line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Warning  Main  Stream\twritten at destruction\n"), std::string::npos) << text;
}

// Three of the four checks fail: the false condition, the null pointer and the unconditional one.
// Each adds one to the count and one event to the log, and execution goes on, with the macros
// returning a value the caller can test.
TEST(PAssertTest, ReportsAndContinues) {
  LogCapture log;
  TraceCapture trace;
  // The count runs for the whole process, so the test compares it with the value at its start.
  unsigned before = PAssertCount();
  int x = 0;
  bool ok = PAssert(x == 1, "x should be one");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(PAssert(x == 0, "never shown"));
  int* p = nullptr;
  EXPECT_EQ(PAssertNULL(p), nullptr);
  PAssertAlways(PString("with a PString"));
  EXPECT_EQ(PAssertCount(), before + 3);
  ASSERT_EQ(log.events.size(), 3u);
  EXPECT_EQ(log.events[0].first, PSystemLog::Error);
  EXPECT_NE(log.events[0].second.find("Assertion fail: File "), std::string::npos);
  EXPECT_NE(log.events[0].second.find("test_logs.cpp, Line "), std::string::npos);
  EXPECT_NE(log.events[0].second.find(": x should be one"), std::string::npos);
  EXPECT_NE(log.events[1].second.find("Null pointer"), std::string::npos);
  EXPECT_EQ(trace.lines.size(), 3u);  // level 0 trace lines as well
}

TEST(PRegularExpressionTest, SearchWithOffsetsAndFlags) {
  PRegularExpression digits("[0-9]+");
  ASSERT_TRUE(digits.IsValid());
  PString text("ab12cd345");
  PINDEX pos = 0, len = 0;
  ASSERT_TRUE(digits.Execute(text, pos, len));
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(len, 2u);
  ASSERT_TRUE(digits.Execute(text, pos, len, 4));  // positions stay relative to the text
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(len, 3u);
  // Offset 9 is the length of the text, so nothing is left to match.
  EXPECT_FALSE(digits.Execute(text, pos, len, 9));
  EXPECT_EQ(text.FindRegEx(digits), 2u);
  EXPECT_EQ(text.FindRegEx(digits, 5), 6u);
  EXPECT_EQ(PString("abc").FindRegEx(digits), P_MAX_INDEX);

  PRegularExpression anchored("^a");
  EXPECT_TRUE(anchored.Execute(PString("aXa"), pos, len, 0));
  EXPECT_FALSE(anchored.Execute(PString("aXa"), pos, len, 1));  // offset is not a line start

  PRegularExpression caseless("hello", PRegularExpression::Extended | PRegularExpression::IgnoreCase);
  EXPECT_TRUE(caseless.Execute(PString("say HeLLo")));
  PRegularExpression exact("hello");
  EXPECT_FALSE(exact.Execute(PString("say HeLLo")));

  PRegularExpression copy = digits;
  EXPECT_TRUE(copy.Execute(PString("7")));
  // The bracket is never closed. Such an expression can still be constructed, but it reports
  // itself invalid, keeps an error text and matches nothing.
  PRegularExpression bad("([a-z");
  EXPECT_FALSE(bad.IsValid());
  EXPECT_FALSE(bad.GetErrorText().IsEmpty());
  EXPECT_FALSE(bad.Execute(PString("abc")));

  // Index 0 is the whole match and the groups follow: group 1 is "key" at position 2, group 2 is
  // "42" with length 2.
  std::vector<PINDEX> starts, lens;
  PRegularExpression groups("([a-z]+)=([0-9]*)");
  ASSERT_TRUE(groups.Execute(PString("  key=42"), starts, lens));
  EXPECT_EQ(starts[1], 2u);
  EXPECT_EQ(lens[2], 2u);
}
