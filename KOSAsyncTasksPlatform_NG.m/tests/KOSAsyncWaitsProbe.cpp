// Probe program of the tasks manager's tests: runs one command in a process
// whose environment the test chose and prints what it saw.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncWaitsTestKit.h"

namespace {

std::atomic<bool> g_stop{false};

KOSAsyncBGTask_EndValue RunUntilCancelled()
{
  for (int i = 0; i < 60000 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return g_stop.load() ? KOSAsyncBGTask_Cancelled : KOSAsyncBGTask_Success;
}

KOSAsyncBGTask_EndValue ShortRun()
{
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return KOSAsyncBGTask_Success;
}

void CancelRun()
{
  g_stop.store(true);
  std::printf("cancel called\n");
  std::fflush(stdout);
}

class PrintingCallBack : public StatusCallBack {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    std::printf("completed status=%d\n", static_cast<int>(iContext._TaskStatus));
    std::fflush(stdout);
    return S_OK;
  }
};

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) return 2;
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  if (std::strcmp(argv[1], "forced") == 0) {
    KOSPlxSR<KOSAsyncRequest> request(new kostest::TestAsyncRequest);
    auto callBack = new StatusCallBack;
    auto task = RegisterTask(request.get(), callBack, "forced");
    std::printf("forced=%d\n", manager.IsTasksCompletionToBeForced(task->GetId()) ? 1 : 0);
    manager.DeleteAsyncTask(task->GetId());
    callBack->Release();
    return 0;
  }
  if (std::strcmp(argv[1], "start") == 0) {
    // A physical task on the thread pool, made and started through the
    // factory and the public services.
    KOSAsyncBackgroundRequest::Params params;
    params.StaticRun = &ShortRun;
    KOSPlxSR<KOSAsyncRequest> request(new KOSAsyncBackgroundRequest(params));
    auto callBack = new StatusCallBack;
    KOSUuid id;
    if (FAILED(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, KOSUuid::Null(), nullptr)))
      return 3;
    KOSAsyncTasksServices_NG services;
    const HRESULT started = services.StartAsyncTask(id);
    std::printf("start=0x%08X completions=%d\n", static_cast<unsigned>(started), static_cast<int>(callBack->statuses.size()));
    services.WaitAsyncTask(id);
    std::printf("completions=%d\n", static_cast<int>(callBack->statuses.size()));
    callBack->Release();
    return 0;
  }
  if (std::strcmp(argv[1], "exit-running") == 0) {
    // Returns from main while the task runs on the pool: the manager's end
    // at exit cancels and waits it.
    KOSAsyncBackgroundRequest::Params params;
    params.StaticRun = &RunUntilCancelled;
    params.StaticCancel = &CancelRun;
    KOSPlxSR<KOSAsyncRequest> request(new KOSAsyncBackgroundRequest(params));
    auto callBack = new PrintingCallBack;
    auto task = RegisterTask(request.get(), callBack, "atexit");
    callBack->Release();
    if (manager.ScheduleAsyncTask(task->GetId()) != S_OK) return 3;
    std::printf("started\n");
    std::fflush(stdout);
    return 0;
  }
  return 2;
}
