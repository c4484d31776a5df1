// The questions download threads ask per stream (the two reason tests and
// the hard-link answer) beside a relaxed atomic load, from 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <atomic>

#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxSessionHolders.h"
#include "KOSVVSUrl.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

std::atomic<int> gPlain{0};

void BM_RelaxedAtomicLoad(benchmark::State& state)
{
  for (auto _ : state) benchmark::DoNotOptimize(gPlain.load(std::memory_order_relaxed));
}

void BM_IsSessionRecordingActive(benchmark::State& state)
{
  for (auto _ : state) benchmark::DoNotOptimize(KOSQvxServicesForSIM::IsSessionRecordingActive());
}

void BM_IsLocalSaveOutOfOrder(benchmark::State& state)
{
  for (auto _ : state) benchmark::DoNotOptimize(KOSQvxServicesForSIM::IsLocalSaveOutOfOrder());
}

// Local save off and a vault that keeps every stream as a large file: the
// answer asks the vault each time.
void BM_HardLinkSupportIsActivatedForURL(benchmark::State& state)
{
  const KOSVVSUrl url(KOSUnicodeString("PW:///D1/D2/stream.D1"));
  for (auto _ : state) benchmark::DoNotOptimize(KOSQvxServicesForSIM::HardLinkSupportIsActivatedForURL(url));
}

const bool gReady = [] {
  KOSVVSUrlAndStreamManager::SetLargeFileAnswerForTest([](const KOSVVSUrl&) -> HRESULT { return S_OK; });
  QvxSessionCoordinatorInstance::GetCoordinator();
  return true;
}();

}  // namespace

BENCHMARK(BM_RelaxedAtomicLoad)->Threads(1)->Threads(8);
BENCHMARK(BM_IsSessionRecordingActive)->Threads(1)->Threads(8);
BENCHMARK(BM_IsLocalSaveOutOfOrder)->Threads(1)->Threads(8);
BENCHMARK(BM_HardLinkSupportIsActivatedForURL)->Threads(1)->Threads(8);

BENCHMARK_MAIN();
