// Tasks manager and completion controller over the thread pool: N physical
// tasks, each one empty background request, all scheduled at once and
// completed on the main thread, beside a plain std::thread pool whose
// workers post their results to a queue the main thread drains. The ready
// list holds every task waiting for a worker.

#include <benchmark/benchmark.h>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncBenchPeer.h"
#include "KOSAsyncPhysicalTaskBase.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncThreadPoolPlatform.h"
#include "KOSPlxSR.h"
#include "KOSQvxCommandAsyncBase.h"

namespace {

using kosbench::Counter;
using kosbench::EmptyRun;

// The least physical task: one background request run on a given pool.
class PoolTask : public KOSAsyncPhysicalTaskBase {
 public:
  PoolTask(KOSAsyncThreadPoolPlatform& iPool, KOSAsyncBackgroundRequest* iRequest,
           KOSIAsyncTaskCompletionCallBackBase* iCallBack)
      : KOSAsyncPhysicalTaskBase(KOSUuid::NewRandom(), iCallBack, KOSUuid::Null(), "", ""),
        _pool(iPool),
        _request(iRequest)
  {
  }
  bool IsReadyToStart() override { return GetState() == AsyncTask_Created; }
  bool HasWork() override { return true; }
  HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) override
  {
    oStatistics = nullptr;
    return S_FALSE;
  }
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) override
  {
    oTasks.emplace_back(this);
    return S_OK;
  }
  HRESULT CancelExecution(bool, KOSAsyncTask*) override { return S_OK; }
  HRESULT GetPlatforms(unsigned int& ioMask) override
  {
    ioMask |= KOSAsyncPlatform_ThreadPool;
    return S_OK;
  }
  KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool) override { return ioContext; }
  const char* GetTaskKindName() override { return "Physical Task"; }
  KOSUnicodeString GetSpecificDescription() const override { return "bench"; }
  bool CanStart() override { return _pool.HasAvailableExecutionUnits(); }
  const void* GetUnitsOwner() override { return &_pool; }
  HRESULT IsAsync() override { return S_FALSE; }
  HRESULT Start() override
  {
    Launch();
    _request->SetRequestStatus(KOSAsyncRequest::RUNNING);
    return _pool.ExecuteRequest(_request.get(), _controller.get());
  }
  KOSAsyncRequest* GetRequest() const override { return _request.get(); }
  void Completing() override
  {
    if (GetState() == AsyncTask_Running) SetEndStatus(S_TASK_OK);
    KOSAsyncTask::Completing();
  }

 private:
  KOSAsyncThreadPoolPlatform& _pool;
  KOSPlxSR<KOSAsyncBackgroundRequest> _request;
};

void BM_ManagerEmptyBackgroundTasks(benchmark::State& state)
{
  const int tasks = static_cast<int>(state.range(0));
  KOSAsyncThreadPoolPlatform pool(static_cast<int>(state.range(1)));
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  KOSPlxSR<Counter> counter = KOSPlxSR<Counter>::Adopt(new Counter);
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &EmptyRun;
  for (auto _ : state) {
    const long target = counter->completed + tasks;
    for (int i = 0; i < tasks; ++i) {
      KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
      KOSPlxSR<PoolTask> task(new PoolTask(pool, request.get(), counter.get()));
      manager.AddAsyncTask(task.get());
      manager.ScheduleAsyncTask(task->GetId());
    }
    while (counter->completed < target) KOSQvxCommandAsyncBase::ForceReadingMessages(true);
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_ManagerEmptyBackgroundTasks)
    ->ArgsProduct({{1000, 10000, 100000}, {2, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The peer: all jobs queued at once; the main thread takes every result.
void BM_PlainThreadPoolEmptyJobs(benchmark::State& state)
{
  const int tasks = static_cast<int>(state.range(0));
  kosbench::PlainThreadPool pool(static_cast<int>(state.range(1)));
  for (auto _ : state) pool.PostAllThenDrain(tasks);
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_PlainThreadPoolEmptyJobs)
    ->ArgsProduct({{1000, 10000, 100000}, {2, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
