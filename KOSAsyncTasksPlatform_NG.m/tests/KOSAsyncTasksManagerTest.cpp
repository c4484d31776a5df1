#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KOSAsyncManagerTestKit.h"
#include "KOSAsyncTaskInContext.h"
#include "KOSAsyncTrace.h"
#include "KOSExitCallback.h"

namespace {

// The ASYNC channel writes to the standard error stream in this program; the
// configuration reads the variable when the first trace is made.
const bool g_asyncChannelOn = [] {
  ::setenv("KOSAsyncTrace", "ASYNC -v", 1);
  return true;
}();

std::vector<std::string> g_warnings;
void KeepWarning(const std::string& iLine) { g_warnings.push_back(iLine); }

using Physical = KOSPlxSR<TestPhysicalTask>;
using Logical = KOSPlxSR<TestLogicalTask>;
using CallBack = KOSPlxSR<JournalCallBack>;

class ManagerTest : public testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(g_asyncChannelOn);
    g_warnings.clear();
    KOSAsyncTasksManager::WarningLineObserver = &KeepWarning;
  }
  void TearDown() override { KOSAsyncTasksManager::WarningLineObserver = nullptr; }

  KOSAsyncTasksManager& Manager() { return KOSAsyncTasksManager::GetInstance(); }

  CallBack NewCallBack(const char* iName)
  {
    CallBack callBack = CallBack::Adopt(new JournalCallBack(iName, journal));
    callBacks[iName] = callBack.get();
    return callBack;
  }

  // A registered physical task with a journal callback of the same name.
  Physical NewPhysical(const char* iName, HRESULT iIsAsync = S_FALSE)
  {
    Physical task(new TestPhysicalTask(iName, &platform, NewCallBack(iName).get(), &starts));
    task->isAsync = iIsAsync;
    EXPECT_EQ(Manager().AddAsyncTask(task.get()), S_OK);
    return task;
  }
  Logical NewLogical(const char* iName, bool iParallel = true)
  {
    Logical task(new TestLogicalTask(iName, NewCallBack(iName).get(), iParallel));
    EXPECT_EQ(Manager().AddAsyncTask(task.get()), S_OK);
    return task;
  }
  void Attach(KOSAsyncTask& iParent, KOSAsyncTask& iChild)
  {
    bool start = false;
    ASSERT_EQ(Manager().AddAsyncTaskToLogicalTask(iParent.GetId(), iChild.GetId(), start), S_OK);
  }

  // What the ASYNC channel wrote while iBody ran.
  std::string Traced(const std::function<void()>& iBody)
  {
    KOSAsync::Trace::Flush();
    testing::internal::CaptureStderr();
    iBody();
    KOSAsync::Trace::Flush();
    return testing::internal::GetCapturedStderr();
  }

  FakePlatform platform;
  std::vector<std::string> journal;
  std::vector<std::string> starts;
  // The callbacks made by NewCallBack (their tasks keep them alive).
  std::map<std::string, JournalCallBack*> callBacks;
};

bool Contains(const std::string& iText, const std::string& iPart) { return iText.find(iPart) != std::string::npos; }

// ---------------------------------------------------------------- launching

TEST_F(ManagerTest, SecondReadyTaskWaitsForAFreeUnit)
{
  platform.units = 1;
  Physical first = NewPhysical("first");
  Physical second = NewPhysical("second");
  EXPECT_EQ(Manager().ScheduleAsyncTask(first->GetId()), S_OK);
  const std::string traced = Traced([&] { EXPECT_EQ(Manager().ScheduleAsyncTask(second->GetId()), S_OK); });
  EXPECT_EQ(first->GetState(), AsyncTask_Running);
  EXPECT_EQ(second->GetState(), AsyncTask_Scheduled);
  EXPECT_TRUE(Contains(traced, "Tasks waiting for an executor : " + second->GetDescription().ConvertToUTF8() +
                                   "  ###  "))
      << traced;
  EXPECT_TRUE(Contains(traced, "Filtering of 1 tasks")) << traced;

  first->End();
  EXPECT_EQ(second->GetState(), AsyncTask_Running);
  second->End();
  EXPECT_EQ(starts, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(journal, (std::vector<std::string>{"first:completed:0", "second:completed:0"}));
  EXPECT_EQ(Manager().IsPhysicalTask(first->GetId()), S_FALSE);
}

TEST_F(ManagerTest, CanceledReadyTaskIsDroppedAndLockedOneStays)
{
  platform.units = 0;
  Physical canceled = NewPhysical("canceled");
  Physical locked = NewPhysical("locked");
  ASSERT_EQ(locked->SetLock(true), S_OK);
  EXPECT_EQ(Manager().ScheduleAsyncTask(canceled->GetId()), S_OK);
  EXPECT_EQ(Manager().ScheduleAsyncTask(locked->GetId()), S_OK);
  canceled->Cancel(false);
  platform.units = 8;
  std::string traced = Traced([&] { EXPECT_EQ(Manager().LaunchTasksAndEmitCallBacks(), S_OK); });
  EXPECT_TRUE(Contains(traced, "Cannot Launch task because it is canceled. " +
                                   canceled->GetDescription().ConvertToUTF8()))
      << traced;
  EXPECT_TRUE(Contains(traced, "Cannot Launch task because it is locked. " + locked->GetDescription().ConvertToUTF8()))
      << traced;
  // The next loop no longer sees the canceled task; the locked one is still there.
  traced = Traced([&] { Manager().LaunchTasksAndEmitCallBacks(); });
  EXPECT_FALSE(Contains(traced, "canceled. ")) << traced;
  EXPECT_TRUE(Contains(traced, "it is locked. ")) << traced;
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(canceled->GetState(), AsyncTask_Scheduled);
  EXPECT_EQ(locked->GetState(), AsyncTask_Scheduled);
  locked->Cancel(false);
  Manager().LaunchTasksAndEmitCallBacks();
}

TEST_F(ManagerTest, ScheduleRefusals)
{
  Physical task = NewPhysical("twice");
  ASSERT_EQ(Manager().ScheduleAsyncTask(task->GetId()), S_OK);
  const std::string traced = Traced([&] { EXPECT_EQ(Manager().ScheduleAsyncTask(task->GetId()), E_FAIL); });
  EXPECT_TRUE(Contains(traced, task->GetDescription().ConvertToUTF8() + " is already started")) << traced;

  const KOSUuid reserved = KOSUuid::NewRandom();
  ASSERT_EQ(Manager().AddAsyncEmptyTask(reserved, KOSAsyncTaskSettings::GetDefault()), S_OK);
  EXPECT_EQ(Manager().AddAsyncEmptyTask(reserved, KOSAsyncTaskSettings::GetDefault()), E_FAIL);
  EXPECT_EQ(Manager().ScheduleAsyncTask(reserved), E_FAIL);
  EXPECT_EQ(Manager().ScheduleAsyncTask(KOSUuid::NewRandom()), E_FAIL);
  EXPECT_EQ(g_warnings, (std::vector<std::string>{"VORNA: Async Task " + reserved.ToString() +
                                                  " is an empty task, it cannot be started"}));
  task->End();
}

TEST_F(ManagerTest, RequestThatRunsNowhereCompletesNotHandled)
{
  Physical nowhere = NewPhysical("nowhere", E_FAIL);
  EXPECT_EQ(Manager().ScheduleAsyncTask(nowhere->GetId()), S_OK);
  Manager().LaunchTasksAndEmitCallBacks();
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(nowhere->GetEndStatus(), E_TASK_NOT_HANDLED);
  EXPECT_EQ(nowhere->GetState(), AsyncTask_Completed);
  EXPECT_EQ(journal, (std::vector<std::string>{"nowhere:completed:-5"}));
  EXPECT_EQ(Manager().GetAsyncTaskStatus(nowhere->GetId()), E_TASK_NOT_EXISTING);
}

// ---------------------------------------------------------------- re-entrance

TEST_F(ManagerTest, SynchronousStartDefersAllButWaitedAsynchronousTasks)
{
  Physical sync = NewPhysical("sync", S_OK);
  Physical plain = NewPhysical("plain");
  Physical waited = NewPhysical("waited");
  Physical inner = NewPhysical("innerSync", S_OK);
  waited->SetBeingWaited(true);
  std::vector<KOSAsyncTask_State> seen;
  sync->onStart = [&] {
    EXPECT_EQ(Manager().ScheduleAsyncTask(plain->GetId()), S_OK);
    EXPECT_EQ(Manager().ScheduleAsyncTask(inner->GetId()), S_OK);
    EXPECT_EQ(Manager().ScheduleAsyncTask(waited->GetId()), S_OK);
    seen = {plain->GetState(), inner->GetState(), waited->GetState()};
  };
  EXPECT_EQ(Manager().ScheduleAsyncTask(sync->GetId()), S_OK);
  EXPECT_EQ(seen, (std::vector<KOSAsyncTask_State>{AsyncTask_Scheduled, AsyncTask_Scheduled, AsyncTask_Running}));
  EXPECT_EQ(starts, (std::vector<std::string>{"sync", "waited", "plain", "innerSync"}));
  EXPECT_EQ(plain->GetState(), AsyncTask_Running);
  EXPECT_FALSE(Manager().IsTaskStarting());
  waited->SetBeingWaited(false);
  plain->End();
  waited->End();
}

TEST_F(ManagerTest, StartInsideAnAsynchronousStartLaunchesNothing)
{
  Physical outer = NewPhysical("outer");
  Physical nested = NewPhysical("nested");
  KOSAsyncTask_State nestedState = AsyncTask_Created;
  outer->onStart = [&] {
    EXPECT_EQ(Manager().ScheduleAsyncTask(nested->GetId()), S_OK);
    EXPECT_EQ(Manager().LaunchTasksAndEmitCallBacks(), S_OK);
    nestedState = nested->GetState();
  };
  EXPECT_EQ(Manager().ScheduleAsyncTask(outer->GetId()), S_OK);
  EXPECT_EQ(nestedState, AsyncTask_Scheduled);
  // The outer loop's next pass launches it.
  EXPECT_EQ(nested->GetState(), AsyncTask_Running);
  outer->End();
  nested->End();
}

TEST_F(ManagerTest, TasksScheduledByNotificationsLaunchWhenTheOutermostTransactionEnds)
{
  for (bool newContext : {false, true}) {
    SCOPED_TRACE(newContext ? "inside a new context" : "inside the open transaction");
    starts.clear();
    Logical sequence = NewLogical("sequence", false);
    Physical one = NewPhysical("one");
    Physical two = NewPhysical("two");
    Attach(*sequence, *one);
    Attach(*sequence, *two);
    ASSERT_EQ(Manager().ScheduleAsyncTask(sequence->GetId()), S_OK);
    ASSERT_EQ(starts, (std::vector<std::string>{"one"}));
    {
      KOSAsyncTaskLauncherTransaction outer(&Manager());
      if (newContext) {
        KOSAsyncTaskLauncherNewContext context(&Manager());
        one->End();
        EXPECT_EQ(two->GetState(), AsyncTask_Running);
      } else {
        one->End();
        EXPECT_EQ(two->GetState(), AsyncTask_Scheduled);
      }
    }
    EXPECT_EQ(two->GetState(), AsyncTask_Running);
    EXPECT_EQ(starts, (std::vector<std::string>{"one", "two"}));
    two->End();
    EXPECT_EQ(sequence->GetState(), AsyncTask_Completed);
  }
}

using ManagerDeathTest = ManagerTest;

TEST_F(ManagerDeathTest, UnbalancedCountersAndContextsDie)
{
  struct Case {
    const char* text;
    std::function<void(KOSAsyncTasksManager&)> run;
  };
  const std::vector<Case> cases = {
      {"NbCounter>0 && _cRef_TaskLauncher\\[NbCounter\\]>0", [](auto& m) { m.EndTrans_TaskLauncher(); }},
      {"NbCounter>1 && _cRef_TaskLauncher\\[NbCounter\\]==0", [](auto& m) { m.EndNewContext_TaskLauncher(); }},
      {"NbCounter>1 && _cRef_TaskLauncher\\[NbCounter\\]==0",
       [](auto& m) {
         m.StartNewContext_TaskLauncher();
         m.StartTrans_TaskLauncher();
         m.EndNewContext_TaskLauncher();
       }},
      {"GetAsyncTaskInContext\\(\\) == iAsyncTaskIDContext",
       [](auto& m) {
         m.SetAsyncTaskInContext(KOSUuid::NewRandom());
         m.UnsetAsyncTaskInContext(KOSUuid::NewRandom());
       }},
      {"GetAsyncTaskInContext\\(\\) == iAsyncTaskIDContext",
       [](auto& m) { m.UnsetAsyncTaskInContext(KOSUuid::Null()); }},
      {"_pMng", [](auto&) { KOSAsyncTaskLauncherTransaction transaction(nullptr); }},
      {"_pMng", [](auto&) { KOSAsyncTaskLauncherNewContext context(nullptr); }},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.run(Manager()), c.text);
}

// ---------------------------------------------------------------- notifications

TEST_F(ManagerTest, LastChildCompletesItsBasicParentUnlessItHasAStatus)
{
  for (KOSAsyncTaskStatus childStatus : {S_TASK_OK, E_TASK_FUNC_ERROR}) {
    journal.clear();
    Logical parent = NewLogical("parent");
    Physical child = NewPhysical("child");
    Attach(*parent, *child);
    ASSERT_EQ(Manager().ScheduleAsyncTask(parent->GetId()), S_OK);
    child->End(childStatus);
    const std::string status = std::to_string(childStatus);
    EXPECT_EQ(journal, (std::vector<std::string>{"child:completed:" + status, "parent:completed:" + status}));
    EXPECT_EQ(parent->GetState(), AsyncTask_Completed);
    EXPECT_EQ(Manager().IsLogicalTask(parent->GetId()), S_FALSE);
  }
}

TEST_F(ManagerTest, CompletionListenersFireOnce)
{
  Physical listener = NewPhysical("listener");
  Physical listened = NewPhysical("listened");
  EXPECT_EQ(Manager().ListenTaskCompletion(listener->GetId(), listened->GetId()), S_OK);
  EXPECT_EQ(Manager().ListenTaskCompletion(listener->GetId(), listened->GetId()), S_OK);
  ASSERT_EQ(Manager().ScheduleAsyncTask(listened->GetId()), S_OK);
  listened->End();
  EXPECT_EQ(listener->listened, (std::vector<KOSUuid>{listened->GetId(), listened->GetId()}));
  // The entry went with the first completion.
  listened->Controller().OnTaskCompleted(*std::make_unique<KOSAsyncTaskContextBase_NG>());
  EXPECT_EQ(Manager().InformAsyncTaskIsCompleted(listened->GetId()), E_FAIL);
  EXPECT_EQ(listener->listened.size(), 2u);
}

TEST_F(ManagerTest, KeptAliveLogicalTaskStaysAndLaunchesNewChildren)
{
  Logical kept = NewLogical("kept");
  ASSERT_EQ(kept->SetLifeCycle(AsyncTask_KeepAliveUntilTerminate), S_OK);
  Physical first = NewPhysical("first");
  Attach(*kept, *first);
  ASSERT_EQ(Manager().ScheduleAsyncTask(kept->GetId()), S_OK);
  first->End();
  EXPECT_EQ(Manager().IsLogicalTask(kept->GetId()), S_OK);
  EXPECT_EQ(kept->GetState(), AsyncTask_Running);

  Physical second = NewPhysical("second");
  bool start = false;
  ASSERT_EQ(Manager().AddAsyncTaskToLogicalTask(kept->GetId(), second->GetId(), start), S_OK);
  EXPECT_TRUE(start);
  EXPECT_EQ(Manager().ScheduleAsyncTask(kept->GetId()), S_OK);
  EXPECT_EQ(second->GetState(), AsyncTask_Running);
  second->End();
  EXPECT_EQ(journal, (std::vector<std::string>{"first:completed:0", "second:completed:0"}));
  kept->RemoveAllChildren();
}

TEST_F(ManagerTest, NotificationsOfUnknownIdsFail)
{
  const KOSUuid unknown = KOSUuid::NewRandom();
  EXPECT_EQ(Manager().InformAsyncTaskIsCompleting(unknown), E_FAIL);
  EXPECT_EQ(Manager().InformAsyncTaskIsCompleted(unknown), E_FAIL);
  EXPECT_EQ(Manager().InformAsyncTaskIsProgressing(unknown), E_FAIL);
  EXPECT_EQ(Manager().InformAsyncTaskIsProgressed(unknown), E_FAIL);
}

// ---------------------------------------------------------------- completion controller

// A synchronous task whose run ends inside its start; returns the journal.
std::vector<std::string> RunSynchronousTask(KOSAsyncTasksManager& ioManager, FakePlatform& ioPlatform)
{
  std::vector<std::string> journal;
  KOSPlxSR<JournalCallBack> callBack = KOSPlxSR<JournalCallBack>::Adopt(new JournalCallBack("sync", journal));
  KOSPlxSR<TestPhysicalTask> task(new TestPhysicalTask("sync", &ioPlatform, callBack.get()));
  task->isAsync = S_OK;
  task->afterRun = [&] { journal.push_back("returned"); };
  ioManager.AddAsyncTask(task.get());
  if (ioManager.ScheduleAsyncTask(task->GetId()) != S_OK) journal.push_back("schedule failed");
  return journal;
}

TEST_F(ManagerTest, SynchronousCompletionIsEmittedByTheDrainAfterTheLoop)
{
  EXPECT_EQ(RunSynchronousTask(Manager(), platform), (std::vector<std::string>{"returned", "sync:completed:0"}));
  EXPECT_EQ(KOSAsyncTaskCompletionCallBackController::GetDeferredCallBacksCount(), 0);
}

TEST_F(ManagerDeathTest, WithoutDeferralTheSynchronousCompletionRunsInsideTheStart)
{
  ::setenv("ASYNC_SYNC_CB_DISABLED", "1", 1);
  const auto runsInside = [this] {
    const std::vector<std::string> expected = {"sync:completed:0", "returned"};
    return RunSynchronousTask(Manager(), platform) == expected;
  };
  EXPECT_EXIT(std::_Exit(runsInside() ? 0 : 1), testing::ExitedWithCode(0), "");
  ::unsetenv("ASYNC_SYNC_CB_DISABLED");
}

TEST_F(ManagerTest, CompletionReachesTheCallerOnceAndLateProgressionIsDropped)
{
  Physical task = NewPhysical("once");
  ASSERT_EQ(Manager().ScheduleAsyncTask(task->GetId()), S_OK);
  KOSAsyncTaskContextBase_NG progress;
  task->Controller().OnTaskProgressed(progress);
  task->End();
  KOSAsyncTaskContextBase_NG again;
  task->Controller().OnTaskCompleted(again);
  KOSAsyncTaskContextBase_NG late;
  task->Controller().OnTaskProgressed(late);
  EXPECT_EQ(journal, (std::vector<std::string>{"once:progressed", "once:completed:0"}));
}

TEST_F(ManagerTest, QueuedProgressionOfATaskCanceledMeanwhileIsDropped)
{
  Physical canceled = NewPhysical("canceled");
  Physical kept = NewPhysical("kept");
  Physical starter = NewPhysical("starter");
  ASSERT_EQ(Manager().ScheduleAsyncTask(canceled->GetId()), S_OK);
  ASSERT_EQ(Manager().ScheduleAsyncTask(kept->GetId()), S_OK);
  starter->onStart = [&] {
    KOSAsyncTaskContextBase_NG one, two;
    canceled->Controller().OnTaskProgressed(one);
    kept->Controller().OnTaskProgressed(two);
    EXPECT_EQ(KOSAsyncTaskCompletionCallBackController::GetDeferredCallBacksCount(), 2);
    canceled->Cancel(false);
  };
  ASSERT_EQ(Manager().ScheduleAsyncTask(starter->GetId()), S_OK);
  EXPECT_EQ(journal, (std::vector<std::string>{"kept:progressed"}));
  for (TestPhysicalTask* t : {canceled.get(), kept.get(), starter.get()}) t->End();
}

TEST_F(ManagerTest, WaitInsideACallbackEmitsOnlyTheWaitedTaskFirst)
{
  Physical first = NewPhysical("first");
  Physical other = NewPhysical("other");
  Physical waited = NewPhysical("waited");
  Physical starter = NewPhysical("starter");
  for (TestPhysicalTask* t : {first.get(), other.get(), waited.get()})
    ASSERT_EQ(Manager().ScheduleAsyncTask(t->GetId()), S_OK);
  starter->onStart = [&] { first->End(S_TASK_OK, "first text"); };
  // What a wait on "waited" does inside the first callback: a new launcher
  // context, platform completions read, and the drain of its wait loop.
  callBacks["first"]->onCompleted = [&] {
    waited->SetBeingWaited(true);
    {
      KOSAsyncTaskLauncherNewContext context(&Manager());
      other->End(E_TASK_FUNC_ERROR, "other text");
      waited->End();
      EXPECT_EQ(KOSAsyncTaskCompletionCallBackController::GetDeferredCallBacksCount(), 2);
      EXPECT_EQ(KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks(), S_OK);
    }
    waited->SetBeingWaited(false);
    journal.push_back("wait ended");
  };
  ASSERT_EQ(Manager().ScheduleAsyncTask(starter->GetId()), S_OK);
  EXPECT_EQ(journal, (std::vector<std::string>{"first:completed:0:first text", "waited:completed:0", "wait ended",
                                               "other:completed:-3:other text"}));
  starter->End();
}

}  // namespace
