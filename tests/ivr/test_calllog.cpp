// The call log writer, the endpoint's listener rule and what a connection
// offers and logs, in this process.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "service_run.h"
#include "vocarta/calllog.h"
#include "vocarta/connection.h"
#include "vocarta/endpoint.h"
#include "vocarta/main.h"

using namespace service_test;

namespace {

const std::string Header = "\"Timestamp\",\"Origin Address\",\"Destination DN\",\"Duration\",\"Codec\"\n";

class TempDir {
 public:
  // mkdtemp writes the generated name over the X's in `tmpl`, so `dir` is taken from it
  // afterwards. A constructor cannot use ASSERT, hence the abort.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vocarta-calllog-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
      std::abort();
    dir = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner access again first, since remove_all cannot empty a directory it may not
    // write. The error_code forms keep the destructor from throwing.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  fs::path operator/(const std::string& name) const { return dir / name; }
  fs::path dir;
};

// The process with the fields a test sets.
class TestVocarta : public Vocarta {
 public:
  void AllowG7231(bool on) { allowG7231 = on; }
  void SetCallLog(const fs::path& file) { callLogFile = PFilePath(file.string()); }
};

// PTime takes the second first and the year last. All are plain ints, so a swapped pair would
// still compile; the tests go through this year-first order instead.
PTime At(int year, int month, int day, int hour, int minute, int second) {
  return PTime(second, minute, hour, day, month, year);
}

}  // namespace

TEST(CallLog, FieldsAreQuotedOnlyWhenTheyWouldBreakTheLine) {
  struct Case {
    const char* value;
    const char* field;
  };
  // A comma, a double quote, a line feed or a carriage return calls for quotes, and a double quote
  // inside is doubled: say "hi" becomes "say ""hi""". Single quotes and the keys * and # pass
  // unchanged.
  const Case cases[] = {{"", ""},
                        {"5551234", "5551234"},
                        {"*12#", "*12#"},
                        {"12,34", "\"12,34\""},
                        {"say \"hi\"", "\"say \"\"hi\"\"\""},
                        {"a\nb", "\"a\nb\""},
                        {"a\rb", "\"a\rb\""},
                        {"'single'", "'single'"}};
  for (const Case& c : cases)
    EXPECT_EQ(CallLog::Field(c.value), c.field) << c.value;
}

TEST(CallLog, RecordHasTheFieldsInOrder) {
  PTime start = At(2024, 3, 7, 9, 5, 2);
  EXPECT_EQ(CallLog::Record(start, "10.0.0.7", "5551234", 59, "G.711-ALaw-64k"),
            "2024/03/07 09:05:02,10.0.0.7,5551234,59,G.711-ALaw-64k\n");
  // Cleared before any audio: no origin and no codec.
  EXPECT_EQ(CallLog::Record(start, "", "200", 0, ""), "2024/03/07 09:05:02,,200,0,\n");
  // The number goes through the same quoting as a single field, so its line feed stays and this
  // one record covers two lines of the file.
  EXPECT_EQ(CallLog::Record(start, "10.0.0.7", "1,2\n3", 1, "G.711-uLaw-64k"),
            "2024/03/07 09:05:02,10.0.0.7,\"1,2\n3\",1,G.711-uLaw-64k\n");
}

TEST(CallLog, HeaderOnlyOnAnEmptyFile) {
  TempDir dir;
  PString error;
  fs::path fresh = dir / "fresh.csv";
  ASSERT_TRUE(CallLog::Append(PFilePath(fresh.string()), "one\n", error)) << error;
  // The file now has content, so this second append must add its line without another header.
  ASSERT_TRUE(CallLog::Append(PFilePath(fresh.string()), "two\n", error)) << error;
  EXPECT_EQ(ReadFile(fresh), Header + "one\ntwo\n");

  fs::path empty = dir / "empty.csv";
  // A file that exists but has no bytes counts as new and gets the header.
  WriteFile(empty, "");
  ASSERT_TRUE(CallLog::Append(PFilePath(empty.string()), "one\n", error)) << error;
  EXPECT_EQ(ReadFile(empty), Header + "one\n");

  // Another program's data: kept, and no header in the middle of it.
  fs::path other = dir / "other.csv";
  WriteFile(other, "someone else's line\n");
  ASSERT_TRUE(CallLog::Append(PFilePath(other.string()), "one\n", error)) << error;
  EXPECT_EQ(ReadFile(other), "someone else's line\none\n");
}

TEST(CallLog, FileThatCannotBeOpenedIsReportedAndTheNextWriteWorks) {
  TempDir dir;
  PString error;
  fs::path missingDir = dir / "no" / "such" / "call_log.csv";
  // Append does not create missing directories: it returns false and fills `error`.
  EXPECT_FALSE(CallLog::Append(PFilePath(missingDir.string()), "one\n", error));
  EXPECT_FALSE(error.IsEmpty());

  fs::create_directories(missingDir.parent_path());
  EXPECT_TRUE(CallLog::Append(PFilePath(missingDir.string()), "two\n", error)) << error;
  // The failed "one" is not kept for later: once the directory exists, the file starts with the
  // header and holds just "two".
  EXPECT_EQ(ReadFile(missingDir), Header + "two\n");
}

TEST(CallLog, WritersInThreadsAndProcessesNeitherInterleaveNorLoseLines) {
  TempDir dir;
  const PFilePath file((dir / "call_log.csv").string());
  const int perWriter = 200;
  // A long line: a torn write would show.
  auto line = [](int writer, int n) { return "writer" + std::to_string(writer) + "," + std::string(300, 'x') + "," +
                                             std::to_string(n) + "\n"; };

  // Forked before the threads start: a child gets a copy of the calling thread alone, and a lock
  // held by another thread at that moment would stay locked in it.
  pid_t child = fork();
  if (child == 0) {
    PString error;
    for (int n = 0; n < perWriter; n++)
      if (!CallLog::Append(file, line(9, n), error))
        _exit(1);
    // _exit skips the destructors; a normal return would run TempDir's in the child and delete the
    // directory while the parent is still writing there.
    _exit(0);
  }
  std::vector<std::thread> threads;
  for (int writer = 0; writer < 4; writer++)
    threads.emplace_back([&, writer] {
      // One error string per thread, as a shared one would be written by several at once. The
      // results of Append are not checked here; a lost line shows in the counts below.
      PString error;
      for (int n = 0; n < perWriter; n++)
        CallLog::Append(file, line(writer, n), error);
    });
  for (auto& t : threads)
    t.join();
  int status = 0;
  // The file is read after the child has ended and the threads are joined, so it holds everything
  // they wrote.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::istringstream text(ReadFile(file.str()));
  std::string first;
  std::getline(text, first);
  EXPECT_EQ(first + "\n", Header);
  // Holds the number expected next from each writer, starting at 0 when a writer is first seen. A
  // lost, repeated or swapped line breaks the sequence.
  std::map<std::string, int> next;
  int lines = 0;
  for (std::string l; std::getline(text, l); lines++) {
    size_t comma = l.find(',');
    ASSERT_NE(comma, std::string::npos) << l;
    std::string writer = l.substr(0, comma);
    int n = std::stoi(l.substr(l.rfind(',') + 1));
    // Rebuilds the line from its two ends and compares the whole: "writer9,xxx...,17" gives writer
    // 9 and number 17, so damage to the 300 x's between them shows too.
    EXPECT_EQ(l + "\n", line(std::stoi(writer.substr(6)), n));
    // Each writer's lines come in its own order.
    EXPECT_EQ(n, next[writer]++) << l;
  }
  // Four threads and one child with 200 lines each make 1000; the header was read before the count
  // began.
  EXPECT_EQ(lines, 5 * perWriter);
}

TEST(CallLog, DurationRoundsToTheNearestSecond) {
  // Halves round up: 499 ms gives 0 and 500 gives 1, 59400 gives 59 and 59500 gives 60.
  const std::pair<int64_t, int> cases[] = {{0, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {59400, 59}, {59500, 60}};
  for (auto [ms, seconds] : cases)
    EXPECT_EQ(MyH323Connection::RoundedSeconds(ms), seconds) << ms;
}

TEST(H323EndPoint, ListenerIsReopenedOnlyWhenThePortOrASpecificAddressAsksForIt) {
  struct Case {
    bool hasListener;
    WORD listenerPort;
    WORD configuredPort;
    const char* bindIP;
    bool reopen;
  };
  // An open listener is kept in one case here: the same port with "*" as the address. A specific
  // address asks for reopening even when the port has not changed.
  const Case cases[] = {{false, 0, 1720, "*", true},
                        {true, 1720, 1720, "*", false},
                        {true, 1720, 1721, "*", true},
                        {true, 1720, 1720, "192.168.1.10", true},
                        {true, 1720, 1720, "127.0.0.1", true}};
  for (const Case& c : cases)
    EXPECT_EQ(MyH323EndPoint::MustReopenListener(c.hasListener, c.listenerPort, c.configuredPort, c.bindIP), c.reopen)
        << c.listenerPort << " " << c.configuredPort << " " << c.bindIP;
}

TEST(H323Connection, OffersGSevenTwoThreeOnlyWhenAllowedAndLogsACallWithoutAudio) {
  TempDir dir;
  TestVocarta vocarta;
  vocarta.SetCallLog(dir / "call_log.csv");
  MyH323EndPoint endpoint(vocarta);
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    vocarta.AllowG7231(allow);
    // Taken before the connection is made, so the logged start cannot be earlier than this.
    PTime before;
    {
      // Lives in its own block because its destruction writes the log line, which must be there
      // when the file is read below.
      MyH323Connection connection(endpoint, 1, vocarta);
      connection.OnBuildLocalCapabilities();
      H323Capabilities& caps = connection.GetLocalCapabilities();
      std::vector<std::string> audio;
      size_t userInput = 0;
      for (PINDEX i = 0; i < caps.GetSize(); i++) {
        if (caps[i].GetMainType() == H323Capability::e_Audio)
          audio.push_back(caps[i].GetFormatName().str());
        else
          userInput++;
      }
      std::vector<std::string> expected = {"GSM-06.10", "G.729A", "G.711-ALaw-64k", "G.711-uLaw-64k"};
      if (allow)
        expected.insert(expected.begin(), "G.723.1");
      // Compares the order as well as the names: G.723.1, when allowed, has to come first.
      EXPECT_EQ(audio, expected);
      EXPECT_GT(userInput, 0u);
    }
    // Destroyed before any audio channel opened: its line has the time since
    // it was made, no origin, no number and no codec.
    std::istringstream text(ReadFile(dir / "call_log.csv"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(text, l);)
      lines.push_back(l);
    // Both rounds write to the same log: the header and one record after the first, one record
    // more after the second.
    ASSERT_EQ(lines.size(), allow ? 3u : 2u);
    // The three commas enclose the empty origin and number, 0 is the duration, and the codec after
    // the last comma is empty.
    std::string expected = before.AsString("yyyy/MM/dd hh:mm:ss").str() + ",,,0,";
    // The second may have turned between `before` and the connection.
    EXPECT_TRUE(lines.back() == expected ||
                lines.back() == (before + PTimeInterval(1000)).AsString("yyyy/MM/dd hh:mm:ss").str() + ",,,0,")
        << lines.back();
  }
}
