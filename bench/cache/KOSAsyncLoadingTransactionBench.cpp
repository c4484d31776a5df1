// A cold load of 1,000 streams from a directory vault into the concurrent
// cache through the asynchronous loading transaction (the vault's
// asynchronous download, its end reaching the main thread, then the commit),
// beside the synchronous loading transaction's load of the same number of
// new streams. Each iteration loads a new set, so every stream is downloaded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSTestLoading.h"

namespace {

using Manager = KOSQvxCuteIOTransactionsManager;

std::string Dir(const std::string& iName)
{
  const std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  const std::string dir = tmp + "/kos_async_loading_bench." + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + iName;
  ::mkdir(path.c_str(), 0700);
  return path;
}

const std::string& VaultRoot()
{
  static const std::string sRoot = [] {
    KOSUnicodeString cache(Dir("cache").c_str());
    KOSQvxCacheServices::ForceCachePath(cache);
    const std::string root = Dir("vault");
    if (kostest::RegisterDirectoryVault(root) < 0) std::abort();
    KOSQvxPowerIOCachingBusinessLogic::Get();
    return root;
  }();
  return sRoot;
}

kostest::Contexts NewSet(int iCount)
{
  static int sSet = 0;
  ++sSet;
  if (!kostest::WriteVaultStreams(VaultRoot(), sSet, 1, iCount)) std::abort();
  std::vector<KOSQvxResourceReference> refs;
  for (int i = 1; i <= iCount; ++i) refs.push_back(kostest::VaultRef(sSet, i));
  return kostest::NewContexts(refs);
}

// The multi-threaded vault tasks' completion: commit, then end.
class Completion : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  explicit Completion(const KOSUuid& iTransaction) : _transaction(iTransaction) {}
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    Manager& manager = Manager::GetInstance();
    ok = iContext._TaskStatus == S_TASK_OK && SUCCEEDED(manager.FlushToPersistentCache(_transaction));
    manager.EndStreamMgtContext(_transaction);
    done = true;
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }
  bool done = false, ok = false;

 private:
  KOSUuid _transaction;
};

void AsyncLoad(const kostest::Contexts& iContexts)
{
  Manager& manager = Manager::GetInstance();
  KOSQvxPowerIOAutoTransaction guard(1);
  KOSUuid uuid;
  bool ok = SUCCEEDED(manager.NewStreamMgtContext(Manager::eAsyncLoading, uuid, nullptr));
  for (const auto& context : iContexts) ok = ok && SUCCEEDED(manager.DeclareStream(uuid, context.get()));
  ok = ok && SUCCEEDED(manager.PrepareInCache(uuid));
  auto* completion = new Completion(uuid);
  KOSUuid task = KOSUuid::NewRandom();
  ok = ok && manager.CommunicateWithVault(uuid, completion, task) == S_OK;
  // The end reaches this (main) thread through its queue.
  while (ok && !completion->done)
    if (KOSQvxCommandAsyncBase::ForceReadingMessages(false) != S_OK) std::this_thread::yield();
  ok = ok && completion->ok;
  completion->Release();
  if (!ok) std::abort();
}

void BM_AsyncLoadCold(benchmark::State& ioState)
{
  const int count = static_cast<int>(ioState.range(0));
  for (auto _ : ioState) {
    ioState.PauseTiming();
    const kostest::Contexts contexts = NewSet(count);
    ioState.ResumeTiming();
    AsyncLoad(contexts);
  }
  ioState.SetItemsProcessed(ioState.iterations() * count);
}
BENCHMARK(BM_AsyncLoadCold)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the synchronous loading transaction on the same streams.
void BM_SyncLoadCold(benchmark::State& ioState)
{
  const int count = static_cast<int>(ioState.range(0));
  for (auto _ : ioState) {
    ioState.PauseTiming();
    const kostest::Contexts contexts = NewSet(count);
    ioState.ResumeTiming();
    KOSQvxPowerIOAutoTransaction guard(1);
    if (FAILED(kostest::LoadInOrder(contexts))) std::abort();
  }
  ioState.SetItemsProcessed(ioState.iterations() * count);
}
BENCHMARK(BM_SyncLoadCold)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The vault's copies go; the cache stays with the caching logic, which ends
  // at exit.
  std::error_code ignored;
  std::filesystem::remove_all(VaultRoot(), ignored);
  return 0;
}
