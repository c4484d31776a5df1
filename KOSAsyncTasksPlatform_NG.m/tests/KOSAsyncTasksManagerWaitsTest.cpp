/*
 * Drives the one task manager of the process against a test platform, and checks what its cancel,
 * wait, delete, lock and terminate calls answer in the different task states. A case builds a
 * request, a callback and a task together, schedules the task by its id, then reads the status
 * list of the callback and the counters of the request to see what happened. Completions arrive
 * through a queue that only moves when something reads it, so a case waits on the manager, pumps
 * the queue or ends the request by hand. The manager, the platform and its free units outlive a
 * case, so changes to them are undone at the end of a scope. Cases that abort, exit or depend on
 * switches read at creation run in a child process.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "KOSAsyncWaitsTestKit.h"
#include "KOSAsyncTrace.h"
#include "KOSSysLog.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

using kostest::TestAsyncPlatform;
using kostest::TestAsyncRequest;

KOSAsyncTasksManager& Manager() { return KOSAsyncTasksManager::GetInstance(); }

// The test platform, made by the executor for a first test request.
TestAsyncPlatform& Platform()
{
  // The instance appears as a side effect of asking the executor about a test request. Without
  // that first question the dereference below would hit a null pointer.
  if (TestAsyncPlatform::Instance() == nullptr) {
    KOSPlxSR<TestAsyncRequest> probe(new TestAsyncRequest);
    KOSAsyncRequestsExecutor::GetInstance()->IsPlatformWorking(*probe);
  }
  return *TestAsyncPlatform::Instance();
}

// Free units of the test platform for one scope.
struct Units {
  // The old value is saved before the body overwrites it, so nested scopes restore in the right
  // order. With 0 units a scheduled task stays Scheduled instead of starting, which is how cases
  // hold that state.
  explicit Units(int iUnits) : saved(Platform().units) { Platform().units = iUnits; }
  ~Units() { Platform().units = saved; }
  int saved;
};

KOSPlxSR<StatusCallBack> NewCallBack()
{
  KOSPlxSR<StatusCallBack> callBack(new StatusCallBack);
  callBack->Release();  // the smart reference holds the only one
  return callBack;
}

// A task over a new test request; iEnd makes it end by itself once started.
struct Task {
  // Members are built in declaration order, so the request and the callback must stay declared
  // before the task, whose registration takes both pointers. Without iEnd the request runs until
  // it is stopped, ended or sent a posted end. iSync makes its start synchronous, which changes
  // what a wait inside that start may do.
  Task(const char* iName, std::optional<KOSAsyncRequest::Status> iEnd = std::nullopt, bool iSync = false)
      : request(new TestAsyncRequest(iEnd, iSync)), callBack(NewCallBack()), task(RegisterTask(request.get(), callBack.get(), iName))
  {
  }
  const KOSUuid& id() const { return task->GetId(); }
  KOSPlxSR<TestAsyncRequest> request;
  KOSPlxSR<StatusCallBack> callBack;
  KOSPlxSR<RequestTask> task;
};

// Reads the main-thread queue until iDone holds (a generous bound).
template <class Done>
bool PumpUntil(Done iDone)
{
  // The condition is tested before a read, so one that already holds reads nothing. After 2000
  // rounds the loop gives up, and the last evaluation then returns false: a lost completion shows
  // as a failed expectation, not as an endless loop.
  for (int i = 0; i < 2000 && !iDone(); ++i) {
    bool read = false;
    // The read flag is ignored on purpose of the bound: a round that found no message does not end
    // the loop, since the awaited end may come later.
    Manager().ReadMessagesFromPlatforms(kostest::kTestPlatformBit, read);
  }
  return iDone();
}

// The answer comes from the type, not from the return code. The type is preset to none, so an id
// for which the manager writes nothing counts as missing.
bool Exists(const KOSUuid& iId)
{
  KOSAsyncTask_Type type = AsyncTaskType_None;
  Manager().IsAsyncTaskExisting(iId, type);
  return type != AsyncTaskType_None;
}

bool Contains(const std::string& iText, const std::string& iPart) { return iText.find(iPart) != std::string::npos; }

// Monitor lines of the manager, gathered while a case runs.
std::vector<std::string> g_lines;
// The observer is a plain function pointer and cannot carry state, hence the vector at namespace
// level.
void KeepLine(const std::string& iLine) { g_lines.push_back(iLine); }
struct Lines {
  // Old lines are dropped before the observer is set, so a match can only come from the current
  // case. Keep one instance alive at a time: a second would empty the list of the first, and its
  // end would remove the observer for both.
  Lines()
  {
    g_lines.clear();
    KOSAsyncTasksManager::WarningLineObserver.store(&KeepLine);
  }
  ~Lines() { KOSAsyncTasksManager::WarningLineObserver.store(nullptr); }
  // The whole line must be equal; a part of it is not enough.
  bool Has(const std::string& iLine) const
  {
    for (const std::string& line : g_lines)
      if (line == iLine) return true;
    return false;
  }
};

}  // namespace

using KOSAsyncCancelDeathTest = testing::Test;

// The refusal reason of each cancel is written after " NumInval:" (ASYNC
// lines are buffered per process: the cases run and flush in a child).
TEST_F(KOSAsyncCancelDeathTest, ReasonsAndAnswersOnPhysicalTasks)
{
  ::setenv("KOSAsyncTrace", "ASYNC", 1);
  // Expectations of the test library would be lost in the child, so failed ones are collected as
  // text and turned into exit code 1. The trace is flushed by hand because _Exit runs no exit
  // handlers and no destructors. The pattern demands the reasons in the order of the calls: 2 for
  // created, 0 for scheduled, 0 then 4 for the two cancels of the running task, and 5 for
  // completing.
  EXPECT_EXIT(
      {
        std::vector<std::string> failures;
        auto expect = [&](bool iOk, const char* iWhat) {
          if (!iOk) failures.push_back(iWhat);
        };
        // Created, top-level: reason 2.
        Task created("created");
        expect(Manager().CancelAsyncTask(created.id(), false, false) == E_FAIL, "created answer");
        expect(created.task->GetState() == AsyncTask_Created && created.callBack->statuses.empty(), "created kept");

        // Scheduled (no free unit): completes at once as cancelled by the user.
        {
          Units none(0);
          Task scheduled("scheduled");
          expect(Manager().ScheduleAsyncTask(scheduled.id()) == S_OK, "scheduled start");
          expect(scheduled.task->GetState() == AsyncTask_Scheduled, "scheduled state");
          expect(Manager().CancelAsyncTask(scheduled.id(), false, false) == S_OK, "scheduled answer");
          expect(scheduled.callBack->statuses == std::vector<int>{S_E_TASK_CANCEL_BY_USER}, "scheduled callback");
          expect(!Exists(scheduled.id()) && scheduled.request->executed == 0, "scheduled gone, never run");
        }

        // Running: the platform stops it; a second cancel is reason 4.
        Task running("running");
        Manager().ScheduleAsyncTask(running.id());
        expect(Manager().CancelAsyncTask(running.id(), false, false) == S_OK, "running answer");
        expect(running.request->stopped == 1, "running stopped");
        expect(Manager().CancelAsyncTask(running.id(), false, false) == E_FAIL, "second answer");
        expect(PumpUntil([&] { return !running.callBack->statuses.empty(); }), "running ended");
        expect(running.callBack->statuses == std::vector<int>{S_E_TASK_CANCEL_BY_USER}, "running status");

        // Completing (its callback queued during another task's start): reason 5.
        Task completing("completing");
        Manager().ScheduleAsyncTask(completing.id());
        HRESULT whileCompleting = E_UNEXPECTED;
        Task starter("starter", KOSAsyncRequest::ENDED_OK);
        starter.request->onExecute = [&] {
          // Ending the other request from inside a start only queues its callback. That keeps the
          // task in the completing state long enough for the cancel on the next line to meet it
          // there.
          Platform().End(completing.request.get());
          whileCompleting = Manager().CancelAsyncTask(completing.id(), false, false);
          return S_OK;
        };
        Manager().ScheduleAsyncTask(starter.id());
        expect(whileCompleting == S_FALSE, "completing answer");
        expect(completing.callBack->statuses == std::vector<int>{S_TASK_OK}, "completing status kept");
        expect(Manager().WaitTaskId(starter.id()) == S_OK, "starter wait");

        for (const std::string& failure : failures) std::fprintf(stderr, "failed: %s\n", failure.c_str());
        KOSAsync::Trace::Flush();
        std::_Exit(failures.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "TaskMangt CancelAsyncTask : Task \\[[0-9]+\\];_created_test physical ibForce=FALSE iCancelByPlatform=FALSE "
      "NumInval:2(.|\n)*"
      "TaskMangt CancelAsyncTask : Task \\[[0-9]+\\];_scheduled_test physical ibForce=FALSE iCancelByPlatform=FALSE "
      "NumInval:0(.|\n)*"
      "_running_test physical ibForce=FALSE iCancelByPlatform=FALSE NumInval:0(.|\n)*"
      "_running_test physical ibForce=FALSE iCancelByPlatform=FALSE NumInval:4(.|\n)*"
      "_completing_test physical ibForce=FALSE iCancelByPlatform=FALSE NumInval:5");
  ::unsetenv("KOSAsyncTrace");
}

// A start made inside an asynchronous start is held back, so waiting for it there could not end.
// The manager breaks the deadlock by cancelling the waited task on behalf of the platform and
// answering with an error.
TEST(KOSAsyncWait, InsideAnAsynchronousStartAStillScheduledTaskIsCancelled)
{
  Task waited("waitedInStart", KOSAsyncRequest::ENDED_OK);
  // The counter shows up in the logged task name padded to five digits: 71 becomes
  // 00071_waitedInStart.
  unsigned int counter = 71;
  waited.task->InitTraceCounter(&counter, false);
  // Starts with a value other than the expected one, so the case also fails if the lambda is not
  // run.
  HRESULT answer = S_OK;
  Task starter("starter", KOSAsyncRequest::ENDED_OK);
  starter.request->onExecute = [&] {
    Manager().ScheduleAsyncTask(waited.id());
    answer = Manager().WaitTaskId(waited.id());
    return S_OK;
  };
  ASSERT_EQ(Manager().ScheduleAsyncTask(starter.id()), S_OK);
  EXPECT_EQ(answer, KOS_E_TASK_START_RUNNING);
  EXPECT_EQ(waited.task->GetEndStatus(), E_TASK_CANCEL_BY_PLATFORM);
  EXPECT_TRUE(waited.task->IsCanceled());
  EXPECT_FALSE(waited.task->IsBeingWaited());
  // The request was not executed at all: the task went from scheduled to cancelled.
  EXPECT_EQ(waited.request->executed, 0);
  EXPECT_TRUE(Contains(kostest::ReadFile(KOSSysErrorLogPath()),
                       "QVX_ASYNC_WAIT: Wait asked on a non started task in reentrant starting stack. This cannot be "
                       "handled by the Async Platform. Task 00071_waitedInStart has been canceled"));
  // The refused inner wait does no harm to the outer task, which still completes normally.
  EXPECT_EQ(Manager().WaitTaskId(starter.id()), S_OK);
  EXPECT_EQ(starter.callBack->statuses, std::vector<int>{S_TASK_OK});
  // Cancelled on start, it counts as ended and can go.
  EXPECT_EQ(Manager().DeleteAsyncTask(waited.id()), S_OK);
}

// The two refusals differ: an unknown id gives S_FALSE, while an id that is only reserved gives
// E_FAIL because there is no task behind it to start.
TEST(KOSAsyncWait, TaskIdAnswers)
{
  Lines lines;
  // Unknown id.
  const KOSUuid unknown = KOSUuid::NewRandom();
  EXPECT_EQ(Manager().WaitTaskId(unknown), S_FALSE);
  EXPECT_TRUE(lines.Has("VORNA: Can't wait on task because not found, return S_FALSE"));
  // Reserved id; deleting it ends the reservation.
  const KOSUuid reserved = KOSUuid::NewRandom();
  ASSERT_EQ(Manager().AddAsyncEmptyTask(reserved, KOSAsyncTaskSettings::GetDefault()), S_OK);
  EXPECT_EQ(Manager().WaitTaskId(reserved), E_FAIL);
  EXPECT_TRUE(lines.Has("VORNA: Async Task " + reserved.ToString() + " is an empty task, it cannot be started and waited"));
  EXPECT_EQ(Manager().DeleteAsyncTask(reserved), S_OK);
  KOSAsyncTaskSettings settings;
  // After the delete the id is unknown again, so reading its settings and deleting it a second
  // time both fail.
  EXPECT_EQ(Manager().GetSettingsFromEmptyTask(reserved, settings), E_FAIL);
  EXPECT_EQ(Manager().DeleteAsyncTask(reserved), E_FAIL);
}

// Counterpart of the wait inside an asynchronous start: here the outer start is synchronous, so
// the wait itself can launch the held task and see it through.
TEST(KOSAsyncWait, TaskHeldBackBySynchronousStartIsLaunchedAsWaited)
{
  Task held("held", KOSAsyncRequest::ENDED_OK);
  // Set to -1 so that the later 0 proves two things: the lambda ran, and scheduling alone did not
  // start the held task.
  int runsBeforeWait = -1;
  HRESULT answer = E_UNEXPECTED;
  Task sync("sync", KOSAsyncRequest::ENDED_OK, true);
  sync.request->onExecute = [&] {
    Manager().ScheduleAsyncTask(held.id());
    runsBeforeWait = held.request->executed;
    // Runs the held task to its end while the outer start is still on the stack, so its execution
    // count goes from 0 to 1 before this returns.
    answer = Manager().WaitTaskId(held.id());
    return S_OK;
  };
  ASSERT_EQ(Manager().ScheduleAsyncTask(sync.id()), S_OK);
  EXPECT_EQ(runsBeforeWait, 0);
  EXPECT_EQ(answer, S_OK);
  EXPECT_EQ(held.request->executed, 1);
  EXPECT_EQ(held.task->GetState(), AsyncTask_Completed);
  EXPECT_EQ(held.callBack->statuses, std::vector<int>{S_TASK_OK});
  EXPECT_EQ(sync.callBack->statuses, std::vector<int>{S_TASK_OK});
}

// A cancelled running task counts as terminated before the platform has reported its end. A wait
// on it therefore returns S_OK at once, and the callback comes only with a later read of the
// queue.
TEST(KOSAsyncWait, TerminatedTaskAnswersWithoutPumping)
{
  Task running("stoppedOnStart");
  ASSERT_EQ(Manager().ScheduleAsyncTask(running.id()), S_OK);
  ASSERT_EQ(Manager().CancelAsyncTask(running.id(), false, false), S_OK);
  ASSERT_TRUE(running.task->IsTerminated());
  EXPECT_EQ(Manager().WaitTaskId(running.id()), S_OK);
  // The stop's end is still queued: the wait read nothing.
  EXPECT_TRUE(Platform().IsRunning(running.request.get()));
  // Reads the queued end while the request and callback still exist, and shows that the user's
  // cancel is the status delivered.
  EXPECT_TRUE(PumpUntil([&] { return !running.callBack->statuses.empty(); }));
  EXPECT_EQ(running.callBack->statuses, std::vector<int>{S_E_TASK_CANCEL_BY_USER});
}

TEST(KOSAsyncWait, WaitedTaskWaitsTheRunningRequest)
{
  Task task("waited");
  ASSERT_EQ(Manager().ScheduleAsyncTask(task.id()), S_OK);
  // The end is posted before the wait because this request does not end by itself; the wait then
  // finds it in the queue.
  TestAsyncPlatform::PostEnd(task.request.get(), KOSAsyncRequest::FUNCTIONAL_ERROR);
  // S_OK says that the wait succeeded, not the task. The functional error reaches the caller
  // through the callback only.
  EXPECT_EQ(Manager().WaitTaskId(task.id()), S_OK);
  EXPECT_EQ(task.callBack->statuses, std::vector<int>{E_TASK_FUNC_ERROR});
  EXPECT_FALSE(Exists(task.id()));
  EXPECT_FALSE(task.task->IsBeingWaited());
}

using KOSAsyncWaitDeathTest = testing::Test;

// The first wait reads the queue, where it meets the completion of the other task. That callback
// waits again on the same task, which trips the check that a task has a single waiter. The waited
// task has no end of its own, so it cannot finish first and hide the nested wait.
TEST_F(KOSAsyncWaitDeathTest, SecondWaitOnAWaitedTaskEndsTheProcess)
{
  EXPECT_DEATH(
      {
        Task waited("waited");
        Manager().ScheduleAsyncTask(waited.id());
        Task other("other", KOSAsyncRequest::ENDED_OK);
        other.callBack->onCompleted = [&] { Manager().WaitTaskId(waited.id()); };
        Manager().ScheduleAsyncTask(other.id());
        Manager().WaitTaskId(waited.id());
      },
      "!_bWaited");
}

// Completions start new tasks (enough to grow the table) and delete Created
// ones while the waits walk the tables.
TEST(KOSAsyncWaitAll, CompletionsChangeTheTablesDuringTheWaits)
{
  // Tasks live on the heap and only their pointers are stored. The vector grows inside the
  // callbacks, and the pointers captured there must stay valid when it reallocates.
  std::vector<Task*> made;
  auto make = [&](const char* iName, std::optional<KOSAsyncRequest::Status> iEnd) {
    made.push_back(new Task(iName, iEnd));
    return made.back();
  };
  Task* idle1 = make("idle1", std::nullopt);
  Task* idle2 = make("idle2", std::nullopt);
  Task* first = make("first", KOSAsyncRequest::ENDED_OK);
  Task* second = make("second", KOSAsyncRequest::ENDED_OK);
  int deleted = 0;
  first->callBack->onCompleted = [&] {
    // Works because the idle task was never scheduled: a Created task may be deleted even from a
    // callback that runs inside the wait.
    if (Manager().DeleteAsyncTask(idle1->id()) == S_OK) ++deleted;
    for (int i = 0; i < 64; ++i) {
      Task* late = make("late", KOSAsyncRequest::ENDED_OK);
      Manager().ScheduleAsyncTask(late->id());
    }
  };
  second->callBack->onCompleted = [&] {
    if (Manager().DeleteAsyncTask(idle2->id()) == S_OK) ++deleted;
    Task* last = make("last", KOSAsyncRequest::ENDED_OK);
    Manager().ScheduleAsyncTask(last->id());
  };
  Manager().ScheduleAsyncTask(first->id());
  Manager().ScheduleAsyncTask(second->id());

  // Has to cover tasks that did not exist when it was called: the 64 late ones and the last one
  // are scheduled by callbacks during the wait.
  EXPECT_EQ(Manager().WaitAllTasks(), S_OK);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(Platform().RunningCount(), 0);
  // 69 tasks in all: 2 idle, first and second, 64 late and 1 last. The 2 deleted ones must have no
  // callback at all, and the other 67 must have one success each, so a task skipped or completed
  // twice is noticed.
  for (Task* task : made) {
    if (task == idle1 || task == idle2) {
      EXPECT_FALSE(Exists(task->id()));
      EXPECT_TRUE(task->callBack->statuses.empty());
    } else {
      EXPECT_EQ(task->callBack->statuses, std::vector<int>{S_TASK_OK});
    }
  }
  for (Task* task : made) delete task;
}

TEST(KOSAsyncDelete, StartedTasksStayOthersGo)
{
  Task running("running");
  Manager().ScheduleAsyncTask(running.id());
  // A refused delete must leave the task registered, or its later completion could not be
  // delivered.
  EXPECT_EQ(Manager().DeleteAsyncTask(running.id()), E_FAIL);
  EXPECT_TRUE(Exists(running.id()));
  Task created("created");
  EXPECT_EQ(Manager().DeleteAsyncTask(created.id()), S_OK);
  EXPECT_FALSE(Exists(created.id()));
  EXPECT_EQ(Manager().DeleteAsyncTask(KOSUuid::NewRandom()), E_FAIL);
  // Outside a start the callback is delivered before this call returns, so the status is checked
  // without pumping.
  Platform().End(running.request.get());
  EXPECT_EQ(running.callBack->statuses, std::vector<int>{S_TASK_OK});
}

TEST(KOSAsyncLock, LockAnswersAndUnlockAfterScheduling)
{
  {
    Units none(0);
    Task scheduled("scheduled");
    Manager().ScheduleAsyncTask(scheduled.id());
    // A lock has to come before scheduling. Once the task is scheduled the request fails and the
    // flag stays unset.
    EXPECT_EQ(Manager().SetAsyncTaskLock(scheduled.id(), true), E_FAIL);
    EXPECT_FALSE(scheduled.task->IsLocked());
    // The task is removed while there are still no free units, so that it is not left waiting for
    // a start when the scope gives the units back.
    EXPECT_EQ(Manager().CancelAsyncTask(scheduled.id(), false, false), S_OK);
  }
  const KOSUuid reserved = KOSUuid::NewRandom();
  Manager().AddAsyncEmptyTask(reserved, KOSAsyncTaskSettings::GetDefault());
  // A reserved id has no task yet, so the lock is kept in its settings, as the read below shows.
  EXPECT_EQ(Manager().SetAsyncTaskLock(reserved, true), S_OK);
  KOSAsyncTaskSettings settings;
  ASSERT_EQ(Manager().GetSettingsFromEmptyTask(reserved, settings), S_OK);
  EXPECT_TRUE(settings._Locked);
  Manager().DeleteAsyncTask(reserved);
  EXPECT_EQ(Manager().SetAsyncTaskLock(KOSUuid::NewRandom(), true), E_FAIL);

  // Locked, then scheduled: it waits in the ready list until unlocked.
  Task locked("locked", KOSAsyncRequest::ENDED_OK);
  EXPECT_EQ(Manager().SetAsyncTaskLock(locked.id(), true), S_OK);
  // Locking twice is no error: S_FALSE tells that nothing changed.
  EXPECT_EQ(Manager().SetAsyncTaskLock(locked.id(), true), S_FALSE);
  EXPECT_EQ(Manager().ScheduleAsyncTask(locked.id()), S_OK);
  EXPECT_EQ(locked.task->GetState(), AsyncTask_Scheduled);
  EXPECT_EQ(locked.request->executed, 0);
  // The unlock launches the scheduled task itself. The execution count is already 1 right after
  // it, with no wait or pump in between.
  EXPECT_EQ(Manager().SetAsyncTaskLock(locked.id(), false), S_OK);
  EXPECT_FALSE(locked.task->IsLocked());
  EXPECT_EQ(locked.request->executed, 1);
  EXPECT_EQ(Manager().WaitTaskId(locked.id()), S_OK);
  EXPECT_EQ(locked.callBack->statuses, std::vector<int>{S_TASK_OK});
}

// Waitability has three answers: S_OK for a registered task, S_FALSE for an id that is only
// reserved, and E_FAIL for an unknown one. A wait request on a reserved id is kept in its
// settings.
TEST(KOSAsyncWaitRequest, RequestedWaitsAndWaitability)
{
  const KOSUuid reserved = KOSUuid::NewRandom();
  Manager().AddAsyncEmptyTask(reserved, KOSAsyncTaskSettings::GetDefault());
  EXPECT_EQ(Manager().RequestTaskWait(reserved), S_OK);
  KOSAsyncTaskSettings settings;
  Manager().GetSettingsFromEmptyTask(reserved, settings);
  EXPECT_TRUE(settings._WaitRequested);
  EXPECT_EQ(Manager().IsTaskCanBeWaited(reserved), S_FALSE);
  Manager().DeleteAsyncTask(reserved);
  EXPECT_EQ(Manager().RequestTaskWait(KOSUuid::NewRandom()), E_FAIL);
  EXPECT_EQ(Manager().IsTaskCanBeWaited(KOSUuid::NewRandom()), E_FAIL);

  // A wait-requested task is waited by _WaitIfNeeded.
  Task task("requested");
  // Without a wait request this returns S_OK straight away, although the task has not even been
  // scheduled.
  EXPECT_EQ(Manager()._WaitIfNeeded(task.task.get()), S_OK);  // nothing asked yet
  EXPECT_EQ(Manager().RequestTaskWait(task.id()), S_OK);
  EXPECT_EQ(Manager().IsTaskCanBeWaited(task.id()), S_OK);
  Manager().ScheduleAsyncTask(task.id());
  // Posted first, so that the wait below has an end to read; the request would otherwise keep
  // running.
  TestAsyncPlatform::PostEnd(task.request.get());
  EXPECT_EQ(Manager()._WaitIfNeeded(task.task.get()), S_OK);
  EXPECT_EQ(task.callBack->statuses, std::vector<int>{S_TASK_OK});
}

// A logical task registered with the manager; its children go with it.
struct Logical {
  explicit Logical(const char* iName)
      : callBack(NewCallBack()), task(new CancellingLogicalTask(callBack.get(), iName))
  {
    Manager().AddAsyncTask(task.get());
  }
  // Children are detached before the members are released.
  ~Logical() { task->RemoveAllChildren(); }
  const KOSUuid& id() const { return task->GetId(); }
  void Attach(const Task& iChild)
  {
    bool start = false;
    // A fatal assertion only returns from this helper, which is why it returns void. The calling
    // test goes on after a failure here.
    ASSERT_EQ(Manager().AddAsyncTaskToLogicalTask(id(), iChild.id(), start), S_OK);
  }
  KOSPlxSR<StatusCallBack> callBack;
  KOSPlxSR<CancellingLogicalTask> task;
};

// Cancelling mode: the cancel makes the task CanceledOnStart, so each wait
// answers at once, and the platform cannot stop the child: the loop ends
// after a round without progress and the task is completed.
TEST(KOSAsyncTerminate, CancellingModeEndsWhenNothingProgresses)
{
  Logical kept("keptUntilTerminate");
  ASSERT_EQ(Manager().KeepAliveUntilNewOrder(kept.id(), AsyncTask_KeepAliveUntilTerminate), S_OK);
  Task child("stubborn");
  // The platform will refuse to stop this child, so it stays running whatever the cancel asks.
  child.request->stopAnswer = E_FAIL;
  kept.Attach(child);
  // Starting the logical task also starts its child: nothing schedules the child directly, yet it
  // is Running on the next line.
  ASSERT_EQ(Manager().ScheduleAsyncTask(kept.id()), S_OK);
  ASSERT_EQ(child.task->GetState(), AsyncTask_Running);

  // Succeeds and completes the parent although the child is still running. The child was asked to
  // stop exactly once, so the loop does not repeat the request.
  EXPECT_EQ(Manager().Terminate(kept.id(), false), S_OK);
  EXPECT_EQ(kept.callBack->statuses, std::vector<int>{S_E_TASK_CANCEL_BY_USER});
  EXPECT_FALSE(Exists(kept.id()));
  EXPECT_EQ(child.request->stopped, 1);
  // The task has left the manager, so its id is unknown by now.
  EXPECT_EQ(Manager().Terminate(kept.id(), false), E_FAIL);
  // The child ends later, on its own.
  Platform().End(child.request.get());
  // The request ends normally, but the earlier cancel decides the status that the callback
  // receives.
  EXPECT_EQ(child.callBack->statuses, std::vector<int>{S_E_TASK_CANCEL_BY_USER});
}

TEST(KOSAsyncTerminate, WaitingForTasksEndsWithSuccessOnceItsChildrenAreDone)
{
  Logical waiting("keptWaitingTasks");
  ASSERT_EQ(Manager().KeepAliveUntilNewOrder(waiting.id(), AsyncTask_KeepAliveWaitingTasks), S_OK);
  Task child("quick", KOSAsyncRequest::ENDED_OK);
  waiting.Attach(child);
  // Terminate needs a started task, even in a keep-alive mode.
  EXPECT_EQ(Manager().Terminate(waiting.id(), false), E_FAIL);  // not started yet
  ASSERT_EQ(Manager().ScheduleAsyncTask(waiting.id()), S_OK);
  EXPECT_EQ(Manager().KeepAliveUntilNewOrder(waiting.id(), AsyncTask_KeepAliveUntilTerminate), S_OK);
  EXPECT_EQ(waiting.task->GetLifeCycle(), AsyncTask_KeepAliveWaitingTasks);  // started: unchanged
  EXPECT_EQ(Manager().WaitTaskId(child.id()), S_FALSE);  // a child is not waited directly
  // The child has to be pumped, since a direct wait on it was just declined. Its end alone does
  // not complete the parent.
  ASSERT_TRUE(PumpUntil([&] { return !child.callBack->statuses.empty(); }));
  EXPECT_TRUE(Exists(waiting.id()));  // kept alive without children
  EXPECT_TRUE(waiting.callBack->statuses.empty());

  // Unlike the cancelling mode, this order ends the task with success: the children are done and
  // nothing has to be cancelled.
  EXPECT_EQ(Manager().Terminate(waiting.id(), false), S_OK);
  EXPECT_EQ(waiting.callBack->statuses, std::vector<int>{S_TASK_OK});
  EXPECT_FALSE(Exists(waiting.id()));
}

// The mode switches are read once, when the manager is made: one child each.
TEST(KOSAsyncSynchronousMode, SwitchesDecideAtCreation)
{
  const std::string probe = kostest::ProgramBeside("kosasync_waits_probe");
  struct Case {
    // An empty optional leaves the variable unset, which is not the same as setting it to an empty
    // text.
    std::optional<std::string> sync, fullAsync;
    const char* out;
  };
  const Case cases[] = {
      {"1", std::nullopt, "forced=1\n"},
      {"", std::nullopt, "forced=1\n"},  // set, even empty
      {std::nullopt, "1", "forced=0\n"},
      {std::nullopt, std::nullopt, "forced=0\n"},
  };
  for (const Case& c : cases) {
    // Both switches are given in each run, so a value in the environment of the test itself cannot
    // change the result.
    const auto r = kostest::RunProbe(probe, {"forced"}, {{"QVX_ASYNC_SYNC", c.sync}, {"QVX_FULL_ASYNC_FOR_UQT", c.fullAsync}});
    EXPECT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, c.out) << r.Describe();
  }
  // Through the public services: in synchronous mode the start returns
  // after the completion.
  const auto sync = kostest::RunProbe(probe, {"start"}, {{"QVX_ASYNC_SYNC", "1"}, {"QVX_FULL_ASYNC_FOR_UQT", std::nullopt}});
  EXPECT_TRUE(sync.Exited(0)) << sync.Describe();
  // The first line is printed when the start returns, the second at the end. Synchronous mode
  // shows 1 and 1; the asynchronous run below shows 0 and then 1.
  EXPECT_EQ(sync.out, "start=0x00000000 completions=1\ncompletions=1\n") << sync.Describe();
  const auto async = kostest::RunProbe(probe, {"start"}, {{"QVX_ASYNC_SYNC", std::nullopt}, {"QVX_FULL_ASYNC_FOR_UQT", "1"}});
  EXPECT_TRUE(async.Exited(0)) << async.Describe();
  EXPECT_EQ(async.out, "start=0x00000000 completions=0\ncompletions=1\n") << async.Describe();

  // The two switches exclude each other. With both set, the check in the manager aborts the
  // process and nothing reaches standard output.
  const auto both = kostest::RunProbe(probe, {"forced"}, {{"QVX_ASYNC_SYNC", "1"}, {"QVX_FULL_ASYNC_FOR_UQT", "1"}});
  EXPECT_TRUE(both.KilledBy(SIGABRT)) << both.Describe();
  EXPECT_TRUE(Contains(both.err, "!AsyncEnv._AsyncSync || !AsyncEnv._FullAsyncUQT")) << both.Describe();
  EXPECT_EQ(both.out, "");
}

// A process that returns from main while a task runs on the thread pool:
// the manager's end cancels the task (by the platform) and the process ends.
// With the cancel-on-start switch off the cancelled task stays Running, so
// the wait at exit also receives its completion.
TEST(KOSAsyncExit, RunningPoolTaskIsCancelledAtExit)
{
  const std::string probe = kostest::ProgramBeside("kosasync_waits_probe");
  // The variable is a negative switch: left unset, cancel-on-start is active. The cancelled task
  // then counts as ended, and the process leaves without a completion line.
  const auto on = kostest::RunProbe(probe, {"exit-running"}, {{"NO_QVX_REMOVE_WAIT_DEADLOCK", std::nullopt}});
  EXPECT_TRUE(on.Exited(0)) << on.Describe();
  EXPECT_EQ(on.out, "started\ncancel called\n") << on.Describe();
  const auto off = kostest::RunProbe(probe, {"exit-running"}, {{"NO_QVX_REMOVE_WAIT_DEADLOCK", "1"}});
  EXPECT_TRUE(off.Exited(0)) << off.Describe();
  // The extra last line is the proof that the wait at exit really read the completion; it is the
  // only difference from the run above.
  EXPECT_EQ(off.out, "started\ncancel called\ncompleted status=-2\n") << off.Describe();
}
