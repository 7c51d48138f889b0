// A configuration form behind a real HTTP server on loopback, posted to with
// curl: accepted values reach the store, rejected ones are reported and
// change nothing, and posts from another origin are refused.
#include "form_fixture.h"
#include "testserver.h"

#include <thread>
#include <vector>

namespace {

class FormServer : public FormTest {
protected:
  void SetUp() override
  {
    FormTest::SetUp();
    WriteStore("[Parameters]\nLog Level=4\nHTTP Port=42420\n");
    auto* form = new PHTTPConfig(PURL("/Parameters"), "Parameters",
                                 PHTTPSimpleAuth("Vocarta", "admin", "bluepine"));
    form->AddField(new PHTTPIntegerField("Log Level", 0, 9, 3));
    form->AddField(new PHTTPIntegerField("HTTP Port", 1, 65535, 42420));
    form->AddField(new PHTTPStringField("Call Log File", 50, "calls.csv"));
    form->AddField(new PHTTPPasswordField("Admin Password", 25, "bluepine"));
    form->AddField(new PHTTPBooleanField("Allow G.723.1", true));
    PHTML page("System Parameters");
    form->BuildLayout(page);
    space.AddResource(form);
    server = std::make_unique<TestHTTPServer>(space);
  }

  void TearDown() override
  {
    server.reset();
    FormTest::TearDown();
  }

  // curl's output followed by the status code on a line of its own.
  std::string Post(const std::string& args)
  {
    return Curl("-u admin:bluepine -w '\\n%{http_code}' " + args + " " + Url(server->GetPort(), "/Parameters"));
  }

  static std::string Status(const std::string& output) { return output.substr(output.rfind('\n') + 1); }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server->GetPort()); }

  PHTTPSpace space;
  std::unique_ptr<TestHTTPServer> server;
};

TEST_F(FormServer, GetShowsTheStoredValues)
{
  std::string page = Curl("-u admin:bluepine " + Url(server->GetPort(), "/Parameters"));
  EXPECT_NE(page.find("<TITLE>System Parameters</TITLE>"), std::string::npos) << page;
  EXPECT_NE(page.find("<INPUT TYPE=number NAME=\"Log Level\" MIN=0 MAX=9 STEP=1 VALUE=4"), std::string::npos);
  EXPECT_NE(page.find("NAME=\"Call Log File\" SIZE=50 VALUE=\"calls.csv\""), std::string::npos);
  EXPECT_NE(page.find("<INPUT TYPE=checkbox NAME=\"Allow G.723.1\" VALUE=TRUE CHECKED"), std::string::npos);
  EXPECT_EQ(page.find("bluepine"), std::string::npos);  // the password never shown
  EXPECT_EQ(page.find("<!--#form"), std::string::npos);

  EXPECT_EQ(Status(Curl("-w '\\n%{http_code}' " + Url(server->GetPort(), "/Parameters"))), "401");
}

TEST_F(FormServer, AcceptedPostIsStored)
{
  std::string out = Post("--data-urlencode 'Log Level=6' --data-urlencode 'Call Log File=/var/log/a \"b\" & <c>.csv' "
                         "--data-urlencode 'Admin Password=n3w pass' -d 'Allow+G.723.1=FALSE' -d submit=Accept "
                         "-H 'Origin: " + Origin() + "'");
  EXPECT_EQ(Status(out), "200");
  EXPECT_NE(out.find("<H1>Accepted New Configuration</H1>"), std::string::npos) << out;

  PConfig cfg("Parameters");
  EXPECT_EQ(cfg.GetInteger("Log Level", 0), 6);
  EXPECT_EQ(cfg.GetInteger("HTTP Port", 0), 42420);
  EXPECT_EQ(cfg.GetString("Call Log File"), "/var/log/a \"b\" & <c>.csv");
  EXPECT_EQ(cfg.GetString("Allow G.723.1"), "False");
  EXPECT_EQ(PHTTPPasswordField::Decrypt(cfg.GetString("Admin Password")), "n3w pass");
  EXPECT_EQ(ReadStore().find("n3w"), std::string::npos);

  // The value with quotes and markup shows escaped and posts back unchanged.
  std::string page = Curl("-u admin:bluepine " + Url(server->GetPort(), "/Parameters"));
  EXPECT_NE(page.find("VALUE=\"/var/log/a &quot;b&quot; &amp; &lt;c&gt;.csv\""), std::string::npos) << page;
  EXPECT_NE(page.find("<INPUT TYPE=checkbox NAME=\"Allow G.723.1\" VALUE=TRUE ID="), std::string::npos);
}

TEST_F(FormServer, BadPostsChangeNothing)
{
  const std::string stored = ReadStore();
  struct {
    const char* body;
    const char* message;
  } cases[] = {
    { "HTTP+Port=70000&Log+Level=2", "The field \"HTTP Port\" should be between 1 and 65535.<BR>" },
    { "HTTP+Port=abc", "The field \"HTTP Port\" should be between 1 and 65535.<BR>" },
    { "Log+Level=&HTTP+Port=80", "The field \"Log Level\" should be between 0 and 9.<BR>" },
    { "Log+Level=3&Log+Level=4", "The field \"Log Level\" should be between 0 and 9.<BR>" },
    { "Log+Level=-0x1", "The field \"Log Level\" should be between 0 and 9.<BR>" },
  };
  for (const auto& c : cases) {
    std::string out = Post(std::string("-d '") + c.body + "'");
    EXPECT_EQ(Status(out), "200") << c.body;
    // The form again, the message beside its field as well as at the top.
    EXPECT_NE(out.find("Validation Error in Request"), std::string::npos) << c.body;
    EXPECT_NE(out.find("<P class=\"error\" role=\"alert\">" + std::string(c.message) + "</P>"), std::string::npos)
      << c.body << out;
    EXPECT_EQ(ReadStore(), stored) << c.body;
  }

  // Posts from another site are refused before anything is looked at.
  for (const char* header : { "Origin: http://evil.example", "Origin: null", "Referer: http://evil.example/x" }) {
    std::string out = Post(std::string("-d 'Log+Level=9' -H '") + header + "'");
    EXPECT_EQ(Status(out), "403") << header;
    EXPECT_EQ(ReadStore(), stored) << header;
  }
}

TEST_F(FormServer, MissingAndUnknownFieldsAndTheSizeLimit)
{
  EXPECT_EQ(Status(Post("-d 'Nonsense=1&Log+Level=7'")), "200");
  PConfig cfg("Parameters");
  EXPECT_EQ(cfg.GetInteger("Log Level", 0), 7);
  EXPECT_EQ(cfg.GetInteger("HTTP Port", 0), 42420);
  EXPECT_EQ(cfg.GetString("Call Log File"), "calls.csv");  // not posted: the default, now written
  EXPECT_EQ(cfg.GetString("Nonsense", "absent"), "absent");

  // A body of exactly the limit is taken; one byte more is refused whole.
  std::string head = "Log+Level=1&Pad=";
  std::string body = head + std::string(PHTTPServer::MaxEntityBody - head.size(), 'a');
  std::string bodyFile = dir.str() + "/body";
  std::ofstream(bodyFile) << body;
  EXPECT_EQ(Status(Post("--data-binary @" + bodyFile)), "200");
  EXPECT_EQ(PConfig("Parameters").GetInteger("Log Level", 0), 1);

  std::ofstream(bodyFile) << "Log+Level=2&Pad=" << std::string(PHTTPServer::MaxEntityBody, 'a');
  EXPECT_EQ(Status(Post("--data-binary @" + bodyFile)), "400");
  EXPECT_EQ(PConfig("Parameters").GetInteger("Log Level", 0), 1);
  EXPECT_TRUE(PConfig("Parameters").GetFileLoadError().IsEmpty());
}

TEST_F(FormServer, ConcurrentPostsEachStoreWholeSets)
{
  std::vector<std::thread> posters;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    posters.emplace_back([&, i] {
      results[i] = Post("-d 'Log+Level=" + std::to_string(i) + "&Call+Log+File=file" + std::to_string(i) + "'");
    });
  }
  for (auto& t : posters)
    t.join();
  for (const auto& r : results)
    EXPECT_EQ(Status(r), "200") << r;

  std::string text = ReadStore();
  PConfig cfg("Parameters");
  EXPECT_TRUE(cfg.GetFileLoadError().IsEmpty());
  long level = cfg.GetInteger("Log Level", -1);
  EXPECT_EQ(cfg.GetString("Call Log File"), "file" + std::to_string(level));  // one post's values, not a mix
  EXPECT_EQ(text.find("Log Level="), text.rfind("Log Level="));
}

} // namespace
