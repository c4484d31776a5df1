/*
 * Drives the process-wide task manager with fake physical, logical and builder tasks and checks
 * launching, notifications, attachment and queries. A scheduled task enters a ready list, the
 * launch loop starts it when the fake platform has a free unit, and End sends its completion
 * through the controller to the callback, the parent and the listeners. Callbacks write to one
 * journal and starts to one list, and tests compare these exactly, so order matters as much as
 * content. The manager is a singleton shared by the tests, which is why many finish by ending
 * tasks, detaching children or unsetting context ids.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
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
  // The value serves only to make the call part of an initialiser, which runs before the tests;
  // SetUp checks it.
  return true;
}();

// The observer is a free function with no fixture to write to, so the lines go into a global that
// SetUp empties before each test.
std::vector<std::string> g_warnings;
void KeepWarning(const std::string& iLine) { g_warnings.push_back(iLine); }

using Physical = KOSPlxSR<TestPhysicalTask>;
using Logical = KOSPlxSR<TestLogicalTask>;
using CallBack = KOSPlxSR<JournalCallBack>;

// Holds what the tasks of one test share: the platform that grants units, the journal, the list of
// starts and the callbacks by name. The manager itself is not reset between tests.
class ManagerTest : public testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(g_asyncChannelOn);
    g_warnings.clear();
    KOSAsyncTasksManager::WarningLineObserver = &KeepWarning;
  }
  // Removes the hook so that warnings raised outside these tests are no longer collected.
  void TearDown() override { KOSAsyncTasksManager::WarningLineObserver = nullptr; }

  KOSAsyncTasksManager& Manager() { return KOSAsyncTasksManager::GetInstance(); }

  // Makes a callback that writes under iName and files it under that name, so a test can later set
  // its onCompleted. A name used twice keeps only the latest callback in the map. The map holds
  // plain pointers and owns nothing.
  CallBack NewCallBack(const char* iName)
  {
    CallBack callBack = CallBack::Adopt(new JournalCallBack(iName, journal));
    callBacks[iName] = callBack.get();
    return callBack;
  }

  // A registered physical task with a journal callback of the same name.
  Physical NewPhysical(const char* iName, HRESULT iIsAsync = S_FALSE)
  {
    // The temporary callback handle lives until the end of this statement; from then on the task's
    // reference keeps the callback.
    Physical task(new TestPhysicalTask(iName, &platform, NewCallBack(iName).get(), &starts));
    // S_OK makes the task synchronous, the default S_FALSE makes it asynchronous, and E_FAIL says
    // that its request can run nowhere.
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
  // A logical child must already have a child of its own or be locked, otherwise the manager
  // refuses it; that is why tests attach the leaves first. A failed ASSERT leaves only this
  // helper, not the calling test.
  void Attach(KOSAsyncTask& iParent, KOSAsyncTask& iChild)
  {
    bool start = false;
    ASSERT_EQ(Manager().AddAsyncTaskToLogicalTask(iParent.GetId(), iChild.GetId(), start), S_OK);
  }

  // What the ASYNC channel wrote while iBody ran.
  std::string Traced(const std::function<void()>& iBody)
  {
    // Flushing before the capture keeps earlier buffered lines out of the result; the second flush
    // brings in the lines that iBody wrote.
    KOSAsync::Trace::Flush();
    testing::internal::CaptureStderr();
    iBody();
    KOSAsync::Trace::Flush();
    return testing::internal::GetCapturedStderr();
  }

  FakePlatform platform;
  // Callbacks write straight into this list, so a task that reports after the test has ended would
  // write to a destroyed vector.
  std::vector<std::string> journal;
  std::vector<std::string> starts;
  // The callbacks made by NewCallBack (their tasks keep them alive).
  std::map<std::string, JournalCallBack*> callBacks;
};

bool Contains(const std::string& iText, const std::string& iPart) { return iText.find(iPart) != std::string::npos; }

// ---------------------------------------------------------------- launching

TEST_F(ManagerTest, SecondReadyTaskWaitsForAFreeUnit)
{
  // With one unit the first task takes it and the second stays in the ready list, where only that
  // one task is left to filter.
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

  // Ending the first task frees the unit and launches the second within the same call; no separate
  // launch is asked for.
  first->End();
  EXPECT_EQ(second->GetState(), AsyncTask_Running);
  second->End();
  EXPECT_EQ(starts, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(journal, (std::vector<std::string>{"first:completed:0", "second:completed:0"}));
  // The manager forgets a completed task, while the test's handle keeps the object itself usable.
  EXPECT_EQ(Manager().IsPhysicalTask(first->GetId()), S_FALSE);
}

TEST_F(ManagerTest, CanceledReadyTaskIsDroppedAndLockedOneStays)
{
  // No free unit, so both tasks can be scheduled without starting.
  platform.units = 0;
  Physical canceled = NewPhysical("canceled");
  Physical locked = NewPhysical("locked");
  ASSERT_EQ(locked->SetLock(true), S_OK);
  EXPECT_EQ(Manager().ScheduleAsyncTask(canceled->GetId()), S_OK);
  EXPECT_EQ(Manager().ScheduleAsyncTask(locked->GetId()), S_OK);
  canceled->Cancel(false);
  // There are now units to spare, so cancellation and lock are the only reasons left for not
  // launching.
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
  // Dropping the canceled task from the ready list does not change its state.
  EXPECT_EQ(canceled->GetState(), AsyncTask_Scheduled);
  EXPECT_EQ(locked->GetState(), AsyncTask_Scheduled);
  // The locked task would stay in the singleton's ready list and reach the following tests; once
  // canceled, the next loop drops it.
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
  // An empty task reserves an id without a task object behind it. Reserving the same id again
  // fails, and so does scheduling it.
  ASSERT_EQ(Manager().AddAsyncEmptyTask(reserved, KOSAsyncTaskSettings::GetDefault()), S_OK);
  EXPECT_EQ(Manager().AddAsyncEmptyTask(reserved, KOSAsyncTaskSettings::GetDefault()), E_FAIL);
  EXPECT_EQ(Manager().ScheduleAsyncTask(reserved), E_FAIL);
  EXPECT_EQ(Manager().ScheduleAsyncTask(KOSUuid::NewRandom()), E_FAIL);
  // Only the reserved id leaves a warning; scheduling the unknown id fails without one.
  EXPECT_EQ(g_warnings, (std::vector<std::string>{"VORNA: Async Task " + reserved.ToString() +
                                                  " is an empty task, it cannot be started"}));
  task->End();
}

TEST_F(ManagerTest, RequestThatRunsNowhereCompletesNotHandled)
{
  Physical nowhere = NewPhysical("nowhere", E_FAIL);
  // Scheduling succeeds even though the request can run nowhere. The refusal reaches the caller as
  // a completion with an error status.
  EXPECT_EQ(Manager().ScheduleAsyncTask(nowhere->GetId()), S_OK);
  Manager().LaunchTasksAndEmitCallBacks();
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(nowhere->GetEndStatus(), E_TASK_NOT_HANDLED);
  EXPECT_EQ(nowhere->GetState(), AsyncTask_Completed);
  EXPECT_EQ(journal, (std::vector<std::string>{"nowhere:completed:-5"}));
  // The task object still knows its end status, but its id is gone from the manager, which
  // therefore answers that it does not exist.
  EXPECT_EQ(Manager().GetAsyncTaskStatus(nowhere->GetId()), E_TASK_NOT_EXISTING);
}

// ---------------------------------------------------------------- re-entrance

TEST_F(ManagerTest, SynchronousStartDefersAllButWaitedAsynchronousTasks)
{
  Physical sync = NewPhysical("sync", S_OK);
  Physical plain = NewPhysical("plain");
  Physical waited = NewPhysical("waited");
  Physical inner = NewPhysical("innerSync", S_OK);
  // Marks the task as one somebody is waiting for. Deferring it until the outer start returns
  // could keep that wait from ending, so it is the exception to the deferral.
  waited->SetBeingWaited(true);
  std::vector<KOSAsyncTask_State> seen;
  // Runs while the start of "sync" is still in progress, so the three calls below are re-entrant.
  sync->onStart = [&] {
    EXPECT_EQ(Manager().ScheduleAsyncTask(plain->GetId()), S_OK);
    EXPECT_EQ(Manager().ScheduleAsyncTask(inner->GetId()), S_OK);
    EXPECT_EQ(Manager().ScheduleAsyncTask(waited->GetId()), S_OK);
    seen = {plain->GetState(), inner->GetState(), waited->GetState()};
  };
  EXPECT_EQ(Manager().ScheduleAsyncTask(sync->GetId()), S_OK);
  EXPECT_EQ(seen, (std::vector<KOSAsyncTask_State>{AsyncTask_Scheduled, AsyncTask_Scheduled, AsyncTask_Running}));
  // "waited" starts inside the start of "sync". The two deferred tasks follow once that start has
  // returned, in the order in which they were scheduled.
  EXPECT_EQ(starts, (std::vector<std::string>{"sync", "waited", "plain", "innerSync"}));
  EXPECT_EQ(plain->GetState(), AsyncTask_Running);
  EXPECT_FALSE(Manager().IsTaskStarting());
  waited->SetBeingWaited(false);
  // The two synchronous tasks ended within their own starts, so only the asynchronous ones are
  // ended here.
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
    // Even an explicit launch does nothing inside an asynchronous start, and it still answers
    // S_OK.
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
  // The same steps run twice: first with the launcher's own transaction open, then inside a new
  // context, which changes when the second task may start.
  for (bool newContext : {false, true}) {
    SCOPED_TRACE(newContext ? "inside a new context" : "inside the open transaction");
    starts.clear();
    // A logical task that is not parallel: "two" is scheduled only when "one" has ended.
    Logical sequence = NewLogical("sequence", false);
    Physical one = NewPhysical("one");
    Physical two = NewPhysical("two");
    Attach(*sequence, *one);
    Attach(*sequence, *two);
    ASSERT_EQ(Manager().ScheduleAsyncTask(sequence->GetId()), S_OK);
    ASSERT_EQ(starts, (std::vector<std::string>{"one"}));
    {
      // While this transaction is open, tasks scheduled by notifications stay in the ready list;
      // its end launches them.
      KOSAsyncTaskLauncherTransaction outer(&Manager());
      if (newContext) {
        // A new context has a transaction counter of its own, so the outer transaction no longer
        // holds launches back and "two" starts inside the call to End.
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
  // The text is a regular expression, hence the escaped brackets and parentheses. Each case runs
  // in a child process, so the counters it upsets do not reach the next case.
  struct Case {
    const char* text;
    std::function<void(KOSAsyncTasksManager&)> run;
  };
  const std::vector<Case> cases = {
      {"NbCounter>0 && _cRef_TaskLauncher\\[NbCounter\\]>0", [](auto& m) { m.EndTrans_TaskLauncher(); }},
      {"NbCounter>1 && _cRef_TaskLauncher\\[NbCounter\\]==0", [](auto& m) { m.EndNewContext_TaskLauncher(); }},
      {"NbCounter>1 && _cRef_TaskLauncher\\[NbCounter\\]==0",
       [](auto& m) {
         // The transaction opened inside the new context is not closed, so that context's counter
         // is 1 and not 0 when the context is ended. The case before this one fails the other half
         // of the check, since it opened no context.
         m.StartNewContext_TaskLauncher();
         m.StartTrans_TaskLauncher();
         m.EndNewContext_TaskLauncher();
       }},
      {"GetAsyncTaskInContext\\(\\) == iAsyncTaskIDContext",
       [](auto& m) {
         // The id taken off must be the one on top; two separate random ids break that rule.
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
  // One round ends the child well and one with an error. The parent has no status of its own in
  // either, so it ends with its child's.
  for (KOSAsyncTaskStatus childStatus : {S_TASK_OK, E_TASK_FUNC_ERROR}) {
    journal.clear();
    Logical parent = NewLogical("parent");
    Physical child = NewPhysical("child");
    Attach(*parent, *child);
    ASSERT_EQ(Manager().ScheduleAsyncTask(parent->GetId()), S_OK);
    // This one call completes the child, then the parent, and removes the parent from the manager.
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
  // The same pair may be registered again and is not merged: a single completion informs the
  // listener twice.
  EXPECT_EQ(Manager().ListenTaskCompletion(listener->GetId(), listened->GetId()), S_OK);
  ASSERT_EQ(Manager().ScheduleAsyncTask(listened->GetId()), S_OK);
  listened->End();
  EXPECT_EQ(listener->listened, (std::vector<KOSUuid>{listened->GetId(), listened->GetId()}));
  // The entry went with the first completion.
  listened->Controller().OnTaskCompleted(*std::make_unique<KOSAsyncTaskContextBase_NG>());
  // The listened task was removed from the manager on its completion, so a notification for its id
  // now fails.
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
  // A basic parent would have ended with its last child. The life cycle set above keeps this one
  // registered and running without children at work.
  EXPECT_EQ(Manager().IsLogicalTask(kept->GetId()), S_OK);
  EXPECT_EQ(kept->GetState(), AsyncTask_Running);

  Physical second = NewPhysical("second");
  bool start = false;
  ASSERT_EQ(Manager().AddAsyncTaskToLogicalTask(kept->GetId(), second->GetId(), start), S_OK);
  // True tells the caller that the logical task must be scheduled again for the new child to
  // start.
  EXPECT_TRUE(start);
  // Scheduling a running logical task is accepted here and launches the new child, whereas a
  // physical task that has started is refused.
  EXPECT_EQ(Manager().ScheduleAsyncTask(kept->GetId()), S_OK);
  EXPECT_EQ(second->GetState(), AsyncTask_Running);
  second->End();
  // There is no line for "kept", which has not completed.
  EXPECT_EQ(journal, (std::vector<std::string>{"first:completed:0", "second:completed:0"}));
  kept->RemoveAllChildren();
  // Ended here, while its callback's journal lives: the manager's end at exit would terminate it.
  Manager().Terminate(kept->GetId(), true);
}

TEST_F(ManagerTest, NotificationsOfUnknownIdsFail)
{
  // None of these calls asserts on an id that was never registered; each answers with a failure.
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
  // The callback writes into this local list, so the completion must be delivered before the
  // function returns. The position of "returned" tells whether the callback ran inside the start
  // or after it.
  std::vector<std::string> journal;
  KOSPlxSR<JournalCallBack> callBack = KOSPlxSR<JournalCallBack>::Adopt(new JournalCallBack("sync", journal));
  KOSPlxSR<TestPhysicalTask> task(new TestPhysicalTask("sync", &ioPlatform, callBack.get()));
  task->isAsync = S_OK;
  task->afterRun = [&] { journal.push_back("returned"); };
  ioManager.AddAsyncTask(task.get());
  // A failed schedule is written to the journal, so it spoils the comparison made by the caller.
  if (ioManager.ScheduleAsyncTask(task->GetId()) != S_OK) journal.push_back("schedule failed");
  return journal;
}

TEST_F(ManagerTest, SynchronousCompletionIsEmittedByTheDrainAfterTheLoop)
{
  // "returned" comes first: the completion is queued during the start and emitted when the launch
  // loop is over.
  EXPECT_EQ(RunSynchronousTask(Manager(), platform), (std::vector<std::string>{"returned", "sync:completed:0"}));
  EXPECT_EQ(KOSAsyncTaskCompletionCallBackController::GetDeferredCallBacksCount(), 0);
}

TEST_F(ManagerDeathTest, WithoutDeferralTheSynchronousCompletionRunsInsideTheStart)
{
  ::setenv("ASYNC_SYNC_CB_DISABLED", "1", 1);
  const auto runsInside = [this] {
    // The same two lines in the opposite order from the test above, because the callback now runs
    // before the task's run returns.
    const std::vector<std::string> expected = {"sync:completed:0", "returned"};
    return RunSynchronousTask(Manager(), platform) == expected;
  };
  // The exit code carries the result of the comparison out of the child process.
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
  // The test's handle keeps the task and its controller alive after the manager has let the task
  // go. A second completion and a later progression then reach a controller that has already
  // reported its end.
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
    // Inside a start progressions are queued instead of emitted, hence the count of two below.
    KOSAsyncTaskContextBase_NG one, two;
    canceled->Controller().OnTaskProgressed(one);
    kept->Controller().OnTaskProgressed(two);
    EXPECT_EQ(KOSAsyncTaskCompletionCallBackController::GetDeferredCallBacksCount(), 2);
    // The cancellation comes after queueing and before the drain, so the progression is dropped at
    // emission.
    canceled->Cancel(false);
  };
  ASSERT_EQ(Manager().ScheduleAsyncTask(starter->GetId()), S_OK);
  EXPECT_EQ(journal, (std::vector<std::string>{"kept:progressed"}));
  // Ended only after the journal was compared, so these completions cannot disturb the check.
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
  // "first" ends inside this start, so its completion is queued and its callback runs from the
  // drain that follows the launch loop. The wait below thus happens inside a running drain.
  starter->onStart = [&] { first->End(S_TASK_OK, "first text"); };
  // What a wait on "waited" does inside the first callback: a new launcher
  // context, platform completions read, and the drain of its wait loop.
  callBacks["first"]->onCompleted = [&] {
    waited->SetBeingWaited(true);
    {
      KOSAsyncTaskLauncherNewContext context(&Manager());
      // "other" ends before "waited", so plain queue order would report it first.
      other->End(E_TASK_FUNC_ERROR, "other text");
      waited->End();
      // The completion of "first" has already left the queue; the two that remain are "other" and
      // "waited".
      EXPECT_EQ(KOSAsyncTaskCompletionCallBackController::GetDeferredCallBacksCount(), 2);
      // Emits "waited" only, since it is marked as waited. "other" stays queued for the outer
      // drain, which goes on when this callback returns.
      EXPECT_EQ(KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks(), S_OK);
    }
    waited->SetBeingWaited(false);
    journal.push_back("wait ended");
  };
  ASSERT_EQ(Manager().ScheduleAsyncTask(starter->GetId()), S_OK);
  // The status and the text of a deferred completion are kept until it is emitted, as the last
  // line shows.
  EXPECT_EQ(journal, (std::vector<std::string>{"first:completed:0:first text", "waited:completed:0", "wait ended",
                                               "other:completed:-3:other text"}));
  starter->End();
}

// ---------------------------------------------------------------- attachment

TEST_F(ManagerTest, AttachmentRefusals)
{
  struct Case {
    const char* name;
    // Builds the tasks; returns the logical id, the child id and the text
    // expected after the refused task's description (empty: none).
    std::function<std::tuple<KOSUuid, KOSUuid, std::string>()> setUp;
  };
  // Owns the tasks made by the cases, which otherwise hand back only ids, and lets the end of the
  // test detach the children of the logical ones.
  std::vector<KOSPlxSR<KOSAsyncTask>> keep;
  auto physical = [&](const char* iName) {
    Physical task = NewPhysical(iName);
    keep.emplace_back(task.get());
    return task;
  };
  auto logical = [&](const char* iName, bool iParallel = true) {
    Logical task = NewLogical(iName, iParallel);
    keep.emplace_back(task.get());
    return task;
  };
  auto text = [](KOSAsyncTask& iTask, const char* iText) { return iTask.GetDescription().ConvertToUTF8() + iText; };
  // A running logical task with one running child.
  auto running = [&](const char* iName) {
    Logical task = logical(iName);
    Attach(*task, *physical("busy"));
    EXPECT_EQ(Manager().ScheduleAsyncTask(task->GetId()), S_OK);
    return task;
  };

  const std::vector<Case> cases = {
      {"created under a started root",
       [&] {
         // The root runs its children one after another, so only "head" starts. "inner" stays
         // Created under a started root, which is the refused state.
         Logical root = logical("root", false);
         Logical inner = logical("inner");
         Attach(*root, *physical("head"));
         Attach(*inner, *physical("innerChild"));
         Attach(*root, *inner);
         EXPECT_EQ(Manager().ScheduleAsyncTask(root->GetId()), S_OK);
         return std::make_tuple(inner->GetId(), physical("x")->GetId(),
                                text(*inner, " is not locked and has a started parent task, it cannot attached "
                                             "a task"));
       }},
      {"canceled",
       [&] {
         Logical task = running("canceled");
         task->Cancel(false);
         return std::make_tuple(task->GetId(), physical("x")->GetId(),
                                text(*task, " has been canceled, it cannot attach an async task"));
       }},
      {"running outside its context",
       [&] {
         Logical task = running("outside");
         return std::make_tuple(task->GetId(), physical("x")->GetId(),
                                text(*task, " is running, it cannot attach an async task outside its context"));
       }},
      {"in the context of another task",
       [&] {
         Logical task = running("elsewhere");
         Physical other = physical("other");
         // This id is left on the context stack on purpose, because the refused call must see it;
         // the loop below takes it off again.
         Manager().SetAsyncTaskInContext(other->GetId());
         return std::make_tuple(task->GetId(), physical("x")->GetId(),
                                text(*task, " cannot attach an async task because it is not in the right context"));
       }},
      {"running child",
       [&] {
         Physical child = physical("runningChild");
         EXPECT_EQ(Manager().ScheduleAsyncTask(child->GetId()), S_OK);
         return std::make_tuple(logical("l")->GetId(), child->GetId(),
                                text(*child, " is running, it cannot be attached to a logical task"));
       }},
      {"child with a parent",
       [&] {
         Physical child = physical("owned");
         // The child already belongs to "first", so attaching it to "second" is refused.
         Attach(*logical("first"), *child);
         return std::make_tuple(logical("second")->GetId(), child->GetId(),
                                text(*child, " is already attached to a logical task"));
       }},
      {"empty logical child",
       [&] {
         // Has no child and no lock, so it cannot itself become a child.
         Logical empty = logical("empty");
         return std::make_tuple(logical("l")->GetId(), empty->GetId(),
                                text(*empty, " is neither a physical task or a non empty logical task or locked task, "
                                             "it cannot be attached to a logical task"));
       }},
      {"under its descendant",
       [&] {
         Logical outer = logical("outer");
         Logical inner = logical("inner");
         Attach(*inner, *physical("leaf"));
         Attach(*outer, *inner);
         Attach(*outer, *physical("leaf2"));
         // "inner" is already under "outer", so putting "outer" under "inner" would close a cycle.
         // The next case is the shortest cycle, a task under itself.
         return std::make_tuple(inner->GetId(), outer->GetId(),
                                text(*inner, " is a descendant of ") + outer->GetDescription().ConvertToUTF8() +
                                    ", cyclicality is forbidden");
       }},
      {"under itself",
       [&] {
         Logical self = logical("self");
         Attach(*self, *physical("leaf"));
         return std::make_tuple(self->GetId(), self->GetId(),
                                text(*self, " is a descendant of ") + self->GetDescription().ConvertToUTF8() +
                                    ", cyclicality is forbidden");
       }},
      {"unknown logical task",
       [&] { return std::make_tuple(KOSUuid::NewRandom(), physical("x")->GetId(), std::string()); }},
      {"unknown child", [&] { return std::make_tuple(logical("l")->GetId(), KOSUuid::NewRandom(), std::string()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembered before the set-up, so that an id pushed by the case can be recognised and removed
    // afterwards.
    const KOSUuid inContext = Manager().GetAsyncTaskInContext();
    std::tuple<KOSUuid, KOSUuid, std::string> ids;
    const std::string traced = Traced([&] {
      ids = c.setUp();
      // Set to true so that a refused call which cleared the flag would be noticed.
      bool start = true;
      EXPECT_EQ(Manager().AddAsyncTaskToLogicalTask(std::get<0>(ids), std::get<1>(ids), start), E_FAIL);
      EXPECT_TRUE(start);  // left untouched
    });
    // The cases with unknown ids have no task to describe, so they give an empty text and check
    // the answer only.
    if (!std::get<2>(ids).empty()) EXPECT_TRUE(Contains(traced, std::get<2>(ids))) << traced;
    const KOSUuid top = Manager().GetAsyncTaskInContext();
    if (top != inContext) Manager().UnsetAsyncTaskInContext(top);
  }
  for (auto& task : keep)
    if (auto* l = dynamic_cast<TestLogicalTask*>(task.get())) l->RemoveAllChildren();
}

TEST_F(ManagerTest, AttachmentsThatAreAllowed)
{
  // Created: always; the start flag is cleared for a basic task.
  Logical created = NewLogical("created");
  Physical one = NewPhysical("one");
  // Starts as true, to show that the manager clears it for a basic task.
  bool start = true;
  EXPECT_EQ(Manager().AddAsyncTaskToLogicalTask(created->GetId(), one->GetId(), start), S_OK);
  EXPECT_FALSE(start);
  EXPECT_EQ(one->GetParent(), created.get());

  // Running: from a descendant's context, or while open to new tasks.
  Logical running = NewLogical("running");
  Physical busy = NewPhysical("busy");
  Attach(*running, *busy);
  ASSERT_EQ(Manager().ScheduleAsyncTask(running->GetId()), S_OK);
  Physical two = NewPhysical("two");
  {
    // "busy" is a child of "running", so the call counts as coming from inside the logical task
    // and is accepted.
    KOSAsyncTaskInContext inContext(busy->GetId());
    EXPECT_EQ(Manager().AddAsyncTaskToLogicalTask(running->GetId(), two->GetId(), start), S_OK);
    // Needed before the scope closes: an id still set at destruction is popped too, but traced as
    // not properly unset.
    inContext.UnsetTaskId();
  }
  Physical three = NewPhysical("three");
  Physical unrelated = NewPhysical("unrelated");
  // Lifts the context rule, so even the context of an unrelated task may attach a child.
  running->openToNewTasks = true;
  {
    KOSAsyncTaskInContext inContext(unrelated->GetId());
    EXPECT_EQ(Manager().AddPhysicalTaskToLogicalTask(running->GetId(), three->GetId(), start), S_OK);
    inContext.UnsetTaskId();
  }
  EXPECT_FALSE(start);
  // This variant takes physical children only, so a logical child is refused although it is not
  // empty.
  EXPECT_EQ(Manager().AddPhysicalTaskToLogicalTask(running->GetId(), created->GetId(), start), E_FAIL);

  // Inside its own callback, a completed task refuses.
  Logical ending = NewLogical("ending");
  Physical last = NewPhysical("last");
  Attach(*ending, *last);
  ASSERT_EQ(Manager().ScheduleAsyncTask(ending->GetId()), S_OK);
  Physical late = NewPhysical("late");
  HRESULT lateAnswer = S_OK;
  std::string traced;
  // Runs while the last child's end completes the parent, when the parent is still registered but
  // no longer accepts children.
  callBacks["ending"]->onCompleted = [&] {
    bool startAgain = false;
    lateAnswer = Manager().AddAsyncTaskToLogicalTask(ending->GetId(), late->GetId(), startAgain);
  };
  traced = Traced([&] { last->End(); });
  EXPECT_EQ(lateAnswer, E_FAIL);
  const std::string refusal =
      ending->GetDescription().ConvertToUTF8() + " is completed, it cannot attach an async task";
  EXPECT_TRUE(Contains(traced, refusal)) << traced;
  created->RemoveAllChildren();
  running->RemoveAllChildren();
}

// ---------------------------------------------------------------- queries

TEST_F(ManagerTest, TypesStatusesAndDumps)
{
  const KOSUuid unknown = KOSUuid::NewRandom();
  const KOSUuid reserved = KOSUuid::NewRandom();
  ASSERT_EQ(Manager().AddAsyncEmptyTask(reserved, KOSAsyncTaskSettings::GetDefault()), S_OK);
  Logical logical = NewLogical("logical");
  Physical physical = NewPhysical("physical");
  const struct {
    KOSUuid id;
    KOSAsyncTask_Type type;
    HRESULT answer;
  } types[] = {{unknown, AsyncTaskType_None, S_FALSE},
               {reserved, AsyncTaskType_Empty, S_OK},
               {logical->GetId(), AsyncTaskType_Logical, S_OK},
               {physical->GetId(), AsyncTaskType_Physical, S_OK}};
  for (const auto& row : types) {
    // Preset to a type that no row expects, so each row proves that the type is written, also for
    // the unknown id.
    KOSAsyncTask_Type type = AsyncTaskType_Completing;
    EXPECT_EQ(Manager().IsAsyncTaskExisting(row.id, type), row.answer);
    EXPECT_EQ(type, row.type);
  }
  EXPECT_EQ(Manager().IsLogicalTask(logical->GetId()), S_OK);
  EXPECT_EQ(Manager().IsLogicalTask(physical->GetId()), S_FALSE);
  EXPECT_EQ(Manager().IsPhysicalTask(physical->GetId()), S_OK);

  EXPECT_EQ(Manager().GetAsyncTaskStatus(unknown), E_TASK_NOT_EXISTING);
  // A reserved id exists as an empty task, as the table shows, yet its status is the same as for
  // an unknown id.
  EXPECT_EQ(Manager().GetAsyncTaskStatus(reserved), E_TASK_NOT_EXISTING);
  EXPECT_EQ(Manager().GetAsyncTaskStatus(physical->GetId()), E_TASK_NOT_COMPLETED);
  bool started = true;
  EXPECT_EQ(Manager().IsAsyncTaskStarted(reserved, started), E_FAIL);
  // The flag was preset to true; it is cleared even though the call fails.
  EXPECT_FALSE(started);
  EXPECT_EQ(Manager().IsAsyncTaskStarted(physical->GetId(), started), S_OK);
  EXPECT_FALSE(started);
  KOSAsyncTaskContextBase_NG context;
  EXPECT_EQ(Manager().GetAsyncTaskContext(reserved, context, false), E_FAIL);
  EXPECT_EQ(Manager().GetAsyncTaskContext(physical->GetId(), context, false), S_OK);
  EXPECT_EQ(context._TaskId, physical->GetId());
  const std::string prefix = "VORNA: Async Task " + reserved.ToString() + " is an empty task, ";
  // Each of the three questions about the reserved id left one warning, in the order of the calls.
  // The unknown id left none.
  EXPECT_EQ(g_warnings, (std::vector<std::string>{prefix + "it has not Status", prefix + "it cannot be started",
                                                  prefix + "it has not Context"}));

  KOSAsync::Msg dump;
  Manager().DumpAsyncTask(unknown, dump);
  dump << " ";
  // Appends to the same message, so both descriptions appear in one text, separated by the space.
  Manager().DumpAsyncTask(physical->GetId(), dump);
  EXPECT_EQ(dump.Text().ConvertToUTF8(),
            "NullT_" + unknown.ToString() + " " + physical->GetDescription().ConvertToUTF8());

  KOSPlxSR<KOSAsyncTask> object;
  EXPECT_EQ(Manager().GetAsyncTaskObject(unknown, object), E_FAIL);
  EXPECT_FALSE(object);
  EXPECT_EQ(Manager().GetAsyncTaskObject(physical->GetId(), object), S_OK);
  EXPECT_EQ(object.get(), physical.get());
  // The handle must be empty on entry. It still holds the task from the call above, so the
  // manager's check stops the process.
  EXPECT_DEATH(Manager().GetAsyncTaskObject(physical->GetId(), object), "NULL == oAsyncTask");
}

TEST_F(ManagerTest, ReservedSettingsAndProgressionFlags)
{
  const KOSUuid reserved = KOSUuid::NewRandom();
  KOSAsyncTaskSettings settings;
  // Changed from its default so that reading it back shows the stored settings and not fresh ones.
  settings._Locked = true;
  ASSERT_EQ(Manager().AddAsyncEmptyTask(reserved, settings), S_OK);
  KOSAsyncTaskSettings read;
  EXPECT_EQ(Manager().GetSettingsFromEmptyTask(reserved, read), S_OK);
  EXPECT_TRUE(read._Locked);
  EXPECT_EQ(Manager().GetSettingsFromEmptyTask(KOSUuid::NewRandom(), read), E_FAIL);

  bool notified = true;
  EXPECT_EQ(Manager().IsProgressionNotified(reserved, notified), S_OK);
  EXPECT_FALSE(notified);
  // The flag can be set while only the id is reserved, before a task object exists.
  EXPECT_EQ(Manager().SetNotifyProgression(reserved, true), S_OK);
  EXPECT_EQ(Manager().IsProgressionNotified(reserved, notified), S_OK);
  EXPECT_TRUE(notified);
  EXPECT_EQ(Manager().SetNotifyProgression(KOSUuid::NewRandom(), true), E_FAIL);
  EXPECT_EQ(Manager().IsProgressionNotified(KOSUuid::NewRandom(), notified), E_FAIL);

  // Registering a task under the id ends the reservation.
  Physical task(new TestPhysicalTask("reserved", &platform));
  // Reserves the id of a task that is built but not yet registered; the registration that follows
  // must be accepted and turn the type from Empty to Physical.
  ASSERT_EQ(Manager().AddAsyncEmptyTask(task->GetId(), settings), S_OK);
  ASSERT_EQ(Manager().AddAsyncTask(task.get()), S_OK);
  KOSAsyncTask_Type type = AsyncTaskType_None;
  EXPECT_EQ(Manager().IsAsyncTaskExisting(task->GetId(), type), S_OK);
  EXPECT_EQ(type, AsyncTaskType_Physical);
  EXPECT_EQ(Manager().SetNotifyProgression(task->GetId(), true), S_OK);
  // With a real task under the id, the flag is passed on to the task itself.
  EXPECT_TRUE(task->IsProgressionNotified());
}

TEST_F(ManagerTest, FamilyQueries)
{
  Logical root = NewLogical("root");
  Logical middle = NewLogical("middle");
  Physical leaf = NewPhysical("leaf");
  Physical alone = NewPhysical("alone");
  // "middle" gets its leaf first, because an empty logical task could not be attached to "root".
  Attach(*middle, *leaf);
  Attach(*root, *middle);
  KOSUuid parent;
  EXPECT_EQ(Manager().GetParentLogicalTask(leaf->GetId(), parent, false), S_OK);
  EXPECT_EQ(parent, middle->GetId());
  // The last argument asks for the topmost ancestor: from "leaf" the search passes "middle" and
  // gives "root".
  EXPECT_EQ(Manager().GetParentLogicalTask(leaf->GetId(), parent, true), S_OK);
  EXPECT_EQ(parent, root->GetId());
  EXPECT_EQ(Manager().GetParentLogicalTask(alone->GetId(), parent, false), S_FALSE);
  // The variable held the id of "root" from the call before, so a null id shows that it is reset
  // when there is no parent.
  EXPECT_TRUE(parent.IsNull());
  // "middle" does have a parent, but the question is refused for a logical task.
  EXPECT_EQ(Manager().GetParentLogicalTask(middle->GetId(), parent, false), E_FAIL);
  EXPECT_TRUE(Manager().HasParent(leaf->GetId()));
  EXPECT_FALSE(Manager().HasParent(alone->GetId()));
  middle->SetTraceLabelForTest("middleLabel");
  // The path runs from the root down to the direct parent, joined by backslashes, and leaves out
  // the task itself.
  EXPECT_EQ(Manager().GetParentTaskUserName(leaf->GetId()).ConvertToUTF8(),
            root->GetTraceName(false).ConvertToUTF8() + "\\middleLabel");
  EXPECT_TRUE(Manager().GetParentTaskUserName(alone->GetId()).IsEmpty());

  KOSPlxArray<KOSUuid> children;
  EXPECT_EQ(Manager().GetChildrenAsyncTasks(root->GetId(), children), S_OK);
  // Only direct children are listed; "leaf", which is under "middle", is absent.
  EXPECT_EQ(children.Items(), (std::vector<KOSUuid>{middle->GetId()}));
  EXPECT_EQ(Manager().GetChildrenAsyncTasks(leaf->GetId(), children), E_FAIL);

  unsigned int mask = 0;
  EXPECT_EQ(Manager().GetPlatformsUsed(leaf->GetId(), mask), S_OK);
  EXPECT_EQ(mask, 32u);
  EXPECT_EQ(Manager().UpdatePlatformsWaited(alone->GetId(), 16), S_OK);
  EXPECT_EQ(alone->GetPlatformsWaited(), 16u);
  EXPECT_EQ(Manager().UpdatePlatformsWaited(KOSUuid::NewRandom(), 16), E_FAIL);
  EXPECT_TRUE(Manager().HasTheTaskReceivedServerAnswer(leaf->GetId()));  // no request held
  EXPECT_FALSE(Manager().HasTheTaskReceivedServerAnswer(root->GetId()));
  EXPECT_EQ(Manager().AddTaskListener(KOSUuid::NewRandom(), nullptr), E_FAIL);

  // The virtual link is accepted even though "middle" already has a real parent, which would rule
  // out an ordinary attachment.
  EXPECT_EQ(Manager().AddVirtualLogicalTaskToLogicalTask(root->GetId(), middle->GetId()), S_OK);
  EXPECT_EQ(middle->virtualParent, root.get());
  EXPECT_EQ(Manager().AddVirtualLogicalTaskToLogicalTask(root->GetId(), leaf->GetId()), E_UNEXPECTED);
  root->RemoveAllChildren();
  middle->RemoveAllChildren();
}

TEST_F(ManagerTest, BuilderPassThrough)
{
  KOSPlxSR<TestBuilderTask> builder(new TestBuilderTask("builder", &platform, NewCallBack("builder").get()));
  ASSERT_EQ(Manager().AddAsyncTask(builder.get()), S_OK);
  Physical plain = NewPhysical("plain");
  const KOSUuid unknown = KOSUuid::NewRandom();
  for (const KOSUuid& id : {unknown, plain->GetId()}) {
    EXPECT_EQ(Manager().AddElements(id, nullptr), E_FAIL);
    EXPECT_EQ(Manager().OverwriteWhereClause(id, nullptr), E_FAIL);
  }
  EXPECT_EQ(Manager().FlushAsyncTasksBuilder(unknown), E_FAIL);
  // A flush of an ordinary task succeeds with nothing to do, whereas adding elements to it fails.
  EXPECT_EQ(Manager().FlushAsyncTasksBuilder(plain->GetId()), S_OK);
  EXPECT_EQ(Manager().AddElements(builder->GetId(), nullptr), S_FALSE);
  EXPECT_EQ(Manager().OverwriteWhereClause(builder->GetId(), nullptr), S_FALSE);
  EXPECT_EQ(Manager().FlushAsyncTasksBuilder(builder->GetId()), S_FALSE);
  KOSIAsyncTasksBuilder* found = nullptr;
  EXPECT_EQ(Manager()._FindAsyncBuilderTask(builder->GetId(), found), S_OK);
  // The cast is needed to compare the same base: the pointer found is to the builder interface,
  // not to the task.
  EXPECT_EQ(found, static_cast<KOSIAsyncTasksBuilder*>(builder.get()));
  EXPECT_EQ(Manager()._FindAsyncBuilderTask(plain->GetId(), found), S_OK);
  // A task that is not a builder gives S_OK with a null pointer, so callers must test the pointer
  // as well as the result.
  EXPECT_EQ(found, nullptr);

  // The builder schedules what it gives with the force flag.
  EXPECT_EQ(Manager().TasksBuilderScheduler(*builder), S_OK);
  EXPECT_EQ(builder->GetState(), AsyncTask_Running);
  // Completing (its callback runs): elements are refused quietly.
  HRESULT late = E_FAIL;
  // Adds elements from inside the builder's own completion callback, while the manager still knows
  // the builder.
  callBacks["builder"]->onCompleted = [&] { late = Manager().AddElements(builder->GetId(), nullptr); };
  const std::string traced = Traced([&] { builder->End(); });
  EXPECT_EQ(late, S_OK);
  EXPECT_TRUE(Contains(traced, builder->GetDescription().ConvertToUTF8() + " is completed, it cannot add new elements"))
      << traced;
  // AddElements appears once, for the early call: the late one was answered by the manager and did
  // not reach the builder.
  EXPECT_EQ(builder->calls, (std::vector<std::string>{"AddElements", "OverwriteWhereClause", "Flush"}));
}

TEST_F(ManagerTest, TaskInContextScope)
{
  // A copy would take the same id off the stack a second time, so copying is ruled out at compile
  // time.
  static_assert(!std::is_copy_constructible_v<KOSAsyncTaskInContext>);
  static_assert(!std::is_copy_assignable_v<KOSAsyncTaskInContext>);
  const KOSUuid outer = KOSUuid::NewRandom();
  const KOSUuid inner = KOSUuid::NewRandom();
  EXPECT_TRUE(Manager().GetAsyncTaskInContext().IsNull());
  {
    KOSAsyncTaskInContext outerScope(outer);
    {
      KOSAsyncTaskInContext innerScope(inner);
      // Scopes nest as a stack: the inner id hides the outer one until it is unset.
      EXPECT_EQ(Manager().GetAsyncTaskInContext(), inner);
      innerScope.UnsetTaskId();
    }
    EXPECT_EQ(Manager().GetAsyncTaskInContext(), outer);
    outerScope.UnsetTaskId();
  }
  // One that is never unset pops its id when it goes, and says so.
  auto* forgotten = new KOSAsyncTaskInContext(outer);
  // The object is on the heap so that its destruction can happen inside the capture.
  const std::string traced = Traced([&] { delete forgotten; });
  EXPECT_TRUE(Manager().GetAsyncTaskInContext().IsNull());
  EXPECT_TRUE(Contains(traced, "KOSAsyncTaskInContext for " + outer.ToString() +
                                   " has not been unset properly, surely an exception has been thrown " +
                                   outer.ToString()))
      << traced;
}

TEST_F(ManagerDeathTest, DeletedAtExit)
{
  // Both parts exit in a child process, so the manager of this process is left alone.
  EXPECT_EXIT(
      {
        Manager();
        hlm::internal::v1::exit_callback([](int) -> int {
          // Code 3 means that the manager was already destroyed when this exit callback ran, 4
          // that it was not. _Exit ends the child at once, so the 0 given to std::exit is not what
          // the test sees.
          std::_Exit(KOSAsyncTasksManager::IsInstanceDestroyed() ? 3 : 4);
          return 0;
        }, 2);
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
  // Asking for the instance after its destruction stops the process on a check; no second manager
  // is made.
  EXPECT_DEATH(
      {
        Manager();
        hlm::internal::v1::exit_callback([](int) { KOSAsyncTasksManager::GetInstance(); return 0; }, 2);
        std::exit(0);
      },
      "!_bInstanceDestroyed");
}

}  // namespace
