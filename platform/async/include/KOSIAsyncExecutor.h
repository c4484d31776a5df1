#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "KOSPlxSR.h"

// One piece of work for an executor: a name (for traces and the reader), a
// priority (among the work an executor holds, higher runs first; equal
// priorities run in posting order) and the function.
struct KOSAsyncWork {
  std::string name;
  int priority = 0;
  std::function<void()> run;
};

// Where work and continuations run. Reference counted (held through
// KOSPlxSR; a new executor holds no reference). Post may be called from any
// thread; when the work runs is each executor's own.
class KOSIAsyncExecutor {
 public:
  KOSIAsyncExecutor() = default;
  KOSIAsyncExecutor(const KOSIAsyncExecutor&) = delete;
  KOSIAsyncExecutor& operator=(const KOSIAsyncExecutor&) = delete;

  std::uint32_t AddRef() { return _refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Release()
  {
    std::uint32_t left = _refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  virtual void Post(KOSAsyncWork iWork) = 0;
  // Whether Post runs the work inside the call.
  virtual bool IsInline() const { return false; }

 protected:
  virtual ~KOSIAsyncExecutor() = default;

 private:
  std::atomic<std::uint32_t> _refs{0};
};

// Runs the work inside Post, on the posting thread.
class KOSAsyncInlineExecutor final : public KOSIAsyncExecutor {
 public:
  void Post(KOSAsyncWork iWork) override;
  bool IsInline() const override { return true; }
};

// Keeps posted work until the thread that owns it runs it (RunOne,
// RunUntil). Any thread posts; one thread at a time runs. The queue is
// guarded by one mutex, which is never held while work runs.
class KOSAsyncLocalExecutor final : public KOSIAsyncExecutor {
 public:
  void Post(KOSAsyncWork iWork) override;

  // Runs the next piece of work, waiting for one when iWait. Whether one ran.
  bool RunOne(bool iWait);
  // Runs work, waiting when there is none, until iDone answers true; iDone
  // is asked before each piece and after every wake-up (Wake).
  void RunUntil(const std::function<bool()>& iDone);
  // Wakes a RunUntil that waits, so that it asks its condition again.
  void Wake();
  // Pieces of work held and not yet run. Any thread.
  std::size_t GetPendingCount();

 private:
  struct Entry {
    int priority;
    std::uint64_t order;
    std::function<void()> run;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const
    {
      return a.priority != b.priority ? a.priority < b.priority : a.order > b.order;
    }
  };

  std::mutex _lock;
  std::condition_variable _posted;
  std::priority_queue<Entry, std::vector<Entry>, Later> _work;  // _lock
  std::uint64_t _next = 0;                                     // _lock
  std::uint64_t _wakes = 0;                                    // _lock
};
