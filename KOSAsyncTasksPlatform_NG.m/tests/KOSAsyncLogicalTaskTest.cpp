// The logical task on its own: which children each pass yields, children and
// their counts, names and virtual parents, cancelling, the end event and the
// trace directory it packs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KOSAsyncLogicalTask.h"
#include "KOSAsyncLogicalTaskStatistics.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskTestKit.h"
#include "KOSAsyncTasksManager.h"
#include "KOSComponentRegistry.h"
#include "KOSIPLMNRCLogger.h"
#include "KOSMetaClass.h"
#include "KOSPlxEventController.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSVVSUtils.h"

// The NRC logger of the "TST" repository, made by class name: it keeps its
// traces under its own directory and numbers them itself.
class KOSPLMDebugNRCLogger : public KOSIPLMNRCLogger {
  KOS_DECLARE_CLASS
 public:
  HRESULT GetTraceCounter(bool iIncrement, std::uint32_t& oCounter) override
  {
    // The counter goes up before it is read: from 900, an incrementing call answers 901, and a
    // plain call after it answers 901 again.
    oCounter = iIncrement ? ++counter : counter;
    return S_OK;
  }
  HRESULT GetTraceDirectory(KOSUnicodeString& oDirectory) override
  {
    oDirectory = directory;
    return S_OK;
  }
  // Static, because the logger is created through the registry by class name and the tests hold no
  // instance on which to set these.
  static inline std::uint32_t counter = 900;
  static inline KOSUnicodeString directory;
};
KOS_DEFINE_CLASS(KOSPLMDebugNRCLogger, KOSBaseUnknown, nullptr, "TestPLM")

namespace {

namespace fs = std::filesystem;

KOSBaseUnknown* CreateDebugLogger() { return new KOSPLMDebugNRCLogger; }
KOSRegisterInterface<KOSIPLMNRCLogger> sLoggerInterface(IID_KOSIPLMNRCLogger, "KOSIPLMNRCLogger");
// Ties the class name to the interface and the factory function. These objects are built at load
// time, so the logger can be found before a test runs.
KOSRegisterAdapter sDebugAdapter("KOSPLMDebugNRCLogger", IID_KOSIPLMNRCLogger, &CreateDebugLogger);

// A child that is ready while Created and yields itself, as a physical task.
class ChildTask : public TestTask {
 public:
  explicit ChildTask(const char* iName) : TestTask(iName) {}
  // Once Run has moved the child out of Created it is no longer offered, which is how the tests
  // tell a waiting child from a running one.
  bool IsReadyToStart() override { return GetState() == AsyncTask_Created; }
  void Run()
  {
    // Schedule comes before Launch, the same order in which the logical tasks of these tests are
    // driven.
    Schedule();
    Launch();
  }
};

// An iParallel of 0 makes a sequential task and 1 a parallel one. The task gets a random id and a
// null UUID as its last argument.
KOSPlxSR<KOSAsyncLogicalTask> MakeLogical(unsigned int iParallel, const char* iName = "L",
                                          KOSIAsyncTaskCompletionCallBackBase* iCallBack = nullptr,
                                          const char* iRepository = "")
{
  return KOSPlxSR<KOSAsyncLogicalTask>(
      new KOSAsyncLogicalTask(KOSUuid::NewRandom(), iParallel, iCallBack, iName, iRepository, KOSUuid::Null()));
}

// Makes one scheduling pass and returns the yielded children in order. The list's references end
// with this function, so the raw pointers stay good just as long as the caller holds the children.
std::vector<KOSAsyncTask*> Pass(KOSAsyncLogicalTask& iTask, HRESULT* oAnswer = nullptr)
{
  KOSAsyncTaskList list;
  const HRESULT rc = iTask.GetTasksToLaunch(list, false);
  if (oAnswer) *oAnswer = rc;
  std::vector<KOSAsyncTask*> tasks;
  for (const auto& t : list) tasks.push_back(t.get());
  return tasks;
}

// Ends a running task as the manager does: status, completing, completed.
void End(KOSAsyncTask& iTask, KOSAsyncTaskStatus iStatus)
{
  // The end status is set first, so it is already known when Completing and Completed run.
  iTask.SetEndStatus(iStatus);
  iTask.Completing();
  iTask.Completed();
}

TEST(KOSAsyncLogicalTaskTest, PassesYieldChildrenByMode)
{
  // Sequential: the first unfinished child only, the next once it is gone.
  auto sequential = MakeLogical(0);
  // The handles keep the children alive after they are removed from their parent, so they can
  // still be compared and ended.
  KOSPlxSR<ChildTask> s[3] = {new ChildTask("s1"), new ChildTask("s2"), new ChildTask("s3")};
  for (auto& c : s) sequential->AddChild(c.get(), nullptr);
  EXPECT_EQ(Pass(*sequential), (std::vector<KOSAsyncTask*>{s[0].get()}));
  s[0]->Run();
  HRESULT rc = S_OK;
  EXPECT_TRUE(Pass(*sequential, &rc).empty());
  // S_FALSE with an empty list means that nothing can start now, here because s1 is still running
  // and s2 has to wait for it.
  EXPECT_EQ(rc, S_FALSE);
  End(*s[0], S_TASK_OK);
  // Ending s1 is followed by its removal, as the pass below expects s2 to be the first child left.
  EXPECT_EQ(sequential->RemoveChild(s[0].get()), S_OK);
  EXPECT_EQ(Pass(*sequential), (std::vector<KOSAsyncTask*>{s[1].get()}));

  // Parallel: all of them at once.
  auto parallel = MakeLogical(1);
  KOSPlxSR<ChildTask> p[3] = {new ChildTask("p1"), new ChildTask("p2"), new ChildTask("p3")};
  for (auto& c : p) parallel->AddChild(c.get(), nullptr);
  EXPECT_EQ(Pass(*parallel), (std::vector<KOSAsyncTask*>{p[0].get(), p[1].get(), p[2].get()}));

  // Kept alive and parallel: a child added behind a running one waits for it.
  auto kept = MakeLogical(1);
  // The life cycle is set while the task has not started yet. It is what sets this case apart from
  // the parallel one above, where no child holds back another.
  ASSERT_EQ(kept->SetLifeCycle(AsyncTask_KeepAliveUntilTerminate), S_OK);
  KOSPlxSR<ChildTask> first(new ChildTask("k1"));
  KOSPlxSR<ChildTask> later(new ChildTask("k2"));
  kept->AddChild(first.get(), nullptr);
  first->Run();
  kept->AddChild(later.get(), nullptr);
  EXPECT_TRUE(Pass(*kept, &rc).empty());
  // The pass stops at the running k1, so k2 is not yielded even though it is ready and the task is
  // parallel.
  EXPECT_EQ(rc, S_FALSE);
  End(*first, S_TASK_OK);
  kept->RemoveChild(first.get());
  EXPECT_EQ(Pass(*kept), (std::vector<KOSAsyncTask*>{later.get()}));

  // The children are detached first; then those that did not run get an end status by hand. s1 and
  // k1 already have theirs from End.
  for (auto* t : {sequential.get(), parallel.get(), kept.get()}) t->RemoveAllChildren();
  for (auto* t : {s[1].get(), s[2].get(), p[0].get(), p[1].get(), p[2].get(), later.get()}) t->SetEndStatus(S_TASK_OK);
}

TEST(KOSAsyncLogicalTaskTest, ChildrenOrderIdsAndDescription)
{
  auto task = MakeLogical(1);
  EXPECT_EQ(task->GetSpecificDescription(), KOSUnicodeString("LogicalTask - sonsIdNum:[]"));
  KOSPlxSR<ChildTask> a(new ChildTask("a"));
  KOSPlxSR<ChildTask> b(new ChildTask("b"));
  KOSPlxSR<ChildTask> c(new ChildTask("c"));
  task->AddChild(a.get(), nullptr);
  task->AddChild(b.get(), nullptr);
  // The second argument names the sibling to insert before, while null appends. The order becomes
  // a, c, b.
  task->AddChild(c.get(), b.get());  // just before b
  KOSPlxArray<KOSUuid> ids;
  ASSERT_EQ(task->GetChildrenIds(ids), S_OK);
  EXPECT_EQ(ids, (KOSPlxArray<KOSUuid>{a->GetId(), c->GetId(), b->GetId()}));
  EXPECT_EQ(a->GetParent(), task.get());
  // The description lists creation numbers in child order, not in order of creation. With numbers
  // 5, 6 and 7 for a, b and c it would read [5 ; 7 ; 6].
  const std::string description = "LogicalTask - sonsIdNum:[" + std::to_string(a->GetCreationNumber()) + " ; " +
                                  std::to_string(c->GetCreationNumber()) + " ; " +
                                  std::to_string(b->GetCreationNumber()) + "]";
  EXPECT_EQ(task->GetSpecificDescription().ConvertToUTF8(), description);
  EXPECT_TRUE(task->HasWork());
  EXPECT_TRUE(task->IsReadyToStart());
  task->RemoveAllChildren();
  EXPECT_FALSE(task->HasWork());
  EXPECT_FALSE(task->IsReadyToStart());  // empty and BasicLife
  // None of the three ran, so each is given its end status directly.
  for (auto* t : {a.get(), b.get(), c.get()}) t->SetEndStatus(S_TASK_OK);
}

TEST(KOSAsyncLogicalTaskTest, EmptyTasks)
{
  // Kept alive: its first pass schedules and launches it.
  auto kept = MakeLogical(0);
  ASSERT_EQ(kept->SetLifeCycle(AsyncTask_KeepAliveWaitingTasks), S_OK);
  KOSAsyncTaskList list;
  EXPECT_EQ(kept->GetTasksToLaunch(list, false), S_OK);
  // There was no child to yield, yet the pass itself moved the task from Created to Running, so
  // children added later find a started parent.
  EXPECT_EQ(kept->GetState(), AsyncTask_Running);
  EXPECT_TRUE(list.empty());
  // Basic: nothing to launch, not ready.
  auto basic = MakeLogical(0);
  EXPECT_EQ(basic->GetTasksToLaunch(list, false), S_FALSE);
  // The same empty task answers S_FALSE when the second argument is false and E_FAIL when it is
  // left out, so callers have to tell the two forms apart.
  EXPECT_EQ(basic->GetTasksToLaunch(list), E_FAIL);
  EXPECT_EQ(basic->CancelExecution(false, nullptr), S_FALSE);
  // Neither the failed passes nor the cancel without children moved the task out of Created.
  EXPECT_EQ(basic->GetState(), AsyncTask_Created);
}

using KOSAsyncLogicalTaskTraceDeathTest = testing::Test;

// ASYNC lines are buffered per process: the case writes and flushes them in a child.
TEST_F(KOSAsyncLogicalTaskTraceDeathTest, CreationAndEmptyPassLines)
{
  ::setenv("KOSAsyncTrace", "ASYNC", 1);
  // The pattern is matched against the child's error output, with (.|\n)* bridging other lines
  // between the two. Flush has to come before _Exit, which runs no destructors and would lose
  // buffered lines.
  EXPECT_EXIT(
      {
        auto basic = MakeLogical(0, "empty");
        KOSAsyncTaskList list;
        const bool failed = basic->GetTasksToLaunch(list) == E_FAIL;
        KOSAsync::Trace::Flush();
        std::_Exit(failed ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "Create  [0-9]+_empty Uuid:[-0-9a-fA-F{}]+(.|\n)*[0-9]+_empty has not task for GetTasksToScheduledExt");
  ::unsetenv("KOSAsyncTrace");
}

// Keeps one pair of completed and remaining children for each progression call, in the order of
// the calls.
class CountingCallBack : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) override
  {
    progressions.emplace_back(iContext._NbCompletedChildren, iContext._NbRemainingChildren);
    return S_OK;
  }
  std::vector<std::pair<int, int>> progressions;
};

TEST(KOSAsyncLogicalTaskTest, RemovalReportsProgression)
{
  // Adopt takes over the reference that the new object already has instead of adding one.
  auto callBack = KOSPlxSR<CountingCallBack>::Adopt(new CountingCallBack);  // a component starts with one
  auto task = MakeLogical(1, "progress", callBack.get());
  // The task is registered with the manager before progression is switched on and children are
  // added.
  ASSERT_EQ(KOSAsyncTasksManager::GetInstance().AddAsyncTask(task.get()), S_OK);
  ASSERT_EQ(task->SetNotifyProgression(true), S_OK);
  KOSPlxSR<ChildTask> c[3] = {new ChildTask("c1"), new ChildTask("c2"), new ChildTask("c3")};
  for (auto& child : c) task->AddChild(child.get(), nullptr);
  for (auto& child : c) {
    child->Run();
    End(*child, S_TASK_OK);
    // The child is ended before it is removed, and the removal is what the progression counts:
    // after c1 one is completed and two remain.
    ASSERT_EQ(task->RemoveChild(child.get()), S_OK);
  }
  // One report for each removal, with both numbers adding up to three throughout.
  EXPECT_EQ(callBack->progressions, (std::vector<std::pair<int, int>>{{1, 2}, {2, 1}, {3, 0}}));
  EXPECT_EQ(task->GetCompletedChildrenCount(), 3);
  // A child that is not one of the children is traced and changes nothing.
  KOSPlxSR<ChildTask> stranger(new ChildTask("x"));
  stranger->Run();
  End(*stranger, S_TASK_OK);
  // The answer is S_OK for a stranger too, so the return code does not tell whether a child was
  // removed; the unchanged count does.
  EXPECT_EQ(task->RemoveChild(stranger.get()), S_OK);
  EXPECT_EQ(task->GetCompletedChildrenCount(), 3);
  // The task was not run through its states, so its end status is set by hand.
  task->SetEndStatus(S_TASK_OK);
}

TEST(KOSAsyncLogicalTaskTest, CancelReachesUnfinishedChildren)
{
  auto task = MakeLogical(1);
  KOSPlxSR<ChildTask> done(new ChildTask("done"));
  KOSPlxSR<ChildTask> open(new ChildTask("open"));
  task->AddChild(done.get(), nullptr);
  task->AddChild(open.get(), nullptr);
  done->Run();
  End(*done, S_TASK_OK);
  task->Cancel(true);
  // A child that has already ended keeps its own status; the cancel reaches the open child and the
  // task itself.
  EXPECT_EQ(done->GetEndStatus(), S_TASK_OK);
  EXPECT_EQ(open->GetEndStatus(), E_TASK_CANCEL_BY_PLATFORM);
  EXPECT_EQ(task->GetEndStatus(), E_TASK_CANCEL_BY_PLATFORM);
  // With children the answer is S_OK, unlike the empty basic task above, which answers S_FALSE.
  EXPECT_EQ(task->CancelExecution(false, nullptr), S_OK);
  task->RemoveAllChildren();
}

TEST(KOSAsyncLogicalTaskTest, ParentAndVirtualParentExcludeEachOther)
{
  auto top = MakeLogical(0, "top");
  auto virtualChild = MakeLogical(0, "v");
  auto realParent = MakeLogical(0, "p");
  virtualChild->SetVirtualParent(top.get());
  EXPECT_EQ(virtualChild->GetVirtualParent(), top.get());
  EXPECT_TRUE(virtualChild->HasVirtualRoot());
  EXPECT_FALSE(top->HasVirtualRoot());
  // With false the trace name is the path from the virtual parent, joined by a backslash; with
  // true it is the task's own label.
  EXPECT_EQ(virtualChild->GetTraceName(false), top->GetTraceLabel() + "\\" + virtualChild->GetTraceLabel());
  EXPECT_EQ(virtualChild->GetTraceName(true), virtualChild->GetTraceLabel());
  // A task with a virtual parent takes no parent, and the other way round.
  realParent->AddChild(virtualChild.get(), nullptr);
  // AddChild gives no error to check here, so the refusal shows in the parent that stays null.
  EXPECT_EQ(virtualChild->GetParent(), nullptr);
  realParent->RemoveAllChildren();
  auto child = MakeLogical(0, "c");
  realParent->AddChild(child.get(), nullptr);
  child->SetVirtualParent(top.get());
  // The refusal in the other direction: the real parent was there first, so the virtual one is not
  // taken.
  EXPECT_EQ(child->GetVirtualParent(), nullptr);
  EXPECT_EQ(child->GetTraceName(false), realParent->GetTraceLabel() + "\\" + child->GetTraceLabel());
  // The root of a tree under a virtual parent.
  auto grandChild = MakeLogical(0, "g");
  virtualChild->AddChild(grandChild.get(), nullptr);
  // The grandchild has no virtual parent of its own; the answer comes from its real parent, which
  // hangs under top.
  EXPECT_TRUE(grandChild->HasVirtualRoot());
  // Detaches the children before the handles are released at the end of the test.
  for (auto* t : {realParent.get(), virtualChild.get()}) t->RemoveAllChildren();
}

// Runs a logical task by hand through its states as the manager would.
void RunAndEnd(KOSAsyncLogicalTask& iTask, KOSAsyncTaskStatus iStatus)
{
  iTask.Schedule();
  iTask.Launch();
  End(iTask, iStatus);
}

// Hears the end events of the request notifier.
class EndListener : public KOSPlxEventListener {
 public:
  void Receive(KOSPlxEventContext& iContext) override
  {
    // Other events and empty contexts are skipped, so info[0] is read just when there is an entry.
    if (iContext.event.value == KOSQvxAsyncRequestNotifier::Event_End && !iContext.info.IsEmpty())
      ends.push_back(iContext.info[0]);
  }
  std::vector<KOSPlxAny> ends;
};

// A trace root in a fresh directory for one test.
class KOSAsyncLogicalTaskTraceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(root.path())), S_OK); }
  void TearDown() override
  {
    // The directory setting is shared by the whole process, so it is emptied again; otherwise
    // later tests would trace into a directory that belonged to this one.
    KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString());
    KOSPLMDebugNRCLogger::directory = KOSUnicodeString();
  }
  std::string PathOf(const KOSAsyncLogicalTask& iTask) const
  {
    // Holds for a task directly under the root whose label has no path separator. Children are
    // reached by adding their own label to the parent's path.
    return root.File(iTask.GetTraceLabel().ConvertToUTF8());
  }
  kostest::TempDir root;
};

TEST_F(KOSAsyncLogicalTaskTraceTest, SuccessfulTopLevelTaskLeavesAZip)
{
  auto task = MakeLogical(1, "zipped");
  auto child = MakeLogical(0, "inner");
  task->AddChild(child.get(), nullptr);
  child->Schedule();
  child->Launch();
  // The child alone was launched, yet the parent's directory is there too, since the child's
  // directory lies inside it.
  ASSERT_TRUE(fs::is_directory(PathOf(*task)));
  ASSERT_TRUE(fs::is_directory(PathOf(*task) + "/" + child->GetTraceLabel().ConvertToUTF8()));
  EXPECT_TRUE(fs::exists(PathOf(*task) + ".stacktrace"));
  // A file of known name, to be found again in the listing of the archive.
  kostest::WriteFile(PathOf(*task) + "/note.txt", "kept");
  End(*child, S_TASK_OK);
  // The child is ended and removed before the parent ends, so the parent closes with its tree
  // complete.
  task->RemoveChild(child.get());
  End(*task, S_TASK_OK);
  EXPECT_FALSE(fs::exists(PathOf(*task)));
  ASSERT_TRUE(fs::exists(PathOf(*task) + ".zip"));
  // Option -t makes unzip read and check every entry, so a damaged archive fails here even though
  // the file exists.
  const auto check = kostest::RunProbe("/usr/bin/unzip", {"-t", PathOf(*task) + ".zip"});
  EXPECT_TRUE(check.Exited(0)) << check.Describe();
  const auto list = kostest::RunProbe("/usr/bin/unzip", {"-l", PathOf(*task) + ".zip"});
  EXPECT_NE(list.out.find("note.txt"), std::string::npos) << list.out;

  // The child's statistics were gathered; the record needs a completed task.
  KOSAsyncStatistics* statistics = nullptr;
  ASSERT_EQ(task->GetStatistics(statistics), S_OK);
  KOSPlxJsonObject json;
  ASSERT_EQ(statistics->GetJson(json), S_OK);
  EXPECT_EQ(json.OptString("executionMode").ConvertToUTF8(), "Parallel");
  EXPECT_EQ(json.OptJsonArray("tasks").Length(), 1);
  // A second call, made with the pointer already filled, is refused. The record from the first
  // call belongs to the caller, who releases it below.
  EXPECT_EQ(task->GetStatistics(statistics), E_INVALIDARG);
  statistics->Release();
}

TEST_F(KOSAsyncLogicalTaskTraceTest, FailedTaskKeepsItsDirectoryRenamed)
{
  auto parent = MakeLogical(0, "failing");
  auto child = MakeLogical(0, "child");
  parent->AddChild(child.get(), nullptr);
  child->Schedule();
  child->Launch();
  const std::string childPath = PathOf(*parent) + "/" + child->GetTraceLabel().ConvertToUTF8();
  ASSERT_TRUE(fs::is_directory(childPath));
  End(*child, E_TASK_FUNC_ERROR);  // ends the parent with -3 too
  EXPECT_EQ(parent->GetEndStatus(), E_TASK_FUNC_ERROR);
  // The child's directory gets its suffix at once, while the parent's directory still has its
  // plain name, because the parent has its status but has not completed.
  EXPECT_TRUE(fs::is_directory(childPath + "_KO"));
  parent->RemoveChild(child.get());
  End(*parent, E_TASK_FUNC_ERROR);
  EXPECT_FALSE(fs::exists(PathOf(*parent)));
  EXPECT_FALSE(fs::exists(PathOf(*parent) + ".zip"));
  // After the parent completes both levels end in _KO, and nothing is left under the plain name or
  // as a zip.
  EXPECT_TRUE(fs::is_directory(PathOf(*parent) + "_KO/" + child->GetTraceLabel().ConvertToUTF8() + "_KO"));
}

TEST_F(KOSAsyncLogicalTaskTraceTest, TreeUnderAVirtualRootIsNotPacked)
{
  auto top = MakeLogical(0, "top");
  auto task = MakeLogical(0, "hanging");
  task->SetVirtualParent(top.get());
  task->Schedule();
  task->Launch();
  // The path runs through the label of top although top was not started: a virtual parent decides
  // where the traces lie.
  const std::string path = PathOf(*top) + "/" + task->GetTraceLabel().ConvertToUTF8();
  ASSERT_TRUE(fs::is_directory(path));
  End(*task, S_TASK_OK);
  // Success normally replaces the directory by a zip; under a virtual root it stays as it is.
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + ".zip"));
}

TEST_F(KOSAsyncLogicalTaskTraceTest, NamesStayOneComponentUnderTheRoot)
{
  // Where the traces would land if the dots and slashes of the name were taken as a path.
  const std::string outside = root.path() + "/../escaped";
  auto task = MakeLogical(0, "../../escaped");
  task->Schedule();
  task->Launch();
  End(*task, E_TASK_FUNC_ERROR);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(outside + "_KO"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.path())) names.push_back(entry.path().filename().string());
  // A directory iterator gives no fixed order. After sorting, ".stacktrace" comes before "_KO",
  // since a dot sorts before an underscore.
  std::sort(names.begin(), names.end());
  const std::string label = task->GetTraceLabel().ConvertToUTF8();  // "<n>_../../escaped"
  // The slashes become underscores and the dots stay. For number 901 the label "901_../../escaped"
  // is cut to "901_.." and completed to "901_.._.._escaped".
  const std::string component = label.substr(0, label.find('/')) + "_.._escaped";
  EXPECT_EQ(names, (std::vector<std::string>{component + ".stacktrace", component + "_KO"}));
}

TEST_F(KOSAsyncLogicalTaskTraceTest, TestRepositoryLoggerNumbersAndHoldsTheTraces)
{
  kostest::TempDir own;
  // Set before the task is made, so that its traces go to this directory from the start.
  KOSPLMDebugNRCLogger::directory = KOSUnicodeString(own.path());
  const std::uint32_t before = KOSPLMDebugNRCLogger::counter;
  auto task = MakeLogical(0, "tst", nullptr, "TST");
  // Making the task takes exactly one number from the logger, and the label below is built from
  // that same number.
  EXPECT_EQ(task->GetTraceCounter(), before + 1);
  EXPECT_EQ(task->GetTraceLabel(), KOSVVSUtils::StreamCounter(before + 1) + "_tst");
  RunAndEnd(*task, S_TASK_OK);
  EXPECT_TRUE(fs::exists(own.File(task->GetTraceLabel().ConvertToUTF8()) + ".zip"));
  // The traces went to the logger's own directory, so the general trace root stays untouched.
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(KOSAsyncLogicalTaskTest, EndEventCarriesTheTaskTimes)
{
  EndListener listener;
  KOSQvxAsyncRequestNotifier::get().AddListener(listener);
  auto task = MakeLogical(0, "ev");
  // Taken just before and just after the run, these two readings enclose the start and stop times
  // checked below.
  const std::int64_t before = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
  RunAndEnd(*task, S_TASK_OK);
  const std::int64_t after = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
  // Removed before the checks, because a failing ASSERT leaves the test and the listener is a
  // local object.
  KOSQvxAsyncRequestNotifier::get().RemoveListener(listener);
  ASSERT_EQ(listener.ends.size(), 1u);
  // Used for its first entry alone; the end time of 0 in it is a filler, and the times are checked
  // one by one below.
  const KOSPlxAny expected =
      KOSQvxAsyncRequestNotifier::BuildEndContext(KOSQvxAsyncRequestNotifier::requestType_JNR, task->GetStartTimeMs(),
                                                  0, 0, 0);
  const KOSPlxAny& end = listener.ends[0];
  ASSERT_EQ(end.Size(), 5);
  EXPECT_EQ(KOSPlxAny::Compare(*end.At(1), *expected.At(1)), 0);  // the request type 0, "requestType_JNR"
  std::int64_t start = 0;
  std::int64_t stop = 0;
  ASSERT_EQ(end.At(2)->TryGetInt64(start), S_OK);
  ASSERT_EQ(end.At(3)->TryGetInt64(stop), S_OK);
  EXPECT_EQ(start, task->GetStartTimeMs());
  EXPECT_GE(start, before);
  EXPECT_GE(stop, start);
  EXPECT_LE(stop, after);
  // Entries 4 and 5 are the byte counts, which are 0 for a logical task that moved no data.
  for (int i = 4; i <= 5; ++i) EXPECT_EQ(KOSPlxAny::Compare(*end.At(i), KOSPlxAny(0)), 0);
}

// A task released before it ran leaves no listener behind on the notifier:
// the next event reaches only live listeners (ASan would see a dead one).
TEST(KOSAsyncLogicalTaskTest, ReleasedTaskLeavesTheNotifier)
{
  // Reset drops the handle at once, before the task was scheduled or launched.
  MakeLogical(0, "gone").Reset();
  EndListener listener;
  KOSQvxAsyncRequestNotifier::get().AddListener(listener);
  auto task = MakeLogical(0, "after");
  RunAndEnd(*task, S_TASK_OK);
  KOSQvxAsyncRequestNotifier::get().RemoveListener(listener);
  // One event from the second task and none from the released one.
  EXPECT_EQ(listener.ends.size(), 1u);
}

using KOSAsyncLogicalTaskXmlDeathTest = KOSAsyncLogicalTaskTraceTest;

// The XML trace directory is read once per process: the session runs in a child.
TEST_F(KOSAsyncLogicalTaskXmlDeathTest, FailedTaskWritesTheStatusNode)
{
  // Made in the parent process, so it outlasts the child, which leaves through _Exit without
  // running destructors. Exit code 2 means that the trace session did not start, and 1 that the
  // expected text was not found.
  kostest::TempDir traces;
  ::setenv("NUX_XML_TRACE", traces.path().c_str(), 1);
  EXPECT_EXIT(
      {
        if (KOSQvsXmlTraces::StartTrace() != S_OK) std::_Exit(2);
        auto task = MakeLogical(0, "xml");
        RunAndEnd(*task, E_TASK_FUNC_ERROR);
        KOSQvsXmlTraces::StopTrace();
        std::string xml;
        for (const auto& entry : fs::recursive_directory_iterator(traces.path()))
          if (entry.path().filename() == "NuxTrace.xml") xml += kostest::ReadFile(entry.path());
        const std::string text = "Status: E_TASK_FUNC_ERROR " + PathOf(*task) + "_KO";
        std::_Exit(xml.find(text) != std::string::npos && xml.find("QRW") != std::string::npos ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("NUX_XML_TRACE");
}

}  // namespace
