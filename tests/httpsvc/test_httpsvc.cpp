// The HTTP service process in this test process: service pages, the macro
// processor, signed pages, restart requests and the listener.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kalclass/httpsvc.h"
#include "web_client.h"

namespace fs = std::filesystem;

namespace {

// Runs an HTTP service object inside the test process and checks how its pages are expanded,
// signed and served, and when a requested restart is carried out. main creates one process object
// and publishes it through `service`, so the tests share its HTTP space, listener and restart
// state. The ServicePages tests mostly call the macro processor directly on a hand-made request,
// in a temporary current directory that supplies the page files. The listener tests go through
// real sockets, and compare the atomic counters with a value taken at their start, since earlier
// tests may have raised them.
class TestService : public PHTTPServiceProcess {
  PCLASSINFO(TestService, PHTTPServiceProcess)

 public:
  // Built once by the lambda and then shared by reference. The macro tests depend on these values:
  // version 2.3 with BetaCode and build 7 must expand to "2.3beta7", and the compilation date, a
  // time run together with a date, to "4 March 2025". The fixed key makes signatures repeatable
  // from run to run.
  static const Info& TestInfo() {
    static const Info info = [] {
      Info i{};
      i.productName = "Test Product";
      i.manufacturersName = "Testmaker";
      i.majorVersion = 2;
      i.minorVersion = 3;
      i.buildStatus = BetaCode;
      i.buildNumber = 7;
      i.compilationDate = "10:20:30Mar  4 2025";
      for (size_t k = 0; k < i.signatureKey.size(); ++k)
        i.signatureKey[k] = static_cast<BYTE>(k * 17 + 3);
      return i;
    }();
    return info;
  }

  TestService() : PHTTPServiceProcess(TestInfo()) {}
  // Stops the listener here because the overrides and counters of this class still exist in this
  // destructor body; by the time the base destructor runs they are gone.
  ~TestService() override { StopListening(); }

  void Main() override {}
  void OnControl() override {}
  // RequestRestart leads here, possibly from several threads at once, so the count shows how many
  // of the requests took effect.
  void OnConfigChanged() override { ++configChanged; }
  // Counts just the initialisation that belongs to a restart, told apart by its message; other
  // messages succeed uncounted.
  bool Initialise(const char* msg) override {
    if (PString(msg) == "Restart\tInitialisation")
      ++restarts;
    return true;
  }
  // The first four letters are compared without regard to case, and Mid(5) skips the name and the
  // blank after it: "Echo one two" gives "[one two]". Returning false leaves the macro unknown,
  // and it then expands to nothing.
  bool OnUnknownMacro(PHTTPRequest&, const PString& macro, PString& out) override {
    if (!(macro.Left(4) *= "Echo"))
      return false;
    out = "[" + macro.Mid(5) + "]";
    return true;
  }

  // Atomic because other threads raise the counters while a test thread reads them.
  std::atomic<int> configChanged{0};
  std::atomic<int> restarts{0};
};

// A page whose POST asks for a restart but keeps the connection.
class RestartingPage : public PHTTPString {
 public:
  RestartingPage() : PHTTPString(PURL("restart"), "page") {}
  // Asks for the restart while its own request is still being answered, so the reply must get out
  // before the service restarts. The second Body() closes what the first one opened.
  bool Post(PHTTPRequest&, const PStringToString&, PHTML& reply) override {
    PHTTPServiceProcess::Current().RequestRestart();
    reply << PHTML::Title("posted") << PHTML::Body() << "posted" << PHTML::Body();
    return true;
  }
};

// Set in main before the tests run and not owned here. It is null during static initialisation, so
// it must not be used there.
TestService* service = nullptr;

// A fresh current directory for each test: page files are taken from there.
class ServicePages : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters in tmpl itself, which is why dir is taken from it
  // afterwards. The old directory is saved before the switch so that TearDown can go back. The
  // current directory belongs to the whole process, so two of these tests cannot run side by side
  // in threads.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "httpsvc-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    previous = fs::current_path();
    fs::current_path(dir);
  }
  // Leaves the directory before deleting it. The error_code overload keeps a failed removal from
  // throwing.
  void TearDown() override {
    fs::current_path(previous);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Binary mode writes the line ends as given. The temporary stream closes at the end of the
  // statement, so the file is complete when the caller goes on to read it.
  static void Write(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
  }

  // The text after macro processing for a request of `url`.
  PString Expand(const PString& text, const char* url = "http://host/page", unsigned options = 0,
                 const PString& file = PString(), bool* ok = nullptr) {
    PURL u(url);
    PMIMEInfo mime;
    PMultipartFormInfoArray parts;
    PHTTPRequest request(u, mime, parts, server);
    PString out = text;
    // Rewrites `out` in place. A false result still leaves text in it, and the tests look there
    // for the error page.
    bool result = PServiceHTML::ProcessMacros(request, out, file, options);
    if (ok != nullptr)
      *ok = result;
    return out;
  }

  // Signs the text with its macros unexpanded, so one signature stays valid whatever the macros
  // give later. The signature comment is appended after the signed text and is not part of it.
  PString Sign(const PString& text) {
    return text + "<!--#brackwater signature " +
           PServiceHTML::CalculateSignature(text, service->GetSignatureKey()) + "-->";
  }

  // Not opened on a channel; it exists because a request needs a server to refer to.
  PHTTPServer server;
  fs::path dir;
  fs::path previous;
};

TEST_F(ServicePages, MacrosExpand) {
  // An empty url means that the row does not depend on the address; the loop below then puts in a
  // default one.
  struct Case {
    const char* text;
    const char* url;
    const char* expected;
  };
  // Both the "brackwater" and the "macro" prefix are accepted, in either case. In IfQuery, `mode`
  // alone tests for presence, `mode 3` for equality, `!=` for difference and `*=` for equality
  // ignoring case, so "abc" matches ABC. For a start tag of no block macro just that tag vanishes,
  // and its end tag stays in the text.
  const Case cases[] = {
      {"<!--#brackwater ProductName-->", "", "Test Product"},
      {"<!--#MACRO productname-->", "", "Test Product"},
      {"<!--#brackwater Manufacturer-->", "", "Testmaker"},
      {"<!--#brackwater Version-->", "", "2.3beta7"},
      {"<!--#brackwater BuildDate-->", "", "4 March 2025"},
      {"<!--#brackwater BuildDate yyyy/MM/dd-->", "", "2025/03/04"},
      {"a<!--#brackwater NoSuchMacro x y-->b", "", "ab"},
      {"<!--#brackwater Echo one two-->", "", "[one two]"},
      {"<!--#brackwaterstart IfQuery mode-->x<!--#brackwaterend IfQuery-->", "http://h/p?mode=1", "x"},
      {"<!--#brackwaterstart IfQuery mode-->x<!--#brackwaterend IfQuery-->", "http://h/p", ""},
      {"<!--#brackwaterstart IfQuery mode != 1-->x<!--#brackwaterend IfQuery-->", "http://h/p?mode=2", "x"},
      {"<!--#brackwaterstart IfQuery mode != 1-->x<!--#brackwaterend IfQuery-->", "http://h/p?mode=1", ""},
      {"<!--#brackwaterstart IfQuery mode *= ABC-->x<!--#brackwaterend IfQuery-->", "http://h/p?mode=abc", "x"},
      {"<!--#brackwaterstart IfQuery mode 3-->x<!--#brackwaterend IfQuery-->", "http://h/p?mode=3", "x"},
      {"<!--#macrostart IfInURL admin-->x<!--#macroend IfInURL-->", "http://h/admin/p", "x"},
      {"<!--#brackwaterstart IfNotInURL admin-->x<!--#brackwaterend IfNotInURL-->", "http://h/admin", ""},
      // A block start without its end, or of no block macro, vanishes.
      {"a<!--#brackwaterstart IfQuery mode-->b", "http://h/p?mode=1", "ab"},
      {"a<!--#brackwaterstart Version-->b<!--#brackwaterend Version-->c", "", "ab<!--#brackwaterend Version-->c"},
      {"<!--#brackwater Query (user) (guest)-->", "http://h/p", "guest"},
      {"<!--#brackwater Query (user) (guest)-->", "http://h/p?user=bob", "bob"},
      {"<!--#brackwater Query [user]-->", "http://h/p?user=bob", "bob"},
      {"<!--#brackwater Query user-->", "http://h/p?user=bob", "bob"},
      {"<!--#brackwater Query (user-->", "http://h/p?user=bob", ""},
      {"<!--#brackwater Query-->", "http://h/p?a=1&b=2", "a=1&amp;b=2"},
      {"<!--#brackwater LocalPort-->", "", "80"},
      {"<!--#brackwater LocalIP-->", "", "127.0.0.1"},
      {"<!--#brackwater PeerHost-->", "", "N/A"},
      {"<!--#brackwater PeerIP-->", "", "N/A"},
      {"<!--#brackwater InputsFromQuery-->", "http://h/p?a=1&b=x",
       "<INPUT TYPE=hidden NAME=\"a\" VALUE=\"1\">\r\n<INPUT TYPE=hidden NAME=\"b\" VALUE=\"x\">\r\n"},
      // Values from the request cannot form markup or further macros.
      {"<!--#brackwater Query x-->", "http://h/p?x=%3Cscript%3E", "&lt;script&gt;"},
      {"<!--#brackwater Query x-->", "http://h/p?x=%3C!--%23brackwater%20Version--%3E", "&lt;!--&#35;brackwater Version--&gt;"},
      {"<!--#brackwater Query x-->", "http://h/p?x=!--%23brackwater%20Version--", "!--&#35;brackwater Version--"},
      {"<!--#brackwater InputsFromQuery-->", "http://h/p?a=%22%3E",
       "<INPUT TYPE=hidden NAME=\"a\" VALUE=\"&quot;&gt;\">\r\n"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message names
  // the failing row.
  for (const Case& c : cases)
    EXPECT_EQ(Expand(c.text, *c.url ? c.url : "http://host/page"), c.expected) << c.text << " for " << c.url;
}

TEST_F(ServicePages, IncludesAndRepeatedExpansion) {
  Write("inner.html", "<b><!--#brackwater ProductName--></b>");
  Write("self.html", "x<!--#brackwater Include self.html-->");
  Write("twice.html", "<!--#brackwater Include twice.html--><!--#brackwater Include twice.html-->");
  EXPECT_EQ(Expand("[<!--#brackwater Include inner.html-->]"), "[<b>Test Product</b>]");
  // A file that cannot be found expands to nothing, without an error text.
  EXPECT_EQ(Expand("[<!--#brackwater Include missing.html-->]"), "[]");
  // A macro whose result holds a macro is expanded again.
  Write("outer.html", "(<!--#brackwater Include inner.html-->)");
  EXPECT_EQ(Expand("<!--#brackwater Include outer.html-->"), "(<b>Test Product</b>)");

  // Pages that include themselves are cut off, not followed for ever.
  PString self = Expand("<!--#brackwater Include self.html-->");
  // Each pass through self.html adds one "x" and one further include, so the length follows the
  // number of expansions; 64 leaves room for what remains when the limit is hit.
  EXPECT_LE(self.GetLength(), PServiceHTML::MaxExpansions + 64);
  EXPECT_EQ(self.Left(3), "xxx");
  // This page puts two includes in place of one, so the pending work grows with each step; the
  // check here is on total size, with some slack for the last step.
  PString twice = Expand("<!--#brackwater Include twice.html-->");
  EXPECT_LE(twice.GetLength(), PServiceHTML::MaxExpandedSize + 1024);

  // SignedInclude shows a file only with its signature.
  Write("signed.html", Sign("good <!--#brackwater ProductName-->").str());
  Write("unsigned.html", "bad");
  EXPECT_EQ(Expand("<!--#brackwater SignedInclude signed.html-->"), "good Test Product");
  // The refusal takes the place of the file's content and names the file.
  PString refused = Expand("<!--#brackwater SignedInclude unsigned.html-->");
  EXPECT_NE(refused.Find("Invalid OEM Signature"), P_MAX_INDEX);
  EXPECT_NE(refused.Find("unsigned.html"), P_MAX_INDEX);
}

TEST_F(ServicePages, SignaturesSurviveLineEndsOnly) {
  const PString text = "<HTML>\r\n<BODY>\r\nline one\r\n\r\nline two</BODY>\r\n";
  const PString sig = PServiceHTML::CalculateSignature(text, service->GetSignatureKey());
  EXPECT_FALSE(sig.IsEmpty());
  PString stripped;
  // ExtractSignature returns the signature and puts the text without its comment into `stripped`.
  EXPECT_EQ(PServiceHTML::ExtractSignature(Sign(text), stripped), sig);
  EXPECT_EQ(stripped, text);

  struct Case {
    const char* from;
    const char* to;
    bool valid;
  };
  // The valid rows change the line ends alone, the last of them replacing CRLF by itself as a
  // control. One changed letter or one added blank must break the signature.
  const Case cases[] = {{"\r\n", "\n", true}, {"\r\n", "\r", true}, {"\r\n", "\r\n", true},
                        {"line", "Line", false}, {"two", "two ", false}};
  for (const Case& c : cases) {
    PString changed = Sign(text);
    changed.Replace(c.from, c.to, true);
    EXPECT_EQ(PServiceHTML::CheckSignature(changed), c.valid) << c.from << " -> " << c.to;
  }
  // Another key makes another signature.
  PTEACypher::Key other = service->GetSignatureKey();
  // Flipping a single bit of the key is enough to change the result.
  other[0] ^= 1;
  EXPECT_NE(PServiceHTML::CalculateSignature(text, other), sig);
  EXPECT_FALSE(PServiceHTML::CheckSignature(text));
}

TEST_F(ServicePages, PageFilesMustBeSigned) {
  Write("page.html", Sign("<P>from the file <!--#brackwater ProductName--></P>").str());
  bool ok = false;
  // With LoadFromFile the signed file replaces the text passed in, and a leading comment records
  // which file was used.
  PString text = Expand("built page", "http://h/page.html", PServiceHTML::LoadFromFile, "page.html", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "<!--#loadedfrom page.html-->\r\n<P>from the file Test Product</P>");

  // Overwrites the file without a signature: the result turns false, and the text is an error page
  // that names the file but shows nothing of its content.
  Write("page.html", "<P>changed</P>");
  text = Expand("built page", "http://h/page.html", PServiceHTML::LoadFromFile, "page.html", &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(text.Find("Invalid OEM Signature"), P_MAX_INDEX) << text;
  EXPECT_NE(text.Find("page.html"), P_MAX_INDEX) << text;
  EXPECT_EQ(text.Find("changed"), P_MAX_INDEX) << text;

  // Without a file the page keeps its own text; the URL may name another
  // page file, but only a plain name in the current directory.
  fs::remove("page.html");
  EXPECT_EQ(Expand("built page", "http://h/page.html", PServiceHTML::LoadFromFile, "page.html"), "built page");
  Write("other.html", Sign("other").str());
  // The part of the URL after the semicolon names the page file to use instead.
  EXPECT_EQ(Expand("built", "http://h/page.html;other.html", PServiceHTML::LoadFromFile, "page.html"),
            "<!--#loadedfrom other.html-->\r\nother");
  // %2F decodes to a slash, so these names hold a path. They are ignored and the built text stays,
  // although other.html exists.
  for (const char* url : {"http://h/page.html;..%2Fother.html", "http://h/page.html;%2Fetc%2Fpasswd"})
    EXPECT_EQ(Expand("built", url, PServiceHTML::LoadFromFile, "page.html"), "built") << url;
  // With NoURLOverride the name in the URL is not used. Since page.html was removed above, the
  // built text remains.
  EXPECT_EQ(Expand("built", "http://h/page.html;other.html", PServiceHTML::LoadFromFile | PServiceHTML::NoURLOverride,
                   "page.html"),
            "built");
  // NeedSignature alone checks the text itself.
  EXPECT_EQ(Expand(Sign("signed text"), "http://h/p", PServiceHTML::NeedSignature), "signed text");
  Expand("unsigned text", "http://h/p", PServiceHTML::NeedSignature, PString(), &ok);
  EXPECT_FALSE(ok);
}

TEST_F(ServicePages, StandardPiecesAndHeaderFile) {
  PString graphic = service->GetPageGraphic();
  EXPECT_EQ(graphic.Find("<H1>Test Product</H1>"), graphic.Find("<H1>")) << graphic;
  // The product, its version and the system in words.
  EXPECT_NE(graphic.Find("Test Product 2.3beta7 on " + PProcess::GetOSName() + " " + PProcess::GetOSVersion() + " (" +
                         PProcess::GetOSHardware() + ")"),
            P_MAX_INDEX)
    << graphic;
  EXPECT_NE(graphic.Find("Built 4 March 2025"), P_MAX_INDEX) << graphic;

  PServiceHTML page("System Parameters");
  // The constructor leaves the document open after the heading and a <P>, with no closing tags, so
  // that the caller can stream in the body.
  PString expected = "\r\n<HTML LANG=\"en\">\r\n\r\n<HEAD>\r\n<TITLE>System Parameters</TITLE>\r\n" + PServiceHTML::HeadElements() +
                     "\r\n</HEAD>\r\n\r\n<BODY>\r\n" + graphic + "<H1>System Parameters</H1>\r\n\r\n<P>";
  EXPECT_EQ(PString(page), expected);
  PServiceHTML withHelp("Help Page", "help.html");
  PString help = withHelp;
  PINDEX anchor = help.Find("&nbsp;<A HREF=\"help.html\">");
  EXPECT_NE(anchor, P_MAX_INDEX) << help;
  EXPECT_GT(help.Find("SRC=\"help.gif\" ALT=\"Help\" WIDTH=48 HEIGHT=23 align=absmiddle>"), anchor) << help;

  PString spliced = "<!--Standard_Testmaker_Header-->|<!--Standard_Copyright_Header-->";
  // Replaces both marker comments in place; the bar between them shows that the surrounding text
  // is kept.
  PServiceHTML::SpliceStandardHeaders(spliced);
  EXPECT_EQ(spliced, graphic + "|" + service->GetCopyrightText());

  // A "header.html" replaces the graphic; in the Header macro it must be signed.
  Write("header.html", "<P>our header</P>");
  // The same call gave the built-in graphic earlier in this test, so the file is looked for anew
  // on later calls. No signature is asked for on this route.
  EXPECT_EQ(service->GetPageGraphic(), "<P>our header</P>");
  PString header = Expand("<!--#brackwater Header-->");
  EXPECT_NE(header.Find("Invalid OEM Signature"), P_MAX_INDEX) << header;
  Write("header.html", Sign("<P>our header</P>").str());
  EXPECT_EQ(Expand("<!--#brackwater Header-->"), "<!--#loadedfrom header.html-->\r\n<P>our header</P>");
}

// Sends a request on an open connection and reads its whole reply.
std::string Request(int fd, const std::string& request) {
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  // The connection stays open, so reading to its end would block. The loop stops once 20 bytes
  // have followed the header, or earlier when a closing </HTML> or the word "page" turns up; the
  // GET body is just those four letters and would not reach 20.
  while (reply.find("\r\n\r\n") == std::string::npos || reply.size() < reply.find("\r\n\r\n") + 4 + 20) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0)
      break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.find("</HTML>") != std::string::npos || reply.find("page") != std::string::npos)
      break;
  }
  return reply;
}

TEST(ServiceListener, RestartWaitsForTheConnectionToEnd) {
  // The HTTP space outlives the test, so Overwrite lets a page take the place of one already
  // registered under its name.
  service->GetHTTPSpace().AddResource(new RestartingPage, PHTTPSpace::Overwrite);
  // Port 0 lets the system pick a free port; GetListenerPort then tells which.
  ASSERT_TRUE(service->ListenForHTTP(WORD(0)));
  int restarts = service->restarts;

  int fd = web_test::Connect(service->GetListenerPort());
  ASSERT_GE(fd, 0);
  // Content-Length must match the three bytes of "a=1", or the next request on this connection
  // would be misread.
  std::string posted = Request(fd, "POST /restart HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\na=1");
  EXPECT_NE(posted.find("posted"), std::string::npos) << posted;
  // An answer to this second request shows that the connection outlived the restart request.
  std::string page = Request(fd, "GET /restart HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_NE(page.find("page"), std::string::npos) << posted << "\n---\n" << page;
  // Still on the same connection: no restart yet.
  EXPECT_EQ(service->restarts, restarts);
  EXPECT_TRUE(service->IsRestartPending());
  // Ending the connection is what lets the pending restart go ahead. It happens on another thread,
  // so the loop polls for up to 200 times 10 ms, or two seconds.
  close(fd);
  for (int i = 0; i < 200 && service->restarts == restarts; ++i)
    usleep(10000);
  EXPECT_EQ(service->restarts, restarts + 1);
  EXPECT_FALSE(service->IsRestartPending());
  service->StopListening();
}

TEST(ServiceListener, SamePortKeepsTheListenerAndANewOneMovesIt) {
  service->GetHTTPSpace().AddResource(new PServiceHTTPString("hello", "<!--#brackwater ProductName-->"),
                                      PHTTPSpace::Overwrite);
  ASSERT_TRUE(service->ListenForHTTP(WORD(0)));
  WORD first = service->GetListenerPort();
  ASSERT_NE(first, 0);
  auto listener = service->GetListener();
  // Asking for the port already in use must succeed and keep the same listener object.
  EXPECT_TRUE(service->ListenForHTTP(first));
  EXPECT_EQ(service->GetListener(), listener);
  EXPECT_EQ(web_test::Curl("http://127.0.0.1:" + std::to_string(first) + "/hello"), "Test Product");
  std::string head = web_test::Curl("-i http://127.0.0.1:" + std::to_string(first) + "/hello");
  // An expiry date in the past makes caches treat the expanded page as stale.
  EXPECT_NE(head.find("Expires: "), std::string::npos) << head;
  EXPECT_NE(head.find("1980"), std::string::npos) << head;

  WORD next = static_cast<WORD>(web_test::FreePort());
  ASSERT_TRUE(service->ListenForHTTP(next));
  EXPECT_EQ(service->GetListenerPort(), next);
  // "000" is how curl reports that no HTTP reply came, so the old port has stopped answering.
  EXPECT_EQ(web_test::Status("http://127.0.0.1:" + std::to_string(first) + "/hello"), "000");
  EXPECT_EQ(web_test::Curl("http://127.0.0.1:" + std::to_string(next) + "/hello"), "Test Product");

  service->StopListening();
  EXPECT_EQ(service->GetListener(), nullptr);
  EXPECT_EQ(web_test::Status("http://127.0.0.1:" + std::to_string(next) + "/hello"), "000");
}

TEST_F(ServicePages, FilePagesAreExpandedAndCheckedWhenServed) {
  Write("signed.html", Sign("<P><!--#brackwater ProductName--></P>").str());
  Write("plain.html", "<P><!--#brackwater Version--></P>");
  // The third argument demands a signature. plain.html has none and is refused, while the same
  // file registered as open.html without that argument is expanded and served.
  service->GetHTTPSpace().AddResource(new PServiceHTTPFile("signed.html", (dir / "signed.html").string(), true),
                                      PHTTPSpace::Overwrite);
  service->GetHTTPSpace().AddResource(new PServiceHTTPFile("plain.html", (dir / "plain.html").string(), true),
                                      PHTTPSpace::Overwrite);
  service->GetHTTPSpace().AddResource(new PServiceHTTPFile("open.html", (dir / "plain.html").string()),
                                      PHTTPSpace::Overwrite);
  ASSERT_TRUE(service->ListenForHTTP(WORD(0)));
  std::string base = "http://127.0.0.1:" + std::to_string(service->GetListenerPort()) + "/";
  EXPECT_EQ(web_test::Curl(base + "signed.html"), "<P>Test Product</P>");
  EXPECT_NE(web_test::Curl(base + "plain.html").find("Invalid OEM Signature"), std::string::npos);
  EXPECT_EQ(web_test::Curl(base + "open.html"), "<P>2.3beta7</P>");
  // The pages stay registered, but TearDown deletes their files, so the listener is stopped first.
  service->StopListening();
}

// Last: it leaves a restart pending that nobody carries out.
TEST(ServiceListener, OneRestartForConcurrentRequests) {
  int before = service->configChanged;
  EXPECT_FALSE(service->IsRestartPending());
  std::vector<std::thread> threads;
  // Eight threads race to request a restart. One request may win, so configChanged rises by one
  // and not by eight.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] { service->RequestRestart(); });
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(service->IsRestartPending());
  EXPECT_EQ(service->configChanged, before + 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A static local is destroyed at program exit, after RUN_ALL_TESTS has returned, so `service`
  // stays valid throughout the tests.
  static TestService process;
  service = &process;
  return RUN_ALL_TESTS();
}
