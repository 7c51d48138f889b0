/*
 * Exercises the kalcore channel classes against real pipes, files and loopback sockets, along with
 * the path, directory and address helpers they use. A recurring rule is that a call returns false
 * both on failure and at end of input, and that the error code, kept separately for reading and
 * writing, tells the two apart. Several tests block a thread in a read or an accept, close the
 * channel from the main thread and expect the call to return promptly. Results shared with such a
 * thread are looked at only after join.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <kalcore/kalcore.h>

#include <atomic>
#include <thread>

namespace {

// A unique scratch directory, removed with its files afterwards.
class TempDir {
 public:
  // The slash is added after the directory is made, so that File() can simply append a name and
  // the path equals what GetDirectory() returns for files inside.
  TempDir() : path(PFilePath::UniqueName("kalcore_test_")) {
    PDirectory::Create(path);
    path += "/";
  }
  ~TempDir() {
    // Tests create nested directories, so the removal is recursive. The "!" before system() is
    // there because a cast to void alone does not silence GCC's unused-result warning.
    std::string cmd = "rm -rf '" + path.str() + "'";
    (void)!system(cmd.c_str());
  }
  PFilePath File(const char* name) const { return PFilePath(path + name); }
  PString path;
};

// Pipe ends as channels.
struct Pipe {
  // EXPECT is used because a fatal gtest assertion cannot return from a constructor. Element 0 of
  // a pipe is the reading end, element 1 the writing end.
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    reader.Open(fds[0]);
    writer.Open(fds[1]);
  }
  PChannel reader;
  PChannel writer;
};

// Notes its destruction.
class TrackedChannel : public PChannel {
 public:
  // The counter is held by reference and must outlive the channel, since the destructor increments
  // it.
  TrackedChannel(int fd, std::atomic<int>& counter) : deletions(counter) { Open(fd); }
  ~TrackedChannel() override { ++deletions; }
  std::atomic<int>& deletions;
};

}  // namespace

TEST(PChannelTest, ReadTimeoutCountsAndPerDirectionErrors) {
  Pipe p;
  char buf[16];
  // A plain number is in milliseconds. The check below accepts 25, which leaves some slack for the
  // timer.
  p.reader.SetReadTimeout(PTimeInterval(30));
  PTimeInterval start = PTimer::Tick();
  EXPECT_FALSE(p.reader.Read(buf, sizeof(buf)));
  EXPECT_GE((PTimer::Tick() - start).GetMilliSeconds(), 25);
  EXPECT_EQ(p.reader.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
  EXPECT_EQ(p.reader.GetErrorCode(PChannel::LastWriteError), PChannel::NoError);
  EXPECT_EQ(p.reader.GetLastReadCount(), 0u);
  EXPECT_EQ(p.reader.GetErrorText(PChannel::LastReadError).str(), "Timeout");

  ASSERT_TRUE(p.writer.WriteString("hello"));
  EXPECT_EQ(p.writer.GetLastWriteCount(), 5u);
  EXPECT_TRUE(p.reader.Read(buf, sizeof(buf)));  // what is there, not the whole buffer
  EXPECT_EQ(p.reader.GetLastReadCount(), 5u);
  // The successful read has cleared the earlier Timeout.
  EXPECT_EQ(p.reader.GetErrorCode(PChannel::LastReadError), PChannel::NoError);

  // Writing to a read end fails with an OS error in the write group only.
  p.reader.SetWriteTimeout(PTimeInterval(0));
  // The descriptor is the pipe's reading end, so the system refuses the write whatever the
  // time-out.
  EXPECT_FALSE(p.reader.Write("x", 1));
  EXPECT_NE(p.reader.GetErrorCode(PChannel::LastWriteError), PChannel::NoError);
  EXPECT_EQ(p.reader.GetErrorCode(PChannel::LastReadError), PChannel::NoError);
  EXPECT_FALSE(p.reader.GetErrorText(PChannel::LastWriteError).IsEmpty());

  // End of input: false with no error.
  p.writer.WriteString("ab");
  p.writer.Close();
  // Ten characters are asked for but only two come before the writer closed, so the string is
  // simply shorter.
  EXPECT_EQ(p.reader.ReadString(10).str(), "ab");
  EXPECT_EQ(p.reader.ReadChar(), -1);
  EXPECT_EQ(p.reader.GetErrorCode(PChannel::LastReadError), PChannel::NoError);

  // A closed channel reports NotOpen.
  EXPECT_FALSE(p.writer.Write("x", 1));
  EXPECT_EQ(p.writer.GetErrorCode(PChannel::LastWriteError), PChannel::NotOpen);
  // Closing a channel that is already closed returns false.
  EXPECT_FALSE(p.writer.Close());
}

TEST(PChannelTest, WriteTimeoutOnFullPipe) {
  Pipe p;
  p.writer.SetWriteTimeout(PTimeInterval(30));
  std::string block(1 << 20, 'x');  // more than a pipe holds
  EXPECT_FALSE(p.writer.Write(block.data(), block.size()));
  EXPECT_EQ(p.writer.GetErrorCode(PChannel::LastWriteError), PChannel::Timeout);
  // A write that times out may still have sent part of the data. The count tells how much, so a
  // caller that retries must continue from there.
  EXPECT_GT(p.writer.GetLastWriteCount(), 0u);
  EXPECT_LT(p.writer.GetLastWriteCount(), block.size());
}

TEST(PChannelTest, CloseFromAnotherThreadEndsBlockedRead) {
  Pipe p;
  std::atomic<bool> returned{false};
  // It starts as true, so the check at the end passes only if Read really returned false.
  bool result = true;
  std::thread reader([&] {
    char buf[4];
    result = p.reader.Read(buf, sizeof(buf));  // infinite time-out
    returned = true;
  });
  // The pause lets the thread get into the blocking read, so that Close meets it there.
  PThread::Sleep(50);
  EXPECT_FALSE(returned);
  PTimeInterval start = PTimer::Tick();
  EXPECT_TRUE(p.reader.Close());
  // result is a plain bool written by the thread, so it may be read only after the join.
  reader.join();
  EXPECT_LT((PTimer::Tick() - start).GetMilliSeconds(), 1000);
  EXPECT_FALSE(result);
  PChannel::Errors code = p.reader.GetErrorCode(PChannel::LastReadError);
  // Two codes are accepted, so the test does not depend on the exact point at which Close meets
  // the reader.
  EXPECT_TRUE(code == PChannel::Interrupted || code == PChannel::NotOpen) << code;
  EXPECT_FALSE(p.reader.IsOpen());
}

// The deletions counter shows who owns what: 1 after the detached channel is deleted by hand, 2
// after Close deletes the remaining one, and still 2 after a channel that was not handed over.
TEST(PIndirectChannelTest, ForwardsOwnsAndDetaches) {
  std::atomic<int> deletions{0};
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    PIndirectChannel indirect;
    EXPECT_FALSE(indirect.IsOpen());
    char buf[8];
    EXPECT_FALSE(indirect.Read(buf, 1));
    EXPECT_EQ(indirect.GetErrorCode(PChannel::LastReadError), PChannel::NotOpen);

    // Both ends of one pipe go in, so what is written to the indirect channel comes back when it
    // is read.
    ASSERT_TRUE(indirect.Open(new TrackedChannel(fds[0], deletions), new TrackedChannel(fds[1], deletions)));
    EXPECT_TRUE(indirect.IsOpen());
    ASSERT_TRUE(indirect.WriteString("data"));
    EXPECT_EQ(indirect.GetLastWriteCount(), 4u);
    ASSERT_TRUE(indirect.Read(buf, sizeof(buf)));
    EXPECT_EQ(indirect.GetLastReadCount(), 4u);

    // Time-out and error values come from the sub-channel.
    indirect.SetReadTimeout(PTimeInterval(10));
    EXPECT_FALSE(indirect.Read(buf, sizeof(buf)));
    EXPECT_EQ(indirect.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);
    // The sub-channel is not itself indirect, so the innermost channel and the direct one are the
    // same.
    EXPECT_EQ(indirect.GetBaseReadChannel(), indirect.GetReadChannel());

    // Detach gives the write channel back without deleting it.
    PChannel* detached = indirect.Detach(PChannel::ShutdownWrite);
    EXPECT_EQ(deletions, 0);
    // Detach has handed ownership to the caller, who must now delete the channel.
    delete detached;
    EXPECT_EQ(deletions, 1);
    EXPECT_TRUE(indirect.Close());
    EXPECT_EQ(deletions, 2);
  }

  // Not owned: closed but not deleted.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // This channel lives on the stack, so an owning indirect channel would delete an object that did
  // not come from new.
  TrackedChannel keep(fds[0], deletions);
  ::close(fds[1]);
  {
    PIndirectChannel indirect;
    indirect.Open(&keep, false);
  }
  EXPECT_EQ(deletions, 2);
  // The destructor of the indirect channel closed it, although nobody called Close here.
  EXPECT_FALSE(keep.IsOpen());
}

TEST(PIndirectChannelTest, CloseFromAnotherThreadEndsBlockedRead) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::atomic<int> deletions{0};
  PIndirectChannel indirect;
  indirect.Open(new TrackedChannel(fds[0], deletions), true);
  bool result = true;
  std::thread reader([&] {
    char buf[4];
    result = indirect.Read(buf, sizeof(buf));
  });
  PThread::Sleep(50);
  // Close also deletes the sub-channel the other thread is reading from, so the reader has to be
  // out of it before the deletion.
  indirect.Close();
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(deletions, 1);
  ::close(fds[1]);
}

// The type starts at the last dot of the file name. A dot in a directory name does not count, nor
// does one that begins the name, so ".hidden" is all title.
TEST(PFilePathTest, Parts) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
    const char* title;
    const char* type;
  } cases[] = {
      {"/usr/lib/file.tar.gz", "/usr/lib/", "file.tar.gz", "file.tar", ".gz"},
      {"root.vxml", "", "root.vxml", "root", ".vxml"},
      {"dir.d/README", "dir.d/", "README", "README", ""},
      {"/tmp/.hidden", "/tmp/", ".hidden", ".hidden", ""},
      {"/", "/", "", "", ""},
  };
  for (const Case& c : cases) {
    PFilePath p(c.path);
    EXPECT_EQ(p.GetDirectory().str(), c.dir) << c.path;
    EXPECT_EQ(p.GetFileName().str(), c.name) << c.path;
    EXPECT_EQ(p.GetTitle().str(), c.title) << c.path;
    EXPECT_EQ(p.GetType().str(), c.type) << c.path;
  }
  PFilePath p("/a/b.wav");
  // The dot is supplied when it is missing, so "txt" and ".log" both work.
  p.SetType("txt");
  EXPECT_EQ(p.str(), "/a/b.txt");
  p.SetType(".log");
  EXPECT_EQ(p.str(), "/a/b.log");
  EXPECT_TRUE(p.IsAbsolutePath());
  EXPECT_FALSE(PFilePath("x/y").IsAbsolutePath());
  // ".." removes "b" and "." disappears, which leaves /a/c/d.
  EXPECT_EQ(PFilePath("/a/b/../c/./d").GetAbsolute().str(), "/a/c/d");
  EXPECT_EQ(PFilePath("/dir", "name").str(), "/dir/name");
  EXPECT_TRUE(PFilePath::GetTempDirectory().str().back() == '/');
}

TEST(PFilePathTest, UniqueNamesAreUnusedAndDistinct) {
  TempDir dir;
  PStringSet seen;
  for (int i = 0; i < 50; ++i) {
    PFilePath name = PFilePath::UniqueName("tts_", dir.path);
    EXPECT_EQ(name.GetDirectory(), dir.path);
    EXPECT_EQ(name.GetFileName().Left(4).str(), "tts_");
    EXPECT_FALSE(PFile::Exists(name));
    EXPECT_FALSE(seen.Contains(name));
    seen.Include(name);
    // Creating the file makes the name taken, so the next round has to come up with another.
    PFile f(name, PFile::WriteOnly);  // in use from now on
  }
  EXPECT_EQ(PFilePath::UniqueName("x").GetDirectory(), PFilePath::GetTempDirectory());
}

TEST(PDirectoryTest, CreateExistsChangeEntries) {
  TempDir dir;
  PString nested = dir.path + "a/b/c";
  EXPECT_FALSE(PDirectory::Exists(nested));
  // The missing parents "a" and "a/b" are created along the way.
  EXPECT_TRUE(PDirectory::Create(nested));
  EXPECT_TRUE(PDirectory::Exists(nested));
  EXPECT_EQ(PDirectory(nested).str().back(), '/');
  { PFile touch(dir.File("z.txt"), PFile::WriteOnly); }
  PStringArray entries = PDirectory(dir.path).GetEntries();
  // Only the top level is listed, by bare name: "b" and "c" do not appear, nor do "." and "..".
  EXPECT_EQ(entries.ToString(",").str(), "a,z.txt");

  // The current directory belongs to the whole process, so it is put back for later tests and
  // before the scratch directory is removed.
  PDirectory old = PDirectory::Current();
  ASSERT_TRUE(PDirectory::Change(nested));
  EXPECT_TRUE(PDirectory::Current().str().find("/a/b/c/") != std::string::npos);
  EXPECT_TRUE(PDirectory::Change(old));
  EXPECT_FALSE(PDirectory::Change(dir.path + "missing"));
}

// One PFile is opened again and again, so each step starts from the contents the previous one
// left: ten digits, then "01", then "01ab", then nothing.
TEST(PFileTest, OpenModesAndOptions) {
  TempDir dir;
  PFilePath name = dir.File("f.txt");
  PFile f;
  EXPECT_FALSE(f.Open(name, PFile::ReadOnly));
  EXPECT_EQ(f.GetErrorCode(), PChannel::NotFound);

  ASSERT_TRUE(f.Open(name, PFile::WriteOnly));  // create
  ASSERT_TRUE(f.WriteString("0123456789"));
  f.Close();
  ASSERT_TRUE(f.Open(name, PFile::ReadWrite));  // create, no truncate
  EXPECT_EQ(f.GetLength(), 10);
  ASSERT_TRUE(f.SetPosition(4));
  char buf[3];
  ASSERT_TRUE(f.ReadBlock(buf, 3));
  EXPECT_EQ(std::string(buf, 3), "456");
  // Starting at 4 and reading three characters leaves the position at 7.
  EXPECT_EQ(f.GetPosition(), 7);
  // One before the end of ten characters is offset 9, the last digit; reading it reaches the end
  // of the file.
  ASSERT_TRUE(f.SetPosition(-1, PFile::End));
  EXPECT_EQ(f.ReadChar(), '9');
  EXPECT_TRUE(f.IsEndOfFile());
  EXPECT_FALSE(f.Read(buf, 1));  // end of file: false, no error
  EXPECT_EQ(f.GetErrorCode(PChannel::LastReadError), PChannel::NoError);
  ASSERT_TRUE(f.SetLength(2));
  EXPECT_EQ(f.GetLength(), 2);
  f.Close();

  ASSERT_TRUE(f.Open(name, PFile::WriteOnly, PFile::Append));
  f.WriteString("ab");
  f.Close();
  // Append added "ab" after the two characters that SetLength kept.
  EXPECT_EQ(PFile(name, PFile::ReadOnly).ReadString(100).str(), "01ab");

  // Options given explicitly replace the default ones. With Exclusive, a file that already exists
  // is an error and is left untouched.
  EXPECT_FALSE(f.Open(name, PFile::WriteOnly, PFile::Create | PFile::Exclusive));
  EXPECT_EQ(f.GetErrorCode(), PChannel::FileExists);
  ASSERT_TRUE(f.Open(name, PFile::WriteOnly));  // default truncates
  f.Close();
  EXPECT_EQ(PFile(name, PFile::ReadOnly).GetLength(), 0);
  EXPECT_FALSE(f.Open(PFilePath(dir.path), PFile::ReadOnly));  // a directory is no file

  PFileInfo info;
  ASSERT_TRUE(PFile::GetInfo(name, info));
  EXPECT_EQ(info.type, PFileInfo::RegularFile);
  EXPECT_TRUE(PFile::Copy(name, dir.File("g.txt")));
  EXPECT_TRUE(PFile::Rename(dir.File("g.txt"), "h.txt"));  // a bare name stays in the directory
  EXPECT_TRUE(PFile::Exists(dir.File("h.txt")));
  EXPECT_TRUE(PFile::Remove(dir.File("h.txt")));
  EXPECT_FALSE(PFile::Exists(dir.File("h.txt")));
}

TEST(PTextFileTest, LinesWithMixedEndings) {
  TempDir dir;
  PFilePath name = dir.File("lines.txt");
  {
    PFile raw(name, PFile::WriteOnly);
    std::string longLine(2000, 'L');
    // The text mixes both line endings, an empty line, a 2000-character line and a last line
    // without an ending, which must still be returned as a line.
    raw.WriteString(PString("one\r\ntwo\n\n" + longLine + "\nlast"));
  }
  PTextFile file(name, PFile::ReadOnly);
  PString line;
  std::vector<std::string> got;
  while (file.ReadLine(line))
    got.push_back(line.str());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3].size(), 2000u);
  EXPECT_EQ(got[4], "last");

  // The position after a line is exact, so plain reads continue there.
  file.SetPosition(0);
  ASSERT_TRUE(file.ReadLine(line));
  // "one\r\n" takes five bytes, so the plain read starts at offset 5. Anything ReadLine had read
  // ahead and not given back would be lost here.
  EXPECT_EQ(file.ReadString(3).str(), "two");

  PTextFile out(dir.File("out.txt"), PFile::WriteOnly);
  EXPECT_TRUE(out.WriteLine("a"));
  EXPECT_TRUE(out.WriteLine("b"));
  // The file is closed before it is opened again for reading, so that everything written is there.
  out.Close();
  EXPECT_EQ(PFile(dir.File("out.txt"), PFile::ReadOnly).ReadString(10).str(), "a\nb\n");
}

TEST(PIPSocketTest, AddressText) {
  struct Case {
    const char* text;
    bool valid;
    const char* back;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"}, {"10.1.2.3", true, "10.1.2.3"}, {"0.0.0.0", true, "0.0.0.0"},
      {"256.1.1.1", false, ""},         {"1.2.3", false, ""},           {"abc", false, ""},
      {"", false, ""},                  {" 1.2.3.4 ", true, "1.2.3.4"},
  };
  for (const Case& c : cases) {
    PIPSocket::Address a;
    EXPECT_EQ(PIPSocket::Address::FromString(c.text, a), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(a.AsString().str(), c.back);
    }
    EXPECT_EQ(PIPSocket::Address(PString(c.text)).IsValid(), c.valid);
  }
  EXPECT_TRUE(PIPSocket::Address::GetLoopback().IsLoopback());
  EXPECT_TRUE(PIPSocket::Address().IsAny());
  // Index 3 is the last of the four parts.
  EXPECT_EQ(PIPSocket::Address(192, 168, 1, 20)[3], 20);
  EXPECT_TRUE(PIPSocket::Address(192, 168, 1, 20).IsRFC1918());
  EXPECT_FALSE(PIPSocket::GetHostName().IsEmpty());
  PIPSocket::Address resolved;
  EXPECT_TRUE(PIPSocket::GetHostAddress("127.0.0.1", resolved));
  EXPECT_TRUE(PIPSocket::GetHostAddress("localhost", resolved));
  EXPECT_TRUE(resolved.IsLoopback());
}

TEST(PTCPSocketTest, ConnectAcceptExchangeAndAddresses) {
  PTCPSocket listener;
  // Port 0 lets the system choose a free port, which GetPort then reports.
  ASSERT_TRUE(listener.Listen(PIPSocket::Address::GetLoopback(), 5, 0, PIPSocket::CanReuseAddress));
  WORD port = listener.GetPort();
  ASSERT_NE(port, 0);

  PTCPSocket server;
  // Accept blocks until a client connects, so it runs in its own thread; server may be used once
  // that thread has been joined.
  std::thread acceptor([&] { EXPECT_TRUE(server.Accept(listener)); });
  PTCPSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  acceptor.join();
  EXPECT_TRUE(client.SetNoDelay(true));
  EXPECT_TRUE(client.SetTypeOfService(0x10));

  PIPSocket::Address addr;
  WORD peerPort = 0;
  ASSERT_TRUE(client.GetPeerAddress(addr, peerPort));
  EXPECT_EQ(addr.AsString().str(), "127.0.0.1");
  // Each side's peer port is the other side's local port, which is checked in both directions.
  EXPECT_EQ(peerPort, port);
  WORD clientPort = client.GetLocalPort();
  ASSERT_TRUE(server.GetPeerAddress(addr, peerPort));
  EXPECT_EQ(peerPort, clientPort);
  EXPECT_EQ(server.GetLocalPort(), port);

  ASSERT_TRUE(client.WriteString("ping"));
  char buf[16];
  // TCP may deliver the bytes in pieces. ReadBlock goes on until all four are there, where Read
  // could return with fewer.
  ASSERT_TRUE(server.ReadBlock(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_TRUE(server.WriteString("pong"));
  EXPECT_EQ(client.ReadString(4).str(), "pong");

  server.SetReadTimeout(PTimeInterval(20));
  EXPECT_FALSE(server.Read(buf, 1));
  EXPECT_EQ(server.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);

  client.Close();
  // Two seconds here, since the end of input should arrive by itself; the time-out only keeps the
  // test from hanging.
  server.SetReadTimeout(PTimeInterval(0, 2));
  EXPECT_FALSE(server.Read(buf, 1));  // peer gone: end of input
  EXPECT_EQ(server.GetErrorCode(PChannel::LastReadError), PChannel::NoError);
  // Writing to a vanished peer fails (eventually) instead of raising SIGPIPE.
  std::string block(65536, 'x');
  bool failed = false;
  // The first writes can succeed, because the system accepts data before the peer's reset arrives.
  // A hundred blocks of 64 KiB give it time to show up.
  for (int i = 0; i < 100 && !failed; ++i)
    failed = !server.Write(block.data(), block.size());
  EXPECT_TRUE(failed);
}

TEST(PTCPSocketTest, ListenerCloseEndsAcceptAndPortRules) {
  PTCPSocket listener;
  ASSERT_TRUE(listener.Listen(PIPSocket::Address::GetLoopback(), 5, 0, PIPSocket::CanReuseAddress));
  WORD port = listener.GetPort();

  // The same port again, exclusively: in use.
  PTCPSocket second;
  // The first listener still holds this port, so an exclusive claim must fail.
  EXPECT_FALSE(second.Listen(PIPSocket::Address::GetLoopback(), 5, port, PIPSocket::AddressIsExclusive));
  EXPECT_EQ(second.GetErrorCode(), PChannel::DeviceInUse);

  // It starts as true, so only an Accept that really failed makes the check pass.
  bool accepted = true;
  std::thread acceptor([&] {
    PTCPSocket socket;
    accepted = socket.Accept(listener);
  });
  PThread::Sleep(50);
  PTimeInterval start = PTimer::Tick();
  listener.Close();
  acceptor.join();
  EXPECT_FALSE(accepted);
  EXPECT_LT((PTimer::Tick() - start).GetMilliSeconds(), 1000);

  // Nobody listens now: refused at once.
  PTCPSocket client;
  EXPECT_FALSE(client.Connect(PIPSocket::Address::GetLoopback(), port));
  // A refused connection is reported as NotFound.
  EXPECT_EQ(client.GetErrorCode(), PChannel::NotFound);
  EXPECT_FALSE(client.IsOpen());

  // With address reuse the port can be listened on again at once.
  PTCPSocket again;
  EXPECT_TRUE(again.Listen(PIPSocket::Address::GetLoopback(), 5, port, PIPSocket::CanReuseAddress));
}

// Two sockets on system-chosen ports send datagrams to each other. Unlike a TCP stream, a datagram
// is read whole or not at all, which the buffer checks rely on.
TEST(PUDPSocketTest, DatagramsAddressesAndTimeouts) {
  PUDPSocket a, b;
  ASSERT_TRUE(a.Listen(PIPSocket::Address::GetLoopback(), 0));
  ASSERT_TRUE(b.Listen(PIPSocket::Address::GetLoopback(), 0));
  EXPECT_TRUE(a.SetTypeOfService(0xB8));

  ASSERT_TRUE(a.WriteTo("hello", 5, PIPSocket::Address::GetLoopback(), b.GetPort()));
  char buf[64];
  PIPSocket::Address from;
  WORD fromPort = 0;
  b.SetReadTimeout(PTimeInterval(0, 2));
  ASSERT_TRUE(b.ReadFrom(buf, sizeof(buf), from, fromPort));
  EXPECT_EQ(b.GetLastReadCount(), 5u);
  EXPECT_EQ(fromPort, a.GetPort());
  EXPECT_TRUE(from.IsLoopback());

  // Reply through the send address and plain Write/Read.
  b.SetSendAddress(from, fromPort);
  ASSERT_TRUE(b.Write("0123456789", 10));
  a.SetReadTimeout(PTimeInterval(0, 2));
  // Ten bytes arrive but only four fit. The read counts as failed, though the sender's address is
  // still recorded.
  ASSERT_FALSE(a.Read(buf, 4));  // truncated datagram
  EXPECT_EQ(a.GetErrorCode(PChannel::LastReadError), PChannel::BufferTooSmall);
  PIPSocket::Address last;
  WORD lastPort = 0;
  a.GetLastReceiveAddress(last, lastPort);
  EXPECT_EQ(lastPort, b.GetPort());

  a.SetReadTimeout(PTimeInterval(20));
  // The rest of the truncated datagram was discarded, so there is nothing left to read and the
  // call times out.
  EXPECT_FALSE(a.Read(buf, sizeof(buf)));
  EXPECT_EQ(a.GetErrorCode(PChannel::LastReadError), PChannel::Timeout);

  // Close from another thread ends a blocked ReadFrom.
  a.SetReadTimeout(PMaxTimeInterval);
  bool result = true;
  // The thread writes to buf, from and fromPort as well, so the main thread leaves them alone
  // until the join.
  std::thread reader([&] { result = a.ReadFrom(buf, sizeof(buf), from, fromPort); });
  PThread::Sleep(50);
  a.Close();
  reader.join();
  EXPECT_FALSE(result);

  // "bad" does not parse as an address, so the write is rejected as a bad parameter.
  EXPECT_FALSE(b.WriteTo("x", 1, PIPSocket::Address("bad"), 9));
  EXPECT_EQ(b.GetErrorCode(PChannel::LastWriteError), PChannel::BadParameter);
}
