#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxSessionHolders.h"

namespace {

// Download threads ask the reasons per stream while the main thread puts
// local save aside; their first use makes one coordinator for all of them.
TEST(KOSQvxServicesForSIMThreads, ReasonTestsWhileLocalSaveIsPutAside)
{
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      bool sawAside = false;
      for (int i = 0; i < 2000 && !sawAside; ++i) {
        KOSQvxServicesForSIM::IsSessionRecordingActive();
        sawAside = KOSQvxServicesForSIM::IsLocalSaveOutOfOrder();
      }
      // Once seen, put aside stays.
      if (sawAside) EXPECT_FALSE(KOSQvxServicesForSIM::IsSessionRecordingActive());
    });
  while (ready.load() < 8) std::this_thread::yield();
  go.store(true);
  EXPECT_EQ(KOSQvxServicesForSIM::PutLocalSaveAside(), S_OK);
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(KOSQvxServicesForSIM::IsLocalSaveOutOfOrder());
  QvxSessionCoordinatorInstance::DeleteAll();
}

}  // namespace
