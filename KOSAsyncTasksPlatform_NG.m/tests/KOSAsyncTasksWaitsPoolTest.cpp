#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncWaitsTestKit.h"

namespace {

KOSAsyncTasksManager& Manager() { return KOSAsyncTasksManager::GetInstance(); }

std::atomic<bool> g_stop{false};

// Runs until cancelled (at most a minute).
KOSAsyncBGTask_EndValue RunUntilCancelled()
{
  for (int i = 0; i < 60000 && !g_stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return g_stop.load() ? KOSAsyncBGTask_Cancelled : KOSAsyncBGTask_Success;
}
void CancelRun() { g_stop.store(true); }

KOSAsyncBGTask_EndValue ShortRun()
{
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return KOSAsyncBGTask_Success;
}

KOSPlxSR<KOSAsyncBackgroundRequest> PoolRequest(KOSAsyncBackgroundRequest::StaticRunFct iRun,
                                                KOSAsyncBackgroundRequest::StaticCancelFct iCancel = nullptr)
{
  KOSAsyncBackgroundRequest::Params params;
  params.StaticRun = iRun;
  params.StaticCancel = iCancel;
  return KOSPlxSR<KOSAsyncBackgroundRequest>(new KOSAsyncBackgroundRequest(params));
}

KOSPlxSR<StatusCallBack> NewCallBack()
{
  KOSPlxSR<StatusCallBack> callBack(new StatusCallBack);
  callBack->Release();
  return callBack;
}

}  // namespace

TEST(KOSAsyncPoolCancel, RunningTaskIsStoppedOnThePool)
{
  g_stop = false;
  auto request = PoolRequest(&RunUntilCancelled, &CancelRun);
  auto callBack = NewCallBack();
  auto task = RegisterTask(request.get(), callBack.get(), "pool");
  ASSERT_EQ(Manager().ScheduleAsyncTask(task->GetId()), S_OK);
  ASSERT_EQ(task->GetState(), AsyncTask_Running);
  EXPECT_EQ(Manager().CancelAsyncTask(task->GetId(), false, false), S_OK);
  EXPECT_TRUE(g_stop.load());
  for (int i = 0; i < 200 && callBack->statuses.empty(); ++i) {
    bool read = false;
    Manager().ReadMessagesFromPlatforms(KOSAsyncPlatform_ThreadPool, read);
  }
  EXPECT_EQ(callBack->statuses, std::vector<int>{S_E_TASK_CANCEL_BY_USER});
  EXPECT_EQ(request->GetStatus(), KOSAsyncRequest::CANCELED_BY_USER);
}

// More tasks than workers: the waits launch the held-back ones as workers free up.
TEST(KOSAsyncPoolWaitAll, EveryTaskEnds)
{
  std::vector<KOSPlxSR<StatusCallBack>> callBacks;
  std::vector<KOSPlxSR<RequestTask>> tasks;
  for (int i = 0; i < 6; ++i) {
    callBacks.push_back(NewCallBack());
    tasks.push_back(RegisterTask(PoolRequest(&ShortRun).get(), callBacks.back().get(), "short"));
    ASSERT_EQ(Manager().ScheduleAsyncTask(tasks.back()->GetId()), S_OK);
  }
  EXPECT_EQ(Manager().WaitAllTasks(), S_OK);
  for (auto& callBack : callBacks) EXPECT_EQ(callBack->statuses, std::vector<int>{S_TASK_OK});
  for (auto& task : tasks) EXPECT_EQ(task->GetState(), AsyncTask_Completed);
}

// The library's physical task, made and driven through the factory and the
// public services.
TEST(KOSAsyncPoolServices, CancelAndWaitAllOnPhysicalTasks)
{
  KOSAsyncTasksServices_NG services;
  g_stop = false;
  auto stopped = NewCallBack();
  KOSUuid running;
  ASSERT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(running, PoolRequest(&RunUntilCancelled, &CancelRun).get(),
                                                          *stopped, KOSUuid::Null(), nullptr),
            S_OK);
  ASSERT_EQ(services.StartAsyncTask(running), S_OK);
  EXPECT_EQ(services.CancelAsyncTask(running), S_OK);
  EXPECT_TRUE(g_stop.load());
  EXPECT_EQ(services.CancelAsyncTask(running), E_FAIL);  // already cancelled

  std::vector<KOSPlxSR<StatusCallBack>> callBacks;
  for (int i = 0; i < 5; ++i) {
    callBacks.push_back(NewCallBack());
    KOSUuid id;
    ASSERT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, PoolRequest(&ShortRun).get(), *callBacks.back(),
                                                            KOSUuid::Null(), nullptr),
              S_OK);
    ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  }
  EXPECT_EQ(services.WaitAllAsyncTasks(), S_OK);
  for (auto& callBack : callBacks) EXPECT_EQ(callBack->statuses, std::vector<int>{S_TASK_OK});
  // Cancelled on start, the stopped task was not waited: its end comes later.
  for (int i = 0; i < 200 && stopped->statuses.empty(); ++i) {
    bool read = false;
    Manager().ReadMessagesFromPlatforms(KOSAsyncPlatform_ThreadPool, read);
  }
  EXPECT_EQ(stopped->statuses, std::vector<int>{S_E_TASK_CANCEL_BY_USER});
}
