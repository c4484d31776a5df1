// Tasks on the thread pool through the public factory and services: per
// task, make a physical task over an empty background request, start it and
// complete it on the main thread. Beside it, in the same run: the same
// requests executed on the pool without tasks, and a plain std::thread pool
// whose workers post their results to a queue the main thread drains. The
// worker count is "QVX_BG_MAX_THREADS" (default 2) for all three: run the
// program once per count.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncThreadPoolPlatform.h"
#include "KOSPlxSR.h"
#include "KOSQvxCommandAsyncBase.h"

namespace {

KOSAsyncBGTask_EndValue EmptyRun() { return KOSAsyncBGTask_Success; }

class Counter : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override { return ++completed, S_OK; }
  long completed = 0;
};

int Workers() { return KOSAsyncBackgroundRequest::GetWorkerCountSetting(); }

void BM_PhysicalTasksThroughServices(benchmark::State& state)
{
  const int tasks = static_cast<int>(state.range(0));
  auto* counter = new Counter;
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &EmptyRun;
  KOSAsyncRequestsExecutor* executor = KOSAsyncRequestsExecutor::GetInstance();
  for (auto _ : state) {
    const long target = counter->completed + tasks;
    for (int i = 0; i < tasks; ++i) {
      KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
      KOSUuid id;
      KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *counter, KOSUuid::Null(), nullptr);
      KOSAsyncTasksServices_NG().StartAsyncTask(id);
    }
    while (counter->completed < target) {
      bool read = false;
      if (executor->Wait(KOSAsyncPlatform_ThreadPool, read) != S_OK)
        KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks();
    }
  }
  state.SetItemsProcessed(state.iterations() * tasks);
  state.counters["workers"] = Workers();
  counter->Release();
}
BENCHMARK(BM_PhysicalTasksThroughServices)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same, but never more tasks started than there are workers: no task
// waits on the ready list, so this is the linear cost of a task (factory,
// services, manager, controller) without the launch loop's walks over the
// waiting ones.
void BM_PhysicalTasksInBatchesOfWorkers(benchmark::State& state)
{
  const int tasks = static_cast<int>(state.range(0));
  const int batch = Workers() > 0 ? Workers() : 1;
  auto* counter = new Counter;
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &EmptyRun;
  KOSAsyncRequestsExecutor* executor = KOSAsyncRequestsExecutor::GetInstance();
  for (auto _ : state) {
    for (int done = 0; done < tasks; done += batch) {
      const long target = counter->completed + std::min(batch, tasks - done);
      for (int i = 0; i < batch && done + i < tasks; ++i) {
        KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
        KOSUuid id;
        KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *counter, KOSUuid::Null(), nullptr);
        KOSAsyncTasksServices_NG().StartAsyncTask(id);
      }
      while (counter->completed < target) {
        bool read = false;
        if (executor->Wait(KOSAsyncPlatform_ThreadPool, read) != S_OK)
          KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks();
      }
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

template <class T>
class CvQueue {
 public:
  void Push(T iValue)
  {
    {
      std::lock_guard lock(_mutex);
      _items.push_back(std::move(iValue));
    }
    _ready.notify_one();
  }
  T Pop()
  {
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [&] { return !_items.empty(); });
    T value = std::move(_items.front());
    _items.pop_front();
    return value;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _ready;
  std::deque<T> _items;
};

// The peer: every job queued at once; workers post each result to a queue
// that the main thread drains.
void BM_PlainThreadPoolQueueDrained(benchmark::State& state)
{
  const int jobsCount = static_cast<int>(state.range(0));
  const int workers = Workers();
  CvQueue<std::function<int()>> jobs;
  CvQueue<int> results;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([&] {
      for (;;) {
        auto job = jobs.Pop();
        if (!job) return;
        results.Push(job());
      }
    });
  for (auto _ : state) {
    for (int i = 0; i < jobsCount; ++i) jobs.Push([] { return static_cast<int>(EmptyRun()); });
    for (int i = 0; i < jobsCount; ++i) benchmark::DoNotOptimize(results.Pop());
  }
  for (int i = 0; i < workers; ++i) jobs.Push(nullptr);
  for (auto& thread : threads) thread.join();
  state.SetItemsProcessed(state.iterations() * jobsCount);
  state.counters["workers"] = workers;
}
BENCHMARK(BM_PlainThreadPoolQueueDrained)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
