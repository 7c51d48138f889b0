// The parts of the calls and call log pages that read what callers and
// files hold: the call log's fields, the call detail records, the end of a
// file, and the calls table with hostile values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vocarta/callrecord.h"
#include "vocarta/calllog.h"
#include "vocarta/connection.h"
#include "vocarta/pages.h"

namespace fs = std::filesystem;
using namespace vocarta_pages;

namespace {

// A value that would be markup, a macro and a field separator at once.
const char* const Hostile = "<script>alert(\"x\")</script> <!--#brackwater ProductName--> a,b";

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    path = fs::temp_directory_path() / ("vocarta-pages-" + std::to_string(getpid()) + "-" + std::to_string(++count));
    std::ofstream(path, std::ios::binary) << text;
  }
  ~TempFile() { fs::remove(path); }
  PFilePath Path() const { return PFilePath(path.string()); }

 private:
  fs::path path;
  static inline int count = 0;
};

TEST(CallLogFields, AsTheCallLogWritesThem) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"2026/01/02 03:04:05,10.0.0.1,4711,5,G.711", {"2026/01/02 03:04:05", "10.0.0.1", "4711", "5", "G.711"}},
      {"a,,c,", {"a", "", "c", ""}},
      {"\"Timestamp\",\"Origin Address\"", {"Timestamp", "Origin Address"}},
      {"x,\"a,b\",\"say \"\"hi\"\"\",y", {"x", "a,b", "say \"hi\"", "y"}},
      {"x,\"never closed", {"x", "never closed"}},
  };
  for (const Case& c : cases) {
    std::vector<PString> fields = SplitCSV(c.line);
    ASSERT_EQ(fields.size(), c.fields.size()) << c.line;
    for (size_t i = 0; i < fields.size(); ++i)
      EXPECT_EQ(fields[i].str(), c.fields[i]) << c.line;
  }
  // What the call log writes for a hostile value reads back as it was.
  std::vector<PString> back = SplitCSV(CallLog::Field(Hostile).str() + ",next");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], Hostile);
}

TEST(CallDetailRecords, ReadBackAsWritten) {
  CallRecord record;
  record.callerAlias = PString(Hostile) + "\n\t\\ \xc3\xa9";
  record.dialledNumber = "4711";
  record.digits = "12#";
  record.digitWays = {"rfc2833", "rfc2833", "h245-string"};
  record.q931Cause = 16;
  std::map<std::string, PString> values;
  ASSERT_TRUE(ReadFlatJSON(record.AsJSON().str(), values)) << record.AsJSON();
  EXPECT_EQ(values["caller_alias"], record.callerAlias);
  EXPECT_EQ(values["dialled_number"], "4711");
  EXPECT_EQ(values["digits"], "12#");
  EXPECT_EQ(values["q931_cause"], "16");
  EXPECT_EQ(values["digit_ways"], "[\"rfc2833\",\"rfc2833\",\"h245-string\"]");
  EXPECT_EQ(values["setup_time"], "");  // null: it never happened

  std::map<std::string, PString> escaped;
  ASSERT_TRUE(ReadFlatJSON("{\"a\": \"\\u00e9\\u0041\", \"b\" : true}", escaped));
  EXPECT_EQ(escaped["a"], "\xc3\xa9" "A");
  EXPECT_EQ(escaped["b"], "true");

  for (const char* bad : {"", "[1,2]", "{\"a\":", "{\"a\" 1}", "{\"a\":\"open}", "{\"a\":1", "{\"a\":\"\\u12\"}",
                          "not json"}) {
    std::map<std::string, PString> ignored;
    EXPECT_FALSE(ReadFlatJSON(bad, ignored)) << bad;
  }
}

TEST(FileTail, LastLinesFromTheEnd) {
  std::string text;
  for (int i = 1; i <= 500; ++i)
    text += "line " + std::to_string(i) + (i % 2 == 0 ? "\r\n" : "\n");
  TempFile many(text);
  bool whole = true;
  std::vector<std::string> lines = TailLines(many.Path(), 200, whole);
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_FALSE(whole);
  EXPECT_EQ(lines.front(), "line 301");
  EXPECT_EQ(lines.back(), "line 500");

  TempFile few("first\n\nsecond\nno line end");
  lines = TailLines(few.Path(), 200, whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "no line end"}));

  // A file far larger than a page needs is read from its end only.
  TempFile huge(std::string(6 << 20, 'x') + "\nlast\n");
  lines = TailLines(huge.Path(), 200, whole);
  EXPECT_FALSE(whole);
  EXPECT_EQ(lines, (std::vector<std::string>{"last"}));

  lines = TailLines(PFilePath("/nonexistent/vocarta/file"), 200, whole);
  EXPECT_TRUE(lines.empty());
}

TEST(CallsTable, ShowsEachCallWithEveryValueEscaped) {
  EXPECT_NE(CallsTable({}, PTime()).Find("No calls in progress."), P_MAX_INDEX);

  CallRecord call;
  call.callToken = "tok\"en<1>";
  call.callerAlias = Hostile;
  call.callerNumber = "555";
  call.originAddress = "127.0.0.1";
  call.originPort = 40000;
  call.dialledNumber = "4711";
  call.codec = "G.711-uLaw-64k";
  call.signalling = "Fast Connect, H.245 tunnelled";
  call.digits = "12";
  call.document = "menu.vxml";
  call.form = "main";
  PTime now;
  call.setupTime = now - PTimeInterval(0, 75);
  call.connectTime = now - PTimeInterval(0, 74);
  PString html = CallsTable({call}, now);
  EXPECT_EQ(html.Find("<script>"), P_MAX_INDEX) << html;
  EXPECT_EQ(html.Find("<!--#"), P_MAX_INDEX) << html;
  EXPECT_NE(html.Find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"), P_MAX_INDEX) << html;
  EXPECT_NE(html.Find("VALUE=\"tok&quot;en&lt;1&gt;\""), P_MAX_INDEX) << html;
  for (const char* cell : {"<TD data-label=\"Address\">127.0.0.1:40000</TD>", "<TD data-label=\"Duration\">1:14</TD>",
                           "<TD data-label=\"Digits\">12</TD>", "<TD data-label=\"Form\">main</TD>",
                           "(555)</TD>"})
    EXPECT_NE(html.Find(cell), P_MAX_INDEX) << cell << " missing in\n" << html;

  CallRecord ringing = call;
  ringing.connectTime = PTime(0);
  call.connectTime = now - PTimeInterval(0, 3723);
  html = CallsTable({call, ringing}, now);
  EXPECT_NE(html.Find("2 calls in progress"), P_MAX_INDEX) << html;
  EXPECT_NE(html.Find(">1:02:03<"), P_MAX_INDEX) << html;
  EXPECT_NE(html.Find(">setting up, 1:15<"), P_MAX_INDEX) << html;
}

TEST(CallsTable, DocumentsAreNamedAsTheOperatorWould) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"file:///srv/ivr/menu.vxml", "menu.vxml"},
      {"file:///srv/ivr/sub/more.vxml", "sub/more.vxml"},
      {"file:///usr/share/vocarta/root.vxml", "/usr/share/vocarta/root.vxml"},
      {"https://docs.example/ivr/root.vxml", "https://docs.example/ivr/root.vxml"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IVRVXMLSession::DocumentName(PURL(c.url), "/srv/ivr"), c.name) << c.url;
}

}  // namespace
