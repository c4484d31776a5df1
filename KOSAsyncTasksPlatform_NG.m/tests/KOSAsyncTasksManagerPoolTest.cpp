#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncManagerTestKit.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSThreads.h"

namespace {

// A physical task over a background request on the process's thread pool,
// as the physical task runs one: the executor decides where and whether it
// can start, and the pool's completion reaches the controller on the main
// thread.
class PoolTask : public TestPhysicalTask {
 public:
  PoolTask(const char* iName, KOSAsyncBackgroundRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack)
      : TestPhysicalTask(iName, nullptr, iCallBack), _request(iRequest)
  {
  }
  bool CanStart() override { return KOSAsyncRequestsExecutor::GetInstance()->HasAvailableExecutionUnits(*_request); }
  HRESULT IsAsync() override { return KOSAsyncRequestsExecutor::GetInstance()->IsSynchronous(*_request); }
  HRESULT Start() override
  {
    Launch();
    return KOSAsyncRequestsExecutor::GetInstance()->Execute(*_request, _controller.get());
  }
  void Completing() override
  {
    if (GetState() == AsyncTask_Running)
      SetEndStatus(_request->GetStatus() == KOSAsyncRequest::ENDED_OK ? S_TASK_OK : E_TASK_SYST_ERROR);
    KOSAsyncTask::Completing();
  }
  KOSAsyncRequest* GetRequest() const override { return _request.get(); }

 private:
  KOSPlxSR<KOSAsyncBackgroundRequest> _request;
};

KOSAsyncBGTask_EndValue Work() { return KOSAsyncBGTask_Success; }

}  // namespace

// More tasks than workers: each starts once a worker frees and completes
// once, on the main thread.
TEST(KOSAsyncTasksManagerOnPool, MoreTasksThanWorkersEachCompleteOnce)
{
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  std::vector<std::string> journal;
  std::vector<bool> onMainThread;
  std::vector<KOSPlxSR<PoolTask>> tasks;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "pool" + std::to_string(i);
    KOSPlxSR<JournalCallBack> callBack = KOSPlxSR<JournalCallBack>::Adopt(new JournalCallBack(name, journal));
    callBack->onCompleted = [&] { onMainThread.push_back(KOSThreads::IsMainThread()); };
    KOSAsyncBackgroundRequest::Params params;
    params.StaticRun = &Work;
    KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
    tasks.emplace_back(new PoolTask(name.c_str(), request.get(), callBack.get()));
    ASSERT_EQ(manager.AddAsyncTask(tasks.back().get()), S_OK);
    ASSERT_EQ(manager.ScheduleAsyncTask(tasks.back()->GetId()), S_OK);
  }
  // Two workers by default: the others wait in the ready list.
  int running = 0;
  for (const auto& task : tasks) running += task->GetState() == AsyncTask_Running;
  EXPECT_EQ(running, 2);

  auto allDone = [&] {
    for (const auto& task : tasks)
      if (task->GetState() != AsyncTask_Completed) return false;
    return true;
  };
  // Each pass is bounded by the platform's time-out; the bound on passes is generous.
  for (int pass = 0; pass < 10000 && !allDone(); ++pass) {
    bool read = false;
    KOSAsyncRequestsExecutor::GetInstance()->Wait(KOSAsyncPlatform_ThreadPool, read);
  }
  ASSERT_TRUE(allDone());
  EXPECT_EQ(journal.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    const std::string line = "pool" + std::to_string(i) + ":completed:0";
    EXPECT_NE(std::find(journal.begin(), journal.end(), line), journal.end()) << line;
  }
  EXPECT_EQ(onMainThread, std::vector<bool>(6, true));
  for (const auto& task : tasks) EXPECT_EQ(manager.IsPhysicalTask(task->GetId()), S_FALSE);
}
