// Tasks on the thread pool through the public factory and services: per
// task, make a physical task over an empty background request, start it and
// complete it on the main thread. Beside it, in the same run: the same
// requests executed on the pool without tasks, and a plain std::thread pool
// whose workers post their results to a queue the main thread drains. The
// worker count is "QVX_BG_MAX_THREADS" (default 2) for all of them: run the
// program once per count (2 and 8).

#include <benchmark/benchmark.h>

#include <algorithm>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncBenchPeer.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncThreadPoolPlatform.h"
#include "KOSPlxSR.h"
#include "KOSQvxCommandAsyncBase.h"

namespace {

using kosbench::Counter;
using kosbench::EmptyRun;

int Workers() { return KOSAsyncBackgroundRequest::GetWorkerCountSetting(); }

// Makes a physical task over a new request and starts it.
void StartTask(const KOSAsyncBackgroundRequest::Params& iParams, Counter& iCounter)
{
  KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(iParams));
  KOSUuid id;
  KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), iCounter, KOSUuid::Null(), nullptr);
  KOSAsyncTasksServices_NG().StartAsyncTask(id);
}

// Pumps the pool's completions, and the deferred callbacks when it has none,
// until iTarget tasks completed.
void CompleteUntil(const Counter& iCounter, long iTarget)
{
  KOSAsyncRequestsExecutor* executor = KOSAsyncRequestsExecutor::GetInstance();
  while (iCounter.completed < iTarget) {
    bool read = false;
    if (executor->Wait(KOSAsyncPlatform_ThreadPool, read) != S_OK)
      KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks();
  }
}

void BM_PhysicalTasksThroughServices(benchmark::State& state)
{
  const int tasks = static_cast<int>(state.range(0));
  auto* counter = new Counter;
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &EmptyRun;
  for (auto _ : state) {
    const long target = counter->completed + tasks;
    for (int i = 0; i < tasks; ++i) StartTask(params, *counter);
    CompleteUntil(*counter, target);
  }
  state.SetItemsProcessed(state.iterations() * tasks);
  state.counters["workers"] = Workers();
  counter->Release();
}
BENCHMARK(BM_PhysicalTasksThroughServices)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One task in flight at a time: start it, complete it, start the next.
void BM_OneTaskInFlightThroughServices(benchmark::State& state)
{
  auto* counter = new Counter;
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &EmptyRun;
  for (auto _ : state) {
    const long target = counter->completed + 1;
    StartTask(params, *counter);
    CompleteUntil(*counter, target);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["workers"] = Workers();
  counter->Release();
}
BENCHMARK(BM_OneTaskInFlightThroughServices)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Tasks started no faster than the workers take them: no task waits on the
// ready list, so this is the cost of a task (factory, services, manager,
// controller) with nothing waiting, to compare with all at once.
void BM_PhysicalTasksInBatchesOfWorkers(benchmark::State& state)
{
  const int tasks = static_cast<int>(state.range(0));
  const int batch = Workers() > 0 ? Workers() : 1;
  auto* counter = new Counter;
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &EmptyRun;
  for (auto _ : state) {
    for (int done = 0; done < tasks; done += batch) {
      const long target = counter->completed + std::min(batch, tasks - done);
      for (int i = 0; i < batch && done + i < tasks; ++i) StartTask(params, *counter);
      CompleteUntil(*counter, target);
    }
  }
  state.SetItemsProcessed(state.iterations() * tasks);
  state.counters["workers"] = Workers();
  counter->Release();
}
BENCHMARK(BM_PhysicalTasksInBatchesOfWorkers)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same requests straight on a pool platform of the same size: what the
// tasks add is the difference.
void BM_PoolRequestsWithoutTasks(benchmark::State& state)
{
  const int requests = static_cast<int>(state.range(0));
  KOSAsyncThreadPoolPlatform pool(Workers());
  auto* counter = new Counter;
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &EmptyRun;
  for (auto _ : state) {
    const long target = counter->completed + requests;
    int launched = 0;
    while (counter->completed < target) {
      while (launched < requests && pool.HasAvailableExecutionUnits()) {
        KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
        request->SetRequestStatus(KOSAsyncRequest::RUNNING);
        pool.ExecuteRequest(request.get(), counter);
        ++launched;
      }
      KOSQvxCommandAsyncBase::ForceReadingMessages(true);
    }
  }
  state.SetItemsProcessed(state.iterations() * requests);
  state.counters["workers"] = Workers();
  counter->Release();
}
BENCHMARK(BM_PoolRequestsWithoutTasks)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: every job queued at once; workers post each result to a queue
// that the main thread drains.
void BM_PlainThreadPoolQueueDrained(benchmark::State& state)
{
  const int jobsCount = static_cast<int>(state.range(0));
  const int workers = Workers();
  kosbench::PlainThreadPool pool(workers);
  for (auto _ : state) pool.PostAllThenDrain(jobsCount);
  state.SetItemsProcessed(state.iterations() * jobsCount);
  state.counters["workers"] = workers;
}
BENCHMARK(BM_PlainThreadPoolQueueDrained)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The peer of one task in flight: one job posted, its result taken.
void BM_PlainThreadPoolRoundTrip(benchmark::State& state)
{
  const int workers = Workers();
  kosbench::PlainThreadPool pool(workers);
  for (auto _ : state) {
    pool.Post();
    benchmark::DoNotOptimize(pool.Take());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["workers"] = workers;
}
BENCHMARK(BM_PlainThreadPoolRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
