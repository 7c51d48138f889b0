// Threads, notifiers and one-shot timers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <type_traits>

#include "kalcore/psync.h"

// Binds an object and an operation: called as (source, extra).
class PNotifier {
 public:
  using Function = std::function<void(PObject&, INT)>;

  PNotifier() = default;
  PNotifier(Function fn) : function(std::move(fn)) {}

  void operator()(PObject& source, INT extra) const {
    if (function)
      function(source, extra);
  }
  bool IsNULL() const { return !function; }
  explicit operator bool() const { return static_cast<bool>(function); }

  // `fn` may take a more derived source type (e.g. PThread&, PTimer&); a call
  // with another source type raises an assertion and is skipped.
  template <class C, class S>
  static PNotifier Make(C* obj, void (C::*fn)(S&, INT)) {
    static_assert(std::is_base_of_v<PObject, S>, "notifier source must be a PObject");
    return PNotifier([obj, fn](PObject& source, INT extra) {
      S* typed = dynamic_cast<S*>(&source);
      if (PAssert(typed != nullptr, PInvalidCast))
        (obj->*fn)(*typed, extra);
    });
  }

 private:
  Function function;
};

#define PDECLARE_NOTIFIER(NotifierClass, OwnerClass, Name) void Name(NotifierClass&, INT)
#define PCREATE_NOTIFIER(Name) \
  PNotifier::Make(this, &std::remove_cv_t<std::remove_pointer_t<decltype(this)>>::Name)

using PThreadIdentifier = pthread_t;

class PThread : public PObject {
  PCLASSINFO(PThread, PObject)

 public:
  enum Priority { LowestPriority, LowPriority, NormalPriority, HighPriority, HighestPriority, NumPriorities };
  enum AutoDeleteFlag { AutoDeleteThread, NoAutoDeleteThread };

  // Created suspended; Resume() starts it (normally at the end of the
  // subclass constructor). stackSize 0 = system default; otherwise honoured,
  // rounded up to the system minimum and page size.
  explicit PThread(PINDEX stackSize, AutoDeleteFlag deletion = AutoDeleteThread,
                   Priority priority = NormalPriority, const PString& name = "");
  // Waits for a thread that is still running (unless it is this thread).
  ~PThread() override;

  virtual void Main() = 0;

  // Starts a thread whose body is `body(thread, param)`. With AutoDeleteThread
  // the object deletes itself after the body returns: use the pointer only
  // while you know it runs.
  static PThread* Create(const PNotifier& body, INT param = 0, AutoDeleteFlag deletion = AutoDeleteThread,
                         Priority priority = NormalPriority, const PString& name = "",
                         PINDEX stackSize = 0);

  // Starts a suspended thread; false when it could not be started.
  bool Resume();
  bool IsSuspended() const;
  bool IsTerminated() const;
  // Not for auto-delete threads (they may be gone).
  void WaitForTermination() const;
  bool WaitForTermination(const PTimeInterval& maxWait) const;

  PString GetThreadName() const;
  void SetThreadName(const PString& name);
  Priority GetPriority() const { return priority; }
  void SetPriority(Priority newPriority);
  bool IsAutoDelete() const { return autoDelete; }
  // The stack size asked for (0 = default).
  PINDEX GetStackSize() const { return stackSize; }
  PThreadIdentifier GetThreadId() const { return threadId; }

  // The PThread running the caller; nullptr for threads not made by PThread.
  static PThread* Current();
  static void Sleep(const PTimeInterval& delay);
  static void Yield();
  static PThreadIdentifier GetCurrentThreadId() { return pthread_self(); }
  // Name of the calling thread: its PThread name, else "0x<id>".
  static PString GetCurrentThreadName();
  // Gives the pages of the calling thread's stack below the current frame
  // back to the system. For a thread that went deep once (a call's setup)
  // and then waits for long: touched stack pages stay resident otherwise.
  // Does nothing on threads not made by PThread.
  static void ReleaseUnusedStack();

 private:
  static void* StartRoutine(void* arg);
  void ApplyPriority();

  PINDEX stackSize;
  bool autoDelete;
  Priority priority;
  PString threadName;
  mutable std::mutex stateMutex;
  mutable std::condition_variable stateChanged;
  enum class State { Suspended, Running, Terminated };
  State state = State::Suspended;
  pthread_t threadId{};
  bool started = false;
  mutable bool joined = false;
  pid_t kernelId = 0;
};

// One-shot (or repeating) timer. The notifier runs as (timer, 0) on the
// runtime's timer thread, so it must be short and must not block.
class PTimer : public PObject {
  PCLASSINFO(PTimer, PObject)

 public:
  // A non-zero interval starts the timer.
  PTimer(const PTimeInterval& interval = PTimeInterval(0));
  PTimer(const PTimer&) = delete;
  PTimer& operator=(const PTimer&) = delete;
  ~PTimer() override;

  void SetNotifier(const PNotifier& notifier);
  const PNotifier& GetNotifier() const { return notifier; }

  // (Re)starts one-shot with this interval; 0 stops.
  PTimer& operator=(const PTimeInterval& interval);
  PTimer& operator=(int64_t milliseconds) { return operator=(PTimeInterval(milliseconds)); }
  void SetInterval(int64_t milliseconds = 0, long seconds = 0, long minutes = 0, long hours = 0, int days = 0);
  // Fires every `period` until stopped.
  void RunContinuous(const PTimeInterval& period);
  // Stops; waits for a running notifier unless called from inside it.
  void Stop();
  bool IsRunning() const;
  PTimeInterval GetResetTime() const;
  // Time left before firing (0 when not running).
  PTimeInterval GetRemaining() const;

  // Monotonic milliseconds.
  static PTimeInterval Tick();

 private:
  friend class PTimerList;
  void Start(const PTimeInterval& interval, bool repeat);

  PNotifier notifier;
  PTimeInterval resetTime;
  unsigned id;
};
