// The line protocol over a real socket pair, and MIME header fields.
#include "kalclass/inetprot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks a line-based protocol class by writing raw bytes at one end of a local socket pair and
// reading them through the protocol object at the other, then checks MIME header fields both alone
// and over that channel. Most reading tests send their whole input first and then read it on the
// same thread; EndInput marks the end where a test needs one. Writing tests collect the output
// with Received, which closes the protocol. The position of a name in this array is the number
// that ReadCommand gives back and WriteCommand takes.
const char* const TestCommands[] = { "GET", "HEAD", "POST" };

class TestProtocol : public PInternetProtocol {
public:
  // The count must match the length of TestCommands.
  TestProtocol() : PInternetProtocol("www 80", 3, TestCommands) {}
};

// The protocol reads from one end of a socket pair; the test writes and
// reads raw bytes at the other.
class LineProtocol : public ::testing::Test {
protected:
  // Passing true hands the channel over to the protocol, so the test does not delete it. The
  // five-second timeouts turn a read that would hang into a failure.
  void SetUp() override
  {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto* channel = new PChannel;
    ASSERT_TRUE(channel->Open(fds[0]));
    ASSERT_TRUE(proto.Open(channel, true));
    peer = fds[1];
    proto.SetReadTimeout(PTimeInterval(0, 5));
    proto.SetReadLineTimeout(PTimeInterval(0, 5));
  }
  // peer is still -1 if SetUp failed before the pair was made.
  void TearDown() override
  {
    if (peer >= 0)
      close(peer);
  }

  // The reader runs on this same thread in most tests, so input larger than the socket buffer
  // would block here. A failed ASSERT leaves this helper, not the calling test.
  void Send(const std::string& bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // Closes the sending direction alone: the protocol sees the end of input but can still write
  // back.
  void EndInput() { shutdown(peer, SHUT_WR); }
  // The protocol is closed first, as otherwise the loop would wait for ever for the end of its
  // output. It cannot be used for further traffic afterwards.
  std::string Received()
  {
    proto.Close();
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(peer, buf, sizeof(buf))) > 0)
      out.append(buf, n);
    return out;
  }

  TestProtocol proto;
  int peer = -1;
};

// One row of raw input with the lines it must yield; `continuation` is passed on as the second
// argument of ReadLine.
struct LineCase {
  const char* name;
  std::string input;
  bool continuation;
  std::vector<std::string> lines;  // every line ReadLine returned true for
  std::string partial;             // the text of the final, failed ReadLine
};

TEST_F(LineProtocol, ReadLineBreaksAndEditing)
{
  // Backspace and delete remove the previous character and do nothing on an empty line: "ab" with
  // three deletes and then "q" gives "q". A continuation drops the line break but keeps the blank
  // or tab, so "one" and " two" join as "one two".
  const LineCase cases[] = {
    { "crlf", "GET / HTTP/1.0\r\n", false, { "GET / HTTP/1.0" }, "" },
    { "cr, lf and cr cr lf end lines alike", "a\rb\nc\r\r\nd\r\n", false, { "a", "b", "c", "d" }, "" },
    { "cr cr x is two line ends", "a\r\rx\n", false, { "a", "", "x" }, "" },
    { "empty line", "\r\nx\r\n", false, { "", "x" }, "" },
    { "backspace", "ab\bc\r\n\bz\r\n", false, { "ac", "z" }, "" },
    { "delete", "ab\x7f\x7f\x7fq\n", false, { "q" }, "" },
    { "continuation", "X-A: one\r\n two\r\n\r\n", true, { "X-A: one two", "" }, "" },
    { "tab continuation", "X-A: one\n\ttwo\nX-B: 3\n", true, { "X-A: one\ttwo", "X-B: 3" }, "" },
    { "no continuation unless asked", "X-A: one\r\n two\r\n", false, { "X-A: one", " two" }, "" },
    { "empty line never continued", "\r\n two\r\n", true, { "", " two" }, "" },
    { "partial line at end of input", "abc\r\nxyz", false, { "abc" }, "xyz" },
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EndInput finishes a socket pair for good, so each row makes a new one by hand.
    TearDown();
    SetUp();
    Send(c.input);
    EndInput();
    std::vector<std::string> got;
    PString line;
    // The read that ends the loop still fills `line` with the text received before the end of
    // input, which is checked against `partial`.
    while (proto.ReadLine(line, c.continuation))
      got.push_back(line.str());
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(line.str(), c.partial);
  }
}

TEST_F(LineProtocol, TimeoutInsideALineGivesThePartialText)
{
  // 200 ms, in place of the five seconds from SetUp, as no line end is coming.
  proto.SetReadLineTimeout(PTimeInterval(200));
  Send("abc");
  PString line;
  EXPECT_FALSE(proto.ReadLine(line));
  EXPECT_EQ(line, "abc");
  EXPECT_EQ(proto.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
}

TEST_F(LineProtocol, OverlongLineIsRefused)
{
  proto.SetMaxLineLength(64);
  Send(std::string(100, 'x') + "\r\n");
  PString line;
  EXPECT_FALSE(proto.ReadLine(line));
  EXPECT_EQ(proto.GetErrorCode(PChannel::LastReadError), PChannel::BufferTooSmall);
}

TEST_F(LineProtocol, DeadlineEndsATrickle)
{
  // One byte every 50 ms never trips the per-character timeout; the
  // deadline still ends the read.
  std::atomic<bool> done{ false };
  // Sixty bytes at 50 ms take about three seconds, well past the 400 ms deadline, while each gap
  // stays far below the one-second line timeout. A length under 60 therefore shows that the
  // deadline ended the read.
  std::thread trickle([this, &done] {
    for (int i = 0; i < 60 && !done; ++i) {
      if (write(peer, "x", 1) != 1)
        break;
      usleep(50000);
    }
  });
  proto.SetReadLineTimeout(PTimeInterval(0, 1));
  proto.SetReadDeadline(PTimeInterval(400));
  PString line;
  EXPECT_FALSE(proto.ReadLine(line));
  EXPECT_EQ(proto.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  EXPECT_LT(line.GetLength(), 60u);
  // Stops the writer early, then joins it. The checks above are EXPECTs so that this point is
  // reached; leaving with the thread unjoined would end the program.
  done = true;
  trickle.join();
}

TEST_F(LineProtocol, UnReadReturnsLatestPushFirst)
{
  proto.UnRead(PString("abc"));
  proto.UnRead(PString("xy"));
  // Each push goes in front of the earlier ones: "abc", then "xyabc", then "!xyabc", and the
  // channel's "tail" follows.
  proto.UnRead('!');
  Send("tail\n");
  PString line;
  ASSERT_TRUE(proto.ReadLine(line));
  EXPECT_EQ(line, "!xyabctail");

  // Pushed-back bytes come at once, without waiting for the channel.
  proto.UnRead(PString("12"));
  char buf[10];
  ASSERT_TRUE(proto.Read(buf, sizeof(buf)));
  EXPECT_EQ(std::string(buf, proto.GetLastReadCount()), "12");
}

TEST_F(LineProtocol, ReadCommand)
{
  // Empty lines before a command are skipped. The unknown BREW gives P_MAX_INDEX with the whole
  // line as arguments, and POST alone gives number 2 with empty arguments.
  Send("\r\n\r\nGET /index.html HTTP/1.0\r\nBREW pot\r\nPOST\r\n");
  PINDEX num;
  PString args;
  ASSERT_TRUE(proto.ReadCommand(num, args));
  EXPECT_EQ(num, 0u);
  EXPECT_EQ(args, "/index.html HTTP/1.0");
  ASSERT_TRUE(proto.ReadCommand(num, args));
  EXPECT_EQ(num, P_MAX_INDEX);
  EXPECT_EQ(args, "BREW pot");
  ASSERT_TRUE(proto.ReadCommand(num, args));
  EXPECT_EQ(num, 2u);
  EXPECT_EQ(args, "");
  EndInput();
  EXPECT_FALSE(proto.ReadCommand(num, args));
}

TEST_F(LineProtocol, WritesLinesCommandsAndResponses)
{
  EXPECT_TRUE(proto.WriteLine("one"));
  EXPECT_TRUE(proto.WriteLine("two\nthree"));
  EXPECT_TRUE(proto.WriteCommand(1, "/x"));
  EXPECT_TRUE(proto.WriteCommand(2));
  // 3 is one past the last command: the call fails and adds nothing to the output.
  EXPECT_FALSE(proto.WriteCommand(3, "nothing"));
  // A line break inside the text makes a multi-line response, with "250-" before the first line
  // and "250 " before the last. Codes are padded to three digits, so 7 becomes "007".
  EXPECT_TRUE(proto.WriteResponse(250, "a\nb"));
  EXPECT_TRUE(proto.WriteResponse(7, "ok"));
  EXPECT_TRUE(proto.WriteResponse("+OK", "fine"));
  EXPECT_EQ(Received(), "one\r\ntwo\r\nthree\r\nHEAD /x\r\nPOST\r\n250-a\r\n250 b\r\n007 ok\r\n+OK fine\r\n");
}

TEST_F(LineProtocol, ReadResponse)
{
  // Lines with a dash after the code are gathered until one with a blank, and joined by line
  // feeds. A line without a code still counts as a response, with code -1 and its full text.
  Send("250-first\r\n250-second\r\n250 last\r\n220 single\r\nnonsense\r\n");
  int code;
  PString info;
  ASSERT_TRUE(proto.ReadResponse(code, info));
  EXPECT_EQ(code, 250);
  EXPECT_EQ(info, "first\nsecond\nlast");
  ASSERT_TRUE(proto.ReadResponse(code, info));
  EXPECT_EQ(code, 220);
  EXPECT_EQ(info, "single");
  ASSERT_TRUE(proto.ReadResponse(code, info));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(info, "nonsense");
  EndInput();
  EXPECT_FALSE(proto.ReadResponse(code, info));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(info, "Remote shutdown");
}

TEST(InternetProtocolConnect, ConnectsOnLoopbackAndReportsRefusal)
{
  PTCPSocket listener;
  ASSERT_TRUE(listener.Listen(PIPSocket::Address::GetLoopback(), 5, 0, PSocket::CanReuseAddress));
  WORD port = listener.GetPort();

  TestProtocol client;
  // The system completes the connection from the listen queue, so Connect can return before Accept
  // is called and one thread is enough.
  ASSERT_TRUE(client.Connect("127.0.0.1", PString::Printf("test %u", port)));
  TestProtocol server;
  ASSERT_TRUE(server.Accept(listener));
  ASSERT_NE(server.GetSocket(), nullptr);
  ASSERT_TRUE(client.WriteLine("hello"));
  PString line;
  server.SetReadTimeout(PTimeInterval(0, 5));
  ASSERT_TRUE(server.ReadLine(line));
  EXPECT_EQ(line, "hello");

  // With the listener gone, the port that just worked must now refuse.
  listener.Close();
  TestProtocol refused;
  EXPECT_FALSE(refused.Connect("127.0.0.1", port));
  EXPECT_NE(refused.GetErrorCode(), PChannel::NoError);
}

// ---------------------------------------------------------------------------

TEST(MIMEInfo, RepeatedFieldsJoinAndWriteBackAsLines)
{
  // Names match without regard to case and the first spelling is kept; repeated values are trimmed
  // and joined by a line feed. The split is at the first colon, so "Host:box:8080" keeps its port.
  PMIMEInfo mime;
  EXPECT_TRUE(mime.AddMIME("Accept: x"));
  EXPECT_TRUE(mime.AddMIME("accept:   y  "));
  EXPECT_TRUE(mime.AddMIME("Host:box:8080"));
  EXPECT_FALSE(mime.AddMIME("no colon here"));
  EXPECT_EQ(mime.size(), 2u);
  EXPECT_EQ(mime("ACCEPT"), "x\ny");
  EXPECT_EQ(mime("Host"), "box:8080");
  EXPECT_EQ(mime("Missing", "dflt"), "dflt");

  std::ostringstream crlf;
  // A carriage return as fill character asks for CRLF line ends; writing sets the fill back to a
  // blank.
  crlf.fill('\r');
  crlf << mime;
  EXPECT_EQ(crlf.str(), "Accept: x\r\nAccept: y\r\nHost: box:8080\r\n\r\n");
  EXPECT_EQ(crlf.fill(), ' ');

  std::ostringstream lf;
  lf << mime;
  EXPECT_EQ(lf.str(), "Accept: x\nAccept: y\nHost: box:8080\n\n");
  EXPECT_EQ(mime.AsString(), crlf.str());

  mime.SetInteger("Content-Length", 42);
  EXPECT_EQ(mime.GetInteger("content-length", -1), 42);
  EXPECT_EQ(mime.GetInteger("Absent", -1), -1);
}

TEST(MIMEInfo, ReadsFromTextStreamUpToEmptyLine)
{
  // Either line end is accepted, and the empty line stops the reading before C.
  std::istringstream text("A: 1\r\nB: 2\n\nC: 3\n");
  PMIMEInfo mime(text);
  EXPECT_EQ(mime.size(), 2u);
  EXPECT_EQ(mime("b"), "2");
  EXPECT_FALSE(mime.Contains("C"));
}

TEST_F(LineProtocol, MIMEReadFromProtocolAndItsBounds)
{
  Send("X-A: one\r\n two\r\nx-a: three\r\n\r\nrest");
  PMIMEInfo mime;
  ASSERT_TRUE(mime.Read(proto));
  EXPECT_EQ(mime("X-A"), "one two\nthree");
  char buf[4];
  // The header read must stop right after the empty line and leave the body in the stream.
  ASSERT_TRUE(proto.Read(buf, 4));
  EXPECT_EQ(std::string(buf, proto.GetLastReadCount()), "rest");

  std::string many;
  // The <= makes one field more than the limit.
  for (PINDEX i = 0; i <= PMIMEInfo::MaxFields; ++i)
    many += "F" + std::to_string(i) + ": v\r\n";
  Send(many + "\r\n");
  EXPECT_FALSE(mime.Read(proto));
  EXPECT_EQ(proto.GetErrorCode(PChannel::LastReadError), PChannel::BufferTooSmall);
}

TEST_F(LineProtocol, MIMEBlockCutOffByEndOfInput)
{
  Send("A: 1\r\nB: 2\r\n");
  EndInput();
  PMIMEInfo mime;
  // Without the closing empty line the block counts as incomplete.
  EXPECT_FALSE(mime.Read(proto));
}

TEST(MIMEInfo, ContentTypes)
{
  // Extensions match without regard to case; an empty one means plain text and an unknown one a
  // generic byte stream.
  const std::pair<const char*, const char*> cases[] = {
    { ".HTM", "text/html" },     { ".html", "text/html" },    { ".txt", "text/plain" },
    { "", "text/plain" },        { ".xyz", "application/octet-stream" },
    { ".wav", "audio/wav" },     { ".Jpeg", "image/jpeg" },   { ".mov", "video/quicktime" },
    { ".snd", "audio/basic" },   { ".xbm", "image/x-bitmap" },
  };
  for (const auto& [ext, type] : cases)
    EXPECT_EQ(PMIMEInfo::GetContentType(ext), type) << ext;
}

} // namespace
