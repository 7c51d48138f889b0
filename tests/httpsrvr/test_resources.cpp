// The URL space, string and file resources, and Basic authentication.
#include "testserver.h"

#include "kalclass/cypher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace {

// Counts its instances, to see that the space deletes what it does not keep.
class CountedString : public PHTTPString {
public:
  // Every construction adds one and every destruction takes one off, so alive shows a leak as well
  // as an object deleted too early.
  CountedString(const char* path, const char* text) : PHTTPString(PURL(path), text) { ++alive; }
  ~CountedString() override { --alive; }
  static int alive;
};
int CountedString::alive = 0;

PString TextAt(const PHTTPSpace& space, const char* path)
{
  auto* resource = dynamic_cast<PHTTPString*>(space.FindResource(PURL(path)));
  return resource == nullptr ? PString("<none>") : resource->GetString();
}

// AddResource takes over the object even when it returns false, so the callers here never delete
// anything. A resource may stand only at a leaf of the tree: not above another one and not below
// one.
TEST(URLSpace, RegistrationRules)
{
  {
    PHTTPSpace space;
    EXPECT_TRUE(space.AddResource(new CountedString("/a/b", "ab")));
    EXPECT_FALSE(space.AddResource(new CountedString("/a", "a")));  // a has children
    EXPECT_TRUE(space.AddResource(new CountedString("/c", "c")));
    EXPECT_FALSE(space.AddResource(new CountedString("/c/d", "cd")));  // a resource stands at c
    EXPECT_FALSE(space.AddResource(new CountedString("/c", "c2")));
    EXPECT_EQ(TextAt(space, "/c"), "c");
    // Overwrite replaces the resource at the same path and deletes the old one.
    EXPECT_TRUE(space.AddResource(new CountedString("/c", "c3"), PHTTPSpace::Overwrite));
    EXPECT_EQ(TextAt(space, "/c"), "c3");
    // Left are /a/b and the "c3" at /c. The three refused objects and the replaced "c" have been
    // deleted.
    EXPECT_EQ(CountedString::alive, 2);

    // Copies share the tree.
    PHTTPSpace copy = space;
    // Added through the copy and found through the original, and the other way round for the
    // deletion below.
    EXPECT_TRUE(copy.AddResource(new CountedString("/e", "e")));
    EXPECT_EQ(TextAt(space, "/e"), "e");
    EXPECT_TRUE(space.DelResource(PURL("/a/b")));
    EXPECT_EQ(TextAt(copy, "/a/b"), "<none>");
    // Refused earlier because /a had a child. With /a/b deleted the path is free again.
    EXPECT_TRUE(copy.AddResource(new CountedString("/a", "a")));
    // "c3", "e" and "a".
    EXPECT_EQ(CountedString::alive, 3);
  }
  // Both spaces are gone here. The shared tree is deleted once, with the last of them, so the
  // count is neither above nor below 0.
  EXPECT_EQ(CountedString::alive, 0);
}

TEST(URLSpace, Lookup)
{
  PHTTPSpace space;
  space.AddResource(new PHTTPString(PURL("/index.html"), "index"));
  space.AddResource(new PHTTPString(PURL("/status"), "status"));
  // Three candidates stand for /dir. Welcome.html is chosen although index.html was registered
  // before it, so the name decides and not the order of registration.
  space.AddResource(new PHTTPString(PURL("/dir/index.html"), "dir index"));
  space.AddResource(new PHTTPString(PURL("/dir/Welcome.html"), "dir welcome"));
  space.AddResource(new PHTTPString(PURL("/dir/welcome.htm"), "dir welcome.htm"));

  // A path that goes on below a resource still finds that resource, as /status/x/y does. An empty
  // path element stops the search at the directory, so "/dir//index.html" gives the welcome page
  // and not the index. Names are case sensitive, and host, port and query play no part.
  const std::pair<const char*, const char*> cases[] = {
    { "/", "index" },
    { "", "index" },
    { "/status", "status" },
    { "/status/x/y", "status" },
    { "/nothing", "<none>" },
    { "/INDEX.HTML", "<none>" },
    { "/dir", "dir welcome" },
    { "/dir/", "dir welcome" },
    { "/dir//index.html", "dir welcome" },
    { "/dir/index.html", "dir index" },
    { "http://host:81/status?x=1", "status" },
  };
  for (const auto& [path, text] : cases)
    EXPECT_EQ(TextAt(space, path), text) << path;
}

TEST(URLSpace, ResourcesReplacedWhileRequestsRun)
{
  // Requests hold the read lock while their resource runs, so replacing it
  // meanwhile (write lock) never frees one in use.
  PHTTPSpace space;
  space.AddResource(new PHTTPString(PURL("/page"), std::string(20000, 'a')));
  TestHTTPServer server(space);
  std::atomic<bool> stop{ false };
  // Replaces the page as fast as it can, going through the letters a to z. Each version consists
  // of one repeated letter, so a reply mixed from two versions can be recognised.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i)
      space.AddResource(new PHTTPString(PURL("/page"), std::string(20000, static_cast<char>('a' + i % 26))),
                        PHTTPSpace::Overwrite);
  });
  std::vector<std::thread> readers;
  std::atomic<int> good{ 0 };
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string reply = RawExchange(server.GetPort(), "GET /page HTTP/1.0\r\n\r\n");
        std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
        // The size is compared first, so body[0] is read only when there is a body. Then all 20000
        // characters must equal the first.
        if (body.size() == 20000 && body == std::string(20000, body[0]))
          ++good;
      }
    });
  for (auto& t : readers)
    t.join();
  // Set only after the readers have finished, so the replacing goes on for as long as there are
  // requests.
  stop = true;
  writer.join();
  // 4 readers with 25 requests each, and not one may be lost or damaged.
  EXPECT_EQ(good, 100);
}

// ---------------------------------------------------------------------------

class FileResource : public ::testing::Test {
protected:
  // Makes a directory of its own for each test, with one binary and one text file in it.
  void SetUp() override
  {
    dir = PFilePath::UniqueName("httpfile", PFilePath::GetTempDirectory());
    ASSERT_TRUE(PDirectory::Create(dir));
    binary = dir + "/data.bin";
    std::ofstream out(binary.c_str(), std::ios::binary);
    // Multiples of 7 cut down to a byte run through all 256 values, as 7 and 256 have no common
    // factor. Zero bytes, CR and LF are therefore in the file, and any text conversion on the way
    // would show.
    for (int i = 0; i < 25000; ++i)
      out.put(static_cast<char>(i * 7));
    // Flushes the data, so that the file has its full size before a test asks for it.
    out.close();
    text = dir + "/page.txt";
    std::ofstream(text.c_str()) << "plain text\n";
  }
  // The files have to go first, because rmdir removes only an empty directory.
  void TearDown() override
  {
    PFile::Remove(binary);
    PFile::Remove(text);
    rmdir(dir.c_str());
  }

  PFilePath dir, binary, text;
};

TEST_F(FileResource, BinaryFileGoesOutInPieces)
{
  PHTTPFile file(PURL("/data.bin"), binary);
  EXPECT_EQ(file.GetContentType(), "application/octet-stream");
  PHTTPServer server;
  PMIMEInfo mime;
  PMultipartFormInfoArray parts;
  // The caller owns the request that CreateRequest returns. The resource is used here without a
  // connection, in the order LoadHeaders, which sets the size, and then LoadData until it returns
  // false.
  std::unique_ptr<PHTTPRequest> request(file.CreateRequest(PURL("/data.bin"), mime, parts, server));
  ASSERT_TRUE(file.LoadHeaders(*request));
  EXPECT_EQ(request->contentSize, 25000u);
  PBYTEArray piece;
  std::vector<size_t> sizes;
  bool more;
  do {
    more = file.LoadData(*request, piece);
    // Recorded before the result is tested, because the last piece comes together with false and
    // would otherwise be missed.
    sizes.push_back(piece.size());
  } while (more);
  EXPECT_EQ(sizes, (std::vector<size_t>{ 10000, 10000, 5000 }));
}

TEST_F(FileResource, ServedOverHTTP)
{
  PHTTPSpace space;
  space.AddResource(new PHTTPFile(PURL("/data.bin"), binary));
  space.AddResource(new PHTTPFile(PURL("/page.txt"), text));
  space.AddResource(new PHTTPFile(PURL("/missing.html"), dir + "/missing.html"));
  // The path exists but is a directory, which must be answered like a file that isn't there.
  space.AddResource(new PHTTPFile(PURL("/dir"), dir));
  TestHTTPServer server(space);

  std::string reply = RawExchange(server.GetPort(), "GET /data.bin HTTP/1.0\r\n\r\n");
  EXPECT_NE(reply.find("Content-Length: 25000\r\n"), std::string::npos);
  std::ifstream in(binary.c_str(), std::ios::binary);
  // The extra parentheses keep this from being read as the declaration of a function.
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), expected);

  EXPECT_NE(Curl("-i " + Url(server.GetPort(), "/page.txt")).find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(Curl(Url(server.GetPort(), "/page.txt")), "plain text\n");

  for (const char* path : { "/missing.html", "/dir" }) {
    std::string missing = RawExchange(server.GetPort(), std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(missing.substr(0, 22), "HTTP/1.0 404 Not Found") << path;
    // The page names the path without its leading slash.
    EXPECT_NE(missing.find(Page("404 Not Found", std::string(path).substr(1))), std::string::npos) << missing;
  }
}

// ---------------------------------------------------------------------------

TEST(BasicAuthority, Decoding)
{
  struct Case {
    std::string header;
    const char* user;
    const char* password;
  };
  // The scheme word may be in any case or absent. The first colon divides, so "a:b:c" gives "a"
  // and "b:c". Spaces around both halves are removed, but those within the password stay. Without
  // a colon the whole text is the user name, and its spaces are kept.
  const Case cases[] = {
    { "Basic " + PBase64::Encode("admin:secret", 12).str(), "admin", "secret" },
    { "basic " + PBase64::Encode("admin:secret", 12).str(), "admin", "secret" },
    { PBase64::Encode("bare:x", 6).str(), "bare", "x" },
    { "Basic " + PBase64::Encode("  user : pass word ", 19).str(), "user", "pass word" },
    { "Basic " + PBase64::Encode("user:", 5).str(), "user", "" },
    { "Basic " + PBase64::Encode(" nocolon ", 9).str(), " nocolon ", "" },
    { "Basic " + PBase64::Encode("a:b:c", 5).str(), "a", "b:c" },
  };
  for (const auto& c : cases) {
    PString user, password;
    PHTTPAuthority::DecodeBasicAuthority(c.header, user, password);
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(BasicAuthority, ChallengeAndAcceptance)
{
  PHTTPSpace space;
  PHTTPSimpleAuth auth("Vocarta", "admin", "Secret");
  space.AddResource(new PHTTPString(PURL("/private"), "inside", auth));
  space.AddResource(new PHTTPString(PURL("/open"), "open to all", PHTTPSimpleAuth("Vocarta", "", "")));
  TestHTTPServer server(space);

  std::string refused = WithoutDate(RawExchange(server.GetPort(), "GET /private HTTP/1.0\r\n\r\n"));
  std::string page = Page("401 Unauthorised",
                          "Your request cannot be authorised because it requires authentication.\r\n<P>"
                          "This may be because you entered an incorrect username or password, "
                          "or because your browser is not performing Basic authentication.");
  // The length is computed from the expected page, so header and body are checked against each
  // other. The realm is the first argument given to PHTTPSimpleAuth.
  EXPECT_EQ(refused, "HTTP/1.0 401 Unauthorised\r\nConnection: close\r\nContent-Length: " + std::to_string(page.size()) +
                       "\r\nContent-Type: text/html\r\nMIME-Version: 1.0\r\n"
                       "Server: Kalmic-HTTP-Server/1.0 Kalmic/1.0\r\n"
                       "WWW-Authenticate: Basic realm=\"Vocarta\"\r\n\r\n" + page);

  EXPECT_EQ(Curl("-u admin:Secret " + Url(server.GetPort(), "/private")), "inside");
  // The user name is compared with regard to case, and so is the password in the next check.
  EXPECT_NE(Curl("-i -u Admin:Secret " + Url(server.GetPort(), "/private")).find("401 Unauthorised"),
            std::string::npos);
  EXPECT_NE(Curl("-i -u admin:secret " + Url(server.GetPort(), "/private")).find("401 Unauthorised"),
            std::string::npos);
  std::string lower = RawExchange(server.GetPort(), "GET /private HTTP/1.0\r\nAuthorization: basic " +
                                                      PBase64::Encode("admin:Secret", 12).str() + "\r\n\r\n");
  EXPECT_NE(lower.find("\r\n\r\ninside"), std::string::npos);
  EXPECT_EQ(Curl(Url(server.GetPort(), "/open")), "open to all");

  // A refusal leaves a persistent connection open for the retry with credentials.
  std::string both = RawExchange(server.GetPort(),
                                 "GET /private HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"
                                 "GET /private HTTP/1.1\r\nAuthorization: Basic " +
                                   PBase64::Encode("admin:Secret", 12).str() + "\r\n\r\n");
  // Unlike the 404 and 405 answers, the 401 doesn't end the connection, so the second request is
  // read from it and answered with the text.
  EXPECT_NE(both.find("HTTP/1.1 401 Unauthorised"), std::string::npos);
  EXPECT_NE(both.find("\r\n\r\ninside"), std::string::npos);
}

TEST(StringResource, PostIsRefusedWith405)
{
  PHTTPSpace space;
  space.AddResource(new PHTTPString(PURL("/s"), "abc"));
  TestHTTPServer server(space);
  // With -d curl sends a POST, which a plain PHTTPString doesn't accept. 33 below is the length of
  // the status line with its CR LF.
  std::string reply = Curl("-i -d x=1 " + Url(server.GetPort(), "/s"));
  EXPECT_EQ(reply.substr(0, 33), "HTTP/1.1 405 Method Not Allowed\r\n");
  EXPECT_NE(reply.find(Page("405 Method Not Allowed", "")), std::string::npos);
}

} // namespace
