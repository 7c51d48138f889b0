// Forms: the directive language on GET, the replies to POST, the default
// layout, and configuration forms bound to a section of the store.
#include "form_fixture.h"

namespace {

class FormPage : public FormTest {
protected:
  void SetUp() override
  {
    FormTest::SetUp();
    form.AddField(new PHTTPIntegerField("Log Level", 0, 9, 3));
    form.AddField(new PHTTPIntegerField("HTTP Port", 1, 65535, 42420));
    form.AddField(new PHTTPStringField("Name", 20, "a<b"));
    form.AddField(new PHTTPBooleanField("Flag", true));
    form.AddField(new PHTTPPasswordField("Password", 20, "pw"));
  }

  PString Get(const PString& page, const char* url = "/form")
  {
    Request request(url);
    PString text = page;
    form.OnLoadedText(*request, text);
    return text;
  }

  PHTTPForm form{ PURL("/form") };
};

TEST_F(FormPage, DirectivesAreFilledIn)
{
  struct {
    const char* page;
    const char* expected;
  } cases[] = {
    { "<!--#form value Log Level-->", "3" },
    { "<!--#form value log level -->", "3" },
    { "<!--#form value Log Level--><!--#form value HTTP Port-->", "342420" },
    { "[<!--#form value Name-->]", "[a&lt;b]" },
    { "<!--#form html HTTP Port-->",
      "<INPUT TYPE=number NAME=\"HTTP Port\" MIN=1 MAX=65535 STEP=1 VALUE=42420 ID=\"field-HTTP-Port\"> "
      "<SPAN class=\"range\">1 to 65535</SPAN>" },
    { "<!--#form html Nowhere--> <!--#form value Log Level-->", "<!--#form html Nowhere--> 3" },
    { "<!--#form value Nowhere-->", "<!--#form value Nowhere-->" },
    { "a<!--#form accepted-->yes<!--#form end-->b<!--#form errors-->no<!--#form end-->c", "abc" },
    { "a<!--#form accepted-->", "a" },
    { "<input type=text name=\"Name\" value=\"old\" size=5>", "<input type=text name=\"Name\" value=\"a&lt;b\" size=5>" },
    { "<input type=hidden name=\"Name\" value=\"keep\">", "<input type=hidden name=\"Name\" value=\"keep\">" },
    { "<input type=text name=\"Other\" value=\"keep\">", "<input type=text name=\"Other\" value=\"keep\">" },
    { "<select name=\"Log Level\"><option>1<option selected>2<option>3</select>",
      "<select name=\"Log Level\"><option>1<option>2<option selected>3</select>" },
    { "<select name=\"Log Level\"><option>3", "<select name=\"Log Level\"><option>3" },
    { "<textarea name=\"Name\" rows=2>old</textarea>", "<textarea name=\"Name\" rows=2>a&lt;b</textarea>" },
    { "<textarea name=\"Name\">no end", "<textarea name=\"Name\">no end" },
    { "<!--#form listfields ^(Log|HTTP)-->[<!--#form fieldname-->]<!--#form end listfields-->",
      "[Log Level][HTTP Port]" },
    { "<!--#form listfields Flag-->(<!--#form rowdelete-->)<!--#form end Flag-->",
      "(<INPUT TYPE=checkbox NAME=\"List Row Delete Flag\" VALUE=TRUE>)" },
    { "<!--#form listfields nomatch-->x<!--#form end nomatch-->!", "!" },
    { "<!--#form listfields [-->x<!--#form end x-->", "<!--#form listfields [-->x<!--#form end x-->" },
    { "<!--#form listfields Flag-->no end", "<!--#form listfields Flag-->no end" },
  };
  for (const auto& c : cases)
    EXPECT_EQ(Get(c.page), c.expected) << c.page;

  PString checkbox = Get("<!--#form html Flag-->");
  EXPECT_NE(checkbox.Find("<INPUT TYPE=hidden NAME=\"Flag\" VALUE=\"FALSE\">"), P_MAX_INDEX) << checkbox;
  EXPECT_NE(checkbox.Find("CHECKED"), P_MAX_INDEX) << checkbox;

  // A page's own password input is emptied: neither the clear nor the encoded password is shown.
  EXPECT_EQ(Get("<input type=password name=\"Password\" value=\"old\">"),
            "<input type=password name=\"Password\" value=\"\">");
}

TEST_F(FormPage, SubFormPrefixAndArrays)
{
  PHTTPCompositeField* group = new PHTTPCompositeField("Group");
  group->Append(new PHTTPStringField("k", 10, "v"));
  group->SetName("Group");  // its field becomes "Group k"
  form.AddField(group);

  EXPECT_EQ(Get("<a href=\"x?<!--#form subformprefix-->\">", "/form?subformprefix=a%20%22b"),
            "<a href=\"x?subformprefix=a%20%22b\">");
  EXPECT_EQ(Get("<!--#form array Group-->[<!--#form value k-->]<!--#form end Group--><!--#form value k-->"),
            "<!--#form array Group-->[v]<!--#form end Group--><!--#form value k-->");
}

TEST_F(FormPage, DefaultLayout)
{
  PHTML html("Setup");
  form.BuildLayout(html);
  // A label naming the control's id, the control, the help line, the place of its message.
  const char* row = "\r\n<DIV class=\"field\"><LABEL for=\"field-Log-Level\">Log Level</LABEL>\r\n"
                    "<DIV class=\"control\"><!--#form html Log Level--></DIV><!--#form error Log Level--></DIV>";
  EXPECT_NE(html.Find(row), P_MAX_INDEX) << Show(html.str());
  EXPECT_NE(html.Find("\r\n<P class=\"buttons\"> <INPUT TYPE=submit NAME=\"submit\" VALUE=\"Accept\"> "
                      "<INPUT TYPE=reset NAME=\"reset\" VALUE=\"Reset\">"),
            P_MAX_INDEX);
  PString suffix = "\r\n</FORM>\r\n\r\n</BODY>\r\n\r\n</HTML>\r\n";
  EXPECT_EQ(html.Right(suffix.GetLength()), suffix);
  EXPECT_EQ(form.GetString(), PString(html));
  EXPECT_EQ(html.Find("\r\n<FORM METHOD=POST>\r\n\r\n<!--#form errors-->"), html.Find("\r\n<FORM"));

  // GET fills in the controls and shows no message.
  PString page = Get(form.GetString());
  EXPECT_NE(page.Find("<INPUT TYPE=number NAME=\"Log Level\" MIN=0 MAX=9 STEP=1 VALUE=3 ID=\"field-Log-Level\">"),
            P_MAX_INDEX);
  EXPECT_EQ(page.Find("<!--#form"), P_MAX_INDEX);
  EXPECT_EQ(page.Find("Validation Error"), P_MAX_INDEX);

  // A field gets its row once; a help text goes under the label.
  auto* late = new PHTTPStringField("Late", 10);
  late->SetHelp("Comes last <b>");
  form.AddField(late);
  PHTML again(PHTML::InForm);
  form.BuildLayout(again, PHTTPForm::InsideForm);
  PString lateRow = again.Mid(again.Find("\r\n<DIV class=\"field\">"));
  EXPECT_EQ(Show(lateRow), Show("\r\n<DIV class=\"field\"><LABEL for=\"field-Late\">Late</LABEL>\r\n"
                                "<DIV class=\"control\"><!--#form html Late--></DIV>\r\n"
                                "<P class=\"help\">Comes last &lt;b&gt;</P><!--#form error Late--></DIV>"));
}

TEST_F(FormPage, PostRepliesAndValidation)
{
  Request request("/form");
  PHTML reply;
  PStringToString data{ { "Log Level", "5" }, { "HTTP Port", "8080" }, { "Unknown", "x" }, { "submit", "Accept" } };
  EXPECT_TRUE(form.Post(*request, data, reply));
  EXPECT_EQ(request.request->code, 200);
  reply << PHTML::Body();
  PString link = PHTML::Escape(request.address.AsString());
  EXPECT_EQ(Show(reply.str()),
            Show("\r\n<HTML>\r\n\r\n<HEAD>\r\n<TITLE>Accepted New Configuration</TITLE>\r\n\r\n</HEAD>\r\n\r\n<BODY>\r\n"
                 "<H1>Accepted New Configuration</H1>\r\n<A HREF=\"" + link.str() +
                 "\">Reload page</A>&nbsp;&nbsp;&nbsp;&nbsp;<A HREF=\"/\">Home page</A>\r\n</BODY>\r\n\r\n</HTML>\r\n"));
  EXPECT_EQ(Get("<!--#form value Log Level-->,<!--#form value HTTP Port-->"), "5,8080");

  // One bad value and nothing changes, even the good ones.
  PHTML rejected;
  data = { { "Log Level", "1" }, { "HTTP Port", "70000" } };
  EXPECT_TRUE(form.Post(*request, data, rejected));
  EXPECT_EQ(request.request->code, 200);
  EXPECT_NE(rejected.Find("<H1>Validation Error in Request</H1>\r\nThe field \"HTTP Port\" should be between 1 and "
                          "65535.<BR>\r\n<P><A HREF="),
            P_MAX_INDEX)
    << Show(rejected.str());
  EXPECT_EQ(Get("<!--#form value Log Level-->,<!--#form value HTTP Port-->"), "5,8080");

  // Every failing field is reported.
  PHTML both;
  data = { { "Log Level", "x" }, { "HTTP Port", "0" } };
  form.Post(*request, data, both);
  EXPECT_NE(both.Find("\"Log Level\""), P_MAX_INDEX);
  EXPECT_NE(both.Find("\"HTTP Port\""), P_MAX_INDEX);
}

TEST_F(FormPage, PostIntoTheCallersPage)
{
  const char* page = "<!--#form accepted-->OK<!--#form end--><!--#form errors-->Bad: <!--#form validation-->!"
                     "<!--#form end-->";
  Request request("/form");
  PHTML reply;
  reply = page;
  form.Post(*request, PStringToString{ { "Log Level", "4" } }, reply);
  EXPECT_EQ(reply.str(), "OK");

  reply = page;
  form.Post(*request, PStringToString{ { "Log Level", "10" } }, reply);
  EXPECT_EQ(reply.str(), "Bad: The field \"Log Level\" should be between 0 and 9.<BR>!");

  reply = "<!--#form errors-->Bad.<!--#form end-->";
  form.Post(*request, PStringToString{ { "Log Level", "10" } }, reply);
  EXPECT_EQ(reply.str(), "Bad.The field \"Log Level\" should be between 0 and 9.<BR>");

  reply = "Plain page. ";
  form.Post(*request, PStringToString{ { "Log Level", "10" } }, reply);
  EXPECT_EQ(reply.str(), "Plain page. The field \"Log Level\" should be between 0 and 9.<BR>");
}

TEST_F(FormPage, OriginOfPosts)
{
  struct {
    std::initializer_list<std::pair<const char*, const char*>> headers;
    bool allowed;
  } cases[] = {
    { {}, true },
    { { { "Host", "localhost:42420" } }, true },
    { { { "Host", "localhost:42420" }, { "Origin", "https://localhost:42420" } }, true },
    { { { "Host", "LocalHost:42420" }, { "Origin", "https://localhost:42420" } }, true },
    { { { "Host", "example.org" }, { "Origin", "https://example.org:443" } }, true },
    { { { "Host", "localhost:42420" }, { "Referer", "https://localhost:42420/Parameters?x=1" } }, true },
    { { { "Host", "localhost:42420" }, { "Origin", "https://evil.example" } }, false },
    { { { "Host", "localhost:42420" }, { "Origin", "https://localhost:42421" } }, false },
    { { { "Host", "localhost:42420" }, { "Origin", "null" } }, false },
    { { { "Host", "localhost:42420" }, { "Referer", "https://evil.example/localhost:42420" } }, false },
    { { { "Host", "localhost:42420" }, { "Referer", "https://localhost:42420@evil.example/" } }, false },
    { { { "Host", "localhost:42420" }, { "Origin", "https://evil.example" }, { "Referer", "https://localhost:42420/" } },
      false },
  };
  for (const auto& c : cases) {
    Request request("/form", c.headers);
    EXPECT_EQ(PHTTPForm::IsSameOrigin(*request), c.allowed) << request.mime("Origin") << request.mime("Referer");
    PHTML reply;
    EXPECT_TRUE(form.Post(*request, PStringToString{ { "Log Level", c.allowed ? "6" : "9" } }, reply));
    EXPECT_EQ(request.request->code, c.allowed ? 200 : 403);
  }
  EXPECT_EQ(Get("<!--#form value Log Level-->"), "6");
}

TEST_F(FormPage, DuplicateNamesAndLoggableData)
{
  unsigned before = PAssertCount();
  PHTTPField* second = form.AddField(new PHTTPStringField("log level", 5, "dup"));
  EXPECT_EQ(PAssertCount() - before, 1u);  // "Field already on form!"
  EXPECT_NE(form.GetFields().FindByName("Log Level"), second);  // the first wins
  EXPECT_EQ(form.GetFields().GetCount(), 6u);

  PStringToString data{ { "Log Level", "1" }, { "Password", "hidden" }, { "Password Confirm", "hidden" },
                        { "Name Confirm", "x" }, { "Other", "x" } };
  PStringToString loggable = form.GetLoggableData(data);
  EXPECT_EQ(loggable.size(), 3u);
  EXPECT_FALSE(loggable.Contains("Password"));
  EXPECT_FALSE(loggable.Contains("Password Confirm"));
}

// ---------------------------------------------------------------------------

using ConfigForm = FormTest;

TEST_F(ConfigForm, LoadsOnGetAndStoresAcceptedPosts)
{
  WriteStore("; kept\n[Parameters]\nLog Level=4\n[Other]\nLog Level=8\n");
  PHTTPConfig form(PURL("/Parameters"), "Parameters");
  form.AddField(new PHTTPIntegerField("Log Level", 0, 9, 3));
  form.AddField(new PHTTPStringField("Call Log File", 50, "calls.csv"));
  form.AddField(new PHTTPPasswordField("Admin Password", 25, "bluepine"));

  auto get = [&](const char* url, const char* page) {
    Request request(url);
    PString text = page;
    form.OnLoadedText(*request, text);
    return text;
  };
  EXPECT_EQ(get("/Parameters", "<!--#form value Log Level--> <!--#form value Call Log File-->"), "4 calls.csv");

  Request post("/Parameters");
  PHTML reply;
  form.Post(*post, PStringToString{ { "Call Log File", "new.csv" }, { "Admin Password", "pa55" } }, reply);
  PConfig cfg("Parameters");
  EXPECT_EQ(cfg.GetInteger("Log Level", 0), 4);  // not posted: the stored value stays
  EXPECT_EQ(cfg.GetString("Call Log File"), "new.csv");
  EXPECT_EQ(PHTTPPasswordField::Decrypt(cfg.GetString("Admin Password")), "pa55");
  EXPECT_EQ(ReadStore().find("pa55"), std::string::npos);
  EXPECT_EQ(ReadStore().rfind("; kept\n", 0), 0u);

  // A rejected post stores nothing.
  std::string before = ReadStore();
  PHTML rejected;
  form.Post(*post, PStringToString{ { "Log Level", "70000" }, { "Call Log File", "other.csv" } }, rejected);
  EXPECT_NE(rejected.Find("Validation Error in Request"), P_MAX_INDEX);
  EXPECT_EQ(ReadStore(), before);

  // Another section through the query: shown, then stored there.
  EXPECT_EQ(get("/Parameters?section=Other", "<!--#form value Log Level-->"), "8");
  EXPECT_EQ(form.GetConfigSection(), "Other");
  PHTML other;
  form.Post(*post, PStringToString{ { "Log Level", "2" } }, other);
  EXPECT_EQ(PConfig("Other").GetInteger("Log Level", 0), 2);
  EXPECT_EQ(cfg.GetInteger("Log Level", 0), 4);
  EXPECT_EQ(PConfig("Other").GetString("Call Log File"), "calls.csv");  // loaded from "Other", stored in full
}

TEST_F(ConfigForm, UnreadableStoreIsNotOverwritten)
{
  WriteStore("[Parameters]\nthis line is not a key\n");
  PHTTPConfig form(PURL("/Parameters"), "Parameters");
  form.AddField(new PHTTPIntegerField("Log Level", 0, 9, 3));
  Request post("/Parameters");
  PHTML reply;
  EXPECT_TRUE(form.Post(*post, PStringToString{ { "Log Level", "5" } }, reply));
  EXPECT_EQ(post.request->code, 500);
  EXPECT_EQ(ReadStore(), "[Parameters]\nthis line is not a key\n");
}

TEST_F(ConfigForm, FieldsThatDisappearLoseTheirKeys)
{
  // A field whose name changes between the load and the store (a composite
  // re-qualifying its fields) leaves no stale key behind.
  class Renaming : public PHTTPStringField {
  public:
    Renaming() : PHTTPStringField("Sect\\Old", 10, "v") {}
    void SetFromData(const PStringToString& data) override
    {
      PHTTPStringField::SetFromData(data);
      SetName("Sect\\New");
    }
  };
  WriteStore("[Sect]\nOld=1\n[Parameters]\nKeep=1\n");
  PHTTPConfig form(PURL("/p"), "Parameters");
  form.AddField(new Renaming);
  Request post("/p");
  PHTML reply;
  form.Post(*post, PStringToString{ { "Sect\\Old", "2" } }, reply);
  EXPECT_EQ(ReadStore(), "[Sect]\nNew=2\n[Parameters]\nKeep=1\n");
}

} // namespace
