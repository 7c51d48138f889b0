/*
 * Runs threads on top of pthreads and fires timers from one shared background thread. Resume
 * creates the thread, and StartRoutine, on the new thread, records its kernel id, applies name and
 * priority, calls Main and then marks the object Terminated to wake those waiting for it. The
 * fields that describe a thread's state are guarded by its stateMutex. Timers hold little
 * themselves: they forward to PTimerList, whose mutex guards the schedule and the timers'
 * notifiers, and whose loop sleeps until the earliest due time and calls the notifier with the
 * mutex released.
 */
#include "kalcore/pthread.h"

#include <limits.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <unordered_map>

#include "kalcore/ptrace.h"

namespace {

// Set by StartRoutine; null on threads not started through PThread, such as the main thread and
// the timer thread.
thread_local PThread* currentThread = nullptr;
// Lowest usable address of the calling thread's stack, found when first asked.
thread_local char* stackLow = nullptr;

// Body of PThread::Create.
class PNotifierThread : public PThread {
  PCLASSINFO(PNotifierThread, PThread)

 public:
  PNotifierThread(const PNotifier& notifier, INT parameter, AutoDeleteFlag deletion, Priority priority,
                  const PString& name, PINDEX stack)
      : PThread(stack, deletion, priority, name), body(notifier), param(parameter) {}
  void Main() override { body(*this, param); }

 private:
  PNotifier body;
  INT param;
};

// Raises the request to the system minimum and rounds it up to whole pages, as
// pthread_attr_setstacksize may refuse other sizes. With 4096-byte pages and a minimum of 16384, a
// request of 20000 gives (20000 + 4095) / 4096 = 5 pages, or 20480.
size_t EffectiveStackSize(PINDEX requested) {
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0)
    page = 4096;
  long minimum = sysconf(_SC_THREAD_STACK_MIN);
  if (minimum <= 0)
    minimum = PTHREAD_STACK_MIN;
  size_t size = requested < static_cast<size_t>(minimum) ? static_cast<size_t>(minimum) : requested;
  size_t p = static_cast<size_t>(page);
  return (size + p - 1) / p * p;
}

// A higher nice value means less processor time, so the low priorities are the positive ones.
int NiceValue(PThread::Priority priority) {
  switch (priority) {
    case PThread::LowestPriority: return 10;
    case PThread::LowPriority: return 5;
    case PThread::HighPriority: return -5;
    case PThread::HighestPriority: return -10;
    default: return 0;
  }
}

}  // namespace

PThread::PThread(PINDEX stack, AutoDeleteFlag deletion, Priority prio, const PString& name)
    : stackSize(stack), autoDelete(deletion == AutoDeleteThread), priority(prio), threadName(name) {}

PThread::~PThread() {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (!started || autoDelete)
    return;
  if (currentThread == this) {
    // Deleted from inside its own Main: nobody can join it any more.
    if (!joined) {
      joined = true;
      pthread_detach(threadId);
    }
    return;
  }
  // Deleting a started thread from another one blocks here until its Main has returned. The flag
  // joined is set before the lock is released, because joining a pthread twice is undefined.
  stateChanged.wait(lock, [this] { return state == State::Terminated; });
  if (!joined) {
    joined = true;
    lock.unlock();
    pthread_join(threadId, nullptr);
  }
}

// When the thread cannot be started the object is deleted here, also with auto-delete, since no
// thread exists to do it. After success an auto-delete thread may finish at any time, so the
// returned pointer may already be stale.
PThread* PThread::Create(const PNotifier& body, INT param, AutoDeleteFlag deletion, Priority priority,
                         const PString& name, PINDEX stack) {
  auto* thread = new PNotifierThread(body, param, deletion, priority, name, stack);
  if (!thread->Resume()) {
    delete thread;
    return nullptr;
  }
  return thread;
}

// Starts the thread at most once: started stays true after Main has ended, so a later call returns
// true and does nothing. The mutex is held across pthread_create, which makes the new thread wait
// at its first lock until threadId, started and state are set.
bool PThread::Resume() {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (started)
    return true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With a stack size of 0 the attribute is left alone and the system default applies.
  if (stackSize > 0)
    pthread_attr_setstacksize(&attr, EffectiveStackSize(stackSize));
  // Nobody joins an auto-delete thread, so it is created detached and its resources are freed when
  // it ends.
  if (autoDelete)
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(&threadId, &attr, &PThread::StartRoutine, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    // stateMutex is held here and is not recursive, so the name is read directly and not through
    // GetThreadName.
    PTRACE(1, "PThread\tCould not start thread " << threadName << ": error " << err);
    return false;
  }
  started = true;
  state = State::Running;
  // Nothing after this: an auto-delete thread may be gone once we unlock.
  return true;
}

void* PThread::StartRoutine(void* arg) {
  auto* thread = static_cast<PThread*>(arg);
  currentThread = thread;
  {
    std::lock_guard<std::mutex> lock(thread->stateMutex);
    thread->kernelId = static_cast<pid_t>(syscall(SYS_gettid));
    // Linux limits a thread name to 16 bytes with the terminating zero, hence the first 15
    // characters.
    if (!thread->threadName.IsEmpty())
      pthread_setname_np(pthread_self(), thread->threadName.Left(15).c_str());
  }
  thread->ApplyPriority();

  thread->Main();

  bool deleteSelf;
  {
    std::lock_guard<std::mutex> lock(thread->stateMutex);
    thread->state = State::Terminated;
    // Copied under the lock: once it is released, another thread may destroy an object that does
    // not delete itself, so it is not touched again.
    deleteSelf = thread->autoDelete;
    thread->stateChanged.notify_all();
  }
  currentThread = nullptr;
  if (deleteSelf) {
    currentThread = thread;  // so the destructor knows it runs on its own thread
    delete thread;
    currentThread = nullptr;
  }
  return nullptr;
}

// The id and the priority are copied under the lock and the system call is made without it. A zero
// id means that StartRoutine has not recorded one yet; it calls this method itself once it has, so
// a priority set before the start is not lost. On Linux, setpriority with a thread id affects that
// thread alone.
void PThread::ApplyPriority() {
  pid_t tid;
  Priority p;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    tid = kernelId;
    p = priority;
  }
  if (tid == 0)
    return;
  // Best effort: raising the priority needs privileges.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceValue(p)) != 0)
    PTRACE(4, "PThread\tPriority " << static_cast<int>(p) << " not applied");
}

void PThread::SetPriority(Priority newPriority) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    priority = newPriority;
  }
  ApplyPriority();
}

bool PThread::IsSuspended() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return state == State::Suspended;
}

bool PThread::IsTerminated() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return state == State::Terminated;
}

void PThread::WaitForTermination() const {
  WaitForTermination(PTimeInterval::Max());
}

// Returns false on a timeout, when a thread waits for itself and when the thread is still
// suspended, as neither of the last two waits could be relied on to end. A negative limit counts
// as 0 and just tests the state.
bool PThread::WaitForTermination(const PTimeInterval& maxWait) const {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (currentThread == this)
    return false;
  if (state == State::Suspended)
    return false;
  auto done = [this] { return state == State::Terminated; };
  if (maxWait.IsInfinite())
    stateChanged.wait(lock, done);
  else if (!stateChanged.wait_for(lock, std::chrono::milliseconds(maxWait.GetMilliSeconds() > 0 ? maxWait.GetMilliSeconds() : 0), done))
    return false;
  // The first successful waiter joins and later ones skip it. The flag is set and the id copied
  // while the lock is still held.
  if (!autoDelete && !joined) {
    joined = true;
    pthread_t id = threadId;
    lock.unlock();
    pthread_join(id, nullptr);
  }
  return true;
}

// A thread without a name is shown as its class name and its pthread id in hex.
PString PThread::GetThreadName() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (!threadName.IsEmpty())
    return threadName;
  return PString::Printf("%s:%lx", GetClass(), static_cast<unsigned long>(threadId));
}

// The system's name is changed only when a running thread names itself; from another thread just
// the stored name changes. A name set before the start is applied by StartRoutine.
void PThread::SetThreadName(const PString& name) {
  std::lock_guard<std::mutex> lock(stateMutex);
  threadName = name;
  if (started && state == State::Running && currentThread == this && !name.IsEmpty())
    pthread_setname_np(pthread_self(), name.Left(15).c_str());
}

// Gives the stack pages below the current frame back to the system; their contents are lost and
// the pages are supplied anew when the stack grows into them. Does nothing on threads not started
// through PThread.
void PThread::ReleaseUnusedStack() {
  if (currentThread == nullptr)
    return;
  // The stack does not move during the thread's life, so its bounds are asked for once and kept
  // per thread.
  if (stackLow == nullptr) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
      return;
    void* low = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr)
      return;
    stackLow = static_cast<char*>(low);
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
  // The page below this frame stays: madvise's own frame is on it.
  volatile char here = 0;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  // The low end is rounded up and the top down, so only whole pages are released. With 0x1000-byte
  // pages and sp at 0x15a30, top is 0x15000 - 0x1000 = 0x14000.
  const uintptr_t low = (reinterpret_cast<uintptr_t>(stackLow) + page - 1) & ~(page - 1);
  const uintptr_t top = (sp & ~(page - 1)) - page;
  if (top > low)
    madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);
}

PThread* PThread::Current() {
  return currentThread;
}

void PThread::Sleep(const PTimeInterval& delay) {
  // pause returns after each handled signal, so it takes a loop to sleep forever.
  if (delay.IsInfinite()) {
    for (;;)
      pause();
  }
  if (delay.GetMilliSeconds() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay.GetMilliSeconds()));
}

void PThread::Yield() {
  sched_yield();
}

// On Linux the main thread's kernel id equals the process id. Other threads without a PThread are
// shown by their pthread id.
PString PThread::GetCurrentThreadName() {
  if (currentThread != nullptr)
    return currentThread->GetThreadName();
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid())
    return "Main";
  return PString::Printf("0x%lx", static_cast<unsigned long>(pthread_self()));
}

// ---------------------------------------------------------------------------
// The timer thread: one for the process, started by the first timer.

class PTimerList {
 public:
  using Clock = std::chrono::steady_clock;

  static PTimerList& Instance() {
    // Never destroyed: timers in static objects may be stopped at exit.
    static PTimerList* list = new PTimerList;
    return *list;
  }

  // Ids start at 1, which leaves 0 free to mean in firingId that no notifier is running.
  unsigned NewId() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++lastId;
  }

  // Replaces any earlier schedule of the timer, but does not wait for a notifier already running.
  // A negative interval counts as 0 and is due at once.
  void Start(PTimer* timer, const PTimeInterval& interval, bool repeat) {
    std::unique_lock<std::mutex> lock(mutex);
    RemoveLocked(timer->id);
    int64_t ms = interval.GetMilliSeconds() > 0 ? interval.GetMilliSeconds() : 0;
    // A period of 0 marks a one-shot timer, so a repeating one gets at least 1 ms.
    Entry entry{timer, Clock::now() + std::chrono::milliseconds(ms),
                repeat ? std::chrono::milliseconds(ms > 0 ? ms : 1) : std::chrono::milliseconds(0)};
    entries[timer->id] = entry;
    queue.emplace(entry.due, timer->id);
    if (!threadStarted) {
      threadStarted = true;
      pthread_t id;
      // If the thread cannot be created the entry stays queued, and the next Start tries again.
      if (pthread_create(&id, nullptr, &PTimerList::Run, this) == 0)
        pthread_detach(id);
      else
        threadStarted = false;
    }
    // The new entry may be due earlier than the one the loop is sleeping for.
    changed.notify_all();
  }

  // Waits for a running notifier of this timer to return, so a caller must not hold a lock which
  // that notifier needs. On the timer thread itself it returns at once, since a notifier that
  // stops its own timer would otherwise wait for itself.
  void Stop(PTimer* timer) {
    std::unique_lock<std::mutex> lock(mutex);
    RemoveLocked(timer->id);
    if (firingId == timer->id && firingThread != pthread_self())
      idle.wait(lock, [&] { return firingId != timer->id; });
  }

  bool IsRunning(const PTimer* timer) {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.count(timer->id) > 0;
  }

  // Cut to whole milliseconds, so a timer due in less than 1 ms gives 0 although it is still
  // running. A stopped or overdue timer gives 0 too.
  PTimeInterval Remaining(const PTimer* timer) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(timer->id);
    if (it == entries.end())
      return PTimeInterval(0);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.due - Clock::now()).count();
    return PTimeInterval(left > 0 ? left : 0);
  }

  // Takes the list's mutex because Loop copies the notifier under it. A call in progress goes on
  // with the old copy.
  void SetNotifier(PTimer* timer, const PNotifier& notifier) {
    std::lock_guard<std::mutex> lock(mutex);
    timer->notifier = notifier;
  }

 private:
  struct Entry {
    PTimer* timer;
    Clock::time_point due;
    std::chrono::milliseconds period;
  };

  // Call with the mutex held. Each entry has one pair in queue with the same due time, which is
  // needed to find it; both must go together.
  void RemoveLocked(unsigned id) {
    auto it = entries.find(id);
    if (it == entries.end())
      return;
    queue.erase({it->second.due, id});
    entries.erase(it);
  }

  static void* Run(void* arg) {
    pthread_setname_np(pthread_self(), "PTimer");
    static_cast<PTimerList*>(arg)->Loop();
    return nullptr;
  }

  // Notifiers run one after another on this thread, so a slow one delays the other timers.
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // After each wait the loop looks at the queue afresh, as the first entry may have been
      // stopped or replaced meanwhile.
      if (queue.empty()) {
        changed.wait(lock);
        continue;
      }
      auto first = *queue.begin();
      if (first.first > Clock::now()) {
        changed.wait_until(lock, first.first);
        continue;
      }
      queue.erase(queue.begin());
      auto it = entries.find(first.second);
      if (it == entries.end())
        continue;
      PTimer* timer = it->second.timer;
      if (it->second.period.count() > 0) {
        // Counted from the last due time, not from now, so delays do not add up. With a period of
        // 100 ms, a call due at 1000 that lasts until 1250 is followed at once by those due at
        // 1100 and 1200, then by one at 1300.
        it->second.due += it->second.period;
        queue.emplace(it->second.due, first.second);
      } else {
        // Removed before the call, so a one-shot timer is no longer running inside its own
        // notifier and may be started again there.
        entries.erase(it);
      }
      // The copy and the firing marks are made under the mutex, so a Stop from another thread sees
      // the call and waits for it. The call itself runs unlocked, since a notifier may start or
      // stop timers.
      PNotifier notifier = timer->notifier;
      firingId = first.second;
      firingThread = pthread_self();
      lock.unlock();
      notifier(*timer, 0);
      lock.lock();
      firingId = 0;
      idle.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable idle;
  std::unordered_map<unsigned, Entry> entries;
  std::set<std::pair<Clock::time_point, unsigned>> queue;
  unsigned lastId = 0;
  unsigned firingId = 0;
  pthread_t firingThread{};
  bool threadStarted = false;
};

PTimer::PTimer(const PTimeInterval& interval) : resetTime(interval), id(PTimerList::Instance().NewId()) {
  if (interval.GetMilliSeconds() > 0)
    Start(interval, false);
}

// Stops first, so no later call can get a reference to the destroyed timer.
PTimer::~PTimer() {
  PTimerList::Instance().Stop(this);
}

void PTimer::SetNotifier(const PNotifier& newNotifier) {
  PTimerList::Instance().SetNotifier(this, newNotifier);
}

// A zero, negative or infinite interval stops the timer, yet it is still kept as the reset time.
PTimer& PTimer::operator=(const PTimeInterval& interval) {
  resetTime = interval;
  if (interval.GetMilliSeconds() > 0 && !interval.IsInfinite())
    Start(interval, false);
  else
    Stop();
  return *this;
}

void PTimer::SetInterval(int64_t milliseconds, long seconds, long minutes, long hours, int days) {
  operator=(PTimeInterval(milliseconds, seconds, minutes, hours, days));
}

void PTimer::RunContinuous(const PTimeInterval& period) {
  resetTime = period;
  Start(period, true);
}

void PTimer::Start(const PTimeInterval& interval, bool repeat) {
  PTimerList::Instance().Start(this, interval, repeat);
}

void PTimer::Stop() {
  PTimerList::Instance().Stop(this);
}

bool PTimer::IsRunning() const {
  return PTimerList::Instance().IsRunning(this);
}

PTimeInterval PTimer::GetResetTime() const {
  return resetTime;
}

PTimeInterval PTimer::GetRemaining() const {
  return PTimerList::Instance().Remaining(this);
}

// The steady clock's starting point is unspecified, so only differences between two ticks have a
// meaning.
PTimeInterval PTimer::Tick() {
  return PTimeInterval(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}
