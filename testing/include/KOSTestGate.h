#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kostest {

// A counter that server handlers, callbacks and the test wait on. Waits are
// bounded (60 s) so that a lost signal fails the test instead of hanging it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int value = 0;

  // The value after the change.
  int Add(int iDelta = 1)
  {
    std::lock_guard lock(mutex);
    value += iDelta;
    changed.notify_all();
    return value;
  }
  bool WaitAtLeast(int iValue)
  {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return value >= iValue; });
  }
  int Get()
  {
    std::lock_guard lock(mutex);
    return value;
  }
};

}  // namespace kostest
