// The physical task through the factory, the services and the real tasks
// manager, on a fake platform that the test ends by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "KOSAsyncPhysicalTask.h"
#include "KOSAsyncPhysicalTestKit.h"
#include "KOSAsyncTaskStatistics.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksPrivateServices.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncTraceDirectory.h"
#include "KOSSysLog.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSVVSUtils.h"

namespace {

namespace fs = std::filesystem;
using physkit::FakeRequest;
using physkit::KeepingCallBack;

// Fixture for driving a physical task end to end: the factory makes it, the services start or
// cancel it, and the fake platform holds its request until the test calls End. The tasks manager
// and the platform are shared by the tests of the process, so the answers are reset before each
// test and leftover jobs are ended after it. A task that a test never starts is not cleaned up
// here.
class PhysicalTask : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Platform() makes the platform through a probe request on first use and returns the same
    // object afterwards. Only the three answers are reset: the stops counter keeps growing from
    // test to test, so a test compares it with a value read earlier.
    platform = &physkit::Platform();
    platform->working = S_OK;
    platform->executeAnswer = S_OK;
    platform->stopAnswer = S_OK;
  }
  // End takes the job out of the list before it completes the callback, so every pass removes the
  // front job and the loop can finish. Ending through the platform also releases the references
  // that ExecuteRequest took on the request and the callback.
  void TearDown() override
  {
    // Ends what a failed expectation left running, so no request dies RUNNING.
    while (!platform->jobs.empty()) platform->End(platform->jobs.front().request, KOSAsyncRequest::SYSTEM_ERROR);
    // TraceRoot points this process-wide path at its temporary directory and does not put it back
    // itself, so it is replaced here after every test.
    KOSVVSUtils::SetNewDirectoryPath("");
  }

  // A physical task for iRequest made by the factory; its id.
  KOSUuid Make(FakeRequest* iRequest, KeepingCallBack& iCallBack, const KOSUnicodeString* iName = nullptr,
               KOSUuid iId = KOSUuid::Null())
  {
    // iId is a by-value copy that the factory may overwrite with the id it chose, so callers must
    // use the returned id, not the one they passed. EXPECT is used because gtest's ASSERT macros
    // cannot appear in a function that returns a value.
    EXPECT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(iId, iRequest, iCallBack, KOSUuid::Null(), iName), S_OK);
    return iId;
  }
  static KOSPlxSR<KOSAsyncPhysicalTask> Find(const KOSUuid& iId)
  {
    // The manager hands out the base type, and the static_cast below is unchecked: iId must belong
    // to a task made as a KOSAsyncPhysicalTask. If the lookup leaves the pointer null the result
    // is null too, which is why some tests assert on it first.
    KOSPlxSR<KOSAsyncPhysicalTaskBase> task;
    KOSAsyncTasksManager::GetInstance()._FindAsyncPhysicalTask(iId, task);
    return KOSPlxSR<KOSAsyncPhysicalTask>(static_cast<KOSAsyncPhysicalTask*>(task.get()));
  }

  // Borrowed from the executor's platform; the fixture never deletes it.
  physkit::FakePlatform* platform = nullptr;
  KOSAsyncTasksServices_NG services;
};

TEST_F(PhysicalTask, RequestEndStatusGivesTheTaskEndStatus)
{
  // Each row is the status handed to End and the one the caller's callback must receive. For
  // example, CANCELED_BY_USER on the request must arrive as S_E_TASK_CANCEL_BY_USER.
  const struct {
    KOSAsyncRequest::Status request;
    KOSAsyncTaskStatus task;
  } cases[] = {
      {KOSAsyncRequest::ENDED_OK, S_TASK_OK},
      {KOSAsyncRequest::CANCELED_BY_USER, S_E_TASK_CANCEL_BY_USER},
      {KOSAsyncRequest::FUNCTIONAL_ERROR, E_TASK_FUNC_ERROR},
      {KOSAsyncRequest::SYSTEM_ERROR, E_TASK_SYST_ERROR},
      {KOSAsyncRequest::SERVER_DISCONNECTED, E_TASK_SERVER_DISCONNECTED},
  };
  for (const auto& c : cases) {
    KOSPlxSR<FakeRequest> request(new FakeRequest);
    auto callBack = physkit::NewCallBack();
    const KOSUuid id = Make(request.get(), *callBack);
    ASSERT_EQ(services.StartAsyncTask(id), S_OK);
    // End returns silently for a request that is not in the job list, so this stops the test here
    // rather than letting it fail later with a puzzling empty status list.
    ASSERT_TRUE(platform->IsRunning(request.get()));
    EXPECT_EQ(Find(id)->GetState(), AsyncTask_Running);
    platform->End(request.get(), c.request);
    // Comparing with a one-element vector checks two things at once: the mapped status, and that
    // the callback ran exactly once.
    EXPECT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{c.task}) << c.request;
  }
  // Statuses that are no end map to a system error too.
  EXPECT_EQ(KOSAsyncPhysicalTask::EndStatusOf(KOSAsyncRequest::PENDING), E_TASK_SYST_ERROR);
  EXPECT_EQ(KOSAsyncPhysicalTask::EndStatusOf(KOSAsyncRequest::RUNNING), E_TASK_SYST_ERROR);
}

TEST_F(PhysicalTask, NamesTheRequestUnlessItHasOne)
{
  {
    KOSPlxSR<FakeRequest> request(new FakeRequest);
    // The default name "Fake" does not count as a given name, because only SetRequestName calls
    // MarkRequestNameSet. This request is therefore still open to be named by the task.
    request->listener = KOSPlxSR<physkit::FakeListener>(new physkit::FakeListener);
    auto callBack = physkit::NewCallBack();
    const KOSUnicodeString name("mine");
    const KOSUuid id = Make(request.get(), *callBack, &name);
    EXPECT_EQ(request->GetRequestName().ConvertToUTF8(), "mine");
    // The id differs from run to run and is read from the request; the trailing 2 is kFakeBit, the
    // platform bit that FakeRequest reports as workable.
    EXPECT_EQ(Find(id)->GetSpecificDescription().ConvertToUTF8(),
              "PhysicalTask - requestId: " + std::to_string(request->GetId()) + " name:mine reqType: " +
                  std::to_string(KOSAsyncRequest_Generic) + " platform: 2");
    ASSERT_EQ(services.StartAsyncTask(id), S_OK);
    EXPECT_EQ(request->listener->startTracing, 1);
    EXPECT_EQ(request->listener->running, 1);
    platform->End(request.get(), KOSAsyncRequest::ENDED_OK);
    EXPECT_EQ(request->listener->endTracing, 1);
    EXPECT_EQ(request->listener->completed, 1);
  }
  {
    // Already named: reported, the request keeps its name and the task
    // takes no listener.
    KOSPlxSR<FakeRequest> request(new FakeRequest);
    // Goes through SetRequestName, which marks the name as set; assigning the name field directly
    // would leave the request looking unnamed.
    request->SetRequestName("given");
    request->listener = KOSPlxSR<physkit::FakeListener>(new physkit::FakeListener);
    auto callBack = physkit::NewCallBack();
    const KOSUnicodeString name("mine");
    const KOSUuid id = Make(request.get(), *callBack, &name);
    EXPECT_EQ(request->GetRequestName().ConvertToUTF8(), "given");
    // The log is searched for the message rather than compared whole, since other entries may
    // stand in the same file.
    EXPECT_NE(kostest::ReadFile(KOSSysErrorLogPath()).find("made over a request already named given"),
              std::string::npos);
    ASSERT_EQ(services.StartAsyncTask(id), S_OK);
    platform->End(request.get(), KOSAsyncRequest::ENDED_OK);
    // The counters only ever go up, so a sum of zero means that each of the three is zero.
    EXPECT_EQ(request->listener->startTracing + request->listener->running + request->listener->completed, 0);
    EXPECT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{S_TASK_OK});
  }
}

TEST_F(PhysicalTask, SynchronousRequestCompletesInsideTheStart)
{
  auto callBack = physkit::NewCallBack();
  KOSUuid id;
  {
    // The task holds the only reference on the request once made: the run
    // inside Start drops it while Execute is still on the stack.
    KOSPlxSR<physkit::SyncRequest> request(new physkit::SyncRequest);
    // Calls the factory directly because Make accepts a FakeRequest, and SyncRequest is a
    // different subclass of KOSAsyncRequest.
    ASSERT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *callBack, KOSUuid::Null(), nullptr),
              S_OK);
  }
  // Taken before the start, so the test keeps its own hold on the task and can inspect it after it
  // has completed.
  KOSPlxSR<KOSAsyncPhysicalTask> task = Find(id);
  EXPECT_EQ(task->IsAsync(), S_OK);
  // No End follows: RunSync sets ENDED_OK and completes the callback itself, so the status is
  // already recorded when this call returns.
  EXPECT_EQ(services.StartAsyncTask(id), S_OK);
  EXPECT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{S_TASK_OK});
  EXPECT_EQ(task->GetState(), AsyncTask_Completed);
  EXPECT_EQ(task->GetRequest(), nullptr);
}

TEST_F(PhysicalTask, PlatformNotWorkingLeavesTheTaskScheduledForALaterLoop)
{
  KOSPlxSR<FakeRequest> request(new FakeRequest);
  auto callBack = physkit::NewCallBack();
  const KOSUuid id = Make(request.get(), *callBack);
  platform->working = E_FAIL;
  // The failure reaches the starter as a return code only. The task stays scheduled with no end
  // status and its callback has not run, so a caller must not treat this E_FAIL as the end of the
  // task.
  EXPECT_EQ(services.StartAsyncTask(id), E_FAIL);
  KOSPlxSR<KOSAsyncPhysicalTask> task = Find(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->GetState(), AsyncTask_Scheduled);
  EXPECT_EQ(task->GetEndStatus(), E_TASK_NOT_COMPLETED);
  EXPECT_TRUE(callBack->statuses.empty());
  EXPECT_FALSE(platform->IsRunning(request.get()));

  // Not lost: the next launch loop starts it.
  platform->working = S_OK;
  EXPECT_EQ(KOSAsyncTasksManager::GetInstance().LaunchTasksAndEmitCallBacks(), S_OK);
  EXPECT_EQ(task->GetState(), AsyncTask_Running);
  platform->End(request.get(), KOSAsyncRequest::ENDED_OK);
  EXPECT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{S_TASK_OK});
}

TEST_F(PhysicalTask, FailedExecuteEndsTheTaskWithTheRequestsEmptyResult)
{
  KOSPlxSR<FakeRequest> request(new FakeRequest);
  auto callBack = physkit::NewCallBack();
  const KOSUuid id = Make(request.get(), *callBack);
  platform->executeAnswer = E_FAIL;
  // Unlike a platform that is not working, a refused Execute is final: the starter gets E_FAIL and
  // the callback is completed as well. The fake refuses before it takes references or records a
  // job, so TearDown has nothing to end for this request.
  EXPECT_EQ(services.StartAsyncTask(id), E_FAIL);
  ASSERT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{E_TASK_SYST_ERROR});
  // KOSAsyncAnswer_Default is the answer kind that FakeRequest gives its base constructor.
  EXPECT_EQ(callBack->answerKinds, std::vector<KOSAsyncAnswer_Type>{KOSAsyncAnswer_Default});  // from GetResult
  // The executor marked it running before the platform refused it.
  request->SetRequestStatus(KOSAsyncRequest::SYSTEM_ERROR);
}

TEST_F(PhysicalTask, CancelBeforeRunningCompletesTheCallerOnceThroughTheRequest)
{
  {
    KOSPlxSR<FakeRequest> request(new FakeRequest);
    auto callBack = physkit::NewCallBack();
    KOSPlxSR<KOSAsyncPhysicalTask> task = Find(Make(request.get(), *callBack));
    task->Cancel(false);
    // The counts are read after both cancels, so they show that a second cancel does not complete
    // the caller again: one pass through ExtendedContextCallBack and one status.
    EXPECT_EQ(task->CancelChecked(false), S_OK);
    EXPECT_EQ(request->extendedCallBacks, 1);
    EXPECT_EQ(callBack->statuses.size(), 1u);
  }
  {
    // After a platform cancel: the record, not a second completion path.
    KOSPlxSR<FakeRequest> request(new FakeRequest);
    auto callBack = physkit::NewCallBack();
    KOSPlxSR<KOSAsyncPhysicalTask> task = Find(Make(request.get(), *callBack));
    // The flag is what separates the two blocks: with true, the later CancelChecked still answers
    // S_OK, but it neither goes through the request nor completes the callback, and leaves a log
    // entry instead.
    task->Cancel(true);
    EXPECT_EQ(task->CancelChecked(false), S_OK);
    EXPECT_EQ(request->extendedCallBacks, 0);
    EXPECT_TRUE(callBack->statuses.empty());
    EXPECT_NE(kostest::ReadFile(KOSSysErrorLogPath())
                  .find("ASYNC_CANCEL_CALLBACK: Task cancelled by platform and completion callback called on async "
                        "request of type = "),
              std::string::npos);
  }
}

TEST_F(PhysicalTask, CancelOfARunningTaskStopsItsRequest)
{
  KOSPlxSR<FakeRequest> request(new FakeRequest);
  auto callBack = physkit::NewCallBack();
  const KOSUuid id = Make(request.get(), *callBack);
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  KOSPlxSR<KOSAsyncPhysicalTask> task = Find(id);
  // The counter is never reset between tests, so the later check is relative to this reading.
  const int stops = platform->stops;
  platform->stopAnswer = E_NOTIMPL;
  EXPECT_EQ(task->CancelChecked(false), E_NOTIMPL);  // a failing stop leaves it running
  EXPECT_EQ(task->GetState(), AsyncTask_Running);
  EXPECT_TRUE(platform->IsRunning(request.get()));
  platform->stopAnswer = S_OK;
  EXPECT_EQ(task->CancelChecked(false), S_OK);
  // StopRequest counts a call before it answers, so the failed stop and the successful one both
  // add one: from 3, say, the counter must reach 5.
  EXPECT_EQ(platform->stops, stops + 2);
  EXPECT_EQ(request->extendedCallBacks, 0);
  // The fake's StopRequest does not end the job; the task completes when the platform reports the
  // request's end, as here.
  platform->End(request.get(), KOSAsyncRequest::CANCELED_BY_USER);
  EXPECT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{S_E_TASK_CANCEL_BY_USER});
}

TEST_F(PhysicalTask, StatisticsAreTheRequestsOnceCompleted)
{
  KOSPlxSR<FakeRequest> request(new FakeRequest);
  KOSPlxSR<KOSAsyncStatistics> record(new KOSAsyncTaskStatistics("req", "kind"));
  request->statistics = record;
  auto callBack = physkit::NewCallBack();
  const KOSUuid id = Make(request.get(), *callBack);
  KOSPlxSR<KOSAsyncPhysicalTask> task = Find(id);
  KOSAsyncStatistics* out = nullptr;
  // The request already has its record, but the task gives out none before it has completed.
  EXPECT_EQ(task->GetStatistics(out), E_FAIL);
  KOSAsyncStatistics* notNull = record.get();
  // The out pointer must be null on entry; a non-null one is refused, so a reference the caller
  // still holds there is not overwritten.
  EXPECT_EQ(task->GetStatistics(notNull), E_INVALIDARG);
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  platform->End(request.get(), KOSAsyncRequest::ENDED_OK);
  ASSERT_EQ(task->GetState(), AsyncTask_Completed);
  EXPECT_EQ(task->GetRequest(), nullptr);
  // Drops the request's own reference, so the record returned below can no longer come from the
  // request and must be the one the task kept.
  request->statistics.Reset();
  const std::uint32_t before = record->GetRefCount();
  ASSERT_EQ(task->GetStatistics(out), S_OK);
  EXPECT_EQ(out, record.get());
  // The caller receives a reference of its own and must release it, which the next step does to
  // bring the count back to its starting value.
  EXPECT_EQ(record->GetRefCount(), before + 1);
  out->Release();
  // Contexts of the completed task point at the record without holding it.
  KOSAsyncTaskContextBase_NG context;
  task->GetContext(context, false);
  EXPECT_EQ(context._Statistics, record.get());
  // The count is unchanged although the context now points at the record, so the pointer is good
  // only while something else holds the record.
  EXPECT_EQ(record->GetRefCount(), before);

  KOSPlxSR<FakeRequest> bare(new FakeRequest);
  auto bareCallBack = physkit::NewCallBack();
  const KOSUuid bareId = Make(bare.get(), *bareCallBack);
  KOSPlxSR<KOSAsyncPhysicalTask> bareTask = Find(bareId);
  ASSERT_EQ(services.StartAsyncTask(bareId), S_OK);
  platform->End(bare.get(), KOSAsyncRequest::ENDED_OK);
  // out still points at the released record from above; left non-null, the call would meet the
  // E_INVALIDARG check instead of reporting that there are no statistics.
  out = nullptr;
  EXPECT_EQ(bareTask->GetStatistics(out), E_NOT_FOUND);
}

TEST_F(PhysicalTask, ContextReceivedInTheCallbackCannotBeFilledAgain)
{
  KOSPlxSR<FakeRequest> request(new FakeRequest);
  auto callBack = physkit::NewCallBack();
  // Declared before the hook, which captures it by reference and reads it when the task completes.
  // By then Make's result has been assigned to it.
  KOSUuid id;
  HRESULT inCallBack = S_OK;
  bool stillLocked = false;
  callBack->onCompleted = [&](KOSAsyncTaskContextBase_NG& iContext) {
    inCallBack = services.GetAsyncTaskContext(id, iContext);
    stillLocked = iContext.IsCopyLocked();
  };
  id = Make(request.get(), *callBack);
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  platform->End(request.get(), KOSAsyncRequest::ENDED_OK);
  ASSERT_EQ(callBack->statuses.size(), 1u);
  // The refusal comes back as an error code, and the context stays locked after the attempt.
  EXPECT_EQ(inCallBack, E_FAIL);
  EXPECT_TRUE(stillLocked);
}

TEST_F(PhysicalTask, ReservedIdIsKeptAndAnyOtherReplaced)
{
  KOSUuid reserved;
  // Reserves an id without any work behind it: the manager knows it as an empty task until a
  // physical task is made under it.
  ASSERT_EQ(KOSAsyncTasksFactory_NG().CreateAsyncTask(reserved), S_OK);
  KOSAsyncTask_Type type = AsyncTaskType_None;
  ASSERT_EQ(services.IsAsyncTaskExisting(reserved, type), S_OK);
  EXPECT_EQ(type, AsyncTaskType_Empty);
  ASSERT_EQ(services.SetNotifyProgression(reserved, true), S_OK);

  KOSPlxSR<FakeRequest> request(new FakeRequest);
  auto callBack = physkit::NewCallBack();
  // The same callback serves both tasks here; neither is started, so it is never completed.
  EXPECT_EQ(Make(request.get(), *callBack, nullptr, reserved), reserved);
  ASSERT_EQ(services.IsAsyncTaskExisting(reserved, type), S_OK);
  EXPECT_EQ(type, AsyncTaskType_Physical);
  EXPECT_TRUE(request->IsNotifyingProgress());  // the reserved settings applied

  // A random id that was never reserved: the factory must not adopt it, but makes a fresh non-null
  // id. The progress setting made on the reserved id must not show on this second task.
  const KOSUuid unknown = KOSUuid::NewRandom();
  KOSPlxSR<FakeRequest> other(new FakeRequest);
  const KOSUuid made = Make(other.get(), *callBack, nullptr, unknown);
  EXPECT_NE(made, unknown);
  EXPECT_FALSE(made.IsNull());
  EXPECT_EQ(services.IsPhysicalTask(made), S_OK);
  EXPECT_FALSE(other->IsNotifyingProgress());
}

TEST_F(PhysicalTask, ProgrammingErrorsEndTheProcess)
{
  auto callBack = physkit::NewCallBack();
  KOSUuid id;
  // EXPECT_DEATH runs its statement in a child process, so the manager and platform of this
  // process are untouched. The text is a pattern matched against the child's error output, which
  // is why the parentheses in the next one are escaped.
  EXPECT_DEATH(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, nullptr, *callBack, KOSUuid::Null(), nullptr),
               "NULL != ipAsyncRequest");
  KOSPlxArray<KOSUuid> children;
  // The output array must arrive empty; one element is enough to break that precondition.
  children.Append(KOSUuid::NewRandom());
  EXPECT_DEATH(services.GetChildrenAsyncTasks(KOSUuid::NewRandom(), children), "0 == oChildrenAsyncTasks.Size\\(\\)");

  // Once completed the task holds no request.
  KOSPlxSR<FakeRequest> request(new FakeRequest);
  id = Make(request.get(), *callBack);
  KOSPlxSR<KOSAsyncPhysicalTask> task = Find(id);
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  platform->End(request.get(), KOSAsyncRequest::ENDED_OK);
  ASSERT_EQ(task->GetRequest(), nullptr);
  EXPECT_DEATH(task->CanStart(), "!!_spAsyncRequest");
  EXPECT_DEATH(task->SetNotifyProgression(true), "!!_spAsyncRequest");
  // The description, unlike the two calls above, copes with a missing request and puts NotDefined
  // where the id would stand.
  EXPECT_EQ(task->GetSpecificDescription().ConvertToUTF8(), "PhysicalTask - requestId: NotDefined");
}

TEST_F(PhysicalTask, LockSetOnTheReservedIdHoldsTheTaskUntilUnlocked)
{
  KOSAsyncTasksPrivateServices privateServices;
  KOSUuid reserved;
  ASSERT_EQ(KOSAsyncTasksFactory_NG().CreateAsyncTask(reserved), S_OK);
  // Set while the id is only reserved, so the lock has to be carried over when the physical task
  // takes the id.
  ASSERT_EQ(privateServices.SetAsyncTaskLock(reserved, true), S_OK);
  KOSPlxSR<FakeRequest> request(new FakeRequest);
  auto callBack = physkit::NewCallBack();
  ASSERT_EQ(Make(request.get(), *callBack, nullptr, reserved), reserved);
  KOSPlxSR<KOSAsyncPhysicalTask> task = Find(reserved);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->IsLocked());
  // Starting a locked task answers S_OK although nothing runs yet, so this result does not prove
  // that the request reached the platform.
  EXPECT_EQ(services.StartAsyncTask(reserved), S_OK);
  EXPECT_FALSE(platform->IsRunning(request.get()));
  // Unlocking launches the task that was started while locked; no second start is needed.
  EXPECT_EQ(privateServices.SetAsyncTaskLock(reserved, false), S_OK);
  EXPECT_TRUE(platform->IsRunning(request.get()));
  // A cancel through the services stops the running request.
  const int stops = platform->stops;
  // The cancel reaches the platform as one stop, and the caller is completed later, when End
  // reports the request as cancelled.
  EXPECT_EQ(services.CancelAsyncTask(reserved), S_OK);
  EXPECT_EQ(platform->stops, stops + 1);
  platform->End(request.get(), KOSAsyncRequest::CANCELED_BY_USER);
  EXPECT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{S_E_TASK_CANCEL_BY_USER});
}

TEST_F(PhysicalTask, ChildGivesItsRequestTheParentsTraceNameAndId)
{
  auto parentCallBack = physkit::NewCallBack();
  KOSUuid parent;
  ASSERT_EQ(KOSAsyncTasksFactory_NG().CreateAsyncParallelLogicalTask(parent, *parentCallBack, "parent"), S_OK);
  KOSPlxSR<FakeRequest> request(new FakeRequest);
  auto callBack = physkit::NewCallBack();
  KOSUuid child;
  ASSERT_EQ(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(child, request.get(), *callBack, parent, nullptr), S_OK);
  KOSPlxSR<KOSAsyncPhysicalTask> task = Find(child);
  ASSERT_TRUE(task && task->GetParent());
  // Only the parent is started; the child's request must reach the platform through it.
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  ASSERT_TRUE(platform->IsRunning(request.get()));
  EXPECT_EQ(request->GetTraceDirectory().ConvertToUTF8(), task->GetParent()->GetTraceName(false).ConvertToUTF8());
  // Builds the expected form of the parent id: hyphens removed and letters in upper case, so a
  // fragment such as 0a1b-2c3d becomes 0A1B2C3D.
  std::string hex = parent.ConvertToString().ConvertToUTF8();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(request->GetParentTaskId().ConvertToUTF8(), hex);
  platform->End(request.get(), KOSAsyncRequest::ENDED_OK);
  EXPECT_EQ(callBack->statuses, std::vector<KOSAsyncTaskStatus>{S_TASK_OK});
  // Ending the only child also completes the parent, without any further call from the test.
  EXPECT_EQ(parentCallBack->statuses, std::vector<KOSAsyncTaskStatus>{S_TASK_OK});
}

// A trace root in a temporary directory, with a sibling directory that
// nothing may write into.
struct TraceRoot {
  // Must stay the first member: root and outside are initialised from it in declaration order, and
  // its directory has to exist before the constructor creates theirs.
  kostest::TempDir dir;
  std::string root = dir.File("traces");
  std::string outside = dir.File("outside");
  TraceRoot()
  {
    fs::create_directories(root);
    fs::create_directories(outside);
    // This setting is global and outlives the object; the fixture's TearDown replaces it.
    KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(root));
  }
  // Lists one level, names only. Iteration order is unspecified, so the names are sorted to allow
  // comparison with a literal list.
  std::vector<std::string> Entries(const std::string& iDir) const
  {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(iDir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(PhysicalTask, SuccessfulTopLevelTaskPacksItsTraceDirectory)
{
  // Besides a plain name, these hold separators of both kinds and parent references, which would
  // change the path if they were joined to the root unaltered.
  for (const char* name : {"plain", "a/b", "c\\d", "..", "../../outside/x"}) {
    TraceRoot traces;
    KOSPlxSR<FakeRequest> request(new FakeRequest);
    request->listener = KOSPlxSR<physkit::FakeListener>(new physkit::FakeListener);
    auto callBack = physkit::NewCallBack();
    const KOSUnicodeString taskName(name);
    const KOSUuid id = Make(request.get(), *callBack, &taskName);
    ASSERT_EQ(services.StartAsyncTask(id), S_OK);
    KOSPlxSR<KOSAsyncPhysicalTask> task = Find(id);
    // The request's trace directory is the display name; the path is built
    // from it as one component.
    EXPECT_EQ(request->GetTraceDirectory().ConvertToUTF8(), task->GetTraceLabel().ConvertToUTF8());
    // Has to be computed while the test runs, since it derives from the task's label and not
    // directly from the given name.
    const std::string component = KOSAsyncTraceDirectory::Component(task->GetTraceLabel());
    const std::string directory = traces.root + "/" + component;
    // The fake platform writes no traces, so the test supplies them. They must be in place before
    // End, because completion is what packs the directory.
    fs::create_directories(directory + "/sub");
    kostest::WriteFile(directory + "/sub/trace.txt", "trace");
    platform->End(request.get(), KOSAsyncRequest::ENDED_OK);

    // The directory itself is absent from the list: once packed it is removed, leaving the archive
    // and the stacktrace entry.
    EXPECT_EQ(traces.Entries(traces.root),
              (std::vector<std::string>{component + ".stacktrace", component + ".zip"}))
        << name;
    // Needs unzip at this path. The -t run checks the archive's integrity, and -Z1 then lists one
    // entry name per line.
    const kostest::ProbeResult test = kostest::RunProbe("/usr/bin/unzip", {"-t", directory + ".zip"});
    EXPECT_TRUE(test.Exited(0)) << test.Describe();
    const kostest::ProbeResult list = kostest::RunProbe("/usr/bin/unzip", {"-Z1", directory + ".zip"});
    // Entry names start at the component, not at the trace root or an absolute path, so unpacking
    // recreates just this one directory.
    EXPECT_EQ(list.out, component + "/\n" + component + "/sub/\n" + component + "/sub/trace.txt\n");
    EXPECT_TRUE(traces.Entries(traces.outside).empty()) << name;
    EXPECT_EQ(traces.Entries(traces.dir.path()), (std::vector<std::string>{"outside", "traces"}));
  }
}

TEST_F(PhysicalTask, FailedTaskOrTaskWithoutTraceDirectoryPacksNothing)
{
  {
    TraceRoot traces;
    KOSPlxSR<FakeRequest> request(new FakeRequest);
    request->listener = KOSPlxSR<physkit::FakeListener>(new physkit::FakeListener);
    auto callBack = physkit::NewCallBack();
    const KOSUnicodeString taskName("failing");
    const KOSUuid id = Make(request.get(), *callBack, &taskName);
    ASSERT_EQ(services.StartAsyncTask(id), S_OK);
    const std::string component = KOSAsyncTraceDirectory::Component(Find(id)->GetTraceLabel());
    fs::create_directories(traces.root + "/" + component);
    // A failed end keeps the trace directory as it was, unpacked. The stacktrace entry is there
    // all the same, so it does not depend on success.
    platform->End(request.get(), KOSAsyncRequest::FUNCTIONAL_ERROR);
    EXPECT_EQ(traces.Entries(traces.root), (std::vector<std::string>{component, component + ".stacktrace"}));
  }
  {
    // No listener: the request has no trace directory, and the root itself
    // is never packed or removed.
    TraceRoot traces;
    kostest::WriteFile(traces.root + "/other.txt", "kept");
    KOSPlxSR<FakeRequest> request(new FakeRequest);
    auto callBack = physkit::NewCallBack();
    const KOSUuid id = Make(request.get(), *callBack);
    ASSERT_EQ(services.StartAsyncTask(id), S_OK);
    platform->End(request.get(), KOSAsyncRequest::ENDED_OK);
    // With no listener even the stacktrace entry is missing, and the unrelated file in the root is
    // left alone.
    EXPECT_EQ(traces.Entries(traces.root), std::vector<std::string>{"other.txt"});
    EXPECT_EQ(traces.Entries(traces.dir.path()), (std::vector<std::string>{"outside", "traces"}));
  }
}

}  // namespace
