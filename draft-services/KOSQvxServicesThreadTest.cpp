#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxServicesForSIM.h"

namespace {

// Download threads ask the reasons per stream while the main thread puts
// local save aside; the first use makes one coordinator for all of them.
TEST(KOSQvxServicesForSIMThreads, ReasonTestsWhileLocalSaveIsPutAside)
{
  std::atomic<bool> go{false};
  std::atomic<int> sawAside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        KOSQvxServicesForSIM::IsSessionRecordingActive();
        if (KOSQvxServicesForSIM::IsLocalSaveOutOfOrder()) sawAside.fetch_add(1, std::memory_order_relaxed);
      }
    });
  go.store(true);
  QvxSessionCoordinatorInstance::GetCoordinator()->SetReasonForTest(KOSQvxBaseSessionCoordinator::Active);
  EXPECT_EQ(KOSQvxServicesForSIM::PutLocalSaveAside(), S_OK);
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(KOSQvxServicesForSIM::IsLocalSaveOutOfOrder());
  QvxSessionCoordinatorInstance::DeleteCoordinator();
}

}  // namespace
