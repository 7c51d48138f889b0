// A real HTTP server on a loopback port for the tests: one thread accepts,
// each connection is served on its own thread by a PHTTPServer.
#pragma once

#include "kalclass/httpsrvr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class TestHTTPServer {
public:
  explicit TestHTTPServer(const PHTTPSpace& space, std::function<void(PHTTPServer&)> setup = {})
    : urlSpace(space), configure(std::move(setup))
  {
    listener.Listen(PIPSocket::Address::GetLoopback(), 20, 0, PSocket::CanReuseAddress);
    port = listener.GetPort();
    acceptThread = std::thread([this] { AcceptLoop(); });
  }

  ~TestHTTPServer()
  {
    listener.Close();
    acceptThread.join();
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (PHTTPServer* s : live)
        s->Close();
    }
    for (auto& t : workers)
      t.join();
  }

  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  WORD GetPort() const { return port; }
  unsigned Finished() const { return finished; }
  unsigned Accepted() const { return accepted; }

  // Waits (polling) until `count` connections have been served to their end.
  bool WaitFinished(unsigned count, int seconds = 20) const
  {
    for (int i = 0; i < seconds * 100 && finished < count; ++i)
      usleep(10000);
    return finished >= count;
  }

private:
  void AcceptLoop()
  {
    for (;;) {
      auto socket = std::make_unique<PTCPSocket>();
      if (!socket->Accept(listener))
        return;
      ++accepted;
      PTCPSocket* s = socket.release();
      std::lock_guard<std::mutex> lock(mutex);
      workers.emplace_back([this, s] { Serve(s); });
    }
  }

  void Serve(PTCPSocket* socket)
  {
    PHTTPServer server(urlSpace);
    if (configure)
      configure(server);
    server.Open(socket, true);
    {
      std::lock_guard<std::mutex> lock(mutex);
      live.insert(&server);
    }
    while (server.ProcessCommand())
      ;
    {
      std::lock_guard<std::mutex> lock(mutex);
      live.erase(&server);
    }
    ++finished;
  }

  PHTTPSpace urlSpace;
  std::function<void(PHTTPServer&)> configure;
  PTCPSocket listener;
  WORD port = 0;
  std::thread acceptThread;
  std::mutex mutex;
  std::vector<std::thread> workers;
  std::set<PHTTPServer*> live;
  std::atomic<unsigned> finished{ 0 };
  std::atomic<unsigned> accepted{ 0 };
};

// Raw socket client: sends the bytes, optionally ends its sending side, and
// returns everything received until the server closes (or `seconds` pass).
inline std::string RawExchange(WORD port, const std::string& request, bool endInput = false, int seconds = 10)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return "<connect failed>";
  }
  timeval tv{ seconds, 0 };
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    sent += n;
  }
  if (endInput)
    shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
    reply.append(buf, n);
  if (n < 0)
    reply += "<timeout>";
  close(fd);
  return reply;
}

// Runs curl against the loopback server; returns what it prints.
inline std::string Curl(const std::string& args)
{
  std::string cmd = "curl -s -S --max-time 20 " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
      out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline std::string Url(WORD port, const std::string& path)
{
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The page the server writes for an error or a default reply.
inline std::string Page(const std::string& title, const std::string& extra)
{
  return "\r\n<HTML>\r\n\r\n<HEAD>\r\n<TITLE>" + title + "</TITLE>\r\n\r\n</HEAD>\r\n\r\n<BODY>\r\n<H1>" + title +
         "</H1>\r\n" + extra + "\r\n</BODY>\r\n\r\n</HTML>\r\n";
}

// Drops the Date field, which changes from one reply to the next.
inline std::string WithoutDate(std::string reply)
{
  size_t pos = reply.find("Date: ");
  if (pos != std::string::npos)
    reply.erase(pos, reply.find("\r\n", pos) + 2 - pos);
  return reply;
}
