#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// Runs jobs with at most a fixed number of them holding a slot at once. A
// job takes a slot when it starts and keeps it until someone calls
// ReleaseSlot for it (a job that starts asynchronous work releases its slot
// when that work ends). Any thread. A job runs on the thread that made it
// runnable (the caller of ExecuteAsSoonAsPossible or of the ReleaseSlot
// that freed its slot), never under the limiter's mutex; jobs that become
// runnable while the thread is already running one are run after it, so a
// chain of releases never deepens the stack.
class KOSAsyncConcurrentLimiter {
 public:
  // iSlots below 1 counts as 1.
  explicit KOSAsyncConcurrentLimiter(std::size_t iSlots);
  KOSAsyncConcurrentLimiter(const KOSAsyncConcurrentLimiter&) = delete;
  KOSAsyncConcurrentLimiter& operator=(const KOSAsyncConcurrentLimiter&) = delete;

  // Runs iJob at once when a slot is free, else queues it (first in, first
  // out) until a slot is released.
  void ExecuteAsSoonAsPossible(std::function<void()> iJob);
  // Gives back one slot; the first queued job, if any, takes it and runs.
  void ReleaseSlot();

  std::size_t GetSlots() const { return _slots; }
  std::size_t GetBusyCount();
  std::size_t GetQueuedCount();

 private:
  static void Run(std::function<void()> iJob);

  const std::size_t _slots;
  std::mutex _lock;
  std::size_t _busy = 0;                      // _lock
  std::deque<std::function<void()>> _queue;   // _lock
};
