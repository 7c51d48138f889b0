// Documents run by the real vocarta over real calls from vocarta-dial, with
// digits sent by H.245 and by RFC 2833: what the interpreter decides shows
// in the lines that <log> writes to the trace.
#include <map>
#include <regex>

#include <fstream>
#include <sstream>

#include "ivr_run.h"
#include "vxml_harness.h"

using namespace ivr_test;

namespace {

std::string Doc(const std::string& body)
{
  return "<?xml version=\"1.0\"?>\n<vxml version=\"2.1\">" + body + "</vxml>";
}

// The texts of the <log> lines of the trace, in order (the system log has
// them too).
std::vector<std::string> Logs(const std::string& output)
{
  std::vector<std::string> logs;
  static const std::regex line("\\.cpp\\(\\d+\\)\\s+PVXML\tLog: ([^\n]*)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    logs.push_back((*it)[1].str());
  return logs;
}

std::string Joined(const std::vector<std::string>& lines)
{
  std::string text;
  for (const auto& l : lines)
    text += l + "\n";
  return text;
}

// A program directory whose voice document is `document`.
class DocDir : public IVRDir {
 public:
  explicit DocDir(const std::string& document, const std::map<std::string, std::string>& files = {})
  {
    for (const auto& [name, text] : files)
      service_test::WriteFile(*this / name, text);
    service_test::WriteFile(*this / "test.vxml", document);
    WriteConfig("Voice Document File=test.vxml\n");
  }
};

// One call to a vocarta running `document`; the log lines it wrote.
struct DocCall {
  Call call;
  std::vector<std::string> logs;
  std::string output;
};

DocCall RunDocument(const std::string& document, const std::string& digits = "", const std::string& mode = "uii",
                    const std::map<std::string, std::string>& files = {})
{
  DocDir dir(document, files);
  IVRRun ivr(dir);
  EXPECT_TRUE(ivr.started) << ivr.Output();
  std::vector<std::string> args = {"--duration", "0", "--dtmf-mode", mode};
  if (!digits.empty())
    args.insert(args.end(), {"--dtmf", digits});
  DocCall result;
  result.call = Dial(dir, "5551234", args);
  // The session's last lines may follow the end of the call.
  ivr.WaitForOutput("Dialog complete", 2000);
  result.output = ivr.Output();
  result.logs = Logs(result.output);
  return result;
}

}  // namespace

TEST(VXMLCall, ExpressionsVariablesAndScopes)
{
  struct Case {
    const char* expr;
    const char* value;
  } cases[] = {
      {"1 + 2 * 3", "7"},
      {"'a' + 'b'", "ab"},
      {"session.telephone.dnis", "5551234"},
      {"session.connection.protocol.name", "h323"},
      {"session.connection.local.uri", "h323:5551234"},
      {"session.connection.remote.uri.indexOf('h323:') == 0", "true"},
      {"session.connection.protocol.version > 0", "true"},
      {"docvar", "document"},
      {"document.docvar", "document"},
      {"formvar", "10"},  // the script doubled it
      {"dialog.formvar", "10"},
      {"typeof blockvar", "string"},
      {"helper(4)", "14"},  // a document function sees the form's variable
      {"counter", "3"},     // three rounds of <foreach>
      {"branch", "elseif"},
      {"typeof cleared", "undefined"},
      {"x$", "x$"},
  };
  std::string logs;
  for (const auto& c : cases)
    logs += std::string("<log label=\"case\"><value expr=\"") + c.expr + "\"/></log>";
  const std::string document = Doc(
      "<var name=\"docvar\" expr=\"'document'\"/>"
      "<script>function helper(n) { return n + formvar; }</script>"
      "<form id=\"main\">"
      "<var name=\"formvar\" expr=\"5\"/>"
      "<script>formvar = formvar * 2;</script>"
      "<block>"
      "<var name=\"blockvar\" expr=\"'b'\"/><var name=\"counter\" expr=\"0\"/>"
      "<foreach item=\"i\" array=\"[1, 2, 3]\"><assign name=\"counter\" expr=\"counter + 1\"/></foreach>"
      "<var name=\"branch\"/><var name=\"cleared\" expr=\"1\"/><clear namelist=\"cleared\"/>"
      "<if cond=\"counter == 2\"><assign name=\"branch\" expr=\"'if'\"/>"
      "<elseif cond=\"counter == 3\"/><assign name=\"branch\" expr=\"'elseif'\"/>"
      "<else/><assign name=\"branch\" expr=\"'else'\"/></if>"
      "<var name=\"x$\" expr=\"'x$'\"/>" +
      logs + "</block></form>");
  const DocCall result = RunDocument(document);
  ASSERT_EQ(result.logs.size(), std::size(cases)) << result.output;
  for (size_t i = 0; i < result.logs.size(); ++i)
    EXPECT_EQ(result.logs[i], std::string("case: ") + cases[i].value) << cases[i].expr;
}

// "Press 1 for sales, 2 for support, 3 for the operator": each key leads to
// its own place, by H.245 and by RFC 2833.
TEST(VXMLCall, MenuRoutesThreeKeysThreeWays)
{
  const std::string document = Doc(
      "<menu id=\"main\" dtmf=\"true\"><property name=\"timeout\" value=\"8s\"/>"
      "<choice next=\"#sales\">Sales</choice>"
      "<choice next=\"#support\">Support</choice>"
      "<choice dtmf=\"0\" event=\"operator.wanted\">Operator</choice>"
      "<noinput><log>no key</log><exit/></noinput></menu>"
      "<form id=\"sales\"><block><log>sales</log></block></form>"
      "<form id=\"support\"><block><log>support</log></block></form>"
      "<catch event=\"operator\"><log>operator: <value expr=\"_event\"/></log><exit/></catch>");
  struct Case {
    const char* key;
    const char* mode;
    const char* log;
  } cases[] = {
      {"1@2", "uii", "sales"},
      {"2@2", "rfc2833", "support"},
      {"0@2", "uii", "operator: operator.wanted"},
      {"7@2", "rfc2833", "no key"},  // a no-match, then silence
  };
  for (const auto& c : cases) {
    const DocCall result = RunDocument(document, c.key, c.mode);
    ASSERT_FALSE(result.logs.empty()) << c.key << "\n" << result.output;
    EXPECT_EQ(result.logs.back(), c.log) << c.key << " by " << c.mode << "\n" << Joined(result.logs);
  }
}

// A field keeps its value: <filled> and later items see it, also through
// its shadow variable; options map keys onto values.
TEST(VXMLCall, FieldValuesAreKeptAndSeenByLaterItems)
{
  const std::string document = Doc(
      "<form id=\"f\"><property name=\"interdigittimeout\" value=\"3s\"/>"
      "<field name=\"code\" type=\"digits?minlength=2;maxlength=4\">"
      "<filled><log>filled <value expr=\"code\"/> from <value expr=\"code$.utterance\"/></log></filled></field>"
      "<field name=\"dept\"><option dtmf=\"1\" value=\"sales\">Sales</option>"
      "<option dtmf=\"2\" value=\"support\">Support</option></field>"
      "<field name=\"sure\" type=\"boolean\"/>"
      "<block><log>code <value expr=\"code\"/>, dept <value expr=\"dept\"/>, sure <value expr=\"sure === true\"/></log></block>"
      "</form>");
  for (const char* mode : {"uii", "rfc2833"}) {
    const DocCall result = RunDocument(document, "4@2,2@2.3,#@2.6,2@4,1@5.5", mode);
    EXPECT_EQ(result.logs, (std::vector<std::string>{"filled 42 from 42", "code 42, dept support, sure true"}))
        << mode << "\n" << result.output;
  }
}

// SRGS grammars in the document and in a file of their own.
TEST(VXMLCall, SRGSGrammarsInlineAndExternal)
{
  const std::string pin =
      "<grammar mode=\"dtmf\" root=\"pin\" xmlns=\"http://www.w3.org/2001/06/grammar\">"
      "<rule id=\"pin\"><item repeat=\"3\"><one-of><item>1</item><item>2</item><item>3</item></one-of></item>"
      "</rule></grammar>";
  const std::string document = Doc(
      "<form id=\"f\">"
      "<field name=\"star\"><grammar mode=\"dtmf\" root=\"r\"><rule id=\"r\"><one-of>"
      "<item>* 9</item><item>* 8</item></one-of></rule></grammar></field>"
      "<field name=\"pin\"><grammar src=\"pin.grxml\" type=\"application/srgs+xml\"/>"
      "<nomatch><log>no pin</log><exit/></nomatch></field>"
      "<block><log>star <value expr=\"star\"/> pin <value expr=\"pin\"/></log></block></form>");
  const DocCall ok = RunDocument(document, "*@2,8@2.3,3@3.5,2@3.8,1@4.1", "rfc2833", {{"pin.grxml", pin}});
  EXPECT_EQ(ok.logs, (std::vector<std::string>{"star *8 pin 321"})) << ok.output;
  const DocCall bad = RunDocument(document, "*@2,9@2.3,3@3.5,4@3.8", "uii", {{"pin.grxml", pin}});
  EXPECT_EQ(bad.logs, (std::vector<std::string>{"no pin"})) << bad.output;
}

// noinput handlers by count: the first, the second, then the third for good.
TEST(VXMLCall, NoInputEscalatesByCount)
{
  const std::string document = Doc(
      "<form id=\"f\"><field name=\"n\" type=\"digits?length=3\"><property name=\"timeout\" value=\"700ms\"/>"
      "<prompt count=\"1\"><log>prompt 1</log></prompt><prompt count=\"2\"><log>prompt 2</log></prompt>"
      "<noinput><log>noinput <value expr=\"_event\"/></log><reprompt/></noinput>"
      "<noinput count=\"2\"><log>noinput again</log><reprompt/></noinput>"
      "<catch event=\"noinput\" count=\"3\"><log>noinput for good</log><exit/></catch>"
      "</field></form>");
  const DocCall result = RunDocument(document);
  EXPECT_EQ(result.logs, (std::vector<std::string>{"prompt 1", "noinput noinput", "prompt 2", "noinput again",
                                                   "prompt 2", "noinput for good"}))
      << result.output;
}

// Scripts that run for ever, allocate without end or throw are stopped
// with error.semantic, and the call goes on with the next item.
TEST(VXMLCall, RunawayScriptsBecomeErrorSemanticAndTheCallGoesOn)
{
  const std::string document = Doc(
      "<form id=\"f\">"
      "<catch event=\"error.semantic\"><log>caught <value expr=\"_event\"/></log></catch>"
      "<block><script>while (true) {}</script><log>not reached</log></block>"
      "<block><script>var a = []; for (;;) a.push(new Array(10000).join('x') + a.length);</script></block>"
      "<block><script>throw new Error('boom');</script></block>"
      "<block><assign name=\"undeclared\" expr=\"1\"/></block>"
      "<block><log>went on</log></block></form>");
  const DocCall result = RunDocument(document);
  EXPECT_EQ(result.logs, (std::vector<std::string>{"caught error.semantic", "caught error.semantic",
                                                   "caught error.semantic", "caught error.semantic", "went on"}))
      << result.output;
  EXPECT_EQ(result.call.dial.Field("clear_reason"), "remote user");
}

namespace {

// What the test web application was sent for NAME: name -> value.
std::map<std::string, std::string> Fields(const vxmltest::TempDir& web, const std::string& name)
{
  std::map<std::string, std::string> fields;
  std::ifstream file(web.File(name + ".fields"));
  for (std::string line; std::getline(file, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

}  // namespace

// What the caller entered goes to the server by POST; the server's answer
// is the next document, which sends on by GET through a redirect, with the
// cookie the first answer set.
TEST(VXMLCall, SubmitPostsTheNamesAndRunsTheAnswer)
{
  vxmltest::TempDir web("web");
  vxmltest::HTTPServer server(web.Path());
  ASSERT_TRUE(server.IsRunning());
  web.Write("account.cookie", "session=abc123; Path=/app");
  web.Write("account.answer",
            Doc("<form><var name=\"n\" expr=\"2\"/><block><log>answer for <value expr=\"session.telephone.dnis\"/>"
                "</log><submit next=\"" + server.URL("app/redirect?to=second") +
                "\" namelist=\"n\"/></block></form>"));
  web.Write("second.answer", Doc("<form><block><log>second document</log></block></form>"));
  const std::string document =
      Doc("<form id=\"f\"><var name=\"who\" expr=\"'caller &amp; co'\"/>"
          "<field name=\"code\" type=\"digits?length=3\"/>"
          "<block><submit next=\"" + server.URL("app/account") +
          "\" method=\"post\" namelist=\"code who\"/></block></form>");
  const DocCall result = RunDocument(document, "1@2,2@2.3,3@2.6", "rfc2833");
  EXPECT_EQ(result.logs, (std::vector<std::string>{"answer for 5551234", "second document"})) << result.output;

  auto account = Fields(web, "account");
  EXPECT_EQ(account["method"], "POST");
  EXPECT_EQ(account["code"], "123");
  EXPECT_EQ(account["who"], "caller & co");
  EXPECT_EQ(account["cookie"], "");
  auto second = Fields(web, "second");
  EXPECT_EQ(second["method"], "GET");
  EXPECT_EQ(second["n"], "2");
  EXPECT_EQ(second["via"], "redirect");
  EXPECT_EQ(second["cookie"], "session=abc123");
}

// A bad answer and an unreachable server are error.badfetch, which the
// document catches; the call goes on.
TEST(VXMLCall, FailedSubmitsAreErrorBadfetch)
{
  vxmltest::TempDir web("web");
  vxmltest::HTTPServer server(web.Path());
  ASSERT_TRUE(server.IsRunning());
  web.Write("bad.answer", "this is not a document");
  const std::string document =
      Doc("<form id=\"f\"><catch event=\"error.badfetch\"><log>caught <value expr=\"_event\"/></log></catch>"
          "<block><submit next=\"" + server.URL("app/bad") + "\"/></block>"
          "<block><submit next=\"" + server.URL("missing.vxml") + "\"/></block>"
          "<block><log>went on</log></block></form>");
  const DocCall result = RunDocument(document);
  EXPECT_EQ(result.logs, (std::vector<std::string>{"caught error.badfetch", "caught error.badfetch", "went on"}))
      << result.output;
}

// <data>: XML from the server, read through the DOM.
TEST(VXMLCall, DataIsReadableAsADocument)
{
  vxmltest::TempDir web("web");
  vxmltest::HTTPServer server(web.Path());
  ASSERT_TRUE(server.IsRunning());
  web.Write("balance.answer",
            "<?xml version=\"1.0\"?><account id=\"7\"><balance currency=\"EUR\">12.50</balance>"
            "<item>a</item><item>b</item></account>");
  const std::string document = Doc(
      "<form id=\"f\"><var name=\"id\" expr=\"7\"/><block>"
      "<data name=\"acct\" src=\"" + server.URL("app/balance") + "\" namelist=\"id\"/>"
      "<log><value expr=\"acct.documentElement.getAttribute('id')\"/> "
      "<value expr=\"acct.getElementsByTagName('balance').item(0).firstChild.data\"/> "
      "<value expr=\"acct.documentElement.getElementsByTagName('item').length\"/></log></block></form>");
  const DocCall result = RunDocument(document);
  EXPECT_EQ(result.logs, (std::vector<std::string>{"7 12.50 2"})) << result.output;
  EXPECT_EQ(Fields(web, "balance")["id"], "7");
}

// The caller's audio is recorded for the maximum time and reaches the
// server as a WAV file of that length; a key ends the second recording.
TEST(VXMLCall, RecordingReachesTheServerWithItsLength)
{
  vxmltest::TempDir web("web");
  vxmltest::HTTPServer server(web.Path());
  ASSERT_TRUE(server.IsRunning());
  web.Write("upload.answer", Doc("<form><block><log>uploaded</log></block></form>"));
  const std::string document = Doc(
      "<form id=\"f\">"
      "<record name=\"msg\" beep=\"true\" maxtime=\"2s\" finalsilence=\"3s\" type=\"audio/wav\">"
      "<filled><log>recorded <value expr=\"msg$.maxtime\"/> <value expr=\"msg$.termchar === null\"/></log></filled></record>"
      "<record name=\"short\" maxtime=\"20s\"/>"
      "<block><log>key <value expr=\"short$.termchar\"/></log>"
      "<submit next=\"" + server.URL("app/upload") +
      "\" method=\"post\" enctype=\"multipart/form-data\" namelist=\"msg short msg$.duration\"/></block></form>");
  // A tone all through the call, and a key in the second recording.
  DocDir dir(document);
  std::vector<short> tone(8000 * 12);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = short(6000 * ((i / 8) % 2 == 0 ? 1 : -1));
  const std::string play = (dir / "tone.wav").string();
  ASSERT_TRUE(CallTest::WriteWAV(play, tone));
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  Call call = Dial(dir, "5551234", {"--duration", "0", "--play", play, "--dtmf", "5@6", "--dtmf-mode", "uii"});
  ivr.WaitForOutput("Dialog complete", 2000);
  const std::vector<std::string> logs = Logs(ivr.Output());
  EXPECT_EQ(logs, (std::vector<std::string>{"recorded true true", "key 5", "uploaded"})) << ivr.Output();

  auto fields = Fields(web, "upload");
  EXPECT_EQ(fields["method"], "POST");
  EXPECT_NEAR(std::stod(fields["msg$.duration"].empty() ? "0" : fields["msg$.duration"]), 2000, 150);
  std::vector<int16_t> samples;
  int rate = 0;
  ASSERT_TRUE(vxmltest::ReadPCMWAV(web.File("upload.msg.wav"), samples, &rate)) << fields["msg"];
  EXPECT_EQ(rate, 8000);
  EXPECT_NEAR(double(samples.size()), 16000.0, 1200.0);
  // The caller's tone is in it.
  size_t loud = 0;
  for (int16_t sample : samples)
    loud += sample > 3000 || sample < -3000;
  EXPECT_GT(loud, samples.size() / 2);
  ASSERT_TRUE(vxmltest::ReadPCMWAV(web.File("upload.short.wav"), samples));
  EXPECT_GT(samples.size(), 0u);
}

// A subdialog gets its parameters, asks on its own, and returns values to
// the caller's item, whose <filled> sees them; the caller's variables are
// as they were. A subdialog from a server gets the namelist.
TEST(VXMLCall, SubdialogsTakeParametersAndReturnValues)
{
  vxmltest::TempDir web("web");
  vxmltest::HTTPServer server(web.Path());
  ASSERT_TRUE(server.IsRunning());
  web.Write("lookup.answer", Doc("<form><var name=\"account\" expr=\"'A-' + 17\"/>"
                                 "<block><return namelist=\"account\"/></block></form>"));
  const std::string sub = Doc(
      "<form id=\"ask\"><var name=\"greeting\" expr=\"'unset'\"/>"
      "<field name=\"pin\" type=\"digits?length=2\"/>"
      "<block><log>sub <value expr=\"greeting\"/> <value expr=\"typeof outer\"/></log>"
      "<return namelist=\"pin greeting\"/></block></form>");
  const std::string document = Doc(
      "<form id=\"main\"><var name=\"outer\" expr=\"'kept'\"/>"
      "<subdialog name=\"result\" src=\"sub.vxml#ask\"><param name=\"greeting\" expr=\"'hello'\"/>"
      "<filled><log>pin <value expr=\"result.pin\"/> <value expr=\"result.greeting\"/> <value expr=\"outer\"/></log>"
      "</filled></subdialog>"
      "<subdialog name=\"remote\" src=\"" + server.URL("app/lookup") + "\" namelist=\"outer\"/>"
      "<block><log>account <value expr=\"remote.account\"/></log></block></form>");
  const DocCall result = RunDocument(document, "4@2,2@2.3", "rfc2833", {{"sub.vxml", sub}});
  EXPECT_EQ(result.logs, (std::vector<std::string>{"sub hello undefined", "pin 42 hello kept", "account A-17"}))
      << result.output;
  EXPECT_EQ(Fields(web, "lookup")["outer"], "kept");
}

// The caller hangs up while a field waits: the document's handler still
// runs and sends what it has to the server.
TEST(VXMLCall, HangUpRunsTheDocumentsHandler)
{
  vxmltest::TempDir web("web");
  vxmltest::HTTPServer server(web.Path());
  ASSERT_TRUE(server.IsRunning());
  const std::string document = Doc(
      "<form id=\"f\"><var name=\"stage\" expr=\"'menu'\"/>"
      "<catch event=\"connection.disconnect.hangup\"><log>hung up in <value expr=\"stage\"/></log>"
      "<submit next=\"" + server.URL("app/bye") + "\" method=\"post\" namelist=\"stage\"/></catch>"
      "<field name=\"n\" type=\"digits?length=4\"><property name=\"timeout\" value=\"30s\"/></field></form>");
  DocDir dir(document);
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();
  Call call = Dial(dir, "5551234", {"--duration", "3"});
  EXPECT_EQ(call.dial.Field("clear_reason"), "local user") << call.dial.lines.size();
  ASSERT_TRUE(ivr.WaitForOutput("PVXML\tLog: hung up in menu", 10000)) << ivr.Output();
  for (int i = 0; i < 100 && Fields(web, "bye").empty(); ++i)
    usleep(50000);
  EXPECT_EQ(Fields(web, "bye")["stage"], "menu");
}

// An application root document: its variables live on from one document
// of the application to the next, and its handlers and properties apply
// to both.
TEST(VXMLCall, ApplicationRootDocumentIsShared)
{
  const std::string root = Doc(
      "<var name=\"visits\" expr=\"0\"/><property name=\"timeout\" value=\"500ms\"/>"
      "<catch event=\"noinput\"><log>root caught <value expr=\"_event\"/> after <value expr=\"visits\"/></log>"
      "<exit/></catch>");
  const std::string first = "<?xml version=\"1.0\"?>\n<vxml version=\"2.1\" application=\"root.vxml\">"
                            "<form><block><assign name=\"application.visits\" expr=\"visits + 1\"/>"
                            "<goto next=\"second.vxml\"/></block></form></vxml>";
  const std::string second = "<?xml version=\"1.0\"?>\n<vxml version=\"2.1\" application=\"root.vxml\">"
                             "<form><block><assign name=\"visits\" expr=\"visits + 1\"/></block>"
                             "<field name=\"x\" type=\"digits?length=2\"/></form></vxml>";
  const DocCall result = RunDocument(first, "", "uii", {{"root.vxml", root}, {"second.vxml", second}});
  EXPECT_EQ(result.logs, (std::vector<std::string>{"root caught noinput after 2"})) << result.output;
}
