// Eight threads load random lists over 50 streams through a packet stage
// that transfers on threads of its own; settling a stream may start a new
// load inside its continuation. Every future settles, no stream is in two
// transfers at once, and a watchdog ends the process if the loads hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "KOSStreamsRegistryTestSupport.h"

namespace {

using registrytest::Outcome;
using registrytest::TransferStage;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { loadertest::SetUpCacheAndVault(); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

constexpr int kStreams = 50;
constexpr int kSet = 130;

// Futures started and settled, across every thread and nested load.
struct Tally {
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;   // lock
  int settled = 0;   // lock
  int nested = 0;    // lock; loads started inside continuations
};

void LoadSome(Tally& ioTally, std::mt19937& ioRandom, int iDepth);

// Keeps iFutures' outcomes in the tally; a settled first-level stream may
// start one more load from inside its continuation.
void Track(Tally& ioTally, std::vector<KOSStreamLoadingFuture>& ioFutures, std::uint32_t iSeed, int iDepth)
{
  {
    std::lock_guard<std::mutex> guard(ioTally.lock);
    ioTally.started += static_cast<int>(ioFutures.size());
  }
  for (std::size_t i = 0; i < ioFutures.size(); ++i)
    ioFutures[i].OnResult("tally", KOSAsyncLibrary::GetInlineExecutor(),
                          [&ioTally, iSeed, iDepth, i](KOSStreamLoadingResult&&) {
                            if (iDepth == 0 && (iSeed + i) % 4 == 0) {
                              std::mt19937 random(iSeed + static_cast<std::uint32_t>(i));
                              LoadSome(ioTally, random, iDepth + 1);
                            }
                            std::lock_guard<std::mutex> guard(ioTally.lock);
                            ++ioTally.settled;
                            ioTally.changed.notify_all();
                          });
}

void LoadSome(Tally& ioTally, std::mt19937& ioRandom, int iDepth)
{
  std::uniform_int_distribution<int> stream(0, kStreams - 1), count(1, 8);
  std::vector<KOSQvxResourceReference> refs;
  for (int n = count(ioRandom); n > 0; --n) refs.push_back(kostest::VaultRef(kSet, stream(ioRandom)));
  kostest::Contexts urls = kostest::NewContexts(refs);
  std::vector<KOSStreamLoadingFuture> futures = KOSStreamsLoader::LoadAsync(loadertest::List(urls));
  if (iDepth > 0) {
    std::lock_guard<std::mutex> guard(ioTally.lock);
    ++ioTally.nested;
  }
  Track(ioTally, futures, ioRandom(), iDepth);
}

TEST(RegistryThreads, EightThreadsOverFiftyStreams)
{
  ASSERT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), kSet, 0, kStreams - 1));
  const int depth = loadertest::Depth();
  TransferStage& stage = TransferStage::Get();
  stage.Install(1);
  // Most streams are committed (later loads find them in the cache); the
  // others are transferred again by every load that does not wait.
  for (int i = 0; i < kStreams; ++i) {
    const Outcome outcome = i % 5 == 0 ? Outcome::Fail : i % 5 == 1 ? Outcome::Cancel
                          : i % 5 == 2 ? Outcome::NoConnection : Outcome::Load;
    stage.SetPlan(kostest::VaultUrl(kSet, i), outcome, "planned failure");
  }

  std::atomic<bool> done{false};
  std::thread watchdog([&done] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (!done.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "watchdog: the loads did not settle, deadlock?\n");
        std::_Exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  Tally tally;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&tally, t] {
      std::mt19937 random(1000u + static_cast<std::uint32_t>(t));
      for (int round = 0; round < 25; ++round) LoadSome(tally, random, 0);
    });
  for (std::thread& thread : threads) thread.join();
  {
    std::unique_lock<std::mutex> guard(tally.lock);
    tally.changed.wait(guard, [&] { return tally.settled == tally.started; });
  }
  stage.JoinThreads();
  done = true;
  watchdog.join();

  EXPECT_GT(tally.nested, 0) << "loads were started inside continuations";
  EXPECT_GT(stage.TotalTransfers(), kStreams / 2);
  EXPECT_EQ(0, stage.Overlaps()) << "a stream was in two transfers at once";
  stage.Uninstall();
  EXPECT_EQ(depth, loadertest::Depth());
}

}  // namespace
