// Transactions ended on one thread while another opens cached connections for
// contexts of other transactions (the caching logic's mutex, then the
// manager's lock) and a third drives steps of its own: no deadlock, no race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "KOSIQvxCioNotifier.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSTestLoading.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"

struct KOSQvxCioUrlUsageCtxAccess {
  static void SetUuid(KOSQvxCioUrlUsageCtx& ioCtx, const KOSUuid& iUuid) { ioCtx.SetUuid(iUuid); }
};

namespace {

using Manager = KOSQvxCuteIOTransactionsManager;

TEST(LoadingTransactionThreads, EndsMeetConnectionOpeningsWithoutDeadlock)
{
  const std::string root = std::getenv("KOS_TEST_ROOT");
  KOSUnicodeString cache((root + "/cache").c_str());
  KOSQvxCacheServices::ForceCachePath(cache);
  ASSERT_GE(kostest::RegisterDirectoryVault(root + "/vault"), 0);
  ASSERT_TRUE(kostest::WriteVaultStreams(root + "/vault", 1, 1, 20));
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  Manager& manager = Manager::GetInstance();

  // A stream in the cache, and a transaction whose contexts get connections on it.
  ASSERT_EQ(kostest::LoadInOrder(kostest::NewContexts({kostest::VaultRef(1, 1)})), S_OK);
  KOSVVSUrl cached;
  {
    KOSQvxPowerIOAutoTransaction guard(1);
    unsigned char underTransfer = 0;
    ASSERT_EQ(logic.FindInCache(kostest::VaultRef(1, 1), cached, underTransfer), 0);
  }
  KOSUuid holder;
  ASSERT_EQ(manager.NewStreamMgtContext(Manager::eLoading, holder, nullptr), S_OK);

  constexpr int kRounds = 300;
  std::atomic<int> failures{0}, running{4};
  // The transaction the ender works on, for the querier to meet its end.
  std::mutex currentMutex;
  KOSUuid current = KOSUuid::Null();
  std::atomic<bool> ending{true};
  std::mutex mutex;
  std::condition_variable done;
  auto finish = [&] {
    std::lock_guard lock(mutex);
    --running;
    done.notify_all();
  };
  std::thread ender([&] {
    for (int r = 0; r < kRounds; ++r) {
      KOSUuid uuid;
      const kostest::Contexts contexts = kostest::NewContexts({kostest::VaultRef(1, 2 + r % 10)});
      if (FAILED(manager.NewStreamMgtContext(Manager::eLoading, uuid, nullptr))) ++failures;
      {
        std::lock_guard lock(currentMutex);
        current = uuid;
      }
      if (FAILED(manager.DeclareStream(uuid, contexts[0].get())) || FAILED(manager.PrepareInCache(uuid)))
        ++failures;
      if (r % 2) manager.AbortStreamMgtContext(uuid);
      if (FAILED(manager.EndStreamMgtContext(uuid))) ++failures;
    }
    ending = false;
    finish();
  });
  std::thread opener([&] {
    for (int r = 0; r < kRounds; ++r) {
      KOSPlxSR<KOSQvxCioUrlUsageCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(kostest::VaultRef(1, 1)));
      KOSQvxCioUrlUsageCtxAccess::SetUuid(*ctx, holder);
      if (FAILED(logic.CreateUrlConnection(*ctx, cached)) || kostest::ReadThroughConnection(*ctx).empty()) ++failures;
    }
    finish();
  });
  // Steps and queries by UUID on transactions that are being ended: each
  // answer is either the transaction's (E_NOTIMPL for the size, which this
  // kind does not give) or E_FAIL once it is gone.
  std::thread querier([&] {
    while (ending.load()) {
      KOSUuid uuid;
      {
        std::lock_guard lock(currentMutex);
        uuid = current;
      }
      eTransactionState state = eTransCreated;
      long result = S_OK;
      unsigned int size = 0;
      KOSIQvxCioNotifier* notifier = nullptr;
      KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
      const HRESULT answers[] = {manager.GetTransactionState(uuid, state, result),
                                 manager.GetSizeOfStreamsToTransfer(uuid, size),
                                 manager.GetAttachedNotifier(uuid, notifier),
                                 manager.GetCanceledStreams(uuid, canceled, false)};
      if (notifier) notifier->Release();
      for (HRESULT hr : answers)
        if (hr != S_OK && hr != S_FALSE && hr != E_FAIL && hr != E_NOTIMPL) ++failures;
      std::this_thread::yield();  // leaves the manager's lock to its writers
    }
    finish();
  });
  std::thread loader([&] {
    for (int r = 0; r < kRounds / 10; ++r)
      if (FAILED(kostest::LoadInOrder(kostest::NewContexts({kostest::VaultRef(1, 12 + r % 9)})))) ++failures;
    finish();
  });
  {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::minutes(10), [&] { return running.load() == 0; })) {
      std::fprintf(stderr, "the threads did not finish: deadlock\n");
      std::_Exit(2);  // they cannot be joined
    }
  }
  ender.join();
  opener.join();
  querier.join();
  loader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(manager.EndStreamMgtContext(holder), S_OK);
}

}  // namespace
