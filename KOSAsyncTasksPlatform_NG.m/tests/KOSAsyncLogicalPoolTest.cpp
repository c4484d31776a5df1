// Logical tasks over background requests on the real thread pool: the order
// in which sequential and parallel children run, a child added to a running
// kept-alive task, and how children's ends complete their ancestors.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncLogicalTask.h"
#include "KOSAsyncPoolPump.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"

namespace {

// What the works did, in order, written from the pool's threads; and the
// number of completions so far (main thread).
class Journal {
 public:
  int completions = 0;

  void Add(const std::string& iEvent)
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(iEvent);
  }
  std::vector<std::string> Events() const
  {
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _events;
};

// A work that journals its start and end and runs iBody in between.
class Work : public KOSIAsyncBGTask {
 public:
  Work(Journal& iJournal, std::string iName, std::function<KOSAsyncBGTask_EndValue()> iBody)
      : _journal(iJournal), _name(std::move(iName)), _body(std::move(iBody))
  {
  }
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override
  {
    _journal.Add("start " + _name);
    const KOSAsyncBGTask_EndValue end = _body ? _body() : KOSAsyncBGTask_Success;
    _journal.Add("end " + _name);
    return end;
  }

 private:
  Journal& _journal;
  std::string _name;
  std::function<KOSAsyncBGTask_EndValue()> _body;
};

// Keeps the status and the rank of every completion, on the main thread.
class DoneCallBack : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  DoneCallBack(Journal& iJournal, std::string iName) : _journal(iJournal), _name(std::move(iName)) {}
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    ++completions;
    status = iContext._TaskStatus;
    order = ++_journal.completions;
    return S_OK;
  }
  int completions = 0;
  int order = 0;  // rank among the completions of the test
  KOSAsyncTaskStatus status = E_TASK_NOT_COMPLETED;

 private:
  Journal& _journal;
  std::string _name;
};

// Opens when every one of its iCount parties arrived, or after a generous
// bound (then Arrive answers false).
class Barrier {
 public:
  explicit Barrier(int iCount) : _left(iCount) {}
  bool Arrive()
  {
    std::unique_lock<std::mutex> lock(_mutex);
    if (--_left == 0) _cv.notify_all();
    return _cv.wait_for(lock, std::chrono::seconds(60), [this] { return _left <= 0; });
  }
  void Open()
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _left = 0;
    _cv.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  int _left;
};

// Enough workers for three works at once, set at load: the pool reads it
// when the first request of the program makes it.
const bool kFourWorkers = ::setenv("QVX_BG_MAX_THREADS", "4", 1) == 0;

class KOSAsyncLogicalOnPool : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kFourWorkers); }

  KOSPlxSR<DoneCallBack> CallBack(const std::string& iName)
  {
    auto callBack = KOSPlxSR<DoneCallBack>::Adopt(new DoneCallBack(journal, iName));
    callBacks.push_back(callBack);
    return callBack;
  }
  KOSUuid Logical(bool iParallel, const std::string& iName)
  {
    KOSUuid id;
    KOSAsyncTasksFactory_NG factory;
    auto callBack = CallBack(iName);
    const HRESULT rc = iParallel ? factory.CreateAsyncParallelLogicalTask(id, *callBack, iName.c_str())
                                 : factory.CreateAsyncSequentialLogicalTask(id, *callBack, iName.c_str());
    EXPECT_EQ(rc, S_OK);
    return id;
  }
  KOSUuid Physical(const KOSUuid& iParent, const std::string& iName,
                   std::function<KOSAsyncBGTask_EndValue()> iBody = nullptr)
  {
    KOSPlxSR<Work> work(new Work(journal, iName, std::move(iBody)));
    KOSAsyncBackgroundRequest::Params params;
    work->AddRef();  // the parameters own one
    params.Task = work.get();
    KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
    KOSUuid id;
    auto callBack = CallBack(iName);
    EXPECT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, iParent, nullptr), S_OK);
    return id;
  }
  KOSPlxSR<KOSAsyncTask> Task(const KOSUuid& iId)
  {
    KOSPlxSR<KOSAsyncTask> task;
    KOSAsyncTasksManager::GetInstance().GetAsyncTaskObject(iId, task);
    return task;
  }
  bool PumpUntilAllDone()
  {
    return PumpPoolUntil([this] {
      for (const auto& c : callBacks)
        if (c->completions == 0) return false;
      return true;
    });
  }
  void ExpectEachCompletedOnce()
  {
    for (const auto& c : callBacks) EXPECT_EQ(c->completions, 1);
  }

  Journal journal;
  std::vector<KOSPlxSR<DoneCallBack>> callBacks;
  KOSAsyncTasksServices_NG services;
};

TEST_F(KOSAsyncLogicalOnPool, SequentialChildrenRunOneAfterTheOther)
{
  const KOSUuid parent = Logical(false, "seq");
  for (const char* name : {"a", "b", "c"}) Physical(parent, name);
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  ASSERT_TRUE(PumpUntilAllDone());
  EXPECT_EQ(journal.Events(),
            (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  ExpectEachCompletedOnce();
  EXPECT_EQ(callBacks[0]->status, S_TASK_OK);  // the last child completed it
  EXPECT_EQ(callBacks[0]->order, 4);
}

TEST_F(KOSAsyncLogicalOnPool, ParallelChildrenRunTogether)
{
  Barrier barrier(3);
  const KOSUuid parent = Logical(true, "par");
  for (const char* name : {"a", "b", "c"})
    Physical(parent, name, [&] { return barrier.Arrive() ? KOSAsyncBGTask_Success : KOSAsyncBGTask_FunctionalError; });
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  ASSERT_TRUE(PumpUntilAllDone());
  ExpectEachCompletedOnce();
  for (const auto& c : callBacks) EXPECT_EQ(c->status, S_TASK_OK);  // every work met the other two
}

TEST_F(KOSAsyncLogicalOnPool, KeptAliveParallelTaskStartsALaterChildAfterTheRunningOne)
{
  Barrier gate(2);  // the test and the first work
  const KOSUuid parent = Logical(true, "kept");
  ASSERT_EQ(Task(parent)->SetLifeCycle(AsyncTask_KeepAliveUntilTerminate), S_OK);
  Physical(parent, "first", [&] {
    gate.Arrive();
    return KOSAsyncBGTask_Success;
  });
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  const KOSUuid second = Physical(parent, "second");
  // Attached and offered to the manager at once, but the scan stops at the
  // running first child.
  EXPECT_EQ(Task(second)->GetParent(), Task(parent).get());
  EXPECT_EQ(Task(second)->GetState(), AsyncTask_Created);
  gate.Arrive();
  ASSERT_TRUE(PumpPoolUntil([&] { return callBacks[1]->completions && callBacks[2]->completions; }));
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start first", "end first", "start second", "end second"}));
  EXPECT_EQ(callBacks[0]->completions, 0);  // kept alive until terminated
  EXPECT_EQ(Task(parent)->GetState(), AsyncTask_Running);
  // Ended while its callback lives: the manager's end at exit would terminate it.
  KOSAsyncTasksManager::GetInstance().Terminate(parent, true);
}

TEST_F(KOSAsyncLogicalOnPool, FunctionalErrorEndsParentAndGrandparent)
{
  const KOSUuid grand = Logical(false, "grand");
  const KOSUuid parent = Logical(true, "parent");
  Physical(parent, "ok");
  Physical(parent, "bad", [] { return KOSAsyncBGTask_FunctionalError; });
  bool start = false;
  ASSERT_EQ(KOSAsyncTasksManager::GetInstance().AddAsyncTaskToLogicalTask(grand, parent, start), S_OK);
  ASSERT_EQ(services.StartAsyncTask(grand), S_OK);
  ASSERT_TRUE(PumpUntilAllDone());
  ExpectEachCompletedOnce();
  EXPECT_EQ(callBacks[0]->status, E_TASK_FUNC_ERROR);  // grand
  EXPECT_EQ(callBacks[1]->status, E_TASK_FUNC_ERROR);  // parent
  EXPECT_EQ(callBacks[2]->status, S_TASK_OK);          // ok
  EXPECT_EQ(callBacks[3]->status, E_TASK_FUNC_ERROR);  // bad
  EXPECT_EQ(callBacks[0]->order, 4);
  EXPECT_EQ(callBacks[1]->order, 3);
}

TEST_F(KOSAsyncLogicalOnPool, ChildOfARunningKeptAliveTaskWithoutChildrenStartsAtOnce)
{
  const KOSUuid parent = Logical(true, "idle");
  ASSERT_EQ(Task(parent)->SetLifeCycle(AsyncTask_KeepAliveWaitingTasks), S_OK);
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  EXPECT_EQ(Task(parent)->GetState(), AsyncTask_Running);  // launched by its first pass, without children
  const KOSUuid child = Physical(parent, "late");
  EXPECT_NE(Task(child)->GetState(), AsyncTask_Created);
  ASSERT_TRUE(PumpPoolUntil([&] { return callBacks[1]->completions == 1; }));
  EXPECT_EQ(callBacks[1]->status, S_TASK_OK);
  // Ended while its callback lives: the manager's end at exit would terminate it.
  KOSAsyncTasksManager::GetInstance().Terminate(parent, true);
}

TEST(KOSAsyncLogicalFactory, ReservedIdsAndNames)
{
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  KOSAsyncTasksFactory_NG factory;
  // A reserved id keeps its settings, its lock included.
  KOSAsyncTaskSettings locked;
  locked._Locked = true;
  const KOSUuid reserved = KOSUuid::NewRandom();
  ASSERT_EQ(manager.AddAsyncEmptyTask(reserved, locked), S_OK);
  KOSUuid id = reserved;
  ASSERT_EQ(factory.CreateAsyncParallelLogicalTask(id, "locked"), S_OK);
  EXPECT_EQ(id, reserved);
  KOSPlxSR<KOSAsyncTask> task;
  manager.GetAsyncTaskObject(id, task);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->IsLocked());
  EXPECT_EQ(manager.IsLogicalTask(id), S_OK);
  EXPECT_EQ(task->GetName(), KOSUnicodeString("locked"));
  // Any other id is replaced; without a name the task is "NONAME".
  const KOSUuid unknown = KOSUuid::NewRandom();
  id = unknown;
  auto callBack = KOSPlxSR<KOSAsyncTaskCompletionCallBackBase_NG>::Adopt(new KOSAsyncTaskCompletionCallBackBase_NG);
  ASSERT_EQ(factory.CreateAsyncSequentialLogicalTask(id, *callBack), S_OK);
  EXPECT_NE(id, unknown);
  KOSPlxSR<KOSAsyncTask> unnamed;
  manager.GetAsyncTaskObject(id, unnamed);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->GetName(), KOSUnicodeString("NONAME"));
  EXPECT_FALSE(unnamed->IsLocked());
  EXPECT_FALSE(dynamic_cast<KOSAsyncLogicalTask*>(unnamed.get())->IsParallel());
}

}  // namespace
