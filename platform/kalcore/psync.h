// Synchronisation: re-entrant mutex, semaphore, sync points, read-write mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kalcore/ptime.h"

class PSync : public PObject {
  PCLASSINFO(PSync, PObject)

 public:
  virtual void Wait() = 0;
  virtual bool Wait(const PTimeInterval& timeout) = 0;
  virtual void Signal() = 0;
};

// Re-entrant: the owning thread may Wait again; each Wait needs a Signal.
class PMutex : public PSync {
  PCLASSINFO(PMutex, PSync)

 public:
  PMutex() = default;
  PMutex(const PMutex&) = delete;
  PMutex& operator=(const PMutex&) = delete;

  void Wait() override;
  bool Wait(const PTimeInterval& timeout) override;
  void Signal() override;
  // True when a Wait from this thread would block now.
  bool WillBlock() const;
  bool IsLockedByCurrentThread() const;

  void lock() { Wait(); }
  void unlock() { Signal(); }
  bool try_lock() { return Wait(PTimeInterval(0)); }

 private:
  // Waiters are served in arrival order: a thread that releases the mutex
  // and at once takes it again must not starve the others.
  bool TakeTurn(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline);

  mutable std::mutex guard;
  std::condition_variable released;
  std::thread::id owner;
  unsigned lockCount = 0;
  uint64_t nextTicket = 0;
  uint64_t serving = 0;
  std::set<uint64_t> abandoned;  // tickets of timed waits that gave up
};

using PTimedMutex = PMutex;
using PCriticalSection = PMutex;

class PWaitAndSignal {
 public:
  explicit PWaitAndSignal(PSync& s, bool wait = true) : sync(s) {
    if (wait)
      sync.Wait();
  }
  explicit PWaitAndSignal(const PSync& s, bool wait = true) : PWaitAndSignal(const_cast<PSync&>(s), wait) {}
  PWaitAndSignal(const PWaitAndSignal&) = delete;
  PWaitAndSignal& operator=(const PWaitAndSignal&) = delete;
  ~PWaitAndSignal() { sync.Signal(); }

 private:
  PSync& sync;
};

class PSyncPointAck;

class PSemaphore : public PSync {
  PCLASSINFO(PSemaphore, PSync)

 public:
  PSemaphore(unsigned initial, unsigned maximum);
  PSemaphore(const PSemaphore&) = delete;
  PSemaphore& operator=(const PSemaphore&) = delete;

  void Wait() override;
  bool Wait(const PTimeInterval& timeout) override;
  // Counts up to the maximum; further signals are dropped.
  void Signal() override;
  bool WillBlock() const;
  unsigned GetInitialCount() const { return initialCount; }
  unsigned GetMaxCount() const { return maximumCount; }

 protected:
  friend class PSyncPointAck;
  mutable std::mutex guard;
  std::condition_variable available;
  unsigned count;
  unsigned initialCount;
  unsigned maximumCount;
};

// Auto-reset event.
class PSyncPoint : public PSemaphore {
  PCLASSINFO(PSyncPoint, PSemaphore)

 public:
  PSyncPoint() : PSemaphore(0, 1) {}
};

// Signal() blocks until the waiter has called Acknowledge().
class PSyncPointAck : public PSyncPoint {
  PCLASSINFO(PSyncPointAck, PSyncPoint)

 public:
  void Signal() override;
  // Returns false when not acknowledged within `wait`.
  bool Signal(const PTimeInterval& wait);
  void Acknowledge();

 private:
  PSyncPoint ack;
};

// Many readers or one writer; writers go first. Re-entrant per thread: a
// writer may take read or write again; a reader may take read again. A reader
// taking write gives up its read while it waits and has it back after EndWrite.
class PReadWriteMutex : public PObject {
  PCLASSINFO(PReadWriteMutex, PObject)

 public:
  PReadWriteMutex() = default;
  PReadWriteMutex(const PReadWriteMutex&) = delete;
  PReadWriteMutex& operator=(const PReadWriteMutex&) = delete;

  void StartRead();
  void EndRead();
  void StartWrite();
  void EndWrite();

 private:
  struct Nest {
    unsigned readers = 0;
    unsigned writers = 0;
    bool countedRead = false;  // this thread is one of activeReaders
  };
  std::mutex guard;
  std::condition_variable changed;
  std::map<std::thread::id, Nest> nesting;
  unsigned activeReaders = 0;  // threads holding read (not counting nesting)
  unsigned waitingWriters = 0;
  bool writing = false;
};

class PReadWaitAndSignal {
 public:
  explicit PReadWaitAndSignal(PReadWriteMutex& m, bool start = true) : mutex(m) {
    if (start)
      mutex.StartRead();
  }
  explicit PReadWaitAndSignal(const PReadWriteMutex& m, bool start = true)
      : PReadWaitAndSignal(const_cast<PReadWriteMutex&>(m), start) {}
  PReadWaitAndSignal(const PReadWaitAndSignal&) = delete;
  PReadWaitAndSignal& operator=(const PReadWaitAndSignal&) = delete;
  ~PReadWaitAndSignal() { mutex.EndRead(); }

 private:
  PReadWriteMutex& mutex;
};

class PWriteWaitAndSignal {
 public:
  explicit PWriteWaitAndSignal(PReadWriteMutex& m, bool start = true) : mutex(m) {
    if (start)
      mutex.StartWrite();
  }
  explicit PWriteWaitAndSignal(const PReadWriteMutex& m, bool start = true)
      : PWriteWaitAndSignal(const_cast<PReadWriteMutex&>(m), start) {}
  PWriteWaitAndSignal(const PWriteWaitAndSignal&) = delete;
  PWriteWaitAndSignal& operator=(const PWriteWaitAndSignal&) = delete;
  ~PWriteWaitAndSignal() { mutex.EndWrite(); }

 private:
  PReadWriteMutex& mutex;
};
