#include "telvane/mediaengine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "telvane/channel.h"
#include "telvane/mediaring.h"
#include "telvane/rtp.h"

namespace {

int64_t NowNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr unsigned SendBatch = 64;
constexpr unsigned ReceiveBatch = 16;
constexpr unsigned EventBatch = 256;
// A sender this far behind its schedule starts a new one instead of bursting.
constexpr int64_t MaxLagNanos = 200 * 1000000LL;
constexpr uint64_t TimerKey = ~uint64_t(0);
constexpr uint64_t WakeKey = ~uint64_t(0) - 1;
constexpr uint64_t SocketsKey = ~uint64_t(0) - 2;
// While a pool thread has streams it wakes on this grid, and only then:
// sends fall due on it and the sockets are drained on it, so one wake-up
// serves every packet of the tick.
constexpr int64_t TickNanos = 1000000;

int64_t NextTick(int64_t now) { return (now / TickNanos + 1) * TickNanos; }
// Pool threads run codecs and tone detection, nothing deep.
constexpr PINDEX PoolStackSize = 256 * 1024;

thread_local bool onPoolThread = false;
std::atomic<unsigned> requestedThreads{0};
std::atomic<bool> requestedRealTime{true};

// Epoll keys: slot, generation and which socket.
uint64_t MakeKey(uint32_t slot, uint32_t generation, bool control) {
  return (uint64_t(slot) << 32) | (uint64_t(generation & 0x7fffffffu) << 1) | (control ? 1 : 0);
}

// Keys of the standing receives of the ring: slot, generation, which start
// of the receive (so that the end of one cancelled is not taken for the end
// of the one after it) and which socket.
uint64_t MakeRingKey(uint32_t slot, uint32_t generation, uint16_t start, bool control) {
  return (uint64_t(slot & 0x3fffffffu) << 33) | (uint64_t(generation & 0xffffu) << 17) | (uint64_t(start) << 1) |
         (control ? 1 : 0);
}
uint32_t RingKeySlot(uint64_t key) { return uint32_t(key >> 33) & 0x3fffffffu; }
uint32_t RingKeyGeneration(uint64_t key) { return uint32_t(key >> 17) & 0xffffu; }
uint16_t RingKeyStart(uint64_t key) { return uint16_t(key >> 1); }
bool RingKeyControl(uint64_t key) { return (key & 1) != 0; }

// With the ring, a thread that has sessions but no streams does not hear of
// their reports as they come: it looks this often.
constexpr int64_t IdleLookNanos = 20 * 1000000LL;
// A cancelled receive ends within the enter that cancels it; should it not,
// the removal looks again this many times, a moment apart.
constexpr unsigned CancelLooks = 50;

// The ring is used unless this says "sockets" (tests take both paths).
bool RingWanted() {
  const char* mode = std::getenv("VOCARTA_MEDIA_IO");
  return mode == nullptr || std::strcmp(mode, "sockets") != 0;
}

}  // namespace

H323MediaEngine::Counters& H323MediaEngine::GetCounters() {
  static Counters counters = [] {
    PMetrics::Registry& registry = PMetrics::Registry::Default();
    return Counters{
        registry.AddCounter("vocarta_rtp_packets_sent_total", "RTP packets sent"),
        registry.AddCounter("vocarta_rtp_packets_received_total", "RTP packets received and accepted"),
        registry.AddCounter("vocarta_rtp_packets_lost_total", "RTP packets missing from the sequence received"),
        registry.AddCounter("vocarta_media_late_frames_total", "Packets sent more than 1 ms after their deadline"),
        registry.AddCounter("vocarta_media_silence_fills_total",
                            "Packet times for which the application had no audio ready (silence was sent)"),
    };
  }();
  return counters;
}

struct H323MediaEngine::Worker {
  enum Kind : uint8_t { Send, Report };
  struct Entry {
    int64_t deadline;
    uint32_t slot;
    uint32_t generation;
    uint32_t sendGeneration;
    Kind kind;
    bool operator>(const Entry& other) const { return deadline > other.deadline; }
  };
  struct Slot {
    RTP_UDP* session = nullptr;
    uint32_t generation = 0;
    int dataFd = -1;
    int controlFd = -1;
    bool dataWatched = false;
    H323_RTPChannel* transmitter = nullptr;
    uint32_t sendGeneration = 0;
    int64_t period = 0;
    bool transmitEnded = false;
    H323_RTPChannel* receiver = nullptr;
    bool receiveEnded = false;
    // The standing receives of the ring: which start is current, and
    // whether it still runs.
    uint16_t dataStart = 0;
    uint16_t controlStart = 0;
    bool dataArmed = false;
    bool controlArmed = false;
    // Receives cancelled whose end has not come yet.
    unsigned endsAwaited = 0;
  };

  explicit Worker(unsigned number);
  ~Worker();
  void Main(PThread&, INT);
  void Wake();
  void Push(const Entry& entry);
  void Arm();
  void ServeDue();
  void ServeSend(Slot& slot, const Entry& entry, int64_t now);
  void ServeReport(Slot& slot, const Entry& entry, int64_t now);
  void ServeReadable(uint64_t key);
  void ReadData(Slot& slot);
  void ReadControl(Slot& slot);
  void HandleData(Slot& slot, RTP_DataFrame& frame, PINDEX length, const sockaddr_storage& from, bool truncated);
  void HandleControl(Slot& slot, const BYTE* data, PINDEX length, const sockaddr_storage& from, bool truncated);
  void FlushSends();
  Slot* Find(uint32_t index, uint32_t generation);
  Slot* FindRing(uint64_t key);
  // The ring's side: standing receives started and ended, what they took in.
  void ArmReceive(uint32_t index, bool control);
  void StopReceive(Slot& slot, bool control);
  // Waits (briefly) until the slot's cancelled receives have ended, so that
  // the kernel holds its sockets no longer.
  void AwaitEnds(uint32_t index);
  void RunRing();
  void OnRingPacket(const MediaRing::Packet& packet);
  void OnRingEnded(const MediaRing::Ended& ended);
  int64_t ReportInterval();

  unsigned number;
  int epollFd = -1;
  // The sockets, looked at on each tick (and woken on only without streams).
  int socketsFd = -1;
  bool watchingSockets = false;
  bool ticking = false;
  int timerFd = -1;
  int wakeFd = -1;
  // Batched I/O where the kernel allows it (made on the thread, which alone
  // may use it), else epoll, recvmmsg and sendmmsg.
  std::unique_ptr<MediaRing> ring;
  // Changes to what the thread serves are made by the thread itself, between
  // two ticks: a caller queues one and waits for it to be done. The queue
  // has no lock: a pool thread at real-time priority that waited for a
  // caller preempted while holding one, on the same core, would spin until
  // the kernel lets ordinary threads run again (up to a second).
  struct Command {
    std::function<bool()> body;
    bool result = false;
    std::atomic<bool> done{false};
    Command* next = nullptr;
  };
  // Runs `body` on the pool thread and returns what it returned.
  bool Run(std::function<bool()> body);
  void TakeCommands();
  // The commands queued, the last first.
  std::atomic<Command*> commands{nullptr};
  std::vector<Command*> taken;
  std::atomic<std::thread::id> threadId{};
  bool stopping = false;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;
  std::vector<Entry> heap;
  int64_t armed = 0;
  unsigned sessions = 0;
  std::atomic<unsigned> streams{0};
  std::mt19937 random{std::random_device{}()};

  // Packets of this wake-up, sent together.
  std::array<RTP_DataFrame, SendBatch> sendFrames;
  std::array<mmsghdr, SendBatch> sendMessages{};
  std::array<iovec, SendBatch> sendVectors{};
  std::array<sockaddr_storage, SendBatch> sendAddresses{};
  std::array<int, SendBatch> sendSockets{};
  unsigned sendCount = 0;

  std::array<RTP_DataFrame, ReceiveBatch> receiveFrames;
  std::array<mmsghdr, ReceiveBatch> receiveMessages{};
  std::array<iovec, ReceiveBatch> receiveVectors{};
  std::array<sockaddr_storage, ReceiveBatch> receiveAddresses{};
  std::vector<BYTE> controlBuffer = std::vector<BYTE>(RTP_DataFrame::MaxPacketSize);

  PThread* thread = nullptr;
};

struct H323MediaEngine::Impl {
  std::vector<std::unique_ptr<Worker>> workers;
  std::mutex assignMutex;

  // Work handed off the pool.
  struct Event {
    const void* owner;
    std::function<void()> work;
  };
  std::mutex eventMutex;
  std::condition_variable eventReady;
  std::condition_variable eventDone;
  std::deque<Event> events;
  const void* runningOwner = nullptr;
  std::thread::id eventThreadId;
  PThread* eventThread = nullptr;
  void EventMain(PThread&, INT);
};

namespace {
std::atomic<H323MediaEngine*> theEngine{nullptr};
}

///////////////////////////////////////////////////////////////////////////////

H323MediaEngine::Worker::Worker(unsigned n) : number(n) {
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  socketsFd = epoll_create1(EPOLL_CLOEXEC);
  timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = TimerKey;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &ev);
  ev.data.u64 = WakeKey;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
  ev.data.u64 = SocketsKey;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, socketsFd, &ev);
  watchingSockets = true;
  slots.reserve(256);
  heap.reserve(1024);
  taken.reserve(64);
  for (auto& frame : sendFrames)
    frame.reserve(RTP_DataFrame::MaxPacketSize);
  for (auto& frame : receiveFrames)
    frame.resize(RTP_DataFrame::MaxPacketSize);
  thread = PThread::Create(PNotifier::Make(this, &Worker::Main), 0, PThread::NoAutoDeleteThread,
                           PThread::HighestPriority, "Media " + PString(std::to_string(number)), PoolStackSize);
}

H323MediaEngine::Worker::~Worker() {
  Run([this] {
    stopping = true;
    return true;
  });
  if (thread != nullptr) {
    thread->WaitForTermination();
    delete thread;
  }
  close(epollFd);
  close(socketsFd);
  close(timerFd);
  close(wakeFd);
}

void H323MediaEngine::Worker::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof(one));
}

bool H323MediaEngine::Worker::Run(std::function<bool()> body) {
  if (std::this_thread::get_id() == threadId.load())
    return body();
  Command command;
  command.body = std::move(body);
  command.next = commands.load(std::memory_order_relaxed);
  while (!commands.compare_exchange_weak(command.next, &command, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  Wake();
  command.done.wait(false);
  return command.result;
}

void H323MediaEngine::Worker::TakeCommands() {
  for (Command* command = commands.exchange(nullptr, std::memory_order_acquire); command != nullptr;
       command = command->next)
    taken.push_back(command);
  // In the order they came; a command's caller may go as soon as it is done.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    Command* command = *it;
    command->result = command->body();
    command->done.store(true);
    command->done.notify_all();
  }
  taken.clear();
}

void H323MediaEngine::Worker::Push(const Entry& entry) {
  heap.push_back(entry);
  std::push_heap(heap.begin(), heap.end(), std::greater<Entry>());
}

void H323MediaEngine::Worker::Arm() {
  const bool busy = streams.load(std::memory_order_relaxed) > 0;
  if (ring == nullptr && busy != !watchingSockets) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = SocketsKey;
    epoll_ctl(epollFd, busy ? EPOLL_CTL_DEL : EPOLL_CTL_ADD, socketsFd, &ev);
    watchingSockets = !busy;
  }
  itimerspec timer{};
  if (busy) {
    if (ticking)
      return;
    const int64_t first = NextTick(NowNanos());
    timer.it_value.tv_sec = first / 1000000000;
    timer.it_value.tv_nsec = first % 1000000000;
    timer.it_interval.tv_nsec = TickNanos;
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
    ticking = true;
    armed = 0;
    return;
  }
  ticking = false;
  int64_t due = heap.empty() ? 0 : heap.front().deadline;
  if (ring != nullptr && slots.size() > freeSlots.size()) {
    const int64_t look = NowNanos() + IdleLookNanos;
    if (due == 0 || look < due)
      due = look;
  }
  if (due == armed)
    return;
  if (due != 0) {
    timer.it_value.tv_sec = due / 1000000000;
    timer.it_value.tv_nsec = due % 1000000000;
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_nsec == 0)
      timer.it_value.tv_nsec = 1;
  }
  timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &timer, nullptr);
  armed = due;
}

H323MediaEngine::Worker::Slot* H323MediaEngine::Worker::Find(uint32_t index, uint32_t generation) {
  if (index >= slots.size())
    return nullptr;
  Slot& slot = slots[index];
  if (slot.session == nullptr || (slot.generation & 0x7fffffffu) != (generation & 0x7fffffffu))
    return nullptr;
  return &slot;
}

int64_t H323MediaEngine::Worker::ReportInterval() {
  std::uniform_int_distribution<int64_t> spread(RTP_UDP::ReportIntervalMs / 2, RTP_UDP::ReportIntervalMs * 3 / 2);
  return spread(random) * 1000000;
}

void H323MediaEngine::Worker::Main(PThread&, INT) {
  onPoolThread = true;
  threadId = std::this_thread::get_id();
  // Wake-ups at the deadline asked for, not rounded to the default slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // Where the process may, the lowest real-time priority: a busy machine's
  // other work then cannot make a tick late, and the kernel's real-time
  // throttling still leaves the core to others should a pool thread spin.
  // Otherwise the thread keeps its raised ordinary priority.
  sched_param param{};
  param.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO));
  if (requestedRealTime && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
    PTRACE(4, "Media\tPool thread " << number << " runs at real-time priority");
  if (RingWanted()) {
    auto made = std::make_unique<MediaRing>();
    std::string why;
    if (made->Open(why)) {
      ring = std::move(made);
      PTRACE(4, "Media\tPool thread " << number << " batches its socket I/O on io_uring");
    } else
      PTRACE(3, "Media\tPool thread " << number << " uses plain socket calls: " << why);
  }
  std::array<epoll_event, EventBatch> ready;
  for (;;) {
    int count = epoll_wait(epollFd, ready.data(), int(ready.size()), -1);
    if (count < 0 && errno != EINTR) {
      PTRACE(1, "Media\tPool thread " << number << " cannot wait: " << strerror(errno));
      return;
    }
    for (int i = 0; i < count; i++) {
      uint64_t key = ready[size_t(i)].data.u64;
      uint64_t value;
      if (key == TimerKey) {
        // The read also starts a periodic timer's next period.
        [[maybe_unused]] ssize_t n = read(timerFd, &value, sizeof(value));
        if (!ticking)
          armed = 0;
      } else if (key == WakeKey) {
        [[maybe_unused]] ssize_t n = read(wakeFd, &value, sizeof(value));
      }
    }
    // What is due goes out first, so that a packet's place in its tick does
    // not depend on what came in or on the changes asked for; then those,
    // then everything that came.
    ServeDue();
    TakeCommands();
    if (stopping)
      return;
    if (ring != nullptr) {
      RunRing();
    } else {
      for (;;) {
        int readable = epoll_wait(socketsFd, ready.data(), int(ready.size()), 0);
        for (int i = 0; i < readable; i++)
          ServeReadable(ready[size_t(i)].data.u64);
        if (readable < int(ready.size()))
          break;
      }
    }
    Arm();
  }
}

void H323MediaEngine::Worker::ServeDue() {
  int64_t now = NowNanos();
  const int64_t limit = now + BatchWindowMicros * 1000;
  while (!heap.empty() && heap.front().deadline <= limit) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<Entry>());
    Entry entry = heap.back();
    heap.pop_back();
    Slot* slot = Find(entry.slot, entry.generation);
    if (slot == nullptr)
      continue;
    if (entry.kind == Send)
      ServeSend(*slot, entry, now);
    else
      ServeReport(*slot, entry, now);
  }
  FlushSends();
}

void H323MediaEngine::Worker::ServeSend(Slot& slot, const Entry& entry, int64_t now) {
  if (entry.sendGeneration != slot.sendGeneration || slot.transmitter == nullptr || slot.transmitEnded)
    return;
  if (sendCount == SendBatch)
    FlushSends();
  Counters& counters = GetCounters();
  RTP_DataFrame& frame = sendFrames[sendCount];
  H323_RTPChannel::TransmitResult result = slot.transmitter->PrepareFrame(frame);
  if (result == H323_RTPChannel::TransmitEnded) {
    slot.transmitEnded = true;
    slot.transmitter->OnRawChannelEnded();
    return;
  }
  if (result == H323_RTPChannel::TransmitPacket) {
    PIPSocket::Address address;
    WORD port;
    RTP_UDP& session = *slot.session;
    if (session.GetSendAddress(true, address, port)) {
      session.PrepareSend(frame);
      session.NotifyObserver(false, frame);
      sockaddr_storage& to = sendAddresses[sendCount];
      // The socket's family is its bound address's (IPv4 or IPv6).
      const socklen_t length = PIPSocket::ToSockAddr(address, port, to, session.GetLocalAddress().GetFamily());
      sendVectors[sendCount] = iovec{frame.data(), size_t(frame.GetPacketSize())};
      mmsghdr& message = sendMessages[sendCount];
      message = mmsghdr{};
      message.msg_hdr.msg_name = &to;
      message.msg_hdr.msg_namelen = length;
      message.msg_hdr.msg_iov = &sendVectors[sendCount];
      message.msg_hdr.msg_iovlen = 1;
      sendSockets[sendCount] = slot.dataFd;
      sendCount++;
      // Late is measured from the deadline; sent early within the batch window counts as on time.
      if (now - entry.deadline > LateMicros * 1000)
        counters.lateFrames.Increment();
    }
  }
  Entry next = entry;
  next.deadline = entry.deadline + slot.period;
  if (now - next.deadline > MaxLagNanos)
    next.deadline = NextTick(now);
  Push(next);
}

void H323MediaEngine::Worker::ServeReport(Slot& slot, const Entry& entry, int64_t now) {
  slot.session->SendReport(false);
  Entry next = entry;
  next.deadline = now + ReportInterval();
  Push(next);
}

void H323MediaEngine::Worker::FlushSends() {
  if (ring != nullptr) {
    // Every socket's packets in one system call.
    for (unsigned i = 0; i < sendCount; i++)
      ring->Send(sendSockets[i], sendMessages[i].msg_hdr);
    ring->Submit();
    sendCount = 0;
    return;
  }
  unsigned start = 0;
  while (start < sendCount) {
    // Packets of one socket go in one call.
    unsigned end = start + 1;
    while (end < sendCount && sendSockets[end] == sendSockets[start])
      end++;
    int sent = sendmmsg(sendSockets[start], &sendMessages[start], end - start, MSG_DONTWAIT);
    if (sent < 0) {
      // A peer that went away answers with ICMP; the packet is lost, the call decides.
      PTRACE(6, "Media\tSend failed: " << strerror(errno));
      sent = 1;
    }
    start += unsigned(sent);
  }
  sendCount = 0;
}

void H323MediaEngine::Worker::ServeReadable(uint64_t key) {
  Slot* slot = Find(uint32_t(key >> 32), uint32_t(key >> 1));
  if (slot == nullptr)
    return;
  if ((key & 1) != 0)
    ReadControl(*slot);
  else
    ReadData(*slot);
}

void H323MediaEngine::Worker::ReadData(Slot& slot) {
  RTP_UDP& session = *slot.session;
  for (;;) {
    for (unsigned i = 0; i < ReceiveBatch; i++) {
      RTP_DataFrame& frame = receiveFrames[i];
      frame.resize(RTP_DataFrame::MaxPacketSize);
      receiveVectors[i] = iovec{frame.data(), frame.size()};
      mmsghdr& message = receiveMessages[i];
      message = mmsghdr{};
      message.msg_hdr.msg_name = &receiveAddresses[i];
      message.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      message.msg_hdr.msg_iov = &receiveVectors[i];
      message.msg_hdr.msg_iovlen = 1;
    }
    int count = recvmmsg(slot.dataFd, receiveMessages.data(), ReceiveBatch, MSG_DONTWAIT, nullptr);
    if (count <= 0) {
      // EAGAIN: drained. Other errors (ICMP from an earlier send) are not fatal.
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        PTRACE(6, "Media\tReceive error on session " << session.GetSessionID() << ": " << strerror(errno));
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
      if (count == 0)
        return;
      continue;
    }
    for (int i = 0; i < count; i++) {
      const mmsghdr& message = receiveMessages[size_t(i)];
      HandleData(slot, receiveFrames[size_t(i)], PINDEX(message.msg_len), receiveAddresses[size_t(i)],
                 (message.msg_hdr.msg_flags & MSG_TRUNC) != 0);
    }
    if (unsigned(count) < ReceiveBatch)
      return;
  }
}

void H323MediaEngine::Worker::ReadControl(Slot& slot) {
  for (unsigned i = 0; i < ReceiveBatch; i++) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    ssize_t length = recvfrom(slot.controlFd, controlBuffer.data(), controlBuffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                              reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return;
      continue;
    }
    HandleControl(slot, controlBuffer.data(), PINDEX(length), from, size_t(length) > controlBuffer.size());
  }
}

void H323MediaEngine::Worker::HandleData(Slot& slot, RTP_DataFrame& frame, PINDEX length,
                                         const sockaddr_storage& from, bool truncated) {
  RTP_UDP& session = *slot.session;
  if (truncated) {
    session.CountRejected("oversized");
    return;
  }
  PIPSocket::Address fromIP;
  WORD fromPort = 0;
  PIPSocket::FromSockAddr(from, fromIP, fromPort);
  if (!session.OnDataPacket(frame, length, fromIP, fromPort))
    return;
  if (slot.receiver != nullptr && !slot.receiveEnded && !slot.receiver->HandlePacket(frame)) {
    slot.receiveEnded = true;
    slot.receiver->OnRawChannelEnded();
  }
}

void H323MediaEngine::Worker::HandleControl(Slot& slot, const BYTE* data, PINDEX length,
                                            const sockaddr_storage& from, bool truncated) {
  if (truncated) {
    slot.session->CountRejected("oversized RTCP");
    return;
  }
  PIPSocket::Address fromIP;
  WORD fromPort = 0;
  PIPSocket::FromSockAddr(from, fromIP, fromPort);
  slot.session->OnControlPacket(data, length, fromIP, fromPort);
}

H323MediaEngine::Worker::Slot* H323MediaEngine::Worker::FindRing(uint64_t key) {
  const uint32_t index = RingKeySlot(key);
  if (index >= slots.size())
    return nullptr;
  Slot& slot = slots[index];
  if (slot.session == nullptr || (slot.generation & 0xffffu) != RingKeyGeneration(key))
    return nullptr;
  return &slot;
}

void H323MediaEngine::Worker::ArmReceive(uint32_t index, bool control) {
  Slot& slot = slots[index];
  uint16_t& start = control ? slot.controlStart : slot.dataStart;
  start++;
  ring->Receive(control ? slot.controlFd : slot.dataFd, MakeRingKey(index, slot.generation, start, control));
  (control ? slot.controlArmed : slot.dataArmed) = true;
}

void H323MediaEngine::Worker::StopReceive(Slot& slot, bool control) {
  bool& armed = control ? slot.controlArmed : slot.dataArmed;
  if (!armed)
    return;
  ring->Cancel(control ? slot.controlFd : slot.dataFd);
  armed = false;
  // What the cancelled receive still reports is stale from here on.
  (control ? slot.controlStart : slot.dataStart)++;
  slot.endsAwaited++;
}

void H323MediaEngine::Worker::AwaitEnds(uint32_t index) {
  for (unsigned look = 0; slots[index].endsAwaited > 0; look++) {
    if (look == CancelLooks) {
      PTRACE(2, "Media\tPool thread " << number << ": a cancelled receive has not ended");
      return;
    }
    if (look > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    RunRing();
  }
}

void H323MediaEngine::Worker::RunRing() {
  ring->Run([this](const MediaRing::Packet& packet) { OnRingPacket(packet); },
            [this](const MediaRing::Ended& ended) { OnRingEnded(ended); });
  if (unsigned failed = ring->TakeSendErrors(); failed > 0)
    PTRACE(6, "Media\t" << failed << " sends failed");
}

void H323MediaEngine::Worker::OnRingPacket(const MediaRing::Packet& packet) {
  Slot* slot = FindRing(packet.key);
  if (slot == nullptr)
    return;
  const bool control = RingKeyControl(packet.key);
  if (RingKeyStart(packet.key) != (control ? slot->controlStart : slot->dataStart))
    return;
  sockaddr_storage from{};
  std::memcpy(&from, packet.from, std::min<size_t>(packet.fromLength, sizeof(from)));
  if (control) {
    HandleControl(*slot, packet.data, PINDEX(packet.length), from, packet.truncated);
    return;
  }
  // The frame path works on frames of its own: the ring's buffer goes back at once.
  RTP_DataFrame& frame = receiveFrames[0];
  frame.resize(RTP_DataFrame::MaxPacketSize);
  const size_t length = std::min(packet.length, frame.size());
  std::memcpy(frame.data(), packet.data, length);
  HandleData(*slot, frame, PINDEX(length), from, packet.truncated || length < packet.length);
}

void H323MediaEngine::Worker::OnRingEnded(const MediaRing::Ended& ended) {
  Slot* slot = FindRing(ended.key);
  if (slot == nullptr)
    return;
  const bool control = RingKeyControl(ended.key);
  if (RingKeyStart(ended.key) != (control ? slot->controlStart : slot->dataStart)) {
    if (slot->endsAwaited > 0)
      slot->endsAwaited--;
    return;
  }
  // It ended by itself: out of buffers (its packets wait in the socket) or an
  // error such as an ICMP report. It starts again with the next enter.
  if (ended.error != 0 && ended.error != -ENOBUFS)
    PTRACE(6, "Media\tStanding receive ended: " << strerror(-ended.error));
  ArmReceive(RingKeySlot(ended.key), control);
}

///////////////////////////////////////////////////////////////////////////////

void H323MediaEngine::Impl::EventMain(PThread&, INT) {
  std::unique_lock<std::mutex> lock(eventMutex);
  eventThreadId = std::this_thread::get_id();
  for (;;) {
    eventReady.wait(lock, [this] { return !events.empty(); });
    Event event = std::move(events.front());
    events.pop_front();
    runningOwner = event.owner;
    lock.unlock();
    event.work();
    event.work = nullptr;
    lock.lock();
    runningOwner = nullptr;
    eventDone.notify_all();
  }
}

H323MediaEngine::H323MediaEngine() : impl(new Impl) {
  unsigned count = requestedThreads.load();
  if (count == 0)
    count = GetUsableCores();
  for (unsigned i = 0; i < count; i++)
    impl->workers.push_back(std::make_unique<Worker>(i + 1));
  impl->eventThread = PThread::Create(PNotifier::Make(impl, &Impl::EventMain), 0, PThread::NoAutoDeleteThread,
                                      PThread::NormalPriority, "Media Events", PoolStackSize);
  PTRACE(3, "Media\tEngine started with " << count << " pool threads");
}

H323MediaEngine::~H323MediaEngine() {
  impl->workers.clear();
  delete impl;
}

H323MediaEngine& H323MediaEngine::Instance() {
  // Lives as long as the process: calls may still be ending while static
  // objects are destroyed, and the pool threads only ever sleep then.
  static H323MediaEngine* engine = [] {
    auto* made = new H323MediaEngine;
    theEngine = made;
    return made;
  }();
  return *engine;
}

void H323MediaEngine::SetThreadCount(unsigned count) { requestedThreads = count; }

void H323MediaEngine::SetRealTime(bool realTime) { requestedRealTime = realTime; }

unsigned H323MediaEngine::GetUsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0)
    return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

unsigned H323MediaEngine::GetThreadCount() const { return unsigned(impl->workers.size()); }

unsigned H323MediaEngine::GetStreamCount() const {
  unsigned total = 0;
  for (auto& worker : impl->workers)
    total += worker->streams.load(std::memory_order_relaxed);
  return total;
}

bool H323MediaEngine::OnPoolThread() { return onPoolThread; }

bool H323MediaEngine::AddSession(RTP_UDP& session) {
  if (session.dataSocket == nullptr || session.controlSocket == nullptr)
    return false;
  Worker* worker;
  {
    std::lock_guard<std::mutex> lock(impl->assignMutex);
    auto it = std::min_element(impl->workers.begin(), impl->workers.end(),
                               [](const auto& a, const auto& b) { return a->sessions < b->sessions; });
    if (it == impl->workers.end())
      return false;
    worker = it->get();
    worker->sessions++;
  }
  bool added = worker->Run([worker, &session] {
    uint32_t index;
    if (!worker->freeSlots.empty()) {
      index = worker->freeSlots.back();
      worker->freeSlots.pop_back();
    } else {
      index = uint32_t(worker->slots.size());
      worker->slots.emplace_back();
    }
    Worker::Slot& slot = worker->slots[index];
    uint32_t generation = slot.generation;
    slot = Worker::Slot{};
    slot.generation = generation;
    slot.session = &session;
    slot.dataFd = session.dataSocket->GetHandle();
    slot.controlFd = session.controlSocket->GetHandle();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = MakeKey(index, generation, true);
    if (worker->ring != nullptr)
      worker->ArmReceive(index, true);
    else if (epoll_ctl(worker->socketsFd, EPOLL_CTL_ADD, slot.controlFd, &ev) != 0) {
      PTRACE(1, "Media\tCannot watch the control socket of session " << session.GetSessionID() << ": "
                                                                      << strerror(errno));
      slot.session = nullptr;
      worker->freeSlots.push_back(index);
      return false;
    }
    session.engineWorker = int(worker->number - 1);
    session.engineSlot = index;
    // The first report comes after half an interval (RFC 3550 6.2).
    worker->Push({NowNanos() + worker->ReportInterval() / 2, index, generation, 0, Worker::Report});
    return true;
  });
  if (!added) {
    std::lock_guard<std::mutex> assign(impl->assignMutex);
    worker->sessions--;
  }
  return added;
}

void H323MediaEngine::RemoveSession(RTP_UDP& session) {
  if (session.engineWorker < 0 || size_t(session.engineWorker) >= impl->workers.size())
    return;
  Worker& worker = *impl->workers[size_t(session.engineWorker)];
  worker.Run([&worker, &session] {
    if (worker.slots[session.engineSlot].session == &session) {
      if (worker.ring != nullptr) {
        worker.StopReceive(worker.slots[session.engineSlot], true);
        worker.StopReceive(worker.slots[session.engineSlot], false);
        worker.AwaitEnds(session.engineSlot);
      }
      Worker::Slot& slot = worker.slots[session.engineSlot];
      epoll_ctl(worker.socketsFd, EPOLL_CTL_DEL, slot.controlFd, nullptr);
      if (slot.dataWatched)
        epoll_ctl(worker.socketsFd, EPOLL_CTL_DEL, slot.dataFd, nullptr);
      unsigned streams = (slot.transmitter != nullptr ? 1 : 0) + (slot.receiver != nullptr ? 1 : 0);
      worker.streams -= streams;
      uint32_t generation = slot.generation + 1;
      slot = Worker::Slot{};
      slot.generation = generation;
      worker.freeSlots.push_back(session.engineSlot);
    }
    return true;
  });
  {
    std::lock_guard<std::mutex> assign(impl->assignMutex);
    worker.sessions--;
  }
  session.engineWorker = -1;
}

bool H323MediaEngine::AttachChannel(RTP_UDP& session, H323_RTPChannel& channel) {
  if (session.engineWorker < 0 || size_t(session.engineWorker) >= impl->workers.size())
    return false;
  Worker& worker = *impl->workers[size_t(session.engineWorker)];
  return worker.Run([&worker, &session, &channel] {
    Worker::Slot& slot = worker.slots[session.engineSlot];
    if (slot.session != &session)
      return false;
    if (channel.GetDirection() == H323Channel::IsTransmitter) {
      if (slot.transmitter != nullptr)
        return false;
      slot.transmitter = &channel;
      slot.sendGeneration++;
      slot.period = channel.GetPacketMicros() * 1000;
      slot.transmitEnded = false;
      worker.Push({NextTick(NowNanos()), session.engineSlot, slot.generation, slot.sendGeneration, Worker::Send});
    } else {
      if (slot.receiver != nullptr)
        return false;
      if (worker.ring != nullptr) {
        if (!slot.dataArmed)
          worker.ArmReceive(session.engineSlot, false);
      } else if (!slot.dataWatched) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = MakeKey(session.engineSlot, slot.generation, false);
        if (epoll_ctl(worker.socketsFd, EPOLL_CTL_ADD, slot.dataFd, &ev) != 0)
          return false;
        slot.dataWatched = true;
      }
      slot.receiver = &channel;
      slot.receiveEnded = false;
    }
    worker.streams++;
    return true;
  });
}

void H323MediaEngine::DetachChannel(RTP_UDP& session, H323_RTPChannel& channel) {
  if (session.engineWorker < 0 || size_t(session.engineWorker) >= impl->workers.size())
    return;
  Worker& worker = *impl->workers[size_t(session.engineWorker)];
  worker.Run([&worker, &session, &channel] {
    Worker::Slot& slot = worker.slots[session.engineSlot];
    if (slot.session != &session)
      return true;
    if (slot.transmitter == &channel) {
      slot.transmitter = nullptr;
      slot.sendGeneration++;
      worker.streams--;
    }
    if (slot.receiver == &channel) {
      slot.receiver = nullptr;
      worker.streams--;
      if (worker.ring != nullptr)
        worker.StopReceive(slot, false);
      if (slot.dataWatched) {
        epoll_ctl(worker.socketsFd, EPOLL_CTL_DEL, slot.dataFd, nullptr);
        slot.dataWatched = false;
      }
    }
    return true;
  });
}

void H323MediaEngine::RunOffPool(const void* owner, std::function<void()> work) {
  H323MediaEngine* engine = theEngine.load();
  if (!onPoolThread || engine == nullptr) {
    work();
    return;
  }
  Impl& impl = *engine->impl;
  std::lock_guard<std::mutex> lock(impl.eventMutex);
  impl.events.push_back({owner, std::move(work)});
  impl.eventReady.notify_one();
}

void H323MediaEngine::CancelOffPool(const void* owner) {
  H323MediaEngine* engine = theEngine.load();
  if (engine == nullptr)
    return;
  Impl& impl = *engine->impl;
  std::unique_lock<std::mutex> lock(impl.eventMutex);
  std::erase_if(impl.events, [owner](const Impl::Event& event) { return event.owner == owner; });
  if (std::this_thread::get_id() == impl.eventThreadId)
    return;
  impl.eventDone.wait(lock, [&impl, owner] { return impl.runningOwner != owner; });
}
