// The in-process cache lock: released by another thread than the taker, and a
// waiting exclusive request stops new shared holders.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KOSQvxCcRWLock.h"

namespace {

TEST(KOSQvxCcRWLock, ReleasedOnAnotherThreadAndWritersPreferred)
{
  KOSQvxCcRWLock lock;
  lock.lock_shared();
  std::thread([&] { lock.unlock_shared(); }).join();  // a transaction ending elsewhere
  lock.lock();
  std::thread([&] { lock.unlock(); }).join();

  lock.lock_shared();
  std::atomic<bool> writerWaiting{false}, writerGot{false};
  std::thread writer([&] {
    writerWaiting = true;
    lock.lock();
    writerGot = true;
    lock.unlock();
  });
  while (!writerWaiting) std::this_thread::yield();
  // Once the writer waits, a new shared request times out rather than jumping it.
  bool sharedGot = true;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sharedGot && std::chrono::steady_clock::now() < giveUp) {
    sharedGot = lock.try_lock_shared_for(std::chrono::milliseconds(10));
    if (sharedGot) lock.unlock_shared();  // the writer had not queued yet
  }
  EXPECT_FALSE(sharedGot);
  EXPECT_FALSE(writerGot);
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(writerGot);
  EXPECT_TRUE(lock.try_lock_shared_for(std::chrono::milliseconds(0)));
  lock.unlock_shared();
  // A timed exclusive that gives up lets shared requests through again.
  lock.lock_shared();
  EXPECT_FALSE(lock.try_lock_for(std::chrono::milliseconds(20)));
  EXPECT_TRUE(lock.try_lock_shared_for(std::chrono::seconds(30)));
  lock.unlock_shared();
  lock.unlock_shared();
}

}  // namespace
