/*
 * Moves bytes through a descriptor with time-outs, and lets one thread close a channel while
 * others are blocked in it. Each read or write enters a scope that counts it as busy; waiting
 * polls the descriptor together with an eventfd, which a close signals before it waits for the
 * count to fall to zero. Results are kept per direction as a normalised code and an errno value.
 * The indirect channel forwards to one or two sub-channels under a read-write lock, while its
 * driven calls use a pair of atomic counters instead, so that they need not wait for that lock.
 */
#include "kalcore/pchannel.h"

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "kalcore/pinternal.h"

namespace {

// Remaining milliseconds for poll (-1 = infinite).
class PollDeadline {
 public:
  // The end moment is fixed once, so polls repeated after a signal share one time-out: with 500
  // ms, a signal after 200 ms leaves about 300. A negative interval counts as zero, which still
  // polls once.
  explicit PollDeadline(const PTimeInterval& t) : infinite(t.IsInfinite()) {
    int64_t ms = t.GetMilliSeconds() > 0 ? t.GetMilliSeconds() : 0;
    if (!infinite)
      when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  int Remaining() const {
    if (infinite)
      return -1;
    // The cast rounds down, so less than a full millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
    if (left <= 0)
      return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }

 private:
  bool infinite;
  std::chrono::steady_clock::time_point when;
};

}  // namespace

PChannel::PChannel() : readTimeout(PTimeInterval::Max()), writeTimeout(PTimeInterval::Max()) {
  for (int i = 0; i < NumErrorGroups; ++i) {
    lastErrorCode[i] = NoError;
    lastErrorNumber[i] = 0;
  }
}

PChannel::~PChannel() {
  // Closes the descriptor directly, because a virtual InternalClose called here would no longer
  // reach a subclass. It does not wait for busy operations either: other threads must be done with
  // the channel before it is destroyed.
  int fd = os_handle.exchange(-1);
  if (fd >= 0)
    ::close(fd);
  if (wakeHandle >= 0)
    ::close(wakeHandle);
}

// ---------------------------------------------------------------------------

PChannel::IOScope::IOScope(PChannel& ch, ErrorGroup grp) : channel(ch), group(grp) {
  // The check and the count are one step under ioMutex. Otherwise Close could see a count of zero
  // and close the descriptor just before this operation used it.
  std::lock_guard<std::mutex> lock(channel.ioMutex);
  int handle = channel.os_handle.load();
  if (handle < 0 || channel.closing) {
    // A negative fd also tells the destructor that this scope was not counted.
    fd = -1;
    return;
  }
  ++channel.ioBusy;
  fd = handle;
}

PChannel::IOScope::~IOScope() {
  if (fd < 0)
    return;
  std::lock_guard<std::mutex> lock(channel.ioMutex);
  if (--channel.ioBusy == 0)
    channel.ioIdle.notify_all();
}

bool PChannel::IOScope::WaitFor(short events, const PTimeInterval& timeout) {
  {
    std::lock_guard<std::mutex> lock(channel.ioMutex);
    // Close sets the flag and signals under this same mutex. So either the flag is seen here, or
    // Close finds the wake handle already made and writes to it; no wake-up falls in between.
    if (channel.closing)
      return channel.SetErrorValues(Interrupted, EINTR, group);
    if (channel.wakeHandle < 0)
      channel.wakeHandle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wakeFd = channel.wakeHandle;
  }
  PollDeadline deadline(timeout);
  for (;;) {
    pollfd fds[2];
    fds[0].fd = fd;
    fds[0].events = events;
    fds[0].revents = 0;
    fds[1].fd = wakeFd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, deadline.Remaining());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return channel.ConvertOSError(-1, group);
    }
    // Tested before time-out and readiness, so a close wins even when data has arrived. The
    // eventfd is not read here and therefore stays signalled for the other waiting threads.
    if (wakeFd >= 0 && fds[1].revents != 0)
      return channel.SetErrorValues(Interrupted, EINTR, group);
    if (n == 0)
      return channel.SetErrorValues(Timeout, ETIMEDOUT, group);
    if ((fds[0].revents & POLLNVAL) != 0)
      return channel.SetErrorValues(NotOpen, EBADF, group);
    // Readable, writable, hung up or in error: the next call tells which.
    return true;
  }
}

// ---------------------------------------------------------------------------

bool PChannel::Open(int handle) {
  // A negative handle still closes the old descriptor, then leaves the channel closed and returns
  // false.
  if (IsOpen())
    Close();
  os_handle = handle;
  return handle >= 0;
}

// Blocking descriptors are polled before the read, since the read itself could not be timed or
// woken. Non-blocking ones are read at once and polled after EAGAIN. Either way one successful
// read ends the call, so the count may be less than len.
bool PChannel::Read(void* buf, PINDEX len) {
  lastReadCount = 0;
  IOScope io(*this, LastReadError);
  if (!io.IsOK())
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  // Has to return before the read: a result of 0 for an empty request would be taken for end of
  // input.
  if (len == 0)
    return SetErrorValues(NoError, 0, LastReadError);
  if (!nonBlocking && !neverBlocks && !io.WaitFor(POLLIN, readTimeout))
    return false;
  for (;;) {
    ssize_t n = ::read(io.GetFD(), buf, len);
    if (n > 0) {
      lastReadCount = static_cast<PINDEX>(n);
      return SetErrorValues(NoError, 0, LastReadError);
    }
    if (n == 0) {
      SetErrorValues(NoError, 0, LastReadError);
      return false;  // end of input
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Reached when nothing was there after all, for example because another reader took the data
      // first. The wait gets a fresh time-out.
      if (!io.WaitFor(POLLIN, readTimeout))
        return false;
      continue;
    }
    return ConvertOSError(-1, LastReadError);
  }
}

// The time-out applies to each wait, not to the whole buffer. With a PIPE_BUF of 4096, 10000 bytes
// go to a blocking descriptor in requests of at most 4096, each after its own poll. After a
// failure lastWriteCount tells how much was already taken.
bool PChannel::Write(const void* buf, PINDEX len) {
  lastWriteCount = 0;
  IOScope io(*this, LastWriteError);
  if (!io.IsOK())
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  const char* p = static_cast<const char*>(buf);
  PINDEX left = len;
  while (left > 0) {
    if (!nonBlocking && !neverBlocks && !io.WaitFor(POLLOUT, writeTimeout))
      return false;
    // A blocking descriptor that polled writable takes at least PIPE_BUF
    // without blocking; more could block past the time-out.
    PINDEX chunk = (!nonBlocking && !neverBlocks && left > PIPE_BUF) ? PIPE_BUF : left;
    ssize_t n = isSocket ? ::send(io.GetFD(), p, chunk, MSG_NOSIGNAL) : ::write(io.GetFD(), p, chunk);
    if (n >= 0) {
      p += n;
      left -= static_cast<PINDEX>(n);
      lastWriteCount += static_cast<PINDEX>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A blocking descriptor is polled at the top of the loop, so just the non-blocking kind
      // waits here.
      if (nonBlocking && !io.WaitFor(POLLOUT, writeTimeout))
        return false;
      continue;
    }
    return ConvertOSError(-1, LastWriteError);
  }
  return SetErrorValues(NoError, 0, LastWriteError);
}

// Each Read overwrites lastReadCount with its own part, so the total is put back at the end. Asked
// for 10 bytes, a read of 4 followed by end of input gives false and a count of 4. A length of 0
// succeeds without calling Read.
bool PChannel::ReadBlock(void* buf, PINDEX len) {
  char* p = static_cast<char*>(buf);
  PINDEX total = 0;
  while (total < len) {
    if (!Read(p + total, len - total)) {
      lastReadCount = total;
      return false;
    }
    total += GetLastReadCount();
  }
  lastReadCount = total;
  return true;
}

// Reads in pieces of up to 4096 bytes, so a large len takes no memory before data arrives. A
// failure after some data still returns that data; the read error values tell why it stopped.
PString PChannel::ReadString(PINDEX len) {
  std::string out;
  char buf[4096];
  while (out.size() < len) {
    PINDEX want = len - out.size();
    if (want > sizeof(buf))
      want = sizeof(buf);
    if (!Read(buf, want))
      break;
    out.append(buf, GetLastReadCount());
  }
  lastReadCount = out.size();
  return PString(std::move(out));
}

int PChannel::ReadChar() {
  // Unsigned, so the byte 0xFF is returned as 255 and cannot be mistaken for the failure value -1.
  unsigned char c;
  if (!Read(&c, 1))
    return -1;
  return c;
}

bool PChannel::WriteString(const PString& str) {
  return Write(str.c_str(), str.GetLength());
}

bool PChannel::WriteChar(int c) {
  char ch = static_cast<char>(c);
  return Write(&ch, 1);
}

// Works in three steps: mark the channel as closing and wake the waiters, wait until the busy
// scopes have left, then close the descriptor. Closing it earlier could let the system give its
// number to another file while a thread here still reads from it. A second caller meanwhile gets
// NotOpen.
bool PChannel::Close() {
  {
    std::unique_lock<std::mutex> lock(ioMutex);
    if (os_handle.load() < 0 || closing)
      return SetErrorValues(NotOpen, EBADF);
    closing = true;
    if (wakeHandle >= 0) {
      uint64_t one = 1;
      (void)!::write(wakeHandle, &one, sizeof(one));
    }
    // The wait releases ioMutex, which the departing scopes need to lower the count. A thread that
    // calls Close from inside its own scope would wait for itself for ever.
    ioIdle.wait(lock, [this] { return ioBusy == 0; });
  }
  bool ok = InternalClose();
  std::lock_guard<std::mutex> lock(ioMutex);
  closing = false;
  // The eventfd is still signalled. It is dropped so that a reopened channel makes a new one and
  // its first wait is not interrupted at once.
  if (wakeHandle >= 0) {
    ::close(wakeHandle);
    wakeHandle = -1;
  }
  return ok;
}

bool PChannel::InternalClose() {
  int fd = os_handle.exchange(-1);
  if (fd < 0)
    return SetErrorValues(NotOpen, EBADF);
  // The descriptor is gone even when close reports an error.
  return ConvertOSError(::close(fd));
}

bool PChannel::Shutdown(ShutdownValue) {
  return SetErrorValues(BadParameter, EINVAL);
}

PChannel::Errors PChannel::GetErrorCode(ErrorGroup group) const {
  std::lock_guard<std::mutex> lock(errorMutex);
  // A group out of range reads the general values instead of going past the array.
  return lastErrorCode[group < NumErrorGroups ? group : LastGeneralError];
}

int PChannel::GetErrorNumber(ErrorGroup group) const {
  std::lock_guard<std::mutex> lock(errorMutex);
  return lastErrorNumber[group < NumErrorGroups ? group : LastGeneralError];
}

PString PChannel::GetErrorText(ErrorGroup group) const {
  Errors code;
  int number;
  {
    // Code and number are copied under one lock, so they belong to the same failure.
    std::lock_guard<std::mutex> lock(errorMutex);
    ErrorGroup g = group < NumErrorGroups ? group : LastGeneralError;
    code = lastErrorCode[g];
    number = lastErrorNumber[g];
  }
  return GetErrorText(code, number);
}

PString PChannel::GetErrorText(Errors code, int osError) {
  // The system's text is more exact than the normalised one: MapOSError turns both ENOENT and
  // ECONNREFUSED into NotFound. Time-outs and interruptions keep the channel's own wording.
  if (osError != 0 && code != Timeout && code != Interrupted)
    return PString(kalcore_internal::ErrnoText(osError));
  // Indexed by Errors, so the order must follow that enum.
  static const char* const texts[NumNormalisedErrors] = {
      "No error",          "File not found",          "File already exists",  "Disk full",
      "Access denied",     "Device in use",           "Invalid parameter",    "Out of memory",
      "Channel not open",  "Timeout",                 "Interrupted",          "Data buffer too small",
      "Miscellaneous error", "Protocol failure"};
  if (code >= 0 && code < NumNormalisedErrors)
    return texts[code];
  return "Unknown error";
}

// The general slot is written whatever the group, so it holds the latest result of either
// direction, successes included.
bool PChannel::SetErrorValues(Errors code, int osError, ErrorGroup group) {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (group < NumErrorGroups) {
    lastErrorCode[group] = code;
    lastErrorNumber[group] = osError;
  }
  lastErrorCode[LastGeneralError] = code;
  lastErrorNumber[LastGeneralError] = osError;
  return code == NoError;
}

PChannel::Errors PChannel::MapOSError(int osError) {
  switch (osError) {
    case 0: return NoError;
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED: return NotFound;
    case EEXIST: return FileExists;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return DiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return AccessDenied;
    case EBUSY:
    case ETXTBSY:
    case EADDRINUSE: return DeviceInUse;
    case EINVAL:
    case EFAULT:
    case ENAMETOOLONG:
    case EISDIR:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT: return BadParameter;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE: return NoMemory;
    case EBADF:
    case ENOTCONN:
    case ENOTSOCK: return NotOpen;
    case EAGAIN:
    case ETIMEDOUT: return Timeout;
    case EINTR: return Interrupted;
    case EMSGSIZE: return BufferTooSmall;
    case EPROTO:
    case EPROTONOSUPPORT: return ProtocolFailure;
    default: return Miscellaneous;
  }
}

bool PChannel::ConvertOSError(int libcResult, ErrorGroup group) {
  if (libcResult >= 0)
    return SetErrorValues(NoError, 0, group);
  // Copied first, before another call can change errno.
  int err = errno;
  return SetErrorValues(MapOSError(err), err, group);
}

bool PChannel::StartDriven(bool) { return false; }

PChannel::DrivenResult PChannel::ReadDriven(void*, PINDEX) {
  lastReadCount = 0;
  return DrivenEnded;
}

PChannel::DrivenResult PChannel::WriteDriven(const void*, PINDEX) {
  lastWriteCount = 0;
  return DrivenEnded;
}

// ---------------------------------------------------------------------------

PIndirectChannel::DrivenGate::DrivenGate(PIndirectChannel& c) : channel(c) {
  // The gate is shut first and the users are counted down afterwards, while EnterDriven adds
  // itself first and then looks at the gate. With these sequentially consistent atomics at least
  // one side sees the other, so no driven call uses a pointer that is being changed. Reversing
  // either order breaks this. The gate is a count rather than a flag.
  channel.drivenGateShut.fetch_add(1);
  while (channel.drivenUsers.load() != 0)
    std::this_thread::yield();
}

PIndirectChannel::DrivenGate::~DrivenGate() { channel.drivenGateShut.fetch_sub(1); }

bool PIndirectChannel::EnterDriven() {
  drivenUsers.fetch_add(1);
  if (drivenGateShut.load() == 0)
    return true;
  drivenUsers.fetch_sub(1);
  return false;
}

bool PIndirectChannel::StartDriven(bool reading) {
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* channel = reading ? readChannel : writeChannel;
  return channel != nullptr && channel->StartDriven(reading);
}

PChannel::DrivenResult PIndirectChannel::ReadDriven(void* buf, PINDEX len) {
  lastReadCount = 0;
  if (!EnterDriven())
    return DrivenNoFrame;
  DrivenResult result = DrivenEnded;
  // The pointer is read without channelPointerMutex; being counted in drivenUsers is what keeps
  // the sub-channel in place until LeaveDriven.
  if (readChannel != nullptr) {
    result = readChannel->ReadDriven(buf, len);
    lastReadCount = readChannel->GetLastReadCount();
  }
  LeaveDriven();
  return result;
}

PChannel::DrivenResult PIndirectChannel::WriteDriven(const void* buf, PINDEX len) {
  lastWriteCount = 0;
  if (!EnterDriven())
    return DrivenNoFrame;
  DrivenResult result = DrivenEnded;
  if (writeChannel != nullptr) {
    result = writeChannel->WriteDriven(buf, len);
    lastWriteCount = writeChannel->GetLastWriteCount();
  }
  LeaveDriven();
  return result;
}

PIndirectChannel::~PIndirectChannel() {
  // In a destructor this runs this class's Close, not a subclass's override.
  Close();
}

bool PIndirectChannel::Open(PChannel* readAndWrite, bool autoDelete) {
  return Open(readAndWrite, readAndWrite, autoDelete, autoDelete);
}

bool PIndirectChannel::Open(PChannel* read, PChannel* write, bool autoDeleteRead, bool autoDeleteWrite) {
  // Only the test is done under the read lock. Close takes the write lock itself, so calling it
  // with the read lock held would block on its own caller.
  bool hasChannels;
  {
    PReadWaitAndSignal lock(channelPointerMutex);
    hasChannels = readChannel != nullptr || writeChannel != nullptr;
  }
  if (hasChannels)
    Close();
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    DrivenGate gate(*this);
    readChannel = read;
    readAutoDelete = autoDeleteRead;
    writeChannel = write;
    writeAutoDelete = autoDeleteWrite;
  }
  // The pointers are already stored at this point, so after a failed Open the sub-channels stay
  // attached, and a later Close deletes the owned ones.
  if (read == nullptr && write == nullptr)
    return SetErrorValues(BadParameter, EINVAL);
  if (!IsOpen())
    return SetErrorValues(NotOpen, EBADF);
  return OnOpen();
}

bool PIndirectChannel::SetReadChannel(PChannel* channel, bool autoDelete) {
  PWriteWaitAndSignal lock(channelPointerMutex);
  DrivenGate gate(*this);
  // The old channel is kept if the write side still uses it or if it is being set again, as
  // deleting it would leave a dangling pointer.
  if (readChannel != nullptr && readAutoDelete && readChannel != writeChannel && readChannel != channel)
    delete readChannel;
  readChannel = channel;
  readAutoDelete = autoDelete;
  return channel != nullptr;
}

bool PIndirectChannel::SetWriteChannel(PChannel* channel, bool autoDelete) {
  PWriteWaitAndSignal lock(channelPointerMutex);
  DrivenGate gate(*this);
  if (writeChannel != nullptr && writeAutoDelete && writeChannel != readChannel && writeChannel != channel)
    delete writeChannel;
  writeChannel = channel;
  writeAutoDelete = autoDelete;
  return channel != nullptr;
}

// Ownership passes to the caller, since the pointer is cleared without a delete. To get back two
// different sub-channels, detach the read side and the write side one after the other.
PChannel* PIndirectChannel::Detach(ShutdownValue option) {
  PWriteWaitAndSignal lock(channelPointerMutex);
  DrivenGate gate(*this);
  PChannel* result = nullptr;
  switch (option) {
    case ShutdownRead:
      result = readChannel;
      readChannel = nullptr;
      break;
    case ShutdownWrite:
      result = writeChannel;
      writeChannel = nullptr;
      break;
    default:
      result = writeChannel != nullptr ? writeChannel : readChannel;
      readChannel = nullptr;
      writeChannel = nullptr;
      break;
  }
  return result;
}

bool PIndirectChannel::Read(void* buf, PINDEX len) {
  PReadWaitAndSignal lock(channelPointerMutex);
  lastReadCount = 0;
  if (readChannel == nullptr)
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  // The time-out is handed down on each call, so a change on this object takes effect at the next
  // read. The read lock is held throughout: it keeps the sub-channel from being deleted and still
  // lets a Write run in parallel.
  readChannel->SetReadTimeout(readTimeout);
  bool ok = readChannel->Read(buf, len);
  lastReadCount = readChannel->GetLastReadCount();
  SetErrorValues(readChannel->GetErrorCode(LastReadError), readChannel->GetErrorNumber(LastReadError),
                 LastReadError);
  return ok;
}

bool PIndirectChannel::Write(const void* buf, PINDEX len) {
  PReadWaitAndSignal lock(channelPointerMutex);
  lastWriteCount = 0;
  if (writeChannel == nullptr)
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  writeChannel->SetWriteTimeout(writeTimeout);
  bool ok = writeChannel->Write(buf, len);
  lastWriteCount = writeChannel->GetLastWriteCount();
  SetErrorValues(writeChannel->GetErrorCode(LastWriteError), writeChannel->GetErrorNumber(LastWriteError),
                 LastWriteError);
  return ok;
}

bool PIndirectChannel::Close() {
  {
    // Closing first (under the read lock) wakes a thread blocked in a
    // sub-channel, which then lets go of its read lock.
    PReadWaitAndSignal lock(channelPointerMutex);
    if (readChannel == nullptr && writeChannel == nullptr)
      return SetErrorValues(NotOpen, EBADF);
    if (readChannel != nullptr)
      readChannel->Close();
    if (writeChannel != nullptr && writeChannel != readChannel)
      writeChannel->Close();
  }
  // Between the two locks another thread may have finished the same Close; the pointers are then
  // null and nothing is deleted twice.
  PWriteWaitAndSignal lock(channelPointerMutex);
  DrivenGate gate(*this);
  if (readChannel != nullptr && readAutoDelete && readChannel != writeChannel)
    delete readChannel;
  // A channel that serves both sides is skipped by the delete above and removed here once, if
  // either side owns it.
  if (writeChannel != nullptr && (writeAutoDelete || (writeChannel == readChannel && readAutoDelete)))
    delete writeChannel;
  readChannel = nullptr;
  writeChannel = nullptr;
  return SetErrorValues(NoError, 0);
}

bool PIndirectChannel::IsOpen() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  return (readChannel != nullptr && readChannel->IsOpen()) || (writeChannel != nullptr && writeChannel->IsOpen());
}

PString PIndirectChannel::GetName() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  if (readChannel != nullptr)
    return readChannel->GetName();
  if (writeChannel != nullptr)
    return writeChannel->GetName();
  return PString();
}

bool PIndirectChannel::Shutdown(ShutdownValue value) {
  PReadWaitAndSignal lock(channelPointerMutex);
  bool ok = true;
  if (readChannel != nullptr)
    ok = readChannel->Shutdown(value);
  // The write side's call stands before the && so that it is shut down even when the read side
  // failed.
  if (writeChannel != nullptr && writeChannel != readChannel)
    ok = writeChannel->Shutdown(value) && ok;
  return ok;
}

PChannel* PIndirectChannel::GetBaseReadChannel() {
  PReadWaitAndSignal lock(channelPointerMutex);
  // Nested indirect channels pass the question on until a channel answers with itself.
  return readChannel != nullptr ? readChannel->GetBaseReadChannel() : nullptr;
}

PChannel* PIndirectChannel::GetBaseWriteChannel() {
  PReadWaitAndSignal lock(channelPointerMutex);
  return writeChannel != nullptr ? writeChannel->GetBaseWriteChannel() : nullptr;
}
