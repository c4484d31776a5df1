// Offline data, the bundle's access objects and the applications access
// from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KOSQvxAppsOfflineDataAccessTS.h"
#include "KOSTestProbe.h"

namespace {

std::vector<std::string> RunSteps(const std::vector<std::string>& iSteps, const kostest::EnvChanges& iEnv = {})
{
  const kostest::ProbeResult r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_offline_probe"), iSteps, iEnv);
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  std::vector<std::string> lines;
  std::string text = r.out;
  for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
    lines.push_back(text.substr(0, nl));
  return lines;
}

TEST(KOSQvxOfflineDataThreads, EightThreadsReadEveryValueWhole)
{
  EXPECT_EQ(RunSteps({"threads"}, {{"UQT_LOG_NAME", "KhygVxvgabuQnkfHajvpx_KOY4"}}),
            std::vector<std::string>{"threads=ok"});
}

TEST(KOSQvxAppsAccessThreads, TheServicesAreLookedUpOnceWhileEightThreadsAsk)
{
  EXPECT_EQ(RunSteps({"apps-threads"}), std::vector<std::string>{"lookups=1 calls=8"});
}

// A thread holding an access object that asks for another is refused at
// once; another thread waits until the first object is gone.
TEST(KOSQvxAppsOfflineDataAccessTSThreads, NestingFailsAndOtherThreadsWait)
{
  std::mutex mutex;
  std::vector<std::string> order;
  const auto log = [&](const std::string& iWhat) {
    std::lock_guard lock(mutex);
    order.push_back(iWhat);
  };
  std::atomic<bool> started{false};
  std::thread other;
  {
    KOSQvxAppsOfflineDataAccessTSForRead reader;
    ASSERT_EQ(reader.AccessStatus(), S_OK);
    {
      KOSQvxAppsOfflineDataAccessTSForWrite nested;
      EXPECT_EQ(nested.AccessStatus(), KOS_E_POSSIBLE_DEADLOCK);
      EXPECT_EQ(nested.SetOfflineData(0, KOSUnicodeString("x"), KOSBinary("x", 1)), KOS_E_POSSIBLE_DEADLOCK);
      EXPECT_EQ(nested.EraseBundleContentIfFirstCall(), KOS_E_POSSIBLE_DEADLOCK);
    }
    other = std::thread([&] {
      started.store(true);
      KOSQvxAppsOfflineDataAccessTSForWrite writer;
      log(writer.AccessStatus() == S_OK ? "other holds" : "other refused");
    });
    while (!started.load()) std::this_thread::yield();
    log("first goes");
  }
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first goes", "other holds"}));
  // The bundle is free again for this thread.
  KOSQvxAppsOfflineDataAccessTSForRead again;
  EXPECT_EQ(again.AccessStatus(), S_OK);
}

}  // namespace
