// Loading transactions of 1k and 10k streams from a directory vault into the
// concurrent cache, in the legacy downloader's order, cold (every stream
// downloaded) and warm (every stream found in the cache), each step timed
// apart (counters, seconds per load); beside copying the same files with a
// sync of each (cold) and open()+fstat() of each (warm). Then one step
// driven by UUID with 1 and with 1,000 live transactions (the manager scans
// its list).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSQvxCacheServices.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSTestLoading.h"

namespace {

using Clock = std::chrono::steady_clock;
using Manager = KOSQvxCuteIOTransactionsManager;

std::string Dir(const std::string& iName)
{
  const std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  const std::string dir = tmp + "/kos_loading_bench." + std::to_string(::getpid());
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

int NewSet(int iCount)
{
  static int sSet = 0;
  ++sSet;
  if (!kostest::WriteVaultStreams(VaultRoot(), sSet, 1, iCount)) std::abort();
  return sSet;
}

struct StepTimes {
  double declare = 0, prepare = 0, execute = 0, commit = 0, end = 0;
};

double Since(Clock::time_point& ioStart)
{
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - ioStart).count();
  ioStart = now;
  return seconds;
}

// One load as the legacy downloader makes it, each step timed.
void TimedLoad(int iSet, int iCount, StepTimes& ioTimes)
{
  std::vector<KOSQvxResourceReference> refs;
  for (int i = 1; i <= iCount; ++i) refs.push_back(kostest::VaultRef(iSet, i));
  const kostest::Contexts contexts = kostest::NewContexts(refs);
  Manager& manager = Manager::GetInstance();
  KOSQvxPowerIOAutoTransaction guard(1);
  Clock::time_point at = Clock::now();
  KOSUuid uuid;
  bool ok = SUCCEEDED(manager.NewStreamMgtContext(Manager::eLoading, uuid, nullptr));
  for (const auto& context : contexts) ok = ok && SUCCEEDED(manager.DeclareStream(uuid, context.get()));
  ioTimes.declare += Since(at);
  ok = ok && SUCCEEDED(manager.PrepareInCache(uuid));
  ioTimes.prepare += Since(at);
  ok = ok && SUCCEEDED(manager.CommunicateWithVault(uuid));
  ioTimes.execute += Since(at);
  ok = ok && SUCCEEDED(manager.FlushToPersistentCache(uuid));
  ioTimes.commit += Since(at);
  manager.EndStreamMgtContext(uuid);
  ioTimes.end += Since(at);
  if (!ok) std::abort();
}

void Report(benchmark::State& ioState, const StepTimes& iTimes)
{
  const double n = static_cast<double>(ioState.iterations());
  ioState.counters["declare_s"] = iTimes.declare / n;
  ioState.counters["prepare_s"] = iTimes.prepare / n;
  ioState.counters["execute_s"] = iTimes.execute / n;
  ioState.counters["commit_s"] = iTimes.commit / n;
  ioState.counters["end_s"] = iTimes.end / n;
  ioState.SetItemsProcessed(ioState.iterations() * ioState.range(0));
}

void BM_LoadCold(benchmark::State& ioState)
{
  const int count = static_cast<int>(ioState.range(0));
  StepTimes times;
  for (auto _ : ioState) {
    ioState.PauseTiming();
    const int set = NewSet(count);
    ioState.ResumeTiming();
    TimedLoad(set, count, times);
  }
  Report(ioState, times);
}
BENCHMARK(BM_LoadCold)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadWarm(benchmark::State& ioState)
{
  const int count = static_cast<int>(ioState.range(0));
  const int set = NewSet(count);
  StepTimes times;
  TimedLoad(set, count, times);  // now in the cache
  times = StepTimes();
  for (auto _ : ioState) TimedLoad(set, count, times);
  Report(ioState, times);
}
BENCHMARK(BM_LoadWarm)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string VaultFile(int iSet, int iIndex)
{
  return VaultRoot() + "/@Store/" + std::to_string(iSet) + "/s" + std::to_string(iIndex);
}

// The peer of a cold load: each file copied to a new one, all synced.
void BM_PeerCopyFiles(benchmark::State& ioState)
{
  const int count = static_cast<int>(ioState.range(0));
  const int set = NewSet(count);
  int round = 0;
  char buffer[65536];
  for (auto _ : ioState) {
    const std::string target = Dir("copies" + std::to_string(round++));
    std::vector<int> fds;
    for (int i = 1; i <= count; ++i) {
      const int in = ::open(VaultFile(set, i).c_str(), O_RDONLY | O_CLOEXEC);
      const int out = ::open((target + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;)
        if (::write(out, buffer, static_cast<std::size_t>(n)) != n) std::abort();
      ::close(in);
      fds.push_back(out);
    }
    for (int fd : fds) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  ioState.SetItemsProcessed(ioState.iterations() * count);
}
BENCHMARK(BM_PeerCopyFiles)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer of a warm load: each file opened and its size read.
void BM_PeerOpenFstat(benchmark::State& ioState)
{
  const int count = static_cast<int>(ioState.range(0));
  const int set = NewSet(count);
  for (auto _ : ioState) {
    for (int i = 1; i <= count; ++i) {
      const int fd = ::open(VaultFile(set, i).c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      ::fstat(fd, &st);
      benchmark::DoNotOptimize(st.st_size);
      ::close(fd);
    }
  }
  ioState.SetItemsProcessed(ioState.iterations() * count);
}
BENCHMARK(BM_PeerOpenFstat)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// One step by UUID (the state of the transaction made last, at the end of
// the list) while range(0) transactions are live.
void BM_StepAmongLiveTransactions(benchmark::State& ioState)
{
  VaultRoot();
  Manager& manager = Manager::GetInstance();
  std::vector<KOSUuid> live(static_cast<std::size_t>(ioState.range(0)));
  for (KOSUuid& uuid : live)
    if (FAILED(manager.NewStreamMgtContext(Manager::eLoading, uuid, nullptr))) std::abort();
  const KOSUuid& last = live.back();  // found at the end of the scan
  for (auto _ : ioState) {
    eTransactionState state;
    long result = 0;
    benchmark::DoNotOptimize(manager.GetTransactionState(last, state, result));
  }
  for (const KOSUuid& uuid : live) manager.EndStreamMgtContext(uuid);
}
BENCHMARK(BM_StepAmongLiveTransactions)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
