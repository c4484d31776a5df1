/*
 * Puts single tasks and short parent chains through their states, end statuses, settings,
 * listeners, waits and names, and checks what each step leaves behind. The tasks are TestTask
 * objects: a case sets their public fields, calls the task and reads the result. Cases that need
 * an assertion to fire, a process-wide environment setting or a flushed trace run in a death-test
 * child, which reports by exit code or stderr. A task dropped without an end status writes to the
 * error log, so cases set one on their tasks even where the status is not under test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "KOSAsyncTaskTestKit.h"
#include "KOSPlxSR.h"
#include "KOSQvsXmlTraces.h"
#include "KOSSysLog.h"
#include "KOSTestTempDir.h"

namespace {

// The returned pointer owns the task: resetting the last one destroys it, which the release case
// relies on.
KOSPlxSR<TestTask> MakeTask(const char* iName = "t")
{
  return KOSPlxSR<TestTask>(new TestTask(iName));
}

// Reads the whole log, which may hold lines from earlier cases, so a search has to include
// something unique to its task, such as the creation number.
std::string ErrorLog()
{
  return kostest::ReadFile(KOSSysErrorLogPath());
}

bool Contains(const std::string& iText, const std::string& iPart)
{
  return iText.find(iPart) != std::string::npos;
}

}  // namespace

TEST(KOSAsyncTaskStatus, ConvertTable)
{
  // The values from -7 to 1 each have their own name, while both ends of the table, -8 and 2, give
  // E_UNDEFINED. The cast below lets plain integers reach Convert.
  const std::pair<int, const char*> table[] = {
      {-8, "E_UNDEFINED"},
      {-7, "E_TASK_NOT_EXISTING"},
      {-6, "E_TASK_SERVER_DISCONNECTED"},
      {-5, "E_TASK_NOT_HANDLED"},
      {-4, "E_TASK_SYST_ERROR"},
      {-3, "E_TASK_FUNC_ERROR"},
      {-2, "E_TASK_CANCEL_BY_PLATFORM"},
      {-1, "E_TASK_NOT_COMPLETED"},
      {0, "S_TASK_OK"},
      {1, "S_E_TASK_CANCEL_BY_USER"},
      {2, "E_UNDEFINED"},
  };
  for (const auto& [value, text] : table)
    EXPECT_EQ(KOSAsyncTaskStatusHelpers::Convert(static_cast<KOSAsyncTaskStatus>(value)).ConvertToUTF8(), text)
        << value;
}

TEST(KOSAsyncTaskState, ScheduleAndLaunchRecurseToParents)
{
  auto grand = MakeTask("g");
  auto parent = MakeTask("p");
  auto child = MakeTask("c");
  parent->SetParent(grand.get());
  child->SetParent(parent.get());
  std::vector<std::string> journal;
  KOSPlxSR<RecordingListener> listener(new RecordingListener("L", journal));
  // With a watched task the listener adds that task's state at the moment of the call.
  // L:Scheduled:1 thus shows that the state had already changed when Scheduled was announced.
  listener->watched = child.get();
  child->AddTaskListener(listener.get());

  // Only the child is scheduled and launched here. The other two change state because both calls
  // climb the parent links.
  child->Schedule();
  EXPECT_EQ(grand->GetState(), AsyncTask_Scheduled);
  EXPECT_EQ(parent->GetState(), AsyncTask_Scheduled);
  EXPECT_EQ(child->GetState(), AsyncTask_Scheduled);

  child->Launch();
  EXPECT_EQ(grand->GetState(), AsyncTask_Running);
  EXPECT_EQ(parent->GetState(), AsyncTask_Running);
  EXPECT_EQ(child->GetState(), AsyncTask_Running);
  // Running is announced while the task is still Scheduled.
  EXPECT_EQ(journal, (std::vector<std::string>{"L:Scheduled:1", "L:Running:1"}));
  EXPECT_EQ(child->GetRootTask(), grand.get());
  EXPECT_TRUE(child->IsDescendantOf(grand->GetId()));
  EXPECT_FALSE(grand->IsDescendantOf(child->GetId()));
  // A task without a parent gets nullptr as its root, not itself, so a caller has to handle null
  // for the top of a chain.
  EXPECT_EQ(grand->GetRootTask(), nullptr);
  // S_TASK_OK does not climb to parents, so each task has to be finished by its own call.
  for (auto* t : {grand.get(), parent.get(), child.get()}) t->Finish(S_TASK_OK);
  EXPECT_EQ(child->GetState(), AsyncTask_Completed);
  EXPECT_FALSE(child->AreCallbacksOpen());
}

TEST(KOSAsyncTaskState, KeptAliveTasksRescheduleAndIgnoreCompletion)
{
  auto task = MakeTask();
  ASSERT_EQ(task->SetLifeCycle(AsyncTask_KeepAliveUntilTerminate), S_OK);
  task->Schedule();
  task->Launch();
  // A kept-alive task may go from Running back to Scheduled; a BasicLife task would die on the
  // assertion that it is still Created.
  task->Schedule();
  EXPECT_EQ(task->GetState(), AsyncTask_Scheduled);
  // While the task is kept alive these two calls change nothing, and they do not assert either.
  task->Completing();
  task->Completed();
  EXPECT_EQ(task->GetState(), AsyncTask_Scheduled);
  // Going back to BasicLife is accepted even after Created, and it makes completion count again:
  // Finish now ends the task straight from Scheduled.
  ASSERT_EQ(task->SetLifeCycle(AsyncTask_BasicLife), S_OK);
  task->Finish(S_TASK_OK);
  EXPECT_EQ(task->GetState(), AsyncTask_Completed);
}

using KOSAsyncTaskStateDeathTest = testing::Test;

TEST_F(KOSAsyncTaskStateDeathTest, BrokenTransitionsDie)
{
  // Each statement must kill its child process with the text of the failed condition, so rewording
  // a condition in the task code means changing the pattern here too.
  EXPECT_DEATH(
      {
        auto t = MakeTask();
        t->Schedule();
        t->Schedule();
      },
      "AsyncTask_Created == _asyncTaskState");
  EXPECT_DEATH(MakeTask()->Launch(), "AsyncTask_Scheduled == _asyncTaskState");
  // A fresh task is neither canceled, Running nor Scheduled, so it fails all three alternatives of
  // the condition.
  EXPECT_DEATH(MakeTask()->Completing(),
               "IsCanceled\\(\\) \\|\\| AsyncTask_Running == _asyncTaskState \\|\\| AsyncTask_Scheduled == "
               "_asyncTaskState");
  EXPECT_DEATH(
      {
        auto t = MakeTask();
        t->Schedule();
        t->Completed();
      },
      "AsyncTask_Completing == _asyncTaskState");
  // WaitTask demands that the task, or the root above it, was marked with SetBeingWaited first.
  EXPECT_DEATH(MakeTask()->WaitTask(), "IsWaited\\(\\)");
}

TEST(KOSAsyncTaskState, CanceledTaskCompletesFromCreated)
{
  auto task = MakeTask();
  // Being canceled satisfies the first alternative of Completing's condition, so a task that was
  // never scheduled may still complete. The argument false records the cancel as the user's.
  task->Cancel(false);
  task->Completing();
  EXPECT_EQ(task->GetState(), AsyncTask_Completing);
  task->Completed();
  EXPECT_EQ(task->GetEndStatus(), S_E_TASK_CANCEL_BY_USER);
}

TEST(KOSAsyncTaskEndStatus, FirstWinsAndErrorsPropagate)
{
  struct Case {
    KOSAsyncTaskStatus status;
    KOSAsyncTask_LifeCycle parentLife;
    // The statuses expected on the three tasks after only the child has been given one.
    KOSAsyncTaskStatus child, parent, grand;
  };
  // Function errors, system errors and platform cancels climb to the grandparent; success, user
  // cancel, not handled and disconnected stay on the child. A parent kept alive until terminate
  // takes no status and also shields the grandparent: in the fourth row only the child gets
  // E_TASK_FUNC_ERROR.
  const Case cases[] = {
      {E_TASK_FUNC_ERROR, AsyncTask_BasicLife, E_TASK_FUNC_ERROR, E_TASK_FUNC_ERROR, E_TASK_FUNC_ERROR},
      {E_TASK_SYST_ERROR, AsyncTask_BasicLife, E_TASK_SYST_ERROR, E_TASK_SYST_ERROR, E_TASK_SYST_ERROR},
      {E_TASK_CANCEL_BY_PLATFORM, AsyncTask_BasicLife, E_TASK_CANCEL_BY_PLATFORM, E_TASK_CANCEL_BY_PLATFORM,
       E_TASK_CANCEL_BY_PLATFORM},
      {E_TASK_FUNC_ERROR, AsyncTask_KeepAliveUntilTerminate, E_TASK_FUNC_ERROR, E_TASK_NOT_COMPLETED,
       E_TASK_NOT_COMPLETED},
      {S_TASK_OK, AsyncTask_BasicLife, S_TASK_OK, E_TASK_NOT_COMPLETED, E_TASK_NOT_COMPLETED},
      {S_E_TASK_CANCEL_BY_USER, AsyncTask_BasicLife, S_E_TASK_CANCEL_BY_USER, E_TASK_NOT_COMPLETED,
       E_TASK_NOT_COMPLETED},
      {E_TASK_NOT_HANDLED, AsyncTask_BasicLife, E_TASK_NOT_HANDLED, E_TASK_NOT_COMPLETED, E_TASK_NOT_COMPLETED},
      {E_TASK_SERVER_DISCONNECTED, AsyncTask_BasicLife, E_TASK_SERVER_DISCONNECTED, E_TASK_NOT_COMPLETED,
       E_TASK_NOT_COMPLETED},
  };
  for (const Case& c : cases) {
    auto grand = MakeTask("g");
    auto parent = MakeTask("p");
    auto child = MakeTask("c");
    // New tasks are already BasicLife, and setting the life cycle a task already has returns
    // E_FAIL, so the call must be skipped for those rows.
    if (c.parentLife != AsyncTask_BasicLife) {
      ASSERT_EQ(parent->SetLifeCycle(c.parentLife), S_OK);
    }
    // The links have to exist before SetEndStatus, since the error climbs through them during that
    // call.
    parent->SetParent(grand.get());
    child->SetParent(parent.get());
    child->SetEndStatus(c.status);
    child->SetEndStatus(S_TASK_OK);  // the first status wins
    EXPECT_EQ(child->GetEndStatus(), c.child) << c.status;
    EXPECT_EQ(parent->GetEndStatus(), c.parent) << c.status;
    EXPECT_EQ(grand->GetEndStatus(), c.grand) << c.status;
    // Ends the tasks that are still at E_TASK_NOT_COMPLETED; the others keep their first status.
    for (auto* t : {grand.get(), parent.get(), child.get()}) t->SetEndStatus(S_TASK_OK);
  }
}

TEST(KOSAsyncTaskEndStatus, PlatformCancelEndsParent)
{
  auto parent = MakeTask("p");
  auto child = MakeTask("c");
  child->SetParent(parent.get());
  // The argument true makes this a platform cancel, whose status climbs to the parent, unlike that
  // of a user cancel.
  child->Cancel(true);
  EXPECT_EQ(child->GetEndStatus(), E_TASK_CANCEL_BY_PLATFORM);
  EXPECT_EQ(parent->GetEndStatus(), E_TASK_CANCEL_BY_PLATFORM);
  EXPECT_TRUE(child->IsCanceled());
  for (auto* t : {parent.get(), child.get()}) t->NotifyProgressed();
}

using KOSAsyncTaskTraceDeathTest = testing::Test;

// ASYNC lines are buffered per process: each case writes and flushes them in a child.
TEST_F(KOSAsyncTaskTraceDeathTest, CancelAfterEndAndRefusedWaitAreTraced)
{
  ::setenv("KOSAsyncTrace", "ASYNC", 1);
  // The child checks the results through its exit code, and the parent matches the trace lines on
  // stderr in order, with any text between them. Flush has to run before _Exit, which runs no
  // destructors or exit handlers that could write the buffered lines.
  EXPECT_EXIT(
      {
        auto task = MakeTask("late");
        task->SetEndStatus(S_TASK_OK);
        task->Cancel(false);
        const bool kept = task->GetEndStatus() == S_TASK_OK;
        auto stuck = MakeTask("stuck");
        stuck->platforms = 16;
        stuck->SetBeingWaited(true);
        stuck->pass = [](unsigned int, bool& oRead) {
          // S_FALSE refuses the wait even though this pass claims to have read something; the
          // expected trace line shows both values.
          oRead = true;
          return S_FALSE;
        };
        const bool refused = stuck->WaitTask() == E_FAIL;
        stuck->SetEndStatus(S_TASK_OK);
        KOSAsync::Trace::Flush();
        std::_Exit(kept && refused ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "Canceled Task \\[[0-9]+\\];_late_test canceledByPlatform:FALSE(.|\n)*"
      "Task WaitForPlatforms \\(platforms asked = 16\\) returned S_FALSE and bSomethingRead=TRUE(.|\n)*"
      "Task [-0-9a-fA-F{}]+ - Task \\[[0-9]+\\];_stuck_test is not completed but cannot be waited");
  ::unsetenv("KOSAsyncTrace");
}

TEST(KOSAsyncTaskEndStatus, CompletionsCarryCatalogTexts)
{
  // The callback outlives every task in the loop, so it gathers one text per status, with an empty
  // one for success.
  auto* callBack = new RecordingCallBack;  // holds our one reference
  for (KOSAsyncTaskStatus status : {S_E_TASK_CANCEL_BY_USER, E_TASK_CANCEL_BY_PLATFORM, S_TASK_OK}) {
    KOSPlxSR<TestTask> task(new TestTask("cb", callBack));
    // The status has to be set before the completion is sent, because the text handed to the
    // callback depends on it.
    task->SetEndStatus(status);
    KOSAsyncTaskContextBase_NG context;
    task->GetContext(context, false);
    task->Complete(context);
    task->NotifyProgressed();
  }
  EXPECT_EQ(callBack->completed,
            (std::vector<std::string>{"The task was canceled by the user.",
                                      "The task was canceled by the asynchronous platform.", ""}));
  // The controller drops progressions of tasks the manager does not know.
  EXPECT_EQ(callBack->progressed, 0);
  // Once Completed, the controller is not called any more.
  KOSPlxSR<TestTask> task(new TestTask("closed", callBack));
  // Finish takes this task to Completed, which closes its callbacks. The two calls below therefore
  // leave the count at the three completions from the loop.
  task->Schedule();
  task->Finish(S_TASK_OK);
  KOSAsyncTaskContextBase_NG context;
  task->Complete(context);
  task->NotifyProgressed();
  EXPECT_EQ(callBack->completed.size(), 3u);
  EXPECT_EQ(callBack->progressed, 0);
  // The task was built on this callback, so it goes before our own reference to the callback is
  // given up.
  task.Reset();
  callBack->Release();
}

TEST(KOSAsyncTaskSettings, LockAndLifeCycleTable)
{
  auto task = MakeTask();
  // S_OK reports a change and S_FALSE that the lock was already on.
  EXPECT_EQ(task->SetLock(true), S_OK);
  EXPECT_EQ(task->SetLock(true), S_FALSE);
  // Unlocking asks IsReadyToStart. A refusal leaves the lock on, so the caller may try again once
  // the task is ready.
  task->ready = false;  // like a childless BasicLife logical task
  EXPECT_EQ(task->SetLock(false), E_FAIL);
  EXPECT_TRUE(task->IsLocked());
  task->ready = true;
  EXPECT_EQ(task->SetLock(false), S_OK);
  EXPECT_FALSE(task->IsLocked());

  EXPECT_EQ(task->SetLifeCycle(AsyncTask_BasicLife), E_FAIL);  // unchanged
  // Once the task has left Created, it can neither be locked nor switched to a kept-alive life
  // cycle.
  task->Schedule();
  EXPECT_EQ(task->SetLock(true), E_FAIL);
  EXPECT_EQ(task->SetLifeCycle(AsyncTask_KeepAliveWaitingTasks), E_FAIL);

  KOSAsyncTaskSettings settings;
  settings._LifeCycle = AsyncTask_KeepAliveUntilTerminate;
  settings._NotifyProgression = true;
  // S_OK does not mean that all settings were taken: here the progression flag is applied and the
  // life cycle is dropped. A caller that depends on the life cycle has to read it back.
  EXPECT_EQ(task->SetSettings(settings), S_OK);
  EXPECT_EQ(task->GetLifeCycle(), AsyncTask_BasicLife);  // not applied after Created
  EXPECT_TRUE(task->IsProgressionNotified());

  auto fresh = MakeTask();
  EXPECT_EQ(fresh->SetSettings(settings), S_OK);
  EXPECT_EQ(fresh->GetLifeCycle(), AsyncTask_KeepAliveUntilTerminate);
  for (auto* t : {task.get(), fresh.get()}) t->SetEndStatus(S_TASK_OK);
}

TEST(KOSAsyncTaskSettings, ParentCheckRefusesWhileParentWorksElsewhere)
{
  auto parent = MakeTask("p");
  auto child = MakeTask("c");
  auto other = MakeTask("o");
  child->SetParent(parent.get());
  // The parent now marks a different child, so requests on this one are refused. CancelChecked
  // with true is the exception and goes through.
  parent->markedChild = other.get();
  KOSAsyncTaskList tasks;
  unsigned int mask = 0;
  EXPECT_EQ(child->CancelChecked(false), E_FAIL);
  EXPECT_EQ(child->CancelChecked(true), S_OK);
  EXPECT_EQ(child->GetTasksToLaunch(tasks, false), E_FAIL);
  EXPECT_EQ(child->GetPlatformsUsed(mask), E_FAIL);
  parent->markedChild = child.get();
  child->platforms = 16;
  EXPECT_EQ(child->GetTasksToLaunch(tasks, false), S_OK);
  // One entry shows that the refused call added nothing and that the accepted one added the child
  // itself.
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_EQ(child->GetPlatformsUsed(mask), S_OK);
  EXPECT_EQ(mask, 16u);
  // A task that is not ready answers S_FALSE, which keeps it apart from the E_FAIL of the parent
  // check.
  child->ready = false;
  EXPECT_EQ(child->GetTasksToLaunch(tasks, true), S_FALSE);
  for (auto* t : {parent.get(), child.get(), other.get()}) t->SetEndStatus(S_TASK_OK);
}

TEST(KOSAsyncTaskListeners, OrderContextsFailuresAndReferences)
{
  std::vector<std::string> journal;
  auto task = MakeTask();
  // Listeners start without a reference, and the task takes the only one. These raw pointers are
  // valid only while the task holds the listeners.
  RecordingListener* first = new RecordingListener("A", journal);
  RecordingListener* failing = new RecordingListener("B", journal, E_FAIL);
  RecordingListener* last = new RecordingListener("C", journal);
  task->AddTaskListener(first);
  // A null listener is skipped: the journal below has just three entries.
  task->AddTaskListener(nullptr);
  // This listener fails on each event, yet the one added after it is still called.
  task->AddTaskListener(failing);
  task->AddTaskListener(last);
  EXPECT_EQ(first->GetRefCount(), 1u);  // the task's reference
  task->Schedule();
  EXPECT_EQ(journal, (std::vector<std::string>{"A:Scheduled", "B:Scheduled", "C:Scheduled"}));
  EXPECT_EQ(first->contexts[0], last->contexts[0]);  // one context per event
  task->_ExecuteTaskListeners(AsyncTaskEvent_Progressed);
  EXPECT_EQ(journal.back(), "C:Progressed");
  task->SetEndStatus(S_TASK_OK);
}

using KOSAsyncTaskListenersDeathTest = testing::Test;

// The XML trace directory is read once per process: the session runs in a child.
TEST_F(KOSAsyncTaskListenersDeathTest, FailingListenerWritesAnErrorNode)
{
  kostest::TempDir traces;
  ::setenv("NUX_XML_TRACE", traces.path().c_str(), 1);
  // Exit code 2 means that the trace did not start, 1 that a check failed. The journal must hold
  // two lines, which proves that the second listener ran after the first one failed. The files are
  // read only after StopTrace.
  EXPECT_EXIT(
      {
        if (KOSQvsXmlTraces::StartTrace() != S_OK) std::_Exit(2);
        std::vector<std::string> journal;
        auto task = MakeTask();
        task->AddTaskListener(new RecordingListener("A", journal, E_FAIL));
        task->AddTaskListener(new RecordingListener("B", journal));
        task->Schedule();
        task->SetEndStatus(S_TASK_OK);
        KOSQvsXmlTraces::StopTrace();
        std::string xml;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(traces.path()))
          if (entry.path().filename() == "NuxTrace.xml") xml += kostest::ReadFile(entry.path());
        const bool node = Contains(xml, "KOSAsyncTask::_ExecuteTaskListeners") &&
                          Contains(xml, "Listener execution failed") && Contains(xml, "QRW");
        std::_Exit(node && journal.size() == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("NUX_XML_TRACE");
}

TEST(KOSAsyncTaskRelease, NeverEndedTaskLogsMissingCallbacks)
{
  auto never = MakeTask("never");
  // The number is copied first because Reset destroys the task.
  const std::string number = std::to_string(never->GetCreationNumber());
  never.Reset();
  auto ended = MakeTask("ended");
  const std::string endedNumber = std::to_string(ended->GetCreationNumber());
  ended->SetEndStatus(S_TASK_OK);
  ended.Reset();
  const std::string log = ErrorLog();
  // The newline closes the number, so that a search for task 1 does not match the line of task 12.
  EXPECT_TRUE(Contains(log, "QVX_NO_CALLBACK_PROGRESSION: Task Launched and deleted, but no callback received for "
                            "progression on task with _dbgNum=" + number + "\n"));
  EXPECT_TRUE(Contains(log, "QVX_NO_CALLBACK_COMPLETION: Task Launched and deleted, but no callback received for "
                            "completion on task with _dbgNum=" + number + "\n"));
  // An end status alone keeps both lines out of the log; this task never went through Completing
  // or Completed.
  EXPECT_FALSE(Contains(log, "_dbgNum=" + endedNumber + "\n"));
}

using KOSAsyncTaskEnvDeathTest = testing::Test;

// The switch is read at load: each case runs in a child with its own environment.
TEST_F(KOSAsyncTaskEnvDeathTest, CanceledOnStartCountsAsCompletedUnlessSwitched)
{
  // Without the variable, a task canceled on start counts as completed and terminated at once;
  // with it, as neither. CancelOnStart answers true and WaitTask S_OK in both runs.
  for (bool switched : {false, true}) {
    if (switched) ::setenv("NO_QVX_COMPLETED_ON_CANCELED", "1", 1);
    EXPECT_EXIT(
        {
          auto task = MakeTask();
          task->SetBeingWaited(true);
          const bool canceled = task->CancelOnStart();
          const bool completed = task->IsCompleted();
          const bool terminated = task->IsTerminated();
          const HRESULT wait = task->WaitTask();
          task->SetEndStatus(S_TASK_OK);
          const bool expected = std::getenv("NO_QVX_COMPLETED_ON_CANCELED") == nullptr;
          std::_Exit(canceled && completed == expected && terminated == expected && wait == S_OK ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    ::unsetenv("NO_QVX_COMPLETED_ON_CANCELED");
  }
}

TEST(KOSAsyncTaskWait, PassesUntilCompletedOrRefused)
{
  auto task = MakeTask("w");
  task->platforms = 16;
  task->SetBeingWaited(true);
  task->Schedule();
  task->Launch();
  // The counter goes up before this function runs, so the third call sees 3, finishes the task and
  // lets WaitTask return S_OK.
  task->pass = [&](unsigned int iMask, bool& oRead) {
    EXPECT_EQ(iMask, 16u);
    oRead = false;  // the first passes read nothing: a short sleep follows
    if (task->passes == 3) task->Finish(S_TASK_OK);
    return S_OK;
  };
  EXPECT_EQ(task->WaitTask(), S_OK);
  EXPECT_EQ(task->passes, 3);
  // The mask of waited platforms is cleared again when the wait ends.
  EXPECT_EQ(task->GetPlatformsWaited(), 0u);

  auto stuck = MakeTask("stuck");
  stuck->platforms = 16;
  stuck->SetBeingWaited(true);
  // S_FALSE ends the loop at the first pass, and a wait that stops before the task has completed
  // returns E_FAIL.
  stuck->pass = [](unsigned int, bool& oRead) {
    oRead = false;
    return S_FALSE;
  };
  EXPECT_EQ(stuck->WaitTask(), E_FAIL);
  EXPECT_EQ(stuck->passes, 1);
  stuck->SetEndStatus(S_TASK_OK);

  // No platform to pump: the loop is skipped.
  auto idle = MakeTask("idle");
  idle->SetBeingWaited(true);
  idle->platformsAnswer = S_FALSE;
  EXPECT_EQ(idle->WaitTask(), E_FAIL);
  EXPECT_EQ(idle->passes, 0);
  idle->SetEndStatus(S_TASK_OK);
}

TEST(KOSAsyncTaskWait, ChildOfWaitedRootIsWaited)
{
  auto root = MakeTask("r");
  auto child = MakeTask("c");
  child->SetParent(root.get());
  EXPECT_FALSE(child->IsWaited());
  root->SetBeingWaited(true);
  // The child's own flag was never set; the answer comes from its root.
  EXPECT_TRUE(child->IsWaited());
  root->SetBeingWaited(false);
  for (auto* t : {root.get(), child.get()}) t->SetEndStatus(S_TASK_OK);
}

TEST(KOSAsyncTaskNames, DescriptionLabelAndStream)
{
  auto task = MakeTask("named");
  const std::string number = std::to_string(task->GetCreationNumber());
  // The name follows the creation number, and the last part comes from GetSpecificDescription.
  // Task 5 would read Task [5];_named_test.
  EXPECT_EQ(task->GetDescription().ConvertToUTF8(), "Task [" + number + "];_named_test");
  KOSAsync::Msg null;
  // The casts pick the stream operator for base class pointers, which also accepts null.
  null << static_cast<const KOSAsyncTask*>(nullptr);
  EXPECT_EQ(null.Text().ConvertToUTF8(), "Null_KOSAsyncTask");
  // With no trace label yet, the stream falls back to the description.
  KOSAsync::Msg unlabeled;
  unlabeled << static_cast<const KOSAsyncTask*>(task.get());
  EXPECT_EQ(unlabeled.Text().ConvertToUTF8(), task->GetDescription().ConvertToUTF8());

  // The given counter is padded to five digits and joined to the name, so 42 gives 00042_named.
  unsigned int given = 42;
  task->InitTraceCounter(&given, true);
  EXPECT_EQ(task->GetTraceLabel().ConvertToUTF8(), "00042_named");
  unsigned int again = 7;
  task->InitTraceCounter(&again, true);  // drawn once
  EXPECT_EQ(task->GetTraceCounter(), 42u);
  KOSAsync::Msg labeled;
  labeled << static_cast<const KOSAsyncTask*>(task.get());
  EXPECT_EQ(labeled.Text().ConvertToUTF8(), "00042_named");

  auto child = MakeTask("");
  child->SetParent(task.get());
  // Without a given counter the task draws its own, which is never 0.
  child->InitTraceCounter(nullptr, true);
  EXPECT_NE(child->GetTraceCounter(), 0u);
  // With false the parent's label and a backslash come first; with true the child's label stands
  // alone.
  EXPECT_EQ(child->GetTraceName(false).ConvertToUTF8(),
            "00042_named\\" + child->GetTraceLabel().ConvertToUTF8());
  EXPECT_EQ(child->GetTraceName(true).ConvertToUTF8(), child->GetTraceLabel().ConvertToUTF8());

  auto noName = MakeTask("x");
  // NO_NAME counts as having no label, so the stream falls back to the description again.
  noName->SetTraceLabel("NO_NAME");
  KOSAsync::Msg described;
  described << static_cast<const KOSAsyncTask*>(noName.get());
  EXPECT_EQ(described.Text().ConvertToUTF8(), noName->GetDescription().ConvertToUTF8());
  for (auto* t : {task.get(), child.get(), noName.get()}) t->SetEndStatus(S_TASK_OK);
}
