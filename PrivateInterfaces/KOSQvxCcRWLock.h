#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A reader-writer lock that any thread may release (a cache transaction may
// end on another thread than the one that began it), preferring writers: a
// waiting exclusive request stops new shared holders. Timed waits use the
// steady clock. Any thread.
class KOSQvxCcRWLock {
 public:
  void lock();
  void lock_shared();
  // False when iWait passed first (0: one try).
  bool try_lock_for(std::chrono::milliseconds iWait);
  bool try_lock_shared_for(std::chrono::milliseconds iWait);
  void unlock();
  void unlock_shared();

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::uint32_t _readers = 0;         // guarded by _mutex
  std::uint32_t _waitingWriters = 0;  // guarded by _mutex
  std::uint32_t _sleepers = 0;        // threads waiting on _changed; guarded by _mutex
  bool _writer = false;               // guarded by _mutex
};
