#include "telvane/mediaring.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef TELVANE_HAVE_URING

#include <liburing.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <vector>

namespace {

// A tick's sends and the re-armed receives fit many times over; a larger
// batch is handed over as the queue fills.
constexpr unsigned SubmitEntries = 256;
// Completions of a few ticks of a thousand streams; beyond that the kernel
// keeps the overflow itself.
constexpr unsigned CompletionEntries = 4096;
// Packets taken in between two ticks, and more: when they run out a standing
// receive ends (its packets wait in the socket) and is started again once
// buffers are back.
constexpr unsigned Buffers = 512;
constexpr unsigned BufferGroup = 0;
// Receiving sockets are registered with the ring at the index of their
// descriptor, so that a send need not look its socket up; descriptors
// beyond the table are used as they are.
constexpr unsigned MaxRegistered = 32768;
// Where the sender's address goes: room for IPv6 (IPv4 is smaller).
constexpr socklen_t NameRoom = sizeof(sockaddr_in6);
constexpr size_t BufferSize = (sizeof(io_uring_recvmsg_out) + NameRoom + MediaRing::MaxDatagram + 63) / 64 * 64;

constexpr uint64_t InternalBit = uint64_t(1) << 63;
constexpr uint64_t SendTag = InternalBit | 1;
constexpr uint64_t CancelTag = InternalBit | 2;

}  // namespace

struct MediaRing::Impl {
  io_uring ring{};
  bool open = false;
  io_uring_buf_ring* bufferRing = nullptr;
  size_t bufferRingBytes = 0;
  // Mapped, not allocated: pages are touched as packets come.
  uint8_t* storage = nullptr;
  size_t storageBytes = 0;
  msghdr receiveHeader{};
  unsigned sendErrors = 0;
  // Whether descriptor i is registered at index i.
  std::vector<bool> registered;
  bool IsRegistered(int fd) const { return fd >= 0 && size_t(fd) < registered.size() && registered[size_t(fd)]; }
  // The event being reported.
  int buffer = -1;
  bool endPending = false;
  Ended pendingEnd{};

  io_uring_sqe* GetSqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
      io_uring_submit(&ring);
      sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
  }

  void ReturnBuffer(int id) {
    io_uring_buf_ring_add(bufferRing, storage + size_t(id) * BufferSize, unsigned(BufferSize), uint16_t(id),
                          io_uring_buf_ring_mask(Buffers), 0);
    io_uring_buf_ring_advance(bufferRing, 1);
  }

  ~Impl() {
    if (open) {
      io_uring_unregister_buf_ring(&ring, int(BufferGroup));
      io_uring_queue_exit(&ring);
    }
    if (bufferRing != nullptr)
      munmap(bufferRing, bufferRingBytes);
    if (storage != nullptr)
      munmap(storage, storageBytes);
  }
};

MediaRing::MediaRing() : impl(std::make_unique<Impl>()) {}

MediaRing::~MediaRing() = default;

bool MediaRing::Open(std::string& why) {
  Impl& m = *impl;
  io_uring_params params{};
  // Deferred task running: what arrives is taken in when this thread enters
  // the ring, never by interrupting it.
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL |
                 IORING_SETUP_CQSIZE;
  params.cq_entries = CompletionEntries;
  int result = io_uring_queue_init_params(SubmitEntries, &m.ring, &params);
  if (result < 0) {
    why = std::string("io_uring_setup: ") + strerror(-result);
    return false;
  }
  m.open = true;
  m.bufferRingBytes = Buffers * sizeof(io_uring_buf);
  void* ringMemory = mmap(nullptr, m.bufferRingBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  m.storageBytes = Buffers * BufferSize;
  void* storage = mmap(nullptr, m.storageBytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (ringMemory == MAP_FAILED || storage == MAP_FAILED) {
    why = std::string("mmap: ") + strerror(errno);
    if (ringMemory != MAP_FAILED)
      munmap(ringMemory, m.bufferRingBytes);
    if (storage != MAP_FAILED)
      munmap(storage, m.storageBytes);
    return false;
  }
  m.bufferRing = static_cast<io_uring_buf_ring*>(ringMemory);
  m.storage = static_cast<uint8_t*>(storage);
  io_uring_buf_ring_init(m.bufferRing);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(ringMemory);
  registration.ring_entries = Buffers;
  registration.bgid = BufferGroup;
  result = io_uring_register_buf_ring(&m.ring, &registration, 0);
  if (result < 0) {
    why = std::string("buffer ring: ") + strerror(-result);
    return false;
  }
  for (unsigned i = 0; i < Buffers; i++)
    io_uring_buf_ring_add(m.bufferRing, m.storage + size_t(i) * BufferSize, unsigned(BufferSize), uint16_t(i),
                          io_uring_buf_ring_mask(Buffers), int(i));
  io_uring_buf_ring_advance(m.bufferRing, int(Buffers));
  m.receiveHeader.msg_namelen = NameRoom;
  // The kernel allows no more registered files than descriptors; without a
  // table every socket is used as it is.
  rlimit files{};
  unsigned table = MaxRegistered;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < table)
    table = unsigned(files.rlim_cur);
  if (io_uring_register_files_sparse(&m.ring, table) == 0)
    m.registered.assign(table, false);
  return true;
}

void MediaRing::Receive(int fd, uint64_t key) {
  Impl& m = *impl;
  if (fd >= 0 && size_t(fd) < m.registered.size() && !m.IsRegistered(fd) &&
      io_uring_register_files_update(&m.ring, unsigned(fd), &fd, 1) == 1)
    m.registered[size_t(fd)] = true;
  io_uring_sqe* sqe = impl->GetSqe();
  io_uring_prep_recvmsg_multishot(sqe, fd, &impl->receiveHeader, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = BufferGroup;
  io_uring_sqe_set_data64(sqe, key & ~InternalBit);
}

void MediaRing::Cancel(int fd) {
  Impl& m = *impl;
  io_uring_sqe* sqe = m.GetSqe();
  io_uring_prep_cancel_fd(sqe, fd, IORING_ASYNC_CANCEL_ALL);
  io_uring_sqe_set_data64(sqe, CancelTag);
  // The table must not keep the socket open once its owner closes it, nor
  // send a later socket's packets on it should its descriptor come back.
  if (m.IsRegistered(fd)) {
    io_uring_submit(&m.ring);
    int none = -1;
    io_uring_register_files_update(&m.ring, unsigned(fd), &none, 1);
    m.registered[size_t(fd)] = false;
  }
}

void MediaRing::Send(int fd, const msghdr& message) {
  io_uring_sqe* sqe = impl->GetSqe();
  // Never left waiting for room: the kernel is done with the message when
  // the submission returns.
  io_uring_prep_sendmsg(sqe, fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (impl->IsRegistered(fd))
    sqe->flags |= IOSQE_FIXED_FILE;
  // Only a failure is reported.
  sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(sqe, SendTag);
}

unsigned MediaRing::TakeSendErrors() {
  unsigned errors = impl->sendErrors;
  impl->sendErrors = 0;
  return errors;
}

void MediaRing::Submit() { io_uring_submit(&impl->ring); }

void MediaRing::Enter() { io_uring_submit_and_get_events(&impl->ring); }

bool MediaRing::Next(Packet& packet, Ended& ended, bool& isPacket) {
  Impl& m = *impl;
  if (m.endPending) {
    m.endPending = false;
    ended = m.pendingEnd;
    isPacket = false;
    return true;
  }
  io_uring_cqe* cqe;
  while (io_uring_peek_cqe(&m.ring, &cqe) == 0) {
    const uint64_t key = io_uring_cqe_get_data64(cqe);
    const int result = cqe->res;
    const unsigned flags = cqe->flags;
    io_uring_cqe_seen(&m.ring, cqe);
    if ((key & InternalBit) != 0) {
      if (key == SendTag && result < 0)
        m.sendErrors++;
      continue;
    }
    const bool more = (flags & IORING_CQE_F_MORE) != 0;
    if ((flags & IORING_CQE_F_BUFFER) != 0) {
      const int id = int(flags >> IORING_CQE_BUFFER_SHIFT);
      uint8_t* buffer = m.storage + size_t(id) * BufferSize;
      io_uring_recvmsg_out* out = result >= 0 ? io_uring_recvmsg_validate(buffer, result, &m.receiveHeader) : nullptr;
      if (out == nullptr) {
        m.ReturnBuffer(id);
      } else {
        m.buffer = id;
        packet.key = key;
        packet.data = static_cast<const uint8_t*>(io_uring_recvmsg_payload(out, &m.receiveHeader));
        packet.length = io_uring_recvmsg_payload_length(out, result, &m.receiveHeader);
        packet.truncated = (out->flags & MSG_TRUNC) != 0;
        packet.from = static_cast<const sockaddr*>(io_uring_recvmsg_name(out));
        packet.fromLength = std::min(out->namelen, m.receiveHeader.msg_namelen);
        isPacket = true;
        if (!more) {
          m.endPending = true;
          m.pendingEnd = Ended{key, 0};
        }
        return true;
      }
    }
    if (!more) {
      ended = Ended{key, result < 0 ? result : 0};
      isPacket = false;
      return true;
    }
  }
  return false;
}

void MediaRing::Seen() {
  Impl& m = *impl;
  if (m.buffer >= 0) {
    m.ReturnBuffer(m.buffer);
    m.buffer = -1;
  }
}

#else  // built without liburing: the engine keeps to the plain system calls

struct MediaRing::Impl {};

MediaRing::MediaRing() = default;
MediaRing::~MediaRing() = default;

bool MediaRing::Open(std::string& why) {
  why = "built without liburing";
  return false;
}

void MediaRing::Receive(int, uint64_t) {}
void MediaRing::Cancel(int) {}
void MediaRing::Send(int, const msghdr&) {}
void MediaRing::Submit() {}
unsigned MediaRing::TakeSendErrors() { return 0; }
void MediaRing::Enter() {}
bool MediaRing::Next(Packet&, Ended&, bool&) { return false; }
void MediaRing::Seen() {}

#endif
