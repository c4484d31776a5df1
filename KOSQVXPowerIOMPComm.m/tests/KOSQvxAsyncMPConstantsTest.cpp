/*
 * Tests the state shared by the whole process and the watch that counts down a helper's remaining
 * time. The checks cover the time-outs derived from the waiting time, a first creation raced by
 * several threads, and reads that go on while the state is deleted and made anew. The tests in
 * this process work on one singleton, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxAsyncServices.h"
#include "KOSTestProbe.h"

TEST(KOSQvxAsyncMPConstants, TimeOutsFromTheEnvironment)
{
  // A child process per setting gives each one a fresh state to read its environment. The
  // time-outs are multiples of the waiting time: 1000 gives 5 x 1000 = 5000 and 10 x 1000 = 10000,
  // and without the variable the base is 3000.
  const std::string probe = kostest::ProgramBeside("kosqvx_xmltrace_probe");
  EXPECT_EQ(kostest::RunProbe(probe, {"mp"}, {{"QVX_TIME_OUT", "1000"}}).out, "wait=1000 timeout=5000 long=10000\n");
  EXPECT_EQ(kostest::RunProbe(probe, {"mp"}, {{"QVX_TIME_OUT", std::nullopt}}).out,
            "wait=3000 timeout=15000 long=30000\n");
}

TEST(KOSQvxAsyncMPConstants, RacingFirstCallsMakeOneState)
{
  // Sized beforehand, so each thread writes its own slot and no lock is needed; the slots are read
  // after the joins.
  std::vector<KOSQvxAsyncMPConstants*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = KOSQvxAsyncMPConstants::GetAsyncMPConstants(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(KOSQvxAsyncServices::IsAsyncMaster());
}

TEST(KOSQvxAsyncMPConstants, HelperKindsWaitLonger)
{
  auto* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  const auto waiting = c->GetWaitingTime();
  c->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_PLMQL);
  EXPECT_FALSE(KOSQvxAsyncServices::IsAsyncMaster());
  // A helper kind waits ten times the waiting time where the master waits five times: 30000
  // instead of 15000 for a base of 3000.
  EXPECT_EQ(c->GetTimeOutTime(), 10 * waiting);
  // Puts the master's kind back, as the singleton outlives this test.
  c->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_ZOLTA);
}

TEST(KOSQvxAsyncMPConstants, ReadersOnOtherThreadsSurviveDeletions)
{
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        // A reader may still use this pointer after the main thread has deleted the state, and
        // that is the case under test: the getters have to stay usable on a state that has been
        // replaced.
        KOSQvxAsyncMPConstants* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
        if (c && c->GetWaitingTime() > 0 && c->GetTimeOutTime() > 0 && c->GetProcessId() > 0 &&
            c->GetCookieUrl().IsEmpty())
          reads.fetch_add(1);
        KOSQvxAsyncServices::IsAsyncMaster();
      }
    });
  for (int round = 0; round < 200; ++round) {
    KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
    KOSQvxAsyncMPConstants* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    ASSERT_NE(c, nullptr);
    int id = 0;
    ASSERT_EQ(c->CreateProcess(id), S_OK);
  }
  stop = true;
  for (auto& t : readers) t.join();
  KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  // Each round created a process, yet the state made after the last deletion has to start with
  // none.
  EXPECT_EQ(KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetNumberOfProcesses(), 0);
}

TEST(KOSQvxAsyncProcessWatchKOS, FourThreadsFeedAndReadOneBudget)
{
  auto* watch = new KOSQvxAsyncProcessWatchKOS;
  watch->SetRemainingTime(1000);
  const std::int64_t start = watch->RemainingTime();
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([watch] {
      // The odd half of the 5000 steps feeds 3 and the even half takes 1, so a thread adds 2500 x
      // 3 - 2500 = 5000 and both together 10000. Each thread takes 1 before it adds 3, so the
      // budget never falls more than 2 below its start.
      for (int i = 0; i < 5000; ++i) watch->Feed(i % 2 ? 3 : -1);
    });
  std::atomic<bool> sawKill{false};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([watch, &sawKill] {
      for (int i = 0; i < 5000; ++i) {
        std::uint64_t left = 0;
        watch->GetRemainingTime(left);
        int cause = -1;
        if (watch->HaveToKill(&cause) || cause != 0) sawKill = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(watch->RemainingTime(), start + 2 * 2500 * 2) << "no feed is lost";
  EXPECT_FALSE(sawKill.load()) << "the budget never ran out";
  watch->Release();
}
