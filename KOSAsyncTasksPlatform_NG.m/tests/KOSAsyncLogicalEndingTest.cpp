// Waiting, cancelling, keeping alive, terminating and flushing logical tasks
// whose children run background requests on the real thread pool.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncLogicalTask.h"
#include "KOSAsyncPoolPump.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"

namespace {

// Holds the works that wait on it until it opens (or a generous bound).
class Gate {
 public:
  bool Wait()
  {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(60), [this] { return _open; });
  }
  void Open()
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
    _cv.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _open = false;
};

class GatedWork : public KOSIAsyncBGTask {
 public:
  explicit GatedWork(std::shared_ptr<Gate> iGate) : _gate(std::move(iGate)) {}
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override
  {
    return _gate == nullptr || _gate->Wait() ? KOSAsyncBGTask_Success : KOSAsyncBGTask_SystemError;
  }

 private:
  // Shared: a terminated task's work may still be leaving Wait after the test ends.
  std::shared_ptr<Gate> _gate;
};

class EndCallBack : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++completions;
    status = iContext._TaskStatus;
    return S_OK;
  }
  int completions = 0;
  KOSAsyncTaskStatus status = E_TASK_NOT_COMPLETED;
};

class KOSAsyncLogicalEnding : public testing::Test {
 protected:
  ~KOSAsyncLogicalEnding() override { gate->Open(); }

  KOSPlxSR<EndCallBack> CallBack()
  {
    callBacks.push_back(KOSPlxSR<EndCallBack>::Adopt(new EndCallBack));
    return callBacks.back();
  }
  KOSUuid Logical(bool iParallel)
  {
    KOSUuid id;
    auto callBack = CallBack();
    EXPECT_EQ(iParallel ? factory.CreateAsyncParallelLogicalTask(id, *callBack, "p")
                        : factory.CreateAsyncSequentialLogicalTask(id, *callBack, "s"),
              S_OK);
    return id;
  }
  KOSUuid Physical(const KOSUuid& iParent, bool iGated)
  {
    KOSPlxSR<GatedWork> work(new GatedWork(iGated ? gate : nullptr));
    KOSAsyncBackgroundRequest::Params params;
    work->AddRef();  // the parameters own one
    params.Task = work.get();
    KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
    KOSUuid id;
    auto callBack = CallBack();
    EXPECT_EQ(factory._CreatePhysicalTask(id, request.get(), *callBack, iParent, nullptr), S_OK);
    return id;
  }
  HRESULT KeepAlive(int iLifeCycle, const KOSUuid& iId)
  {
    return manager.KeepAliveUntilNewOrder(iId, static_cast<KOSAsyncTask_LifeCycle>(iLifeCycle));
  }
  KOSPlxSR<KOSAsyncTask> Task(const KOSUuid& iId)
  {
    KOSPlxSR<KOSAsyncTask> task;
    manager.GetAsyncTaskObject(iId, task);
    return task;
  }

  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  KOSAsyncTasksFactory_NG factory;
  KOSAsyncTasksServices_NG services;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::vector<KOSPlxSR<EndCallBack>> callBacks;
};

TEST_F(KOSAsyncLogicalEnding, AChildIsNotWaitedDirectly)
{
  const KOSUuid parent = Logical(true);
  const KOSUuid child = Physical(parent, true);
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  EXPECT_EQ(manager.WaitTaskId(child), S_FALSE);
  EXPECT_EQ(callBacks[1]->completions, 0);
  gate->Open();
  EXPECT_EQ(manager.WaitTaskId(parent), S_OK);
  EXPECT_EQ(callBacks[0]->status, S_TASK_OK);
  EXPECT_EQ(callBacks[1]->completions, 1);
}

using KOSAsyncLogicalEndingDeathTest = KOSAsyncLogicalEnding;

// ASYNC lines are buffered per process: the refusals are made and traced in a child.
TEST_F(KOSAsyncLogicalEndingDeathTest, CancelRefusalReasons)
{
  ::setenv("KOSAsyncTrace", "ASYNC", 1);
  EXPECT_EXIT(
      {
        const KOSUuid parent = Logical(false);
        const KOSUuid child = Physical(parent, false);
        // 1: a child of a BasicLife parent, without force.
        bool refused = manager.CancelAsyncTask(child, false, false) == E_FAIL;
        // 2: with force, while the child is Created.
        refused = refused && manager.CancelAsyncTask(child, true, false) == E_FAIL;
        // 3: a kept-alive task once started (a Created one is reason 2).
        const KOSUuid kept = Logical(true);
        refused = refused && KeepAlive(1, kept) == S_OK && services.StartAsyncTask(kept) == S_OK &&
                  manager.CancelAsyncTask(kept, false, false) == E_FAIL;
        for (const KOSUuid& id : {parent, child, kept})
          refused = refused && manager.GetAsyncTaskStatus(id) == E_TASK_NOT_COMPLETED;
        KOSAsync::Trace::Flush();
        std::_Exit(refused ? 0 : 1);
      },
      testing::ExitedWithCode(0), "NumInval:1(.|\n)*NumInval:2(.|\n)*NumInval:3");
  ::unsetenv("KOSAsyncTrace");
}

TEST_F(KOSAsyncLogicalEnding, KeepAliveAfterTheStartChangesNothing)
{
  const KOSUuid parent = Logical(true);
  Physical(parent, false);
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  EXPECT_EQ(KeepAlive(1, parent), S_OK);
  EXPECT_EQ(Task(parent)->GetLifeCycle(), AsyncTask_BasicLife);
  EXPECT_EQ(manager.WaitTaskId(parent), S_OK);
  EXPECT_EQ(callBacks[0]->status, S_TASK_OK);
}

TEST_F(KOSAsyncLogicalEnding, TerminateByLifeCycle)
{
  // Waiting for tasks (2): once its children are done it ends with S_TASK_OK.
  const KOSUuid waiting = Logical(true);
  ASSERT_EQ(KeepAlive(2, waiting), S_OK);
  Physical(waiting, false);
  ASSERT_EQ(services.StartAsyncTask(waiting), S_OK);
  ASSERT_TRUE(PumpPoolUntil([&] { return callBacks[1]->completions == 1; }));
  EXPECT_EQ(callBacks[0]->completions, 0);  // kept alive
  ASSERT_EQ(manager.Terminate(waiting, false), S_OK);
  EXPECT_EQ(callBacks[0]->completions, 1);
  EXPECT_EQ(callBacks[0]->status, S_TASK_OK);

  // Until terminated (1): terminating cancels what runs and completes it.
  const KOSUuid kept = Logical(true);
  ASSERT_EQ(KeepAlive(1, kept), S_OK);
  const KOSUuid running = Physical(kept, true);
  ASSERT_EQ(services.StartAsyncTask(kept), S_OK);
  EXPECT_NE(Task(running)->GetState(), AsyncTask_Created);
  gate->Open();
  ASSERT_EQ(manager.Terminate(kept, false), S_OK);
  EXPECT_EQ(callBacks[2]->completions, 1);
  EXPECT_EQ(callBacks[2]->status, S_E_TASK_CANCEL_BY_USER);
  EXPECT_TRUE(Task(kept) == nullptr || Task(kept)->IsCompleted());
}

// Flushing is for kept-alive tasks: the children of a BasicLife task refuse a
// cancel that is not forced (reason 1).
TEST_F(KOSAsyncLogicalEnding, FlushCancelsOnlyChildrenNotStarted)
{
  const KOSUuid parent = Logical(false);
  ASSERT_EQ(KeepAlive(2, parent), S_OK);
  const KOSUuid first = Physical(parent, true);
  const KOSUuid second = Physical(parent, false);
  const KOSUuid third = Physical(parent, false);
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  ASSERT_EQ(Task(first)->GetState(), AsyncTask_Running);
  EXPECT_EQ(manager.FlushAllNonRunningTask(parent), S_OK);
  for (const KOSUuid& id : {second, third}) EXPECT_EQ(manager.GetAsyncTaskStatus(id), E_TASK_CANCEL_BY_PLATFORM);
  EXPECT_EQ(manager.GetAsyncTaskStatus(first), E_TASK_NOT_COMPLETED);
  EXPECT_EQ(manager.GetAsyncTaskStatus(parent), E_TASK_NOT_COMPLETED);  // kept alive
  gate->Open();
  ASSERT_TRUE(PumpPoolUntil([&] { return callBacks[1]->completions == 1; }));
  EXPECT_EQ(callBacks[1]->status, S_TASK_OK);

  // A BasicLife parent's children are not flushed.
  const KOSUuid basic = Logical(false);
  const KOSUuid child = Physical(basic, false);
  EXPECT_EQ(manager.FlushAllNonRunningTask(basic), E_FAIL);
  EXPECT_EQ(manager.GetAsyncTaskStatus(child), E_TASK_NOT_COMPLETED);
  ASSERT_EQ(services.StartAsyncTask(basic), S_OK);
  EXPECT_EQ(manager.WaitTaskId(basic), S_OK);
}

}  // namespace
