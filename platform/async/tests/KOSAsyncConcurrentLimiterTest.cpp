/*
 * Tests the limiter's start order, its slot accounting and its cap under contention. Jobs either
 * keep their slot until the test releases it or release it themselves as their last step, and the
 * busy and queued counts are checked afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSAsyncConcurrentLimiter.h"

namespace {

TEST(ConcurrentLimiter, QueuedJobsStartAsSlotsAreReleasedFirstInFirstOut)
{
  KOSAsyncConcurrentLimiter limiter(4);
  std::vector<int> started;
  for (int i = 0; i < 6; ++i) limiter.ExecuteAsSoonAsPossible([&, i] { started.push_back(i); });
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), started);
  EXPECT_EQ(4u, limiter.GetBusyCount());
  EXPECT_EQ(2u, limiter.GetQueuedCount());
  // Job 4 starts inside this call and inherits the slot, so four stay busy and one job remains
  // queued.
  limiter.ReleaseSlot();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), started);
  EXPECT_EQ(4u, limiter.GetBusyCount());
  limiter.ReleaseSlot();
  // The release before this one started job 5; this one finds the queue empty and lowers the busy
  // count to 3.
  limiter.ReleaseSlot();
  EXPECT_EQ(6u, started.size());
  EXPECT_EQ(3u, limiter.GetBusyCount());
  EXPECT_EQ(0u, limiter.GetQueuedCount());
}

// Each job gives its slot back at once: the releases chain through the whole
// queue on one thread, which must not nest one call per job.
TEST(ConcurrentLimiter, AChainOfReleasesKeepsTheStackFlat)
{
  KOSAsyncConcurrentLimiter limiter(1);
  // Holds the only slot, so the jobs below queue up until the release after the loop.
  limiter.ExecuteAsSoonAsPossible([] {});
  int ran = 0;
  constexpr int kJobs = 200000;
  for (int i = 0; i < kJobs; ++i) limiter.ExecuteAsSoonAsPossible([&] {
      ++ran;
      limiter.ReleaseSlot();
    });
  limiter.ReleaseSlot();
  EXPECT_EQ(kJobs, ran);
  EXPECT_EQ(0u, limiter.GetBusyCount());
}

TEST(ConcurrentLimiter, NeverMoreThanItsSlotsFromManyThreads)
{
  KOSAsyncConcurrentLimiter limiter(4);
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        limiter.ExecuteAsSoonAsPossible([&] {
          const int now = ++active;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          ++ran;
          // Must come before ReleaseSlot: a successor could otherwise count itself while this job
          // is still counted, and peak could exceed 4.
          --active;
          limiter.ReleaseSlot();
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(1600, ran.load());
  EXPECT_LE(peak.load(), 4);
  EXPECT_EQ(0u, limiter.GetBusyCount());
}

}  // namespace
