/*
 * Runs kalcore's threads, mutexes, semaphores, sync points and timers against each other with real
 * threads and short real delays. Notifier targets such as Worker and TimerOwner are called on
 * another thread, record what they saw and then signal; the test body waits for that signal, or
 * for the thread's end, before it reads the records. Where something must not happen, a test
 * sleeps or waits a little and checks that it did not. PTimeInterval(50) is 50 milliseconds and
 * PTimeInterval(0, 5) five seconds, used as an upper limit on waits that should succeed.
 */
#include <gtest/gtest.h>

#include <kalcore/kalcore.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Body for notifier threads.
class Worker : public PObject {
  PCLASSINFO(Worker, PObject)

 public:
  std::atomic<int> calls{0};
  std::atomic<INT> lastParam{0};
  PSyncPoint done;
  // Plain fields, unlike the atomics above: Run writes them on its own thread, so read them only
  // after WaitForTermination has succeeded.
  PString seenName;
  PThread* seenCurrent = nullptr;

  PDECLARE_NOTIFIER(PThread, Worker, Run);
  PNotifier Make() { return PCREATE_NOTIFIER(Run); }
};

void Worker::Run(PThread& thread, INT extra) {
  seenName = thread.GetThreadName();
  seenCurrent = PThread::Current();
  lastParam = extra;
  ++calls;
  // Signalled last, so whoever wakes from done finds the fields above already filled in.
  done.Signal();
}

// A subclass thread that records its stack size from inside.
class StackThread : public PThread {
  PCLASSINFO(StackThread, PThread)

 public:
  // Resume belongs in the constructor body: by then the initialiser has set actual to 0 and cannot
  // overwrite the size that Main stores.
  explicit StackThread(PINDEX size) : PThread(size, NoAutoDeleteThread, NormalPriority, "StackThread") { Resume(); }
  // Main writes into this object, so the thread has to be over before its members go.
  ~StackThread() override { WaitForTermination(); }
  void Main() override {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the size is the one it really got, not the
    // one requested. The call fills attr, which is why attr is destroyed below.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &actual);
    pthread_attr_destroy(&attr);
  }
  size_t actual = 0;
};

class DeleteFlagThread : public PThread {
  PCLASSINFO(DeleteFlagThread, PThread)

 public:
  // The flag is bound before Resume, since from then on the thread may run, end and delete this
  // object. The flag itself belongs to the test and outlives it.
  explicit DeleteFlagThread(std::atomic<bool>& flag) : PThread(0, AutoDeleteThread), deleted(flag) { Resume(); }
  ~DeleteFlagThread() override { deleted = true; }
  void Main() override {}

 private:
  std::atomic<bool>& deleted;
};

}  // namespace

TEST(PThreadTest, NotifierThreadRunsWithParameterAndName) {
  Worker worker;
  PThread* thread = PThread::Create(worker.Make(), 42, PThread::NoAutoDeleteThread, PThread::LowPriority, "Worker1");
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(thread->WaitForTermination(PTimeInterval(0, 5)));
  EXPECT_TRUE(thread->IsTerminated());
  EXPECT_EQ(worker.calls, 1);
  EXPECT_EQ(worker.lastParam, 42);
  EXPECT_EQ(worker.seenName.str(), "Worker1");
  EXPECT_EQ(worker.seenCurrent, thread);
  // Created with NoAutoDeleteThread, so the test owns the object and may still query it after the
  // thread has ended.
  delete thread;
  EXPECT_EQ(PThread::Current(), nullptr);  // not a PThread
}

TEST(PThreadTest, AutoDeleteThreadDeletesItself) {
  std::atomic<bool> deleted{false};
  new DeleteFlagThread(deleted);
  // The object may be gone already, so only the flag is looked at: 500 polls of 10 ms give it
  // about five seconds.
  for (int i = 0; i < 500 && !deleted; ++i)
    PThread::Sleep(10);
  EXPECT_TRUE(deleted);

  Worker worker;
  PThread::Create(worker.Make(), 7);  // auto-delete by default
  EXPECT_TRUE(worker.done.Wait(PTimeInterval(0, 5)));
}

TEST(PThreadTest, StackSizeIsHonoured) {
  // The request for a single byte passes with whatever larger stack the thread gets, because the
  // check is only a lower bound.
  for (PINDEX size : {PINDEX(64 * 1024), PINDEX(1024 * 1024), PINDEX(1)}) {
    StackThread thread(size);
    thread.WaitForTermination();
    EXPECT_GE(thread.actual, size) << size;  // sanitizers may add to it
  }
}

TEST(PThreadTest, WaitWithTimeoutOnRunningThread) {
  PSyncPoint release;
  PThread* thread = PThread::Create(PNotifier([&](PObject&, INT) { release.Wait(); }), 0,
                                    PThread::NoAutoDeleteThread);
  // The thread is blocked on release, so 50 ms must run out, and a wait that times out must leave
  // the thread running.
  EXPECT_FALSE(thread->WaitForTermination(PTimeInterval(50)));
  EXPECT_FALSE(thread->IsTerminated());
  release.Signal();
  EXPECT_TRUE(thread->WaitForTermination(PTimeInterval(0, 5)));
  delete thread;
}

TEST(PMutexTest, RecursionAndExclusion) {
  PMutex mutex;
  mutex.Wait();
  mutex.Wait();  // re-entrant
  EXPECT_FALSE(mutex.WillBlock());
  std::atomic<bool> otherGot{false};
  PSyncPoint triedOnce;
  // Runs while the main thread holds the mutex twice. The two tries must fail without leaving a
  // trace; the untimed Wait then blocks until both holds are released.
  std::thread other([&] {
    EXPECT_TRUE(mutex.WillBlock());
    EXPECT_FALSE(mutex.Wait(PTimeInterval(30)));
    triedOnce.Signal();
    mutex.Wait();
    otherGot = true;
    mutex.Signal();
  });
  // Keeps both holds until the other thread has made its failing tries; releasing earlier could
  // let them succeed.
  triedOnce.Wait();
  mutex.Signal();
  PThread::Sleep(30);
  EXPECT_FALSE(otherGot);  // still held once
  mutex.Signal();
  other.join();
  EXPECT_TRUE(otherGot);

  // Counter under contention, through std::lock_guard and PWaitAndSignal.
  int counter = 0;
  // The counter is a plain int, so a lock that let two threads in could lose increments. Four
  // threads of 1000 rounds must give exactly 4000, half of each thread's rounds through either
  // guard.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (i % 2 == 0) {
          std::lock_guard<PMutex> lock(mutex);
          ++counter;
        } else {
          PWaitAndSignal lock(mutex);
          ++counter;
        }
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(counter, 4000);

  unsigned before = PAssertCount();
  mutex.Signal();  // not held: an assertion, and nothing breaks
  EXPECT_EQ(PAssertCount(), before + 1);
}

TEST(PMutexTest, AThreadThatRetakesAtOnceDoesNotStarveAWaiter) {
  PMutex mutex;
  // A timed wait that gives up must not hold up the queue behind it.
  mutex.Wait();
  std::thread quitter([&] {
    if (mutex.Wait(PTimeInterval(5))) {
      ADD_FAILURE() << "got a mutex that was held";
      mutex.Signal();
    }
  });
  quitter.join();
  std::thread next([&] { PWaitAndSignal lock(mutex); });
  PThread::Sleep(5);
  mutex.Signal();
  next.join();

  // The hog holds the mutex for a while, releases it and takes it again
  // straight away; a waiter queued meanwhile must get its turn.
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  PSyncPoint holding;
  // Left alone, the hog would go on for 300 rounds of 2 ms, about 600 ms. Its first round signals
  // holding, so the main thread queues up while the mutex is taken.
  std::thread hog([&] {
    for (int i = 0; i < 300 && !stop; ++i) {
      PWaitAndSignal lock(mutex);
      if (i == 0)
        holding.Signal();
      PThread::Sleep(2);
      ++rounds;
    }
  });
  holding.Wait();
  mutex.Wait();
  // Read while holding the mutex: rounds is only raised under it, so the value stands still. It
  // counts the rounds the hog finished before the waiter was served.
  const int roundsWhenServed = rounds;
  stop = true;
  mutex.Signal();
  hog.join();
  EXPECT_LT(roundsWhenServed, 10);
}

TEST(PSemaphoreTest, CountsUpToMaximum) {
  // Starts at one with a maximum of two. The first Wait takes it to zero, three Signals raise it
  // to two, and so exactly two of the last three Waits succeed.
  PSemaphore sem(1, 2);
  EXPECT_TRUE(sem.Wait(PTimeInterval(0)));
  EXPECT_TRUE(sem.WillBlock());
  EXPECT_FALSE(sem.Wait(PTimeInterval(20)));
  sem.Signal();
  sem.Signal();
  sem.Signal();  // beyond the maximum: dropped
  EXPECT_TRUE(sem.Wait(PTimeInterval(0)));
  EXPECT_TRUE(sem.Wait(PTimeInterval(0)));
  EXPECT_FALSE(sem.Wait(PTimeInterval(0)));

  PSyncPoint sync;
  std::thread t([&] {
    PThread::Sleep(20);
    sync.Signal();
  });
  EXPECT_TRUE(sync.Wait(PTimeInterval(0, 5)));
  t.join();
}

// The waiter sets the flag 30 ms after it wakes and before it acknowledges. A Signal that returned
// on the wake-up alone would find the flag still false.
TEST(PSyncPointAckTest, SignalWaitsForAcknowledge) {
  PSyncPointAck sync;
  std::atomic<bool> acknowledged{false};
  std::thread waiter([&] {
    sync.Wait();
    PThread::Sleep(30);
    acknowledged = true;
    sync.Acknowledge();
  });
  sync.Signal();
  EXPECT_TRUE(acknowledged);
  waiter.join();

  // Nobody waiting: the timed signal gives up and is withdrawn.
  EXPECT_FALSE(sync.Signal(PTimeInterval(20)));
  EXPECT_FALSE(sync.Wait(PTimeInterval(0)));
}

TEST(PReadWriteMutexTest, ReentranceAndExclusion) {
  // Nested on one thread without a time limit: a lock that did not know its own holder would hang
  // here rather than fail an expectation.
  PReadWriteMutex rw;
  // A writer may take read and write again; a reader may read again.
  rw.StartWrite();
  rw.StartRead();
  rw.StartWrite();
  rw.EndWrite();
  rw.EndRead();
  rw.EndWrite();
  rw.StartRead();
  rw.StartRead();
  rw.EndRead();
  rw.EndRead();

  // Readers share; a writer excludes them.
  std::atomic<int> readers{0};
  std::atomic<bool> writerInside{false};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        PReadWaitAndSignal lock(rw);
        ++readers;
        if (writerInside)
          overlap = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --readers;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      PWriteWaitAndSignal lock(rw);
      writerInside = true;
      if (readers > 0)
        overlap = true;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      writerInside = false;
    }
  });
  for (auto& t : threads)
    t.join();
  EXPECT_FALSE(overlap);

  // Two readers that both ask for write do not deadlock.
  auto upgrade = [&] {
    PReadWaitAndSignal r(rw);
    PThread::Sleep(10);
    PWriteWaitAndSignal w(rw);
  };
  std::thread a(upgrade);
  std::thread b(upgrade);
  a.join();
  b.join();
}

namespace {
class TimerOwner : public PObject {
  PCLASSINFO(TimerOwner, PObject)

 public:
  std::atomic<int> fired{0};
  // A semaphore rather than a sync point, so firings that come between two waits are counted, up
  // to 100, and not merged.
  PSemaphore firedSignal{0, 100};
  PTimer* stopFromInside = nullptr;
  // Counts and stops before it signals, so a test woken by firedSignal sees both done.
  void OnTimeout(PTimer&, INT) {
    ++fired;
    if (stopFromInside != nullptr)
      stopFromInside->Stop();  // from inside the notifier: must not hang
    firedSignal.Signal();
  }
};
}  // namespace

TEST(PTimerTest, OneShotRestartStopAndRepeat) {
  TimerOwner owner;
  PTimer timer;
  timer.SetNotifier(PNotifier::Make(&owner, &TimerOwner::OnTimeout));
  EXPECT_FALSE(timer.IsRunning());
  PTimeInterval start = PTimer::Tick();
  // Assigning an interval starts the timer for one shot.
  timer = PTimeInterval(50);
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(timer.GetResetTime().GetMilliSeconds(), 50);
  ASSERT_TRUE(owner.firedSignal.Wait(PTimeInterval(0, 5)));
  EXPECT_GE((PTimer::Tick() - start).GetMilliSeconds(), 50);
  EXPECT_FALSE(timer.IsRunning());  // one-shot
  EXPECT_EQ(owner.fired, 1);

  timer = PTimeInterval(200);
  timer.Stop();
  // Waits 300 ms, well past the 200 ms at which the stopped timer would have fired.
  EXPECT_FALSE(owner.firedSignal.Wait(PTimeInterval(300)));
  EXPECT_EQ(owner.fired, 1);

  owner.stopFromInside = &timer;
  timer.RunContinuous(PTimeInterval(10));
  ASSERT_TRUE(owner.firedSignal.Wait(PTimeInterval(0, 5)));
  PThread::Sleep(5);
  EXPECT_FALSE(timer.IsRunning());  // stopped by its own notifier

  // This plain pointer is read on the notifier's thread, so it is changed only while the timer is
  // stopped.
  owner.stopFromInside = nullptr;
  timer.RunContinuous(PTimeInterval(10));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(owner.firedSignal.Wait(PTimeInterval(0, 5)));
  timer.Stop();
  // Taken after Stop has returned; the 50 ms that follow would hold five more periods.
  int count = owner.fired;
  PThread::Sleep(50);
  EXPECT_EQ(owner.fired, count);  // nothing after Stop returned
}

TEST(PTimerTest, StopWaitsForRunningNotifier) {
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  PTimer timer;
  timer.SetNotifier(PNotifier([&](PObject&, INT) {
    inside = true;
    PThread::Sleep(100);
    finished = true;
  }));
  timer = PTimeInterval(1);
  // Stop must find the notifier already running; called sooner, it could cancel the timer before
  // it fired, and finished would stay false.
  while (!inside)
    PThread::Sleep(1);
  timer.Stop();
  EXPECT_TRUE(finished);
}
