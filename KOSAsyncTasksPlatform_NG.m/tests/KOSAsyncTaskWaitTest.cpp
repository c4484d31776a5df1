/*
 * Checks that WaitTask pumps the thread pool until a background request has ended the task.
 * SlowRun does the work on the executor, then EndsTask calls Finish, and the Completed state lets
 * the wait return.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskTestKit.h"
#include "KOSPlxSR.h"

namespace {

// A task kind that runs one background request on the process's executor and
// ends when the request's completion reaches the main thread.
class PoolTask : public TestTask {
 public:
  // WaitTask passes this mask on to WaitForPlatforms, so it has to name the platform that runs the
  // request.
  PoolTask() : TestTask("pool") { platforms = KOSAsyncPlatform_ThreadPool; }
  HRESULT WaitForPlatforms(unsigned int iMask, bool& oRead) override
  {
    ++passes;
    return KOSAsyncTask::WaitForPlatforms(iMask, oRead);
  }
};

class EndsTask : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  explicit EndsTask(PoolTask& iTask) : _task(iTask) {}
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override
  {
    _task.Finish(S_TASK_OK);
    return S_OK;
  }

 private:
  // Held by reference, so the task has to outlive the callback.
  PoolTask& _task;
};

KOSAsyncBGTask_EndValue SlowRun()
{
  // The delay gives WaitTask time to start before the request ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return KOSAsyncBGTask_Success;
}

}  // namespace

TEST(KOSAsyncTaskWaitOnPool, BackgroundRequestCompletesTheWait)
{
  KOSPlxSR<PoolTask> task(new PoolTask);
  task->SetBeingWaited(true);
  task->Schedule();
  task->Launch();
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = &SlowRun;
  KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  auto* callBack = new EndsTask(*task);
  ASSERT_EQ(KOSAsyncRequestsExecutor::GetInstance()->Execute(*request, callBack), S_OK);
  EXPECT_EQ(task->WaitTask(), S_OK);
  EXPECT_EQ(task->GetState(), AsyncTask_Completed);
  // At least one pass proves that the wait itself pumped.
  EXPECT_GE(task->passes, 1);
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::ENDED_OK);
  callBack->Release();
}
