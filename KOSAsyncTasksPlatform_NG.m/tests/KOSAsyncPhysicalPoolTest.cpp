// Background requests on the real thread pool (two workers), made by the
// factory and started by the services: each completes once, on the main
// thread, with the task status its end value gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncPhysicalTestKit.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"

namespace {

// StaticRun takes a plain function pointer, which can carry no captured value, so the end value is
// baked into a separate function for each one.
template <KOSAsyncBGTask_EndValue End>
KOSAsyncBGTask_EndValue EndWith()
{
  return End;
}

// A work that runs until it is stopped.
class UntilStopped : public KOSIAsyncBGTask {
 public:
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override
  {
    // Set before the loop so the test can tell that a worker has really entered Run.
    started = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return KOSAsyncBGTask_Cancelled;
  }
  void Stop() override { stop = true; }
  // Both flags are atomic because Run uses them on a pool worker while other threads read or set
  // them.
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
};

// Pumps the pool's completions until iDone or a generous bound.
template <class Done>
bool PumpUntil(Done iDone)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the deadline, so one that already holds succeeds without
  // pumping.
  while (!iDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    bool read = false;
    KOSAsyncRequestsExecutor::GetInstance()->Wait(KOSAsyncPlatform_ThreadPool, read);
    // Sleeps only when nothing was read; after a read it loops at once to drain further
    // completions.
    if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(KOSAsyncPhysicalOnPool, MoreTasksThanWorkersEachCompleteOnceOnTheMainThread)
{
  // The test needs more tasks than workers, so a different setting would change what it proves.
  ASSERT_EQ(KOSAsyncBackgroundRequest::GetWorkerCountSetting(), 2);
  const struct {
    KOSAsyncBackgroundRequest::StaticRunFct run;
    KOSAsyncTaskStatus status;
  } kinds[] = {
      {&EndWith<KOSAsyncBGTask_Success>, S_TASK_OK},
      {&EndWith<KOSAsyncBGTask_Cancelled>, S_E_TASK_CANCEL_BY_USER},
      {&EndWith<KOSAsyncBGTask_FunctionalError>, E_TASK_FUNC_ERROR},
      {&EndWith<KOSAsyncBGTask_SystemError>, E_TASK_SYST_ERROR},
  };
  constexpr int kTasks = 12;
  std::vector<KOSPlxSR<physkit::KeepingCallBack>> callBacks;
  // One callback per task, so a status can be traced to its task and a repeat shows up.
  for (int i = 0; i < kTasks; ++i) callBacks.push_back(physkit::NewCallBack());
  std::vector<KOSUuid> ids;
  KOSAsyncTasksServices_NG services;
  for (int i = 0; i < kTasks; ++i) {
    KOSAsyncBackgroundRequest::Params params;
    // Kinds rotate: task 5 takes kind 1, the cancelled one, and 12 tasks use each of the four
    // kinds three times.
    params.StaticRun = kinds[i % 4].run;
    KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
    KOSUuid id;
    ASSERT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBacks[i], KOSUuid::Null(), nullptr),
              S_OK);
    // The id is filled in by the factory call above, so creation has to come before the start.
    ASSERT_EQ(services.StartAsyncTask(id), S_OK);
    ids.push_back(id);
  }
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& c : callBacks)
      if (c->statuses.empty()) return false;
    return true;
  }));
  // A last pump: nothing is completed twice.
  bool read = false;
  KOSAsyncRequestsExecutor::GetInstance()->Wait(KOSAsyncPlatform_ThreadPool, read);
  for (int i = 0; i < kTasks; ++i) {
    // Comparing with a one-element vector checks the status and the single completion together: a
    // repeated callback would make the sizes differ.
    EXPECT_EQ(callBacks[i]->statuses, std::vector<KOSAsyncTaskStatus>{kinds[i % 4].status}) << i;
    EXPECT_TRUE(callBacks[i]->onMainThread) << i;
  }
}

TEST(KOSAsyncPhysicalOnPool, RunningTaskIsStoppedOnThePool)
{
  // This reference keeps the work reachable for the test, apart from the one the parameters own.
  KOSPlxSR<UntilStopped> work(new UntilStopped);
  KOSAsyncBackgroundRequest::Params params;
  params.Task = work.get();
  work->AddRef();  // the parameters own one reference
  KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  auto callBack = physkit::NewCallBack();
  KOSUuid id;
  ASSERT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, KOSUuid::Null(), nullptr), S_OK);
  ASSERT_EQ(KOSAsyncTasksServices_NG().StartAsyncTask(id), S_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Plain sleeping is enough here, since the worker sets the flag itself and no completion has to
  // be pumped.
  while (!work->started && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancelling before this point could hit a task still waiting for a worker instead of a running
  // one.
  ASSERT_TRUE(work->started);
  KOSPlxSR<KOSAsyncTask> task;
  ASSERT_EQ(KOSAsyncTasksManager::GetInstance()._FindAsyncTask(id, task, false), S_OK);
  EXPECT_EQ(task->CancelChecked(false), S_OK);
  // The cancel's S_OK is not the completion; the status reaches the callback through the pump.
  ASSERT_TRUE(PumpUntil([&] { return !callBack->statuses.empty(); }));
  EXPECT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{S_E_TASK_CANCEL_BY_USER});
}

}  // namespace
