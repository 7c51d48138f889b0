/*
 * Exercises PConfig, an INI-style key and value store, against real files. The fixture gives a
 * test its own temporary directory and a path in it, and tests compare the raw bytes on disk with
 * what a PConfig object returns. Text goes in either through PConfig setters or straight through
 * WriteFile, which stands for a user or another program editing the file. Later tests force failed
 * writes, stage changes in transactions, and run threads and a forked reader on one store.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kalcore/kalcore.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // The directory is created but the file is just named, so a test starts with no store on disk
  // unless it calls WriteFile or a setter.
  void SetUp() override {
    dir = PFilePath::UniqueName("kalcore_cfg_");
    PDirectory::Create(dir);
    file = PFilePath(dir + "/test.ini");
  }
  void TearDown() override {
    // The single quotes keep the path one shell word. The negation and cast on the next line
    // discard the result, since a failed cleanup should not fail a test.
    std::string cmd = "rm -rf '" + dir.str() + "'";
    (void)!system(cmd.c_str());
  }
  // Binary mode keeps carriage returns and other bytes exact for the comparisons. A file that
  // cannot be opened gives an empty string.
  std::string ReadFile() const {
    std::ifstream in(file.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Truncates and rewrites the file behind PConfig's back. The stream closes on return, so the
  // text is on disk before the caller's next read.
  void WriteFile(const std::string& text) const {
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  PString dir;
  PFilePath file;
};

// Runs `write` with a file size limit that makes writing the store fail
// (even for root); its result.
template <typename Write>
bool UnderTinyFileSizeLimit(Write write) {
  // The limit covers the whole process, not just this call, so the old value is saved and put back
  // right after `write`. Lowering the soft limit alone leaves the hard limit in place, which is
  // what lets an ordinary user raise it again.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit tiny = old;
  tiny.rlim_cur = 16;
  // Must come before the limit is set: by default SIGXFSZ ends the process, while with the signal
  // ignored an oversized write returns an error that the store can report.
  signal(SIGXFSZ, SIG_IGN);
  if (setrlimit(RLIMIT_FSIZE, &tiny) != 0)
    return true;  // no limit: the caller's expectation of a failure fails
  bool ok = write();
  // The limit is lifted before the signal gets its default action back, so no write can hit the
  // limit while the signal is deadly.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  return ok;
}

}  // namespace

TEST_F(ConfigTest, DefaultsAreNotWrittenAndValuesPersist) {
  PConfig cfg(file, "Parameters");
  EXPECT_EQ(cfg.GetString("Missing", "dflt").str(), "dflt");
  EXPECT_EQ(cfg.GetInteger("Port", 42420), 42420);
  EXPECT_TRUE(cfg.GetBoolean("Flag", true));
  EXPECT_FALSE(PFile::Exists(file));  // reading never writes

  EXPECT_TRUE(cfg.SetString("Name", "Vocarta"));
  EXPECT_TRUE(cfg.SetInteger("Port", 1720));
  EXPECT_TRUE(cfg.SetBoolean("Flag", false));
  EXPECT_TRUE(cfg.SetString("Other", "K", "v"));
  // Sections and keys appear in the order they were first set, and a boolean is stored as the word
  // False.
  EXPECT_EQ(ReadFile(), "[Parameters]\nName=Vocarta\nPort=1720\nFlag=False\n[Other]\nK=v\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // may hold password values

  PConfig again(file, "Parameters");
  EXPECT_EQ(again.GetInteger("Port", 0), 1720);
  // The default is true, so a false result can come from the stored text alone.
  EXPECT_FALSE(again.GetBoolean("Flag", true));
  EXPECT_EQ(again.GetSections().ToString(",").str(), "Parameters,Other");
  EXPECT_EQ(again.GetKeys().ToString(",").str(), "Name,Port,Flag");  // insertion order
  EXPECT_TRUE(again.HasKey("parameters", "PORT"));                   // caseless
  EXPECT_EQ(again.GetAllKeyValues("Other")("K").str(), "v");

  // Both objects work on the same file: what one deletes, the other no longer finds, though it was
  // opened earlier.
  EXPECT_TRUE(again.DeleteKey("Port"));
  EXPECT_FALSE(cfg.HasKey("Port"));
  EXPECT_TRUE(again.DeleteSection("Other"));
  EXPECT_EQ(cfg.GetSections().ToString(",").str(), "Parameters");
}

// Covers the spellings accepted for booleans and how much of a value an integer read uses.
TEST_F(ConfigTest, BooleansAndIntegersFromText) {
  WriteFile("[S]\na=Yes\nb=true\nc=1\nd=on\ne=False\nf=no\ng=\nn= 12abc \nm=-5\n");
  PConfig cfg(file, "S");
  struct Case {
    const char* key;
    // The reads below pass true as default, so the false results for e and f must come from the
    // text, while the empty g comes out as the default.
    bool want;
  } bools[] = {{"a", true}, {"b", true}, {"c", true}, {"d", true}, {"e", false}, {"f", false}, {"g", true}};
  for (const Case& c : bools)
    EXPECT_EQ(cfg.GetBoolean(c.key, true), c.want) << c.key;
  // The blanks around the value do not matter and reading stops at the first non-digit, so " 12abc
  // " gives 12.
  EXPECT_EQ(cfg.GetInteger("n", 0), 12);
  EXPECT_EQ(cfg.GetInteger("m", 0), -5);
  EXPECT_EQ(cfg.GetInteger("g", 7), 7);  // empty value: the default
}

// The values hold what the file syntax itself uses: line breaks, equals signs, brackets,
// semicolons, backslashes and outer blanks. Each must survive being written as one line and read
// back.
TEST_F(ConfigTest, AnyValueRoundTrips) {
  const char* values[] = {
      "",
      "plain",
      "  leading and trailing  ",
      "\tTabs\tinside\t",
      "a=b=c",
      "back\\slash\\s and \\n literal",
      "line1\nline2\r\nline3",
      "[not a section]",
      "; not a comment",
      " ",
      "\x01\x7F\xC3\xA9 bytes",
  };
  {
    PConfig cfg(file, "Values");
    for (size_t i = 0; i < std::size(values); ++i)
      ASSERT_TRUE(cfg.SetString(PString::Num(i), PString(values[i])));
    // Section and key names need the same care as values, because an equals sign in a key or a
    // bracket in a section name would otherwise end it early.
    ASSERT_TRUE(cfg.SetString("Odd Keys", "key=with;equals", "x"));
    ASSERT_TRUE(cfg.SetString("Sec]tion", "[k", "y"));
  }
  // The file is plain lines, each value on its own line.
  std::string text = ReadFile();
  // With 11 values this expects 16 line ends: the 11 value lines plus 5 more for three section
  // headers and the two keys with odd names. An unescaped line break in a value would raise the
  // count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(std::size(values) + 5));

  // Read back from disk through a store that has not seen the writes.
  PFilePath copy(dir + "/copy.ini");
  ASSERT_TRUE(PFile::Copy(file, copy));
  PConfig fresh(copy, "Values");
  // The default "<missing>" tells a lost key apart from a key stored with an empty value, such as
  // number 0.
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(fresh.GetString(PString::Num(i), "<missing>").str(), values[i]) << i;
  EXPECT_EQ(fresh.GetString("Odd Keys", "key=with;equals", "").str(), "x");
  EXPECT_EQ(fresh.GetString("Sec]tion", "[k", "").str(), "y");
}

// The input has CRLF line ends, an indented key and blanks around the equals sign, as a person
// might type it. The blank inside "HTTP Port" belongs to the key.
TEST_F(ConfigTest, HandEditedFileIsReadAndCommentsKept) {
  WriteFile("; Vocarta settings\r\n\r\n[Parameters]\r\n  HTTP Port = 8080  \r\n# a comment\r\nPath=C:\\dir\\file\r\n");
  PConfig cfg(file, "Parameters");
  EXPECT_EQ(cfg.GetString("HTTP Port", "").str(), "8080");
  EXPECT_EQ(cfg.GetString("Path", "").str(), "C:\\dir\\file");  // unknown escapes stay literal
  EXPECT_TRUE(cfg.SetString("New", "1"));
  // The searches expect a bare newline right after the comment text, so storing a key also turns
  // the CRLF ends of kept lines into LF.
  std::string text = ReadFile();
  EXPECT_NE(text.find("; Vocarta settings\n"), std::string::npos);
  EXPECT_NE(text.find("# a comment\n"), std::string::npos);
  EXPECT_NE(text.find("New=1\n"), std::string::npos);
}

TEST_F(ConfigTest, ExternalChangesAreSeen) {
  PConfig cfg(file, "S");
  ASSERT_TRUE(cfg.SetString("k", "one"));
  EXPECT_EQ(cfg.GetString("k", "").str(), "one");
  // The new text is longer than the old, so the file size differs even if both writes fall within
  // one timestamp tick.
  WriteFile("[S]\nk=two-longer\n");  // another process edits it
  EXPECT_EQ(cfg.GetString("k", "").str(), "two-longer");
  // A deleted file reads as an empty store, not as the last known values.
  unlink(file.c_str());
  EXPECT_EQ(cfg.GetString("k", "gone").str(), "gone");
}

TEST_F(ConfigTest, UnparsableFileIsReportedAndNeverOverwritten) {
  const std::string broken = "[Parameters]\nGood=1\nthis line is garbage\n[Unclosed\n";
  WriteFile(broken);
  PConfig cfg(file, "Parameters");
  PString error = cfg.GetFileLoadError();
  EXPECT_NE(error.Find("line 3"), P_MAX_INDEX) << error;
  EXPECT_EQ(cfg.GetInteger("Good", 0), 1);  // what could be read is used
  EXPECT_FALSE(cfg.SetString("Good", "2"));
  EXPECT_FALSE(cfg.DeleteSection("Parameters"));
  EXPECT_EQ(ReadFile(), broken);

  // The same object recovers once the file parses again: the error clears and changes are accepted
  // without opening a new PConfig.
  WriteFile("[Parameters]\nGood=3\n");  // repaired
  EXPECT_TRUE(cfg.GetFileLoadError().IsEmpty());
  EXPECT_TRUE(cfg.SetString("Good", "4"));
  EXPECT_EQ(cfg.GetInteger("Good", 0), 4);

  WriteFile("Key=before any section\n");
  EXPECT_NE(cfg.GetFileLoadError().Find("line 1"), P_MAX_INDEX);
}

// The first store is 8 bytes and fits the 16-byte limit, the second with its 100 characters does
// not. The old value must then survive both in the object and on disk.
TEST_F(ConfigTest, WriteFailureLeavesStoreUnchanged) {
  PConfig cfg(file, "S");
  ASSERT_TRUE(cfg.SetString("k", "v"));
  bool stored = UnderTinyFileSizeLimit([&] { return cfg.SetString("k", PString(std::string(100, 'x'))); });
  EXPECT_FALSE(stored);
  EXPECT_EQ(cfg.GetString("k", "").str(), "v");
  EXPECT_EQ(ReadFile(), "[S]\nk=v\n");
  EXPECT_EQ(PDirectory(dir).GetEntries().GetSize(), 1u);  // no temporary file left behind
}

TEST_F(ConfigTest, LayoutGivesEveryLineOfSectionsKeysAndRepeats) {
  WriteFile("; top\n[Parameters]\nA=1\n\nB=2\n[Other]\nC=3\n[parameters]\na=4\n");
  PConfig cfg(file, "Parameters");
  PConfig::Layout layout = cfg.GetLayout();
  EXPECT_TRUE(layout.loadError.IsEmpty());
  EXPECT_EQ(layout.file, file);
  ASSERT_EQ(layout.sections.size(), 2u);
  EXPECT_EQ(layout.sections[0].name, "Parameters");
  EXPECT_EQ(layout.sections[0].line, 2u);
  EXPECT_EQ(layout.sections[1].line, 6u);
  // The value in force with the line it came from; the earlier one apart.
  ASSERT_EQ(layout.keys.size(), 3u);
  EXPECT_EQ(layout.keys[0].key, "A");
  EXPECT_EQ(layout.keys[0].value, "4");
  EXPECT_EQ(layout.keys[0].line, 9u);
  EXPECT_EQ(layout.keys[1].line, 5u);
  EXPECT_EQ(layout.keys[2].section, "Other");
  ASSERT_EQ(layout.overridden.size(), 1u);
  EXPECT_EQ(layout.overridden[0].value, "1");
  EXPECT_EQ(layout.overridden[0].line, 3u);
}

// Changes after BeginTransaction stay private to the object until Commit, which applies them to
// the file as it is at that moment, not as it was at the start.
TEST_F(ConfigTest, TransactionIsStoredWholeOrNotAtAll) {
  WriteFile("[S]\nkeep=1\ngone=2\n");
  {
    PConfig cfg(file, "S");
    cfg.BeginTransaction();
    EXPECT_TRUE(cfg.SetString("k", "v"));
    EXPECT_TRUE(cfg.DeleteKey("gone"));
    EXPECT_TRUE(cfg.SetString("T", "x", "y"));
    // Its own reads see the changes; the file and other readers do not yet.
    EXPECT_EQ(cfg.GetString("k", "").str(), "v");
    EXPECT_FALSE(cfg.HasKey("gone"));
    EXPECT_EQ(PConfig(file, "S").GetString("k", "none").str(), "none");
    EXPECT_EQ(ReadFile(), "[S]\nkeep=1\ngone=2\n");
    // A change made meanwhile by someone else is kept.
    EXPECT_TRUE(PConfig(file, "S").SetString("other", "3"));
    PString error;
    ASSERT_TRUE(cfg.Commit(error)) << error;
  }
  // "other" stands before "k" because it reached the file first; the commit then added its own key
  // after it and dropped "gone".
  EXPECT_EQ(ReadFile(), "[S]\nkeep=1\nother=3\nk=v\n[T]\nx=y\n");

  // Rolled back: nothing.
  PConfig cfg(file, "S");
  cfg.BeginTransaction();
  cfg.SetString("k", "changed");
  cfg.Rollback();
  EXPECT_EQ(cfg.GetString("k", "").str(), "v");

  // A file that cannot be written: the reason, and nothing of it stored.
  cfg.BeginTransaction();
  cfg.SetString("k", "1");
  // This value alone exceeds the limit, so the commit fails. The small change to "k" staged with
  // it must not be stored either.
  cfg.SetString("l", PString(std::string(100, 'x')));
  PString error;
  bool stored = UnderTinyFileSizeLimit([&] { return cfg.Commit(error); });
  EXPECT_FALSE(stored);
  EXPECT_NE(error.Find("cannot write"), P_MAX_INDEX) << error;
  EXPECT_EQ(ReadFile(), "[S]\nkeep=1\nother=3\nk=v\n[T]\nx=y\n");
  // After the failed commit the object reads the stored value again, not the staged "1".
  EXPECT_EQ(cfg.GetString("k", "").str(), "v");
}

// A PConfig made without a file name uses the process-wide store, so SetStoreFile has to come
// first. The four threads share that file but write separate sections, and an update lost between
// them would show as a missing section or a wrong count.
TEST_F(ConfigTest, ProcessStoreFileAndThreads) {
  ASSERT_TRUE(PConfig::SetStoreFile(file));
  EXPECT_EQ(PConfig::GetStoreFile(), file);
  PConfig cfg;  // default section "Options" on the process store
  EXPECT_EQ(cfg.GetDefaultSection().str(), "Options");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      PConfig mine("Thread" + PString::Num(t));
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(mine.SetInteger("Count", i));
    });
  for (auto& t : threads)
    t.join();
  PConfig check(file, "Thread3");
  EXPECT_EQ(check.GetInteger("Count", -1), 24);
  // Just the four thread sections exist: using "Options" as the default section does not create
  // it.
  EXPECT_EQ(cfg.GetSections().GetSize(), 4u);
  EXPECT_TRUE(PConfig::GetLoadError().IsEmpty());
}

// The parent rewrites the store while a forked child reads the raw file without any locking. A
// reader that ever met a half-written file would miss one of the two marker keys.
TEST_F(ConfigTest, SecondProcessAlwaysSeesWholeFile) {
  PConfig cfg(file, "S");
  ASSERT_TRUE(cfg.SetString("First", "here"));
  ASSERT_TRUE(cfg.SetString("Last", "here"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reads the raw file repeatedly: it is always complete.
    int bad = 0;
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(file.c_str());
      std::stringstream s;
      s << in.rdbuf();
      std::string text = s.str();
      if (text.find("First=here") == std::string::npos || text.find("Last=here\n") == std::string::npos)
        ++bad;
    }
    // _exit skips the test framework's teardown and the flushing of inherited buffers, so the
    // child cannot remove the directory the parent still uses.
    _exit(bad == 0 ? 0 : 1);
  }
  std::string big(2000, 'v');
  // The length grows by 7 each round up to 1995 and then starts again at 2, so the file both grows
  // and shrinks under the reader.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(cfg.SetString("Middle", PString(big.substr(0, static_cast<size_t>(i * 7 % 2000)))));
  int status = 0;
  // Waiting also reaps the child. Its exit code is 0 if no read found a marker missing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
