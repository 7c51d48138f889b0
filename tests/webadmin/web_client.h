// Clients for the tests of a web server on loopback: curl, raw sockets and
// other commands (beside those of the HTTP server tests).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "testserver.h"
#include "../support/test_ports.h"

namespace web_test {

using ::Curl;

// Runs a shell command; returns what it prints (stderr too), and its exit code.
inline std::string Command(const std::string& cmd, int* exitCode = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  int status = pclose(p);
  if (exitCode != nullptr)
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The HTTP status code curl saw ("000" when it got no answer).
inline std::string Status(const std::string& args) {
  std::string out = Curl("-k -o /dev/null -w '%{http_code}' " + args);
  return out.size() >= 3 ? out.substr(out.size() - 3) : out;
}

inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Sends the bytes and returns all that comes back until the server closes.
inline std::string Exchange(int port, const std::string& request) {
  return RawExchange(static_cast<WORD>(port), request);
}

// A port that nothing listens on right now, of this test process's own.
inline int FreePort() { return test_ports::FreePort(); }

}  // namespace web_test
