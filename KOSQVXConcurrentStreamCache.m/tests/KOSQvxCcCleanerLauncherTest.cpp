// The cleaner's thread: one run at a time, synchronous and asynchronous
// requests, the lock's release with the run's end, destruction during a
// run, a thread that cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "KOSIQvxCcMutex.h"
#include "KOSQvxCcCleaner.h"
#include "KOSQvxCcCleanerLauncher.h"
#include "KOSQvxCcCleanerTestUtil.h"
#include "KOSTestGate.h"

namespace {

using kostest::CcLockOf;
using kostest::CcUnlockOf;
using kostest::Count;

// Runs stop at "prepared" until released; "emptying-trash" marks their end.
kostest::Gate* sReached = nullptr;
// Hook adds one to sReached and then waits until sRelease has the same count, so the n-th run
// needs n releases. A release added beforehand lets a run pass without stopping.
kostest::Gate* sRelease = nullptr;
// Atomic because the hook can count on the run's thread while a test reads on its own.
std::atomic<int> sEnded{0};

void Hook(const char* iStep)
{
  const std::string step(iStep);
  if (step == "prepared" && sReached) {
    const int n = sReached->Add();
    sRelease->WaitAtLeast(n);
  } else if (step == "emptying-trash") {
    ++sEnded;
  }
}

// Bounded wait for the end of the run (pacing only; a lost run fails).
bool WaitIdle(const KOSQvxCcCleanerLauncher& iLauncher)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (iLauncher.IsRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !iLauncher.IsRunning();
}

class KOSQvxCcCleanerLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    sReached = &_reached;
    sRelease = &_release;
    sEnded = 0;
    KOSQvxCcCleaner::SetStepHookForTest(&Hook);
  }
  void TearDown() override
  {
    // The hook goes before the gate pointers are cleared, as a step between the two could
    // otherwise use a null gate. Both switches are static and would carry over into the next test.
    KOSQvxCcCleaner::SetStepHookForTest(nullptr);
    KOSQvxCcCleanerLauncher::SetThreadCreationFailureForTest(false);
    sReached = sRelease = nullptr;
  }
  void AppendUnlocked(std::uint32_t iStream)
  {
    // A lock with id 9 and its unlock leave 10 bytes that no one holds, which a clean of
    // everything can delete.
    ASSERT_EQ(S_OK, _cache.Append({CcLockOf(iStream, _cache.File(), {9}, 10), CcUnlockOf(iStream, 9)}));
  }
  // Whether another holder could take "IndexingGuard.lck" now.
  bool IndexingLockFree()
  {
    // The zero timeout makes this a single try without waiting. The object is released even after
    // a successful try, since later runs need the same lock. A mutex that cannot be created counts
    // as not free.
    KOSIQvxCcMutex* raw = nullptr;
    if (KOSQvxCcCreateMutex(_cache.Fixed(), KOSPlxKeyString("IndexingGuard.lck"), 1, raw) != S_OK) return false;
    const bool got = raw->timed_lock(0);
    raw->Release();
    return got;
  }

  kostest::CcCache _cache;
  kostest::TraceReader _trace;
  kostest::Gate _reached, _release;
};

TEST_F(KOSQvxCcCleanerLauncherTest, OneRunAtATimeAndAFinishedRunIsJoinedByTheNextRequest)
{
  KOSQvxCcCleanerLauncher launcher;
  EXPECT_EQ(E_FAIL, launcher.TryClean(0, 0));  // before Init
  ASSERT_EQ(S_OK, launcher.Init(_cache.Fixed(), 1ull << 40, 1));
  EXPECT_EQ(E_FAIL, launcher.Init(_cache.Fixed(), 1ull << 40, 1));
  AppendUnlocked(1);
  EXPECT_EQ(S_OK, launcher.TryClean(0, 0));
  // Without this wait the checks below could look before the run's thread has got as far as
  // "prepared".
  ASSERT_TRUE(_reached.WaitAtLeast(1));
  EXPECT_TRUE(launcher.IsRunning());
  EXPECT_FALSE(IndexingLockFree());
  // A request during a run also answers S_OK; only the ABORTED line shows that no second run
  // began.
  EXPECT_EQ(S_OK, launcher.TryClean(0, 0));
  std::string trace = _trace.Next();
  EXPECT_EQ(1, Count(trace, "STARTED Light Async")) << trace;
  EXPECT_EQ(1, Count(trace, "ABORTED Light Async")) << trace;

  _release.Add();
  ASSERT_TRUE(WaitIdle(launcher));
  // The run's end released the lock; the thread is joined by the next request.
  EXPECT_TRUE(IndexingLockFree());
  EXPECT_EQ(1, _cache.Info().NumSwitch);
  AppendUnlocked(2);
  // Raises the count to 2 ahead of the second run, which therefore passes "prepared" at once.
  _release.Add();
  EXPECT_EQ(S_OK, launcher.TryClean(0, 0));
  launcher.Join();
  EXPECT_EQ(2, _reached.Get());
  EXPECT_EQ(2, _cache.Info().NumSwitch);
  // Next gives the lines since the previous call, so the first run's STARTED is not counted again.
  trace = _trace.Next();
  EXPECT_EQ(1, Count(trace, "STARTED Light Async")) << trace;
}

TEST_F(KOSQvxCcCleanerLauncherTest, ASynchronousCleanAllRunsWithZeroAndZeroAndReturnsAfterTheRelease)
{
  KOSQvxCcCleanerLauncher launcher;
  ASSERT_EQ(S_OK, launcher.Init(_cache.Fixed(), 1ull << 40, 1));
  AppendUnlocked(1);
  // Has to come first: TryClean(1, 1) returns after the run, and this thread could not open the
  // gate meanwhile.
  _release.Add();
  EXPECT_EQ(S_OK, launcher.TryClean(1, 1));
  EXPECT_EQ(1, sEnded.load());
  EXPECT_FALSE(launcher.IsRunning());
  EXPECT_TRUE(IndexingLockFree());
  const std::string trace = _trace.Next();
  // Stream 1's 10 bytes are the whole size, and the trace shows 0 as the maximum although Init was
  // given 1ull << 40, so all 10 are to be deleted.
  EXPECT_EQ(1, Count(trace, "Todel=10/Size=10/MaxSize=/0")) << trace;
  EXPECT_EQ(1, Count(trace, "STARTED All Sync")) << trace;
  EXPECT_EQ("absent", _cache.Entry(1));
}

TEST_F(KOSQvxCcCleanerLauncherTest, DestructionWaitsForTheRun)
{
  auto launcher = std::make_unique<KOSQvxCcCleanerLauncher>();
  ASSERT_EQ(S_OK, launcher->Init(_cache.Fixed(), 1ull << 40, 1));
  AppendUnlocked(1);
  EXPECT_EQ(S_OK, launcher->TryClean(0, 0));
  ASSERT_TRUE(_reached.WaitAtLeast(1));
  int endedAtDestruction = -1;
  // Destruction blocks while the run is held at the gate, so it needs its own thread and leaves
  // this one to release the run. The count is taken right after reset() returns: 0 would mean that
  // it did not wait.
  std::thread destroyer([&] {
    launcher.reset();
    endedAtDestruction = sEnded.load();
  });
  _release.Add();
  destroyer.join();
  EXPECT_EQ(1, endedAtDestruction);
  EXPECT_TRUE(IndexingLockFree());
}

TEST_F(KOSQvxCcCleanerLauncherTest, AThreadThatCannotBeMadeLeavesTheFlagAndTheLockFree)
{
  KOSQvxCcCleanerLauncher launcher;
  ASSERT_EQ(S_OK, launcher.Init(_cache.Fixed(), 1ull << 40, 1));
  AppendUnlocked(1);
  KOSQvxCcCleanerLauncher::SetThreadCreationFailureForTest(true);
  EXPECT_EQ(E_FAIL, launcher.TryClean(0, 0));
  EXPECT_FALSE(launcher.IsRunning());
  EXPECT_TRUE(IndexingLockFree());
  EXPECT_EQ(1, Count(_trace.Next(), "ABORTED Light Async"));
  KOSQvxCcCleanerLauncher::SetThreadCreationFailureForTest(false);
  // The failed request never reached the gate, so one release is enough for this run.
  _release.Add();
  EXPECT_EQ(S_OK, launcher.TryClean(1, 0));
  EXPECT_EQ(1, _cache.Info().NumSwitch);
}

}  // namespace
