// Main-thread queue and thread pool: post-to-handler latency with several
// posting threads while the main thread waits, and empty background requests
// per second beside a plain std::thread pool that returns its results to the
// main thread through a mutex-and-condition queue.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncBenchPeer.h"
#include "KOSAsyncThreadPoolPlatform.h"
#include "KOSPlxSR.h"
#include "KOSQvxCommandAsyncBase.h"

namespace {

using kosbench::Counter;
using kosbench::EmptyRun;

using Clock = std::chrono::steady_clock;

// The main thread pumps its command queue with ForceReadingMessages while other threads feed it,
// and each benchmark loop ends once a plain counter reaches its target. Stamped posts carry their
// send time to StampCommand, which adds up the delays. The pool benchmark launches requests while
// units are free and pumps otherwise. The last benchmark keeps the same limit on jobs in flight
// with an explicit count. The counters have no lock, so handlers must run on the pumping thread.
class StampCommand : public KOSQvxCommandAsyncBase {
 public:
  long handled = 0;
  double latencyNs = 0;
  using KOSQvxCommandAsyncBase::Release;

 protected:
  void Handler(void* iData, int) override
  {
    auto* stamp = static_cast<Clock::time_point*>(iData);
    latencyNs += std::chrono::duration<double, std::nano>(Clock::now() - *stamp).count();
    ++handled;
    // Each post allocates its own time stamp, and the handler that receives it is the one that
    // frees it.
    delete stamp;
  }
};

void BM_QueuePostToHandler(benchmark::State& state)
{
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 2000;
  auto* command = new StampCommand;
  long total = 0;
  for (auto _ : state) {
    // The handled count is not reset between iterations, so the target is cumulative: with 4
    // threads it is 8000 in the first iteration and 16000 in the second.
    const long target = command->handled + long(threads) * kPerThread;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
      posters.emplace_back([command] {
        for (int i = 0; i < kPerThread; ++i) command->PostDataMessage(new Clock::time_point(Clock::now()), 0);
      });
    while (command->handled < target) KOSQvxCommandAsyncBase::ForceReadingMessages(true);
    // The threads must be joined before the vector goes, since destroying a joinable std::thread
    // terminates the program.
    for (auto& poster : posters) poster.join();
    total += long(threads) * kPerThread;
  }
  state.SetItemsProcessed(total);
  state.counters["latency_us"] = command->latencyNs / double(command->handled) / 1000.0;
  command->Release();
}
// Real time is used because the posting threads' work would not show in the main thread's CPU
// time.
BENCHMARK(BM_QueuePostToHandler)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kRequests = 2000;

void BM_ThreadPoolEmptyRequests(benchmark::State& state)
{
  KOSAsyncThreadPoolPlatform pool(static_cast<int>(state.range(0)));
  auto* counter = new Counter;
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &EmptyRun;
  for (auto _ : state) {
    const long target = counter->completed + kRequests;
    int launched = 0;
    while (counter->completed < target) {
      // When no unit is free, control falls through to the pump, which lets completions arrive
      // before launching resumes.
      while (launched < kRequests && pool.HasAvailableExecutionUnits()) {
        KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
        request->SetRequestStatus(KOSAsyncRequest::RUNNING);
        pool.ExecuteRequest(request.get(), counter);
        ++launched;
      }
      KOSQvxCommandAsyncBase::ForceReadingMessages(true);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  counter->Release();
}
BENCHMARK(BM_ThreadPoolEmptyRequests)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer, never more jobs in flight than there are workers.
void BM_PlainThreadPoolEmptyJobs(benchmark::State& state)
{
  const int workers = static_cast<int>(state.range(0));
  kosbench::PlainThreadPool pool(workers);
  for (auto _ : state) {
    int launched = 0, inFlight = 0, done = 0;
    while (done < kRequests) {
      while (launched < kRequests && inFlight < workers) {
        pool.Post();
        ++launched;
        ++inFlight;
      }
      // With 2 workers, two jobs are posted first, then each result taken makes room for one more.
      // The last two takes only drain, so nothing is in flight when the iteration ends.
      benchmark::DoNotOptimize(pool.Take());
      --inFlight;
      ++done;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_PlainThreadPoolEmptyJobs)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
