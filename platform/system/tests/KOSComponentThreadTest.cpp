#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSTestComponents.h"

namespace {

TEST(KOSBaseUnknownThreads, ConcurrentAddRefReleaseDestroysOnce)
{
  const int destroyedBefore = KOSTestCounters::dogsDestroyed;
  KOSTestDog* dog = new KOSTestDog;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    dog->AddRef();  // each thread's own reference, released when it is done
    threads.emplace_back([dog] {
      for (int i = 0; i < 100000; ++i) {
        dog->AddRef();
        dog->Release();
      }
      dog->Release();
    });
  }
  dog->Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(KOSTestCounters::dogsDestroyed, destroyedBefore + 1);
}

TEST(KOSBaseUnknownThreads, WeakUpgradeRacingTheLastRelease)
{
  for (int round = 0; round < 2000; ++round) {
    KOSTestDog* dog = new KOSTestDog;
    KOSBaseUnknown_WR weak(dog);
    std::atomic<bool> go{false};
    std::thread upgrader([&] {
      while (!go.load()) {
      }
      for (;;) {
        KOSBaseUnknown* got = weak.GetComponent();
        if (!got) break;
        // A component handed out is alive: use it, then give it back.
        EXPECT_EQ(static_cast<KOSTestDog*>(got)->Legs(), 4);
        got->Release();
      }
    });
    go = true;
    dog->Release();
    upgrader.join();
    EXPECT_EQ(weak.GetComponent(), nullptr);
  }
}

TEST(KOSDataExtensionThreads, FourThreadsGetOneExtension)
{
  const int madeBefore = KOSTestCounters::tagsMade;
  KOSTestDog* dog = new KOSTestDog;
  std::atomic<bool> go{false};
  KOSITestTag* seen[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) {
      }
      KOSITestTag_var tag = KOSITestTag_var::Query(dog);
      seen[t] = tag.get();
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(KOSTestCounters::tagsMade, madeBefore + 1);
  for (KOSITestTag* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  dog->Release();
  EXPECT_EQ(KOSTestCounters::tags, 0);
}

}  // namespace
