// The server side of HTTP connections over real loopback sockets, with curl
// and a raw socket client.
#include "testserver.h"

#include "kalclass/html.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Answers a POST with what it received: the form fields, or the parts of
// a multipart body.
class EchoResource : public PHTTPString {
public:
  explicit EchoResource(const PURL& url) : PHTTPString(url, "echo") {}

  // The reply lists the fields, then the multipart parts, then the size of the raw body, so a test
  // can compare the whole text. The bars around a part's body make line breaks at its ends
  // visible.
  bool Post(PHTTPRequest& request, const PStringToString& data, PHTML& msg) override
  {
    std::string text;
    for (const auto& [key, value] : data)
      text += "field " + key.str() + "=" + value.str() + "\n";
    for (const auto& part : request.multipartFormInfo)
      text += "part " + part->mime("Content-Disposition").str() + "|" + part->body.str() + "|\n";
    text += "body " + std::to_string(request.entityBody.GetLength()) + "\n";
    msg << text;
    return true;
  }
};

// Sends its data in pieces without announcing a length.
class PiecesResource : public PHTTPString {
public:
  explicit PiecesResource(const PURL& url) : PHTTPString(url, "", "text/plain") {}
  // Starts this request at the first piece. The count is kept under the request's address, and a
  // later request may get the same address again, so the reset is needed here.
  bool LoadHeaders(PHTTPRequest& request) override
  {
    served[&request] = 0;
    return true;  // the size stays unknown
  }
  // Hands out one piece for each call. The return value tells whether more follow, so the last
  // piece comes together with false: after "ij" next is 4, and there is no further call to index
  // past the array.
  bool LoadData(PHTTPRequest& request, PBYTEArray& data) override
  {
    static const char* const pieces[] = { "abc", "", "defgh", "ij" };
    // A reference into the map, so the increment below is remembered until the next call for the
    // same request.
    int& next = served[&request];
    std::string piece = pieces[next++];
    data.assign(piece.begin(), piece.end());
    return next < 4;
  }
  std::map<PHTTPRequest*, int> served;
};

// Claims to be unchanged since whatever time it is asked about. Its text is therefore sent only
// when the request has no usable If-Modified-Since date.
class NotModifiedResource : public PHTTPString {
public:
  explicit NotModifiedResource(const PURL& url) : PHTTPString(url, "fresh") {}
  bool IsModifiedSince(const PTime&) override { return false; }
};

// Gives each test a newly built space with the same five resources. A test starts its own
// TestHTTPServer on it as a local variable, so the server is gone before the space it serves is
// destroyed.
class ServerConnection : public ::testing::Test {
protected:
  ServerConnection()
  {
    // Also answers a request for "/", which many tests below use as the short path to "abc".
    space.AddResource(new PHTTPString(PURL("/index.html"), "abc"));
    space.AddResource(new PHTTPString(PURL("/empty"), ""));
    space.AddResource(new EchoResource(PURL("/echo")));
    space.AddResource(new PiecesResource(PURL("/pieces")));
    space.AddResource(new NotModifiedResource(PURL("/cached")));
  }

  PHTTPSpace space;
};

TEST_F(ServerConnection, CurlGetAndHeadBothVersions)
{
  TestHTTPServer server(space);
  for (const char* version : { "--http1.0", "--http1.1" }) {
    SCOPED_TRACE(version);
    // The status line has to repeat the version the client sent, so the expected text is put
    // together for each pass.
    std::string status = std::string("HTTP/") + (std::string(version) == "--http1.0" ? "1.0" : "1.1") + " 200 OK\r\n";
    // The expected replies hold no Date header, as its value changes from run to run. Everything
    // else is compared exactly, including the order of the headers.
    std::string reply = WithoutDate(Curl(std::string(version) + " -i " + Url(server.GetPort(), "/")));
    // Without "Keep-Alive" every request has its own connection, and the answer says so.
    EXPECT_EQ(reply, status + "Connection: close\r\n"
                       "Content-Length: 3\r\nContent-Type: text/html\r\nMIME-Version: 1.0\r\n"
                       "Server: Kalmic-HTTP-Server/1.0 Kalmic/1.0\r\n\r\nabc");

    std::string head = WithoutDate(Curl(std::string(version) + " -I " + Url(server.GetPort(), "/index.html")));
    // HEAD must give the same headers as GET, including the length 3 of a body that is not sent.
    EXPECT_EQ(head, status + "Connection: close\r\n"
                      "Content-Length: 3\r\nContent-Type: text/html\r\nMIME-Version: 1.0\r\n"
                      "Server: Kalmic-HTTP-Server/1.0 Kalmic/1.0\r\n\r\n");
  }
  // A GET and a HEAD for each of two versions, each on its own connection, make 4.
  EXPECT_TRUE(server.WaitFinished(4));
}

TEST_F(ServerConnection, EmptyBodyLengthDependsOnVersion)
{
  TestHTTPServer server(space);
  std::string v10 = RawExchange(server.GetPort(), "GET /empty HTTP/1.0\r\n\r\n");
  EXPECT_EQ(v10.find("Content-Length"), std::string::npos) << v10;
  // The blank line that ends the headers is also the last thing in the reply, so no body follows.
  // For a 1.0 client the end of the connection marks the empty body, where 1.1 gets an explicit
  // zero length.
  EXPECT_EQ(v10.rfind("\r\n\r\n"), v10.size() - 4);
  std::string v11 = RawExchange(server.GetPort(), "GET /empty HTTP/1.1\r\n\r\n");
  EXPECT_NE(v11.find("Content-Length: 0\r\n"), std::string::npos) << v11;
}

TEST_F(ServerConnection, CurlKeepAliveReusesTheConnection)
{
  TestHTTPServer server(space);
  // For each transfer curl prints how many new connections it had to make. The first URL needs one
  // and the second reuses it, which gives "1,0,". Each URL needs its own -o to keep the bodies out
  // of the output.
  std::string out = Curl("-H 'Connection: Keep-Alive' -o /dev/null -o /dev/null -w '%{num_connects},' " +
                         Url(server.GetPort(), "/") + " " + Url(server.GetPort(), "/index.html"));
  EXPECT_EQ(out, "1,0,");
  EXPECT_TRUE(server.WaitFinished(1));
  // The server's own count confirms what curl reported: both requests came in over one accepted
  // connection.
  EXPECT_EQ(server.Accepted(), 1u);
}

TEST_F(ServerConnection, PersistentConnectionEndsAfterTenRequests)
{
  TestHTTPServer server(space);
  std::string requests;
  // All twelve requests go out at once, two more than one connection may carry. The option is in
  // lower case and shares its header with a second one, so the server has to look for it in a list
  // and ignore case.
  for (int i = 0; i < 12; ++i)
    requests += "GET / HTTP/1.1\r\nConnection: keep-alive, TE\r\n\r\n";
  std::string reply = RawExchange(server.GetPort(), requests);
  size_t count = 0;
  // Moving pos one past each match keeps the search from finding the same status line again.
  for (size_t pos = 0; (pos = reply.find("HTTP/1.1 200 OK\r\n", pos)) != std::string::npos; ++pos)
    ++count;
  EXPECT_EQ(count, 10u);
  EXPECT_NE(reply.find("Connection: Keep-Alive\r\n"), std::string::npos);
  // The tenth answer is the last, and says so.
  size_t last = reply.rfind("HTTP/1.1 200 OK\r\n");
  EXPECT_NE(reply.find("Connection: close\r\n", last), std::string::npos) << reply.substr(last);
  // The first "Connection: close" in the whole reply is the one found after the last status line,
  // so none of the nine answers before it announced the end.
  EXPECT_EQ(reply.find("Connection: close\r\n"), reply.find("Connection: close\r\n", last));
}

// Two requests asking to keep the connection: where the server ends it after
// the first answer, that answer says "Connection: close" and nothing follows.
TEST_F(ServerConnection, AnAnswerAfterWhichTheConnectionEndsSaysSo)
{
  TestHTTPServer server(space);
  // The cases pair a first request with whether the server ends the connection after answering it.
  // The /pieces case must close although the client asked otherwise: a 1.0 client can't read
  // chunks, so only the end of the connection can tell it where a body of unknown length stops.
  struct Case {
    const char* first;
    bool closes;
  } cases[] = {
    { "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", false },
    { "GET /nowhere HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n", true },
    { "POST / HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\na=1", true },
    { "GET /pieces HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true },
    { "GET /cached HTTP/1.1\r\nConnection: Keep-Alive\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
      true },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    // The second request doesn't ask to keep the connection. Where the first answer leaves it
    // open, the second is answered and then ends it, so the exchange finishes in both kinds of
    // case.
    std::string reply = RawExchange(server.GetPort(), std::string(c.first) + "GET / HTTP/1.1\r\n\r\n", false, 3);
    size_t answers = 0;
    for (size_t pos = 0; (pos = reply.find("HTTP/1.", pos)) != std::string::npos; ++pos)
      ++answers;
    size_t headEnd = reply.find("\r\n\r\n");
    // Only the headers of the first answer, so that a "Connection: close" from the second can't
    // satisfy the checks on the first.
    std::string head = reply.substr(0, headEnd);
    if (c.closes) {
      EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << reply;
      EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << reply;
      EXPECT_EQ(answers, 1u) << reply;
    }
    else {
      EXPECT_NE(head.find("Connection: Keep-Alive\r\n"), std::string::npos) << reply;
      EXPECT_EQ(answers, 2u) << reply;
      // Searching from the end of the first headers finds the line in the second answer.
      EXPECT_NE(reply.find("Connection: close\r\n", headEnd), std::string::npos) << reply;
    }
  }
}

// A request line without a version is the HTTP/0.9 form. The reply is compared whole, since such a
// client would take a status line or headers for part of the document.
TEST_F(ServerConnection, Http09GetsTheBareBody)
{
  TestHTTPServer server(space);
  EXPECT_EQ(RawExchange(server.GetPort(), "GET /\r\n"), "abc");
}

TEST_F(ServerConnection, ErrorResponses)
{
  TestHTTPServer server(space);
  // The name only labels a failure. statusLine must stand at the very start of the reply and may
  // be just a prefix of the first line; pageHas may occur anywhere after that.
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    std::string pageHas;
  };
  // Where the version can't be read, the answer goes out as HTTP/1.0. For a refused POST the
  // status line says 405 to both versions, but the page shown to a 1.0 client is titled with the
  // general 400.
  const Case cases[] = {
    { "malformed version", "GET / HTTP/1.x\r\n\r\n", "HTTP/1.0 400 Bad Request",
      Page("400 Bad Request", "Malformed version number: 1.x") },
    { "version without major", "GET / HTTP/.9\r\n\r\n", "HTTP/1.0 400 Bad Request", "Malformed version number: .9" },
    { "version text escaped", "GET / HTTP/<b>\r\n\r\n", "HTTP/1.0 400 Bad Request",
      "Malformed version number: &lt;b&gt;" },
    { "unknown method", "BREW / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 \r\n", Page("501 Not Implemented", "") },
    { "known but unserved method", "PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", "" },
    { "proxy", "GET http://otherhost/ HTTP/1.0\r\n\r\n", "HTTP/1.0 502 Bad Gateway",
      Page("502 Bad Gateway", "Proxy not implemented.") },
    { "other scheme", "GET ftp://127.0.0.1/ HTTP/1.0\r\n\r\n", "HTTP/1.0 502 Bad Gateway", "" },
    { "not found, escaped", "GET /nothing<script> HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found",
      "nothing%3Cscript%3E" },
    { "405 for a 1.0 client names its class", "POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1",
      "HTTP/1.0 405 Method Not Allowed", Page("400 Bad Request", "") },
    { "405 for a 1.1 client", "POST /index.html HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1",
      "HTTP/1.1 405 Method Not Allowed", Page("405 Method Not Allowed", "") },
    { "negative length", "POST /echo HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "HTTP/1.0 400 Bad Request",
      "Invalid Content-Length" },
    { "length not a number", "POST /echo HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.0 400 Bad Request",
      "Invalid Content-Length" },
    { "two lengths", "POST /echo HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "HTTP/1.0 400 Bad Request", "Invalid Content-Length" },
    { "huge length", "POST /echo HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.0 400 Bad Request",
      "Request body too large" },
    { "chunked request body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n",
      "HTTP/1.1 501 Not Implemented", "Transfer-Encoding not supported" },
    { "request line too long", "GET /" + std::string(20000, 'a') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request",
      "Request line too long" },
    { "too many fields", [] {
        // 101 short fields come to only 900 bytes, so it is the number of fields that gets this
        // request refused, not their size.
        std::string r = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 101; ++i)
          r += "X-" + std::to_string(i) + ": v\r\n";
        return r + "\r\n";
      }(), "HTTP/1.1 400 Bad Request", "Request header block too large" },
    { "header block too large", [] {
        // The opposite of the case before: only 8 fields, but 10007 bytes each with name and line
        // end, 80056 in all.
        std::string r = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 8; ++i)
          r += "X-" + std::to_string(i) + ": " + std::string(10000, 'v') + "\r\n";
        return r + "\r\n";
      }(), "HTTP/1.1 400 Bad Request", "Request header block too large" },
    { "folded header too long", [] {
        // A line that starts with a space continues the field above it, so the 2000 lines all
        // belong to X-Fold. They add 12 bytes each, 24000 in all, which shows that the bound also
        // holds for a single field that grows line by line.
        std::string r = "GET / HTTP/1.1\r\nX-Fold: a\r\n";
        for (int i = 0; i < 2000; ++i)
          r += " continued\r\n";
        return r + "\r\n";
      }(), "HTTP/1.1 400 Bad Request", "Request header block too large" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = RawExchange(server.GetPort(), c.request);
    EXPECT_EQ(reply.compare(0, c.statusLine.size(), c.statusLine), 0) << reply.substr(0, 200);
    EXPECT_NE(reply.find(c.pageHas), std::string::npos) << reply.substr(0, 400);
    // Text from the request must not come back as live markup in any of the replies, whatever the
    // status.
    EXPECT_EQ(reply.find("<script>"), std::string::npos);
  }
  // One connection for each case, and the server has to finish every one of them, also those it
  // refused before reading the whole request.
  EXPECT_TRUE(server.WaitFinished(std::size(cases)));
}

TEST_F(ServerConnection, GarbageClosesTheConnectionAndOthersAreServed)
{
  TestHTTPServer server(space);
  // The entries with zero bytes are given an explicit length, because a string built from the bare
  // literal would end at the first zero.
  const std::string garbage[] = {
    std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS client hello
    std::string("\0\0\0\0\r\n", 6),
    "GET\r\n",
    "\r\r\r\n\n\n",
    "GET / HTTP/1.0\rHost: x\r\r",  // bare CRs end lines as well
    std::string(3000, '\xff') + "\n",
  };
  for (const auto& g : garbage) {
    std::string reply = RawExchange(server.GetPort(), g, true);
    // One entry is a valid request apart from its line ends, and there "200 OK" must follow the 9
    // characters of "HTTP/1.0 ". The others must not be answered with success.
    EXPECT_EQ(reply.find("200 OK"), g.find("GET / HTTP/1.0") == 0 ? 9 : std::string::npos) << reply.substr(0, 100);
  }
  EXPECT_TRUE(server.WaitFinished(std::size(garbage)));
  // After all the garbage the same server still answers a normal request, here with bare line
  // feeds as line ends. 17 is the length of the status line with its CR LF.
  EXPECT_EQ(WithoutDate(RawExchange(server.GetPort(), "GET /index.html HTTP/1.0\n\n")).substr(0, 17),
            "HTTP/1.0 200 OK\r\n");
}

TEST_F(ServerConnection, PostUrlencodedAndMultipartWithCurl)
{
  TestHTTPServer server(space);
  // The repeated field a arrives as one entry with its values joined by a comma, and %20 is
  // decoded to a space. The body size counts the bytes as sent, before decoding: 3 + 1 + 7 + 1 + 3
  // = 15.
  EXPECT_EQ(Curl("-d 'a=1&b=x%20y&a=2' " + Url(server.GetPort(), "/echo")),
            "field a=1,2\nfield b=x y\nbody 15\n");

  char path[] = "/tmp/http-multipart-XXXXXX";
  // mkstemp writes the generated name over the X characters, so path has to be a writable array.
  // It also creates and opens the file, so nobody else can take the name in between.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Holds a line that starts like a separator, and ends with a line break of its own. The decoder
  // must not split at the first, and must remove only the further line break that belongs to the
  // real separator.
  std::string content = "line one\r\nline two\r\n--not a boundary\r\n";
  ASSERT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
  close(fd);
  std::string out = Curl("-F name=value -F 'upload=@" + std::string(path) + "' " + Url(server.GetPort(), "/echo"));
  unlink(path);
  EXPECT_NE(out.find("part form-data; name=\"name\"|value|\n"), std::string::npos) << out;
  EXPECT_NE(out.find("|" + content + "|\n"), std::string::npos) << out;
}

TEST_F(ServerConnection, BodiesThatAreCutShortOrTooLarge)
{
  TestHTTPServer server(space);
  // 100 bytes are announced and 3 are sent. The server must report the shortfall and not hand the
  // short body to the resource.
  std::string truncated = RawExchange(server.GetPort(), "POST /echo HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc", true);
  EXPECT_EQ(truncated.compare(0, 24, "HTTP/1.0 400 Bad Request"), 0) << truncated;
  EXPECT_NE(truncated.find("Request body incomplete"), std::string::npos);

  // Without a length, a 1.0 POST body is one line; a line beyond the bound is refused.
  EXPECT_NE(RawExchange(server.GetPort(), "POST /echo HTTP/1.0\r\n\r\nx=1\r\n").find("field x=1\nbody 3\n"),
            std::string::npos);
  // One byte more than the bound and no line end, so the server has to give up on the size alone.
  std::string endless = "POST /echo HTTP/1.0\r\n\r\n" + std::string(PHTTPServer::MaxEntityBody + 1, 'x');
  EXPECT_NE(RawExchange(server.GetPort(), endless, true).find("Request body too large"), std::string::npos);

  // A multipart body with no boundary parameter, or with separators and no end.
  EXPECT_NE(RawExchange(server.GetPort(),
                        "POST /echo HTTP/1.0\r\nContent-Type: multipart/form-data\r\nContent-Length: 5\r\n\r\nabcde")
              .find("\r\n\r\nbody 5\n"),
            std::string::npos);
  // 5000 separators of 5 bytes each, with nothing between them and no closing one. The request
  // counts as well formed enough to be answered with 200.
  std::string parts;
  for (int i = 0; i < 5000; ++i)
    parts += "--b\r\n";
  std::string reply = RawExchange(server.GetPort(),
                                  "POST /echo HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                  "Content-Length: " + std::to_string(parts.size()) + "\r\n\r\n" + parts);
  EXPECT_EQ(reply.compare(0, 15, "HTTP/1.0 200 OK"), 0) << reply.substr(0, 100);
  EXPECT_TRUE(server.WaitFinished(5));
}

TEST_F(ServerConnection, SlowAndSilentClientsAreTimedOut)
{
  // The first limit applies to the wait for more input, the second to the request as a whole. The
  // silent client runs into the first, the trickling one only into the second.
  TestHTTPServer server(space, [](PHTTPServer& s) {
    s.SetReadTimeout(PTimeInterval(300));
    s.SetRequestDeadline(PTimeInterval(600));
  });

  // Silent: nothing ever arrives.
  EXPECT_EQ(RawExchange(server.GetPort(), ""), "");

  // Trickle: one byte every 100 ms, far within the per-character timeout.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.GetPort());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // These 134 bytes have no closing blank line, so the request is never complete. At 100 ms a byte
  // they would take over 13 seconds, far past the deadline of 600 ms.
  std::string request = "GET /index.html HTTP/1.0\r\nX-Slow: " + std::string(100, 'z');
  bool closedByServer = false;
  for (size_t i = 0; i < request.size(); ++i) {
    char c = request[i];
    // Meanwhile other clients are served.
    if (i == 2) {
      EXPECT_EQ(RawExchange(server.GetPort(), "GET / HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
    }
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test program. The first send after the close may still succeed, so the loop goes on
    // until one fails.
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      closedByServer = true;
      break;
    }
    usleep(100000);
  }
  close(fd);
  EXPECT_TRUE(closedByServer);
  // The silent client, the trickling one and the one served in between.
  EXPECT_TRUE(server.WaitFinished(3));
}

TEST_F(ServerConnection, ChunkedWhenTheSizeIsUnknown)
{
  TestHTTPServer server(space);
  std::string reply = WithoutDate(RawExchange(server.GetPort(), "GET /pieces HTTP/1.1\r\n\r\n"));
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
  // Each chunk is its size in hexadecimal, then its data. A chunk of size 0 ends the body, so a
  // piece without bytes must not be sent as a chunk: the client would stop before "defgh".
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "3\r\nabc\r\n5\r\ndefgh\r\n2\r\nij\r\n0\r\n\r\n");
  // curl puts the chunks together again, so only the data is left.
  EXPECT_EQ(Curl(Url(server.GetPort(), "/pieces")), "abcdefghij");

  // A 1.0 client gets the bytes as they come, without a length, and the end of the connection.
  std::string old = RawExchange(server.GetPort(), "GET /pieces HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(old.find("Content-Length"), std::string::npos);
  EXPECT_EQ(old.substr(old.find("\r\n\r\n") + 4), "abcdefghij");
}

TEST_F(ServerConnection, NotModifiedSince)
{
  TestHTTPServer server(space);
  std::string reply = RawExchange(server.GetPort(),
                                  "GET /cached HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  // The 30 characters run into the next line, which shows that the Connection header comes
  // directly after the status line.
  EXPECT_EQ(reply.compare(0, 30, "HTTP/1.1 304 Not Modified\r\nCon"), 0) << reply;
  // A 304 answer has no body, so the reply ends with the blank line.
  EXPECT_EQ(reply.rfind("\r\n\r\n"), reply.size() - 4);
  // A date that can't be parsed is ignored, and the full text is sent as if the header were
  // absent.
  EXPECT_NE(RawExchange(server.GetPort(), "GET /cached HTTP/1.1\r\nIf-Modified-Since: garbage\r\n\r\n").find("fresh"),
            std::string::npos);
}

TEST(MultipartDecoding, TwoPartsWithoutTheLineBreakBeforeSeparators)
{
  PHTTPConnectionInfo info;
  // Calls the decoder directly, without a server. The text before the first separator and after
  // the closing one belongs to no part and must be dropped.
  info.DecodeMultipartFormInfo("multipart/form-data; boundary=XyZ",
                               "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
                               "first\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n"
                               "Content-Type: text/plain\r\n\r\nsecond\r\nline\r\n--XyZ--\r\nepilogue");
  const auto& parts = info.GetMultipartFormInfo();
  ASSERT_EQ(parts.size(), 2u);
  // The header was sent as "Content-Disposition", so the lookup has to ignore case.
  EXPECT_EQ(parts[0]->mime("content-disposition"), "form-data; name=\"a\"");
  EXPECT_EQ(parts[0]->body, "first");
  EXPECT_EQ(parts[1]->mime("Content-Type"), "text/plain");
  // The line break inside the body stays; the one in front of the separator belongs to the
  // separator.
  EXPECT_EQ(parts[1]->body, "second\r\nline");

  PHTTPConnectionInfo quoted;
  // The quotes are not part of the boundary, which here contains a space. The part has no headers,
  // so its blank line follows the separator at once.
  quoted.DecodeMultipartFormInfo("multipart/form-data; boundary=\"q q\"", "--q q\r\n\r\nx\r\n--q q--");
  ASSERT_EQ(quoted.GetMultipartFormInfo().size(), 1u);
  EXPECT_EQ(quoted.GetMultipartFormInfo()[0]->body, "x");

  // With no boundary parameter, or one without a value, there is nothing to split at, and the
  // result is an empty list.
  for (const char* type : { "multipart/form-data", "multipart/form-data; charset=x", "multipart/form-data; boundary" }) {
    PHTTPConnectionInfo none;
    none.DecodeMultipartFormInfo(type, "--b\r\n\r\nx\r\n--b--");
    EXPECT_TRUE(none.GetMultipartFormInfo().empty()) << type;
  }

  // A part without the end separator is still a part; one without a blank
  // line is all header text.
  PHTTPConnectionInfo open;
  open.DecodeMultipartFormInfo("multipart/form-data; boundary=b", "--b\r\nA: 1\r\n\r\nbody\r\n--b\r\nB: 2");
  ASSERT_EQ(open.GetMultipartFormInfo().size(), 2u);
  EXPECT_EQ(open.GetMultipartFormInfo()[0]->body, "body");
  EXPECT_EQ(open.GetMultipartFormInfo()[1]->mime("B"), "2");
  EXPECT_EQ(open.GetMultipartFormInfo()[1]->body, "");
}

} // namespace
