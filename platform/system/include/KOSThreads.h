#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "KOSHResult.h"

// A thread whose body a derived class gives. Made on one thread, started
// with Run and joined with Join by that same owner; Body runs on the new
// thread. The owner must Join before a derived object is destroyed (the
// destructor joins as a last resort, when Body may already see a half
// destroyed object).
class KOSThreads {
 public:
  // The name, argument, stack size, priority and flags of the suite's thread
  // class; only the name and argument are kept on this platform.
  explicit KOSThreads(const char* iName = nullptr, void* iArgument = nullptr, int iStackSize = -1, int iPriority = 0,
                      int iFlags = 0);
  virtual ~KOSThreads();
  KOSThreads(const KOSThreads&) = delete;
  KOSThreads& operator=(const KOSThreads&) = delete;

  // Starts the thread, which calls Body once. S_OK; E_UNEXPECTED when it was
  // started before; E_FAIL when no thread can be made.
  HRESULT Run(int iFlags = 0);
  // Waits for Body to return. S_OK; S_FALSE when never started or already
  // joined; E_UNEXPECTED from the thread itself.
  HRESULT Join();
  // The work of the thread; its result is kept (GetExitCode). The base
  // does nothing and returns 0.
  virtual int Body();

  int GetExitCode() const { return _exitCode.load(); }
  void* GetArgument() const { return _argument; }
  const char* GetName() const { return _name; }
  // Identifier of this thread once started (0 before).
  unsigned int GetThreadId() const { return _threadId.load(); }

  // Identifier of the calling thread (the kernel's thread id).
  static unsigned int GetCurrentThreadId();
  // The KOSThreads whose Body the calling thread runs; null on other threads.
  static KOSThreads* GetCurrentThread();
  // The main thread: the process's first thread, unless the host named
  // another with SetMainThread.
  static unsigned int GetMainThreadId();
  static bool IsMainThread() { return GetCurrentThreadId() == GetMainThreadId(); }
  // Names the calling thread the main thread (a host that runs its loop on
  // another thread than the first calls it once, at start).
  static void SetMainThread();

 private:
  const char* _name;
  void* _argument;
  std::mutex _mutex;  // guards _thread against Run and Join racing
  std::thread _thread;
  std::atomic<int> _exitCode{0};
  std::atomic<unsigned int> _threadId{0};
  bool _started = false;  // under _mutex
};

// A recursive mutex (one thread may take it again). Lock and Unlock, or the
// standard guards through lock/unlock.
class KOSMutex {
 public:
  KOSMutex() = default;
  KOSMutex(const KOSMutex&) = delete;
  KOSMutex& operator=(const KOSMutex&) = delete;

  void Lock() { _mutex.lock(); }
  void Unlock() { _mutex.unlock(); }
  bool TryLock() { return _mutex.try_lock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }

 private:
  std::recursive_mutex _mutex;
};
