// The batched socket I/O of one media pool thread, on Linux's io_uring.
//
// A tick's sends, on however many sockets, go to the kernel together in one
// system call. A receiving socket keeps a standing (multishot) receive: the
// kernel takes each packet that arrives into a buffer of the ring's own and
// reports it when the thread next enters the ring, once per tick, so that
// no packet costs a system call or a wake-up of its own (the ring defers
// its work to the thread that owns it, and that thread does not sleep in
// the ring but on its tick timer).
//
// Only the thread that opened the ring may use it. Where the kernel or a
// container's policy refuses io_uring (or a kernel older than 6.1 lacks
// deferred task running), Open fails and the engine keeps to sendmmsg,
// recvmmsg and epoll.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>

class MediaRing {
 public:
  // A packet a standing receive took in, valid until Run returns.
  struct Packet {
    uint64_t key;
    const uint8_t* data;
    size_t length;
    // Longer than a buffer: the rest is lost.
    bool truncated;
    const sockaddr* from;
    socklen_t fromLength;
  };
  // The end of a standing receive (cancelled, out of buffers, or an error
  // such as an ICMP report on the socket): `error` is a negative errno or 0.
  struct Ended {
    uint64_t key;
    int error;
  };

  // The largest datagram taken in whole.
  static constexpr size_t MaxDatagram = 2048;

  MediaRing();
  ~MediaRing();
  MediaRing(const MediaRing&) = delete;
  MediaRing& operator=(const MediaRing&) = delete;

  // False, with the reason, where io_uring cannot be had.
  bool Open(std::string& why);

  // Starts a standing receive on `fd`; its packets and its end come with
  // `key` (which must not have the top bit set).
  void Receive(int fd, uint64_t key);
  // Ends every standing receive on `fd`; their ends are reported by Run.
  void Cancel(int fd);
  // Queues a datagram; `message` and what it points to are left alone
  // until Run (or a Send that needs room) has handed it to the kernel and
  // the kernel is done with it.
  void Send(int fd, const msghdr& message);
  // Hands the kernel what is queued, without taking anything in: the sends
  // are done when it returns.
  void Submit();

  // Hands the kernel what is queued, takes in what arrived and reports it
  // (a packet's buffer goes back to the kernel when its call returns). The
  // sends are done when it returns: they never wait for room, a datagram
  // that finds none is dropped as the plain path's MSG_DONTWAIT does.
  template <class OnPacket, class OnEnded>
  void Run(OnPacket&& onPacket, OnEnded&& onEnded);

  // Sends that failed (the peer's port closed, say) since the last call.
  unsigned TakeSendErrors();

 private:
  struct Impl;
  // Enters the kernel: submits and runs the deferred work.
  void Enter();
  // The next event, or false; `Seen` after each one taken.
  bool Next(Packet& packet, Ended& ended, bool& isPacket);
  void Seen();
  std::unique_ptr<Impl> impl;
};

template <class OnPacket, class OnEnded>
void MediaRing::Run(OnPacket&& onPacket, OnEnded&& onEnded) {
  Enter();
  Packet packet{};
  Ended ended{};
  bool isPacket = false;
  while (Next(packet, ended, isPacket)) {
    if (isPacket)
      onPacket(packet);
    else
      onEnded(ended);
    Seen();
  }
}
