// The bare program of the capacity benchmark: one thread that sends N RTP
// streams of 20 ms G.711 packets and receives them back, sleeping to
// absolute times and sending what is due in each 1 ms slot with one
// sendmmsg, draining what came with recvmmsg. What it costs per stream is
// the floor the service is compared with.
//
// With `--socket-per-stream` every stream has a sending and a receiving
// socket of its own (bound to ports the kernel picks), as every call of the
// service has: the same packets, but one system call each way per packet.
// It shows what separate sockets cost the kernel, apart from the program.
//
//   capacity_bare STREAMS SECONDS SEND_PORT RECEIVE_PORT [--socket-per-stream]
// prints {"streams":N,"seconds":S,"cpu_ms_per_stream_second":X,"sent":..,"received":..}
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int PacketMs = 20;
constexpr int PayloadBytes = 160;
constexpr int PacketBytes = 12 + PayloadBytes;

int64_t Nanos(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

double CpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

int Bound(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const bool perStream = argc == 6 && std::strcmp(argv[5], "--socket-per-stream") == 0;
  if (argc != 5 && !perStream) {
    std::fprintf(stderr, "usage: capacity_bare STREAMS SECONDS SEND_PORT RECEIVE_PORT [--socket-per-stream]\n");
    return 2;
  }
  const int streams = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  const int sender = perStream ? -1 : Bound(std::atoi(argv[3]));
  const int receiver = perStream ? -1 : Bound(std::atoi(argv[4]));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::atoi(argv[4])));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stream i's own sockets, and where its packets go.
  std::vector<int> senders, receivers;
  std::vector<sockaddr_in> targets;
  if (perStream) {
    for (int i = 0; i < streams; i++) {
      senders.push_back(Bound(0));
      receivers.push_back(Bound(0));
      sockaddr_in target{};
      socklen_t length = sizeof(target);
      getsockname(receivers.back(), reinterpret_cast<sockaddr*>(&target), &length);
      targets.push_back(target);
    }
  }

  // Stream i is due in slot i % 20 of every 20 ms.
  std::vector<uint8_t> packets(size_t(streams) * PacketBytes, 0xff);
  std::vector<uint16_t> sequence(static_cast<size_t>(streams));
  std::vector<uint32_t> timestamp(static_cast<size_t>(streams));
  for (int i = 0; i < streams; i++) {
    uint8_t* p = &packets[size_t(i) * PacketBytes];
    p[0] = 0x80;
    p[1] = 0;
    uint32_t ssrc = htonl(0x5eed0000u + uint32_t(i));
    std::memcpy(p + 8, &ssrc, 4);
  }
  const int perSlot = (streams + PacketMs - 1) / PacketMs;
  std::vector<mmsghdr> out(static_cast<size_t>(perSlot));
  std::vector<iovec> outVectors(static_cast<size_t>(perSlot));
  constexpr int InBatch = 256;
  std::vector<mmsghdr> in(InBatch);
  std::vector<iovec> inVectors(InBatch);
  std::vector<uint8_t> inBuffers(size_t(InBatch) * 2048);

  uint64_t sent = 0, received = 0;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const double cpuStart = CpuSeconds();
  const int64_t begin = Nanos(start);
  const int64_t end = begin + int64_t(seconds * 1e9);
  for (int64_t slot = 0;; slot++) {
    const int64_t due = begin + slot * 1000000;
    if (due >= end)
      break;
    timespec at{time_t(due / 1000000000), long(due % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    int count = 0;
    for (int i = int(slot % PacketMs); i < streams; i += PacketMs) {
      uint8_t* p = &packets[size_t(i) * PacketBytes];
      uint16_t seq = htons(sequence[size_t(i)]++);
      uint32_t ts = htonl(timestamp[size_t(i)]);
      timestamp[size_t(i)] += PayloadBytes;
      std::memcpy(p + 2, &seq, 2);
      std::memcpy(p + 4, &ts, 4);
      outVectors[size_t(count)] = {p, PacketBytes};
      mmsghdr& m = out[size_t(count)];
      m = mmsghdr{};
      m.msg_hdr.msg_name = perStream ? &targets[size_t(i)] : &to;
      m.msg_hdr.msg_namelen = sizeof(to);
      m.msg_hdr.msg_iov = &outVectors[size_t(count)];
      m.msg_hdr.msg_iovlen = 1;
      count++;
    }
    if (perStream) {
      // One packet per socket each way, like the service's calls.
      int k = 0;
      for (int i = int(slot % PacketMs); i < streams; i += PacketMs, k++) {
        if (sendmmsg(senders[size_t(i)], &out[size_t(k)], 1, 0) == 1)
          sent++;
        inVectors[0] = {inBuffers.data(), 2048};
        in[0] = mmsghdr{};
        in[0].msg_hdr.msg_iov = &inVectors[0];
        in[0].msg_hdr.msg_iovlen = 1;
        if (recvmmsg(receivers[size_t(i)], in.data(), 1, MSG_DONTWAIT, nullptr) == 1)
          received++;
      }
      continue;
    }
    for (int done = 0; done < count;) {
      int n = sendmmsg(sender, &out[size_t(done)], unsigned(count - done), 0);
      if (n <= 0)
        break;
      done += n;
      sent += unsigned(n);
    }
    for (;;) {
      for (int i = 0; i < InBatch; i++) {
        inVectors[size_t(i)] = {&inBuffers[size_t(i) * 2048], 2048};
        in[size_t(i)] = mmsghdr{};
        in[size_t(i)].msg_hdr.msg_iov = &inVectors[size_t(i)];
        in[size_t(i)].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(receiver, in.data(), InBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0)
        break;
      received += unsigned(n);
      if (n < InBatch)
        break;
    }
  }
  const double cpu = CpuSeconds() - cpuStart;
  std::printf("{\"streams\":%d,\"seconds\":%.3f,\"cpu_ms_per_stream_second\":%.4f,\"sent\":%llu,\"received\":%llu}\n",
              streams, seconds, cpu * 1000 / (double(streams) * seconds), (unsigned long long)sent,
              (unsigned long long)received);
  return 0;
}
