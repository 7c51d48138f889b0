#include "kalcore/psync.h"

#include <chrono>

namespace {

// An absolute deadline on the steady clock; Max() never expires.
struct Deadline {
  explicit Deadline(const PTimeInterval& t)
      : infinite(t.IsInfinite()),
        when(std::chrono::steady_clock::now() +
             std::chrono::milliseconds(t.IsInfinite() ? 0 : (t.GetMilliSeconds() > 0 ? t.GetMilliSeconds() : 0))) {}
  bool infinite;
  std::chrono::steady_clock::time_point when;
};

}  // namespace

// ---------------------------------------------------------------------------

bool PMutex::TakeTurn(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline) {
  const uint64_t ticket = nextTicket++;
  auto myTurn = [this, ticket] { return lockCount == 0 && serving == ticket; };
  if (deadline == nullptr)
    released.wait(lock, myTurn);
  else if (!released.wait_until(lock, *deadline, myTurn)) {
    // The turn is still ahead (the holder's ticket is the one served), so
    // it is skipped when it comes.
    abandoned.insert(ticket);
    return false;
  }
  owner = std::this_thread::get_id();
  lockCount = 1;
  return true;
}

void PMutex::Wait() {
  std::unique_lock<std::mutex> lock(guard);
  if (lockCount > 0 && owner == std::this_thread::get_id()) {
    ++lockCount;
    return;
  }
  TakeTurn(lock, nullptr);
}

bool PMutex::Wait(const PTimeInterval& timeout) {
  Deadline deadline(timeout);
  std::unique_lock<std::mutex> lock(guard);
  if (lockCount > 0 && owner == std::this_thread::get_id()) {
    ++lockCount;
    return true;
  }
  if (deadline.infinite)
    return TakeTurn(lock, nullptr);
  // A try that would have to queue takes no ticket.
  if (deadline.when <= std::chrono::steady_clock::now() && !(lockCount == 0 && serving == nextTicket))
    return false;
  return TakeTurn(lock, &deadline.when);
}

void PMutex::Signal() {
  std::unique_lock<std::mutex> lock(guard);
  if (lockCount == 0 || owner != std::this_thread::get_id()) {
    lock.unlock();
    PAssertAlways("PMutex signalled by a thread that does not own it");
    return;
  }
  if (--lockCount == 0) {
    owner = std::thread::id();
    do
      ++serving;
    while (abandoned.erase(serving) > 0);
    // Under the lock, so that a waiter that returns and destroys the object
    // cannot do so while we still touch it. All: only the waiter whose turn
    // it is goes on.
    released.notify_all();
  }
}

bool PMutex::WillBlock() const {
  std::lock_guard<std::mutex> lock(guard);
  return lockCount > 0 && owner != std::this_thread::get_id();
}

bool PMutex::IsLockedByCurrentThread() const {
  std::lock_guard<std::mutex> lock(guard);
  return lockCount > 0 && owner == std::this_thread::get_id();
}

// ---------------------------------------------------------------------------

PSemaphore::PSemaphore(unsigned initial, unsigned maximum)
    : count(initial), initialCount(initial), maximumCount(maximum > 0 ? maximum : 1) {
  if (count > maximumCount)
    count = maximumCount;
}

void PSemaphore::Wait() {
  std::unique_lock<std::mutex> lock(guard);
  available.wait(lock, [this] { return count > 0; });
  --count;
}

bool PSemaphore::Wait(const PTimeInterval& timeout) {
  Deadline deadline(timeout);
  std::unique_lock<std::mutex> lock(guard);
  if (deadline.infinite)
    available.wait(lock, [this] { return count > 0; });
  else if (!available.wait_until(lock, deadline.when, [this] { return count > 0; }))
    return false;
  --count;
  return true;
}

void PSemaphore::Signal() {
  // Notify under the lock: the waiter may destroy the semaphore as soon as
  // its Wait returns.
  std::lock_guard<std::mutex> lock(guard);
  if (count >= maximumCount)
    return;
  ++count;
  available.notify_all();
}

bool PSemaphore::WillBlock() const {
  std::lock_guard<std::mutex> lock(guard);
  return count == 0;
}

// ---------------------------------------------------------------------------

void PSyncPointAck::Signal() {
  Signal(PTimeInterval::Max());
}

bool PSyncPointAck::Signal(const PTimeInterval& wait) {
  {
    // A late acknowledgement of an earlier signal must not count for this one.
    std::lock_guard<std::mutex> lock(ack.guard);
    ack.count = 0;
  }
  PSyncPoint::Signal();
  if (ack.Wait(wait))
    return true;
  // Not taken in time: withdraw the signal if nobody has taken it yet.
  std::lock_guard<std::mutex> lock(guard);
  count = 0;
  return false;
}

void PSyncPointAck::Acknowledge() {
  ack.Signal();
}

// ---------------------------------------------------------------------------

void PReadWriteMutex::StartRead() {
  std::unique_lock<std::mutex> lock(guard);
  Nest& nest = nesting[std::this_thread::get_id()];
  if (nest.writers > 0 || nest.readers > 0) {
    ++nest.readers;  // already inside: never wait (a waiting writer would deadlock us)
    return;
  }
  changed.wait(lock, [this] { return !writing && waitingWriters == 0; });
  ++activeReaders;
  nest.readers = 1;
  nest.countedRead = true;
}

void PReadWriteMutex::EndRead() {
  std::unique_lock<std::mutex> lock(guard);
  auto it = nesting.find(std::this_thread::get_id());
  if (it == nesting.end() || it->second.readers == 0) {
    lock.unlock();
    PAssertAlways("PReadWriteMutex::EndRead without StartRead");
    return;
  }
  Nest& nest = it->second;
  bool notify = false;
  if (--nest.readers == 0 && nest.countedRead) {
    nest.countedRead = false;
    --activeReaders;
    notify = true;
  }
  if (nest.readers == 0 && nest.writers == 0)
    nesting.erase(it);
  if (notify)
    changed.notify_all();
}

void PReadWriteMutex::StartWrite() {
  std::unique_lock<std::mutex> lock(guard);
  Nest& nest = nesting[std::this_thread::get_id()];
  if (nest.writers > 0) {
    ++nest.writers;
    return;
  }
  // A reader asking for write gives its read up while it waits (otherwise two
  // such threads would deadlock); it is a reader again after EndWrite.
  if (nest.countedRead) {
    nest.countedRead = false;
    --activeReaders;
    changed.notify_all();
  }
  ++waitingWriters;
  changed.wait(lock, [this] { return !writing && activeReaders == 0; });
  --waitingWriters;
  writing = true;
  nest.writers = 1;
}

void PReadWriteMutex::EndWrite() {
  std::unique_lock<std::mutex> lock(guard);
  auto it = nesting.find(std::this_thread::get_id());
  if (it == nesting.end() || it->second.writers == 0) {
    lock.unlock();
    PAssertAlways("PReadWriteMutex::EndWrite without StartWrite");
    return;
  }
  Nest& nest = it->second;
  if (--nest.writers > 0)
    return;
  writing = false;
  if (nest.readers > 0) {
    ++activeReaders;
    nest.countedRead = true;
  } else {
    nesting.erase(it);
  }
  changed.notify_all();
}
