// The HTTP client against real servers on loopback: a Python peer of the
// test's own and Python's http.server.
#include "kalclass/httpclient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Starts a Python program that prints its port as the first word of its
// first output line; stops it at the end.
class PythonPeer {
public:
  // Returns once the program has printed its first line, so the port is known before a test
  // connects. If the pipe, the fork or the program fails before that line, port stays 0, which the
  // tests check first.
  explicit PythonPeer(const std::vector<std::string>& args)
  {
    int out[2];
    if (pipe(out) != 0)
      return;
    pid = fork();
    if (pid == 0) {
      // The child's output goes into the pipe and its error output is dropped, so request logs do
      // not mix with the test results.
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0)
        dup2(devnull, 2);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      // execvp wants non-const pointers but does not change the strings; they stay valid because
      // args outlives the call.
      for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      // Reached only if the program could not be started. _exit leaves at once, without flushing
      // the parent's copied buffers or running its exit handlers.
      _exit(127);
    }
    // With the write end still open here, the read below would never see the end of the file if
    // the child died without a word.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = "";
    if (f != nullptr && fgets(line, sizeof(line), f) != nullptr) {
      std::string text(line);
      // "12345" or "Serving HTTP on 127.0.0.1 port 12345 (...)"
      size_t at = text.find(" port ");
      // The marker is 6 characters long, and stoi stops at the first character after the digits,
      // so the rest of the line does no harm.
      port = static_cast<WORD>(std::stoi(at == std::string::npos ? text : text.substr(at + 6)));
    }
    // Kept open until the end: if the read end were closed, later output of the server would fail.
    stdoutFile = f;
  }

  // The check on pid matters: kill with -1 would signal every process the user may signal. Waiting
  // afterwards keeps the child from staying behind as a zombie.
  ~PythonPeer()
  {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (stdoutFile != nullptr)
      fclose(stdoutFile);
  }

  // The path must begin with "/", as it follows the port directly.
  PURL Url(const std::string& path, const char* scheme = "http") const
  {
    return PURL(std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path);
  }

  WORD port = 0;

private:
  pid_t pid = -1;
  FILE* stdoutFile = nullptr;
};

// Started at the first use and shared by the tests that call it, then stopped when the program
// ends. What the server counts therefore adds up across tests, and only differences mean anything.
PythonPeer& Peer()
{
  static PythonPeer peer({ "python3", "-u", TEST_SERVER_SCRIPT });
  return peer;
}

// Reads up to Content-Length if the reply has one, otherwise until the client reports the end. On
// a kept connection the length is what stops the loop, since the server does not close. A short
// body is returned as it is and shows up in the comparison.
std::string ReadBody(PHTTPClient& client, const PMIMEInfo& reply)
{
  std::string body;
  char buf[3];  // small, to cross read-ahead and chunk boundaries
  long long length = reply.Contains("Content-Length") ? reply("Content-Length").AsInt64() : -1;
  while (length < 0 || static_cast<long long>(body.size()) < length) {
    if (!client.Read(buf, sizeof(buf)) || client.GetLastReadCount() == 0)
      break;
    body.append(buf, client.GetLastReadCount());
  }
  return body;
}

TEST(HTTPClient, DocumentsWithAndWithoutLength)
{
  ASSERT_NE(Peer().port, 0);
  struct Case {
    const char* path;
    int code;
    const char* body;
  };
  const Case cases[] = {
    { "/doc", 200, "hello world" },
    { "/nolength", 200, "until the end" },
    { "/missing", 404, "nop" },
    { "/chunked", 200, "hello world" },
    { "/http09", 200, "<html>no status line</html>" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new client for each path, so no connection is carried over from the case before.
    PHTTPClient client;
    PMIMEInfo out, reply;
    // A 404 makes the call return false, but its body can still be read.
    EXPECT_EQ(client.GetDocument(Peer().Url(c.path), out, reply, true), c.code == 200);
    EXPECT_EQ(client.GetLastResponseCode(), c.code);
    EXPECT_EQ(ReadBody(client, reply), c.body);
  }

  PHTTPClient client;
  PMIMEInfo out, reply;
  // A reply without a status line counts as 200: the text is all body, and there are no header
  // fields.
  ASSERT_TRUE(client.GetDocument(Peer().Url("/http09"), out, reply));
  EXPECT_EQ(client.GetLastResponseInfo(), "HTTP/0.9");
  EXPECT_TRUE(reply.empty());

  PString text;
  EXPECT_TRUE(PHTTPClient().GetTextDocument(Peer().Url("/chunked"), text));
  EXPECT_EQ(text, "hello world");
  EXPECT_FALSE(PHTTPClient().GetTextDocument(Peer().Url("/missing"), text));
}

TEST(HTTPClient, RequestLineAndFields)
{
  PHTTPClient client("VocartaTest/1.0");
  PMIMEInfo out, reply;
  ASSERT_TRUE(client.GetDocument(PURL("http://127.0.0.1:" + std::to_string(Peer().port) + "/echo?x=1"), out, reply));
  // The peer answers /echo by path only; the request line holds the query.
  std::string head = ReadBody(client, reply);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /echo?x=1 HTTP/1.1");
  PMIMEInfo sent;
  for (PString line : PString(head).Lines())
    sent.AddMIME(line);
  EXPECT_EQ(sent("Host"), "127.0.0.1");
  EXPECT_EQ(sent("Connection"), "Keep-Alive");
  EXPECT_EQ(sent("Content-Length"), "0");
  EXPECT_EQ(sent("User-Agent"), "VocartaTest/1.0");
  EXPECT_TRUE(PTime(sent("Date")).IsValid());

  // The same client reuses its connection for the next request.
  ASSERT_TRUE(client.GetDocument(Peer().Url("/doc"), out, reply));
  EXPECT_EQ(ReadBody(client, reply), "hello world");
}

TEST(HTTPClient, KeptAliveConnectionClosedByServerIsRetried)
{
  // The count includes the connection that asks for it, so the first one is already in "before"
  // and drops out of the difference.
  PHTTPClient count;
  PString before, after;
  ASSERT_TRUE(count.GetTextDocument(Peer().Url("/count"), before));

  PHTTPClient client;
  PMIMEInfo out, reply;
  ASSERT_TRUE(client.GetDocument(Peer().Url("/once"), out, reply));
  EXPECT_EQ(ReadBody(client, reply), "ok");
  usleep(100000);  // let the peer's close arrive
  ASSERT_TRUE(client.GetDocument(Peer().Url("/doc"), out, reply));
  EXPECT_EQ(ReadBody(client, reply), "hello world");

  // A server that drops every attempt: three connections, then -1.
  PHTTPClient dropped;
  EXPECT_FALSE(dropped.GetDocument(Peer().Url("/drop"), out, reply));
  EXPECT_EQ(dropped.GetLastResponseCode(), -1);

  // Asked by a new client, so that this request opens exactly one connection of its own.
  ASSERT_TRUE(PHTTPClient().GetTextDocument(Peer().Url("/count"), after));
  // /count itself, /once, its retry on /doc, and three /drop attempts.
  EXPECT_EQ(after.AsInteger() - before.AsInteger(), 1 + 1 + 1 + 3);
}

// The response code tells the failures apart: -1 when no reply came, -2 when no connection was
// made, and 400 when the URL names no host.
TEST(HTTPClient, Failures)
{
  PMIMEInfo out, reply;

  PHTTPClient stalled;
  stalled.SetReadTimeout(PTimeInterval(500));
  EXPECT_FALSE(stalled.GetDocument(Peer().Url("/stall"), out, reply));
  EXPECT_EQ(stalled.GetLastResponseCode(), -1);
  EXPECT_EQ(stalled.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);

  // Listening on port 0 lets the system choose a free port. Once closed, nobody listens there, so
  // a connection to it is refused.
  PTCPSocket probe;
  ASSERT_TRUE(probe.Listen(PIPSocket::Address::GetLoopback(), 1, 0));
  WORD closedPort = probe.GetPort();
  probe.Close();
  PHTTPClient refused;
  EXPECT_FALSE(refused.GetDocument(PURL("http://127.0.0.1:" + std::to_string(closedPort) + "/"), out, reply));
  EXPECT_EQ(refused.GetLastResponseCode(), -2);
  EXPECT_FALSE(refused.GetLastResponseInfo().IsEmpty());

  PHTTPClient noHost;
  PURL relative("/just/a/path");
  EXPECT_FALSE(noHost.GetDocument(relative, out, reply));
  EXPECT_EQ(noHost.GetLastResponseCode(), 400);
  EXPECT_EQ(noHost.GetLastResponseInfo(), "No host specified");
}

TEST(HTTPClient, PythonHttpServer)
{
  PFilePath dir = PFilePath::UniqueName("httpclient", PFilePath::GetTempDirectory());
  ASSERT_TRUE(PDirectory::Create(dir));
  std::string content(5000, 'q');
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the server starts.
  std::ofstream((dir + "/file.txt").c_str()) << content;
  {
    // The port "0" again lets the system choose; the server names its choice in the "Serving HTTP
    // on" line. The inner block stops the server before its directory is removed.
    PythonPeer server({ "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir.c_str() });
    ASSERT_NE(server.port, 0);
    PString text;
    PHTTPClient client;
    EXPECT_TRUE(client.GetTextDocument(server.Url("/file.txt"), text));
    EXPECT_EQ(text, content);
    EXPECT_FALSE(PHTTPClient().GetTextDocument(server.Url("/absent.txt"), text));
  }
  PFile::Remove(dir + "/file.txt");
  rmdir(dir.c_str());
}

TEST(HTTPClient, HttpsVerifiesThePeerUnlessTheInstallationSaysNot)
{
  PFilePath dir = PFilePath::UniqueName("httpstls", PFilePath::GetTempDirectory());
  ASSERT_TRUE(PDirectory::Create(dir));
  std::string cert = (dir + "/cert.pem").str(), key = (dir + "/key.pem").str(), settings = (dir + "/install.ini").str();
  // The key is written without a passphrase, so the server can load it unattended, and the name in
  // the certificate is the address the tests connect to.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + key +
                    " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  {
    // With a certificate and a key as arguments the same script is reached over https.
    PythonPeer tls({ "python3", "-u", TEST_SERVER_SCRIPT, cert, key });
    ASSERT_NE(tls.port, 0);

    // Settings of the test's own, so that none are made beside the binary.
    std::ofstream(settings.c_str()) << "[Installation]\nTLS No Verify Hosts =\n";
    chmod(settings.c_str(), 0600);
    ASSERT_TRUE(PInstallSettings::Load(settings)) << PInstallSettings::GetLoadError();

    // A self-signed certificate is refused: a connection failure.
    PHTTPClient strict;
    PMIMEInfo out, reply;
    // Has to come before the second Load, which takes this host out of the check.
    EXPECT_FALSE(strict.GetDocument(tls.Url("/doc", "https"), out, reply));
    EXPECT_EQ(strict.GetLastResponseCode(), -2);

    // Opening the file again empties it first, so the new list replaces the old one; it counts
    // only after the next Load.
    std::ofstream(settings.c_str()) << "[Installation]\nTLS No Verify Hosts = 127.0.0.1\n";
    chmod(settings.c_str(), 0600);
    ASSERT_TRUE(PInstallSettings::Load(settings)) << PInstallSettings::GetLoadError();
    ASSERT_TRUE(PInstallSettings::IsNoVerifyHost("127.0.0.1"));
    PString text;
    EXPECT_TRUE(PHTTPClient().GetTextDocument(tls.Url("/doc", "https"), text));
    EXPECT_EQ(text, "hello world");
  }
  for (const std::string& f : { cert, key, settings })
    PFile::Remove(f);
  rmdir(dir.c_str());
}

} // namespace
