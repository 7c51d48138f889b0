// Ports for tests that run side by side (ctest -j): each test process holds
// slots of its own through lock files, so that one test never takes the
// port another has just chosen, nor captures another test's traffic.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace test_ports {

// A slot from 0 to slots - 1 that no other running test process holds,
// kept for as long as this process lives (the descriptor stays open); the
// first slot tried depends on the pid. `slots` when every one is taken.
inline unsigned HoldSlot(const char* kind, unsigned slots) {
  const unsigned first = unsigned(getpid()) % slots;
  for (unsigned i = 0; i < slots; ++i) {
    const unsigned slot = (first + i) % slots;
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vocarta_test_" + std::string(kind) + "_" + std::to_string(slot) + ".lock"))
            .string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      return slot;
    ::close(fd);
  }
  return slots;
}

// A TCP port that nothing listens on, from a block of 50 below the
// ephemeral range (where the kernel hands out ports of its own choice to
// any process) that this process alone uses.
inline int FreePort() {
  static const unsigned slot = HoldSlot("tcp_ports", 100);
  static unsigned next = 0;
  for (unsigned tries = 0; slot < 100 && tries < 50; ++tries) {
    const int port = int(10000 + slot * 50 + next++ % 50);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0)
      ::close(fd);
    if (free)
      return port;
  }
  // Every port of the block is in use: let the kernel choose.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace test_ports
