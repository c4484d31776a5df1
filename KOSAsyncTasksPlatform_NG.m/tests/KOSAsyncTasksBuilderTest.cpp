// The tasks builder over a request cut every K elements into background
// requests on the real thread pool: when it builds and launches, its
// progressions, its end with and without the wait setting, its refusals, its
// statistics, and its tasks under a logical task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTasksBuilderSettings.h"
#include "KOSAsyncLogicalTask.h"
#include "KOSAsyncPoolPump.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncStatistics.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTasksBuilder.h"
#include "KOSAsyncTasksBuilderServices.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSPlxJsonObject.h"
#include "KOSTestSplittableRequest.h"

namespace {

using kostest::TestSplittableRequest;

// The caller's callback, shared by the builder and its built tasks.
class BuilderCallBack : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  // Ends of the builder and of its built tasks arrive through this one method. _IsTasksBuilder
  // sorts them into two lists, so a test can wait for a given number of each.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    (iContext._IsTasksBuilder ? builderEnds : taskEnds).push_back(iContext._TaskStatus);
    if (iContext._IsTasksBuilder) {
      // Kept from the context at the moment of the builder's end, so the wait test checks what the
      // caller was told then.
      allBuiltCompleted = iContext._AllBuiltTasksCompleted;
      builtIds = iContext._BuiltTaskIds;
    }
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) override
  {
    // Progressions of built tasks are ignored; the size of passes is therefore the number of
    // builder progressions.
    if (iContext._IsTasksBuilder) passes.push_back(iContext._TaskIds);
    return S_OK;
  }
  std::vector<KOSAsyncTaskStatus> builderEnds;
  std::vector<KOSAsyncTaskStatus> taskEnds;
  std::vector<KOSPlxArray<KOSUuid>> passes;  // _TaskIds of each progression
  KOSPlxArray<KOSUuid> builtIds;
  bool allBuiltCompleted = false;
};

class KOSAsyncTasksBuilderTest : public testing::Test {
 protected:
  // Replaces the fixture's request with one that cuts every iK elements and creates a builder over
  // it. The fixture keeps the request so that tests can read its cuts afterwards. The checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  KOSUuid MakeBuilder(const AsyncTasksBuilderSettings& iSettings, int iK, const KOSUuid& iParent = KOSUuid::Null(),
                      const char* iName = "builder")
  {
    request = KOSPlxSR<TestSplittableRequest>(new TestSplittableRequest(iK));
    KOSUuid id;
    const KOSUnicodeString name(iName);
    EXPECT_EQ(KOSAsyncTasksFactory_NG()._CreateTasksBuilder(id, iSettings, &KOSAsyncTasksFactory_NG::_BasicTaskCreator,
                                                            *request, *callBack, iParent, &name),
              S_OK);
    return id;
  }
  // Passes the request's own type, which the service needs to match; the refusal test shows that
  // another type gives E_INVALIDARG.
  HRESULT Add(const KOSUuid& iId, std::vector<int> iElements)
  {
    return KOSAsyncTasksBuilderServices::_AddElements(iId, request->GetType(), &iElements);
  }
  // Returns null when the id is unknown or names a task that is not a builder, since the lookup
  // then leaves the handle empty or the cast fails.
  KOSAsyncTasksBuilder* Builder(const KOSUuid& iId)
  {
    KOSPlxSR<KOSAsyncTask> task;
    KOSAsyncTasksManager::GetInstance().GetAsyncTaskObject(iId, task);
    // The caller gets a raw pointer, so the fixture keeps this reference; tests go on using the
    // builder after it has ended and the manager may have let it go.
    held.push_back(task);
    return dynamic_cast<KOSAsyncTasksBuilder*>(task.get());
  }

  KOSPlxSR<BuilderCallBack> callBack = KOSPlxSR<BuilderCallBack>::Adopt(new BuilderCallBack);
  KOSPlxSR<TestSplittableRequest> request;
  // Members are destroyed in reverse order, so these tasks are released before the request and the
  // callback declared above.
  std::vector<KOSPlxSR<KOSAsyncTask>> held;
  KOSAsyncTasksServices_NG services;
};

// The first comparison differs from the defaults in the name alone and must be equal. Each later
// one changes one other member, so a member forgotten by the comparison fails on its own line.
TEST(AsyncTasksBuilderSettingsTest, EqualityIgnoresTheName)
{
  const AsyncTasksBuilderSettings defaults;
  EXPECT_EQ(defaults._Name, KOSUnicodeString("No Name"));
  EXPECT_TRUE(defaults == AsyncTasksBuilderSettings(AsyncBuilderDuplicateElements_Default, false, false, false, "x"));
  EXPECT_FALSE(defaults == AsyncTasksBuilderSettings(AsyncBuilderDuplicateElements_Default, true, false, false, ""));
  EXPECT_FALSE(defaults == AsyncTasksBuilderSettings(AsyncBuilderDuplicateElements_Default, false, true, false, ""));
  EXPECT_FALSE(defaults == AsyncTasksBuilderSettings(AsyncBuilderDuplicateElements_Default, false, false, true, ""));
  EXPECT_FALSE(defaults ==
               AsyncTasksBuilderSettings(static_cast<AsyncBuilderDuplicateElements>(2), false, false, false, ""));
}

TEST_F(KOSAsyncTasksBuilderTest, BuildsAtTheThresholdAndOnFlushOnePassEach)
{
  const AsyncTasksBuilderSettings settings(AsyncBuilderDuplicateElements_Default, false, false, false, "th");
  const KOSUuid id = MakeBuilder(settings, 3);
  // Asked for before the start, so that the first pass is reported as well.
  ASSERT_EQ(services.SetNotifyProgression(id, true), S_OK);
  KOSAsyncTasksBuilder* builder = Builder(id);
  ASSERT_NE(builder, nullptr);
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  EXPECT_EQ(builder->GetState(), AsyncTask_Running);

  // Below K nothing is built.
  ASSERT_EQ(Add(id, {1, 2}), S_OK);
  EXPECT_EQ(builder->GetCreatedRequestsCount(), 0);
  // Reaching K on a running builder builds and launches at once.
  ASSERT_EQ(Add(id, {3, 4}), S_OK);
  // With K = 3, the elements 1, 2 and then 3, 4 make four: one cut takes {1, 2, 3} and 4 stays
  // pending. This is an ASSERT because the lines below index the first built id.
  ASSERT_EQ(builder->GetCreatedRequestsCount(), 1);
  EXPECT_EQ(request->cuts, (std::vector<std::vector<int>>{{1, 2, 3}}));
  KOSPlxSR<KOSAsyncTask> first;
  // The array of ids counts from 1, so [1] is the first built task.
  KOSAsyncTasksManager::GetInstance().GetAsyncTaskObject(builder->GetBuiltTaskIds()[1], first);
  ASSERT_TRUE(first);
  // Only the Created state is excluded, because how far the task has got since its launch depends
  // on the pool.
  EXPECT_NE(first->GetState(), AsyncTask_Created);
  EXPECT_EQ(first->GetOwnerId(), id);
  // A flush cuts the rest.
  ASSERT_EQ(KOSAsyncTasksBuilderServices::FlushAsyncTasksBuilder(id), S_OK);
  EXPECT_EQ(request->cuts, (std::vector<std::vector<int>>{{1, 2, 3}, {4}}));
  ASSERT_TRUE(PumpPoolUntil([&] { return callBack->taskEnds.size() == 2; }));
  // One progression per pass, each naming that pass's tasks.
  ASSERT_EQ(callBack->passes.size(), 2u);
  EXPECT_EQ(callBack->passes[0], (KOSPlxArray<KOSUuid>{builder->GetBuiltTaskIds()[1]}));
  EXPECT_EQ(callBack->passes[1], (KOSPlxArray<KOSUuid>{builder->GetBuiltTaskIds()[2]}));

  // Without the wait setting Complete ends the builder at once.
  ASSERT_EQ(builder->Complete(), S_OK);
  ASSERT_TRUE(PumpPoolUntil([&] { return callBack->builderEnds.size() == 1; }));
  EXPECT_EQ(callBack->builderEnds[0], S_TASK_OK);
  // An ended builder answers S_FALSE to Complete and Flush, but refuses elements with E_FAIL.
  EXPECT_EQ(builder->Complete(), S_FALSE);  // terminated
  EXPECT_EQ(builder->AddElements(nullptr), E_FAIL);
  EXPECT_EQ(builder->Flush(), S_FALSE);
}

TEST_F(KOSAsyncTasksBuilderTest, WaitSettingCompletesAfterTheLastBuiltTask)
{
  // The second of the three flags is the wait setting; the test above leaves it false.
  const AsyncTasksBuilderSettings settings(AsyncBuilderDuplicateElements_Default, false, true, false, "five");
  const KOSUuid id = MakeBuilder(settings, 2);
  KOSAsyncTasksBuilder* builder = Builder(id);
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  ASSERT_EQ(Add(id, {1, 2, 3, 4, 5, 6, 7, 8, 9}), S_OK);  // four cuts, one element left
  EXPECT_EQ(builder->GetCreatedRequestsCount(), 4);
  ASSERT_EQ(KOSAsyncTasksBuilderServices::CompleteAsyncTasksBuilder(id), S_OK);  // the last cut, then waits
  EXPECT_EQ(builder->GetCreatedRequestsCount(), 5);
  // While the builder waits for its tasks, a second Complete is an error. Once it has ended the
  // answer is S_FALSE instead, as the threshold test shows.
  EXPECT_EQ(builder->Complete(), E_FAIL);  // " has already been completed_1"
  ASSERT_TRUE(PumpPoolUntil([&] { return callBack->builderEnds.size() == 1; }));
  // The pump stops at the builder's end, so finding all five task ends here proves that they were
  // reported before it.
  EXPECT_EQ(callBack->taskEnds.size(), 5u);
  EXPECT_TRUE(callBack->allBuiltCompleted);
  EXPECT_EQ(callBack->builtIds.Size(), 5);

  KOSAsyncStatistics* statistics = nullptr;
  ASSERT_EQ(builder->GetStatistics(statistics), S_OK);
  KOSPlxJsonObject json;
  ASSERT_EQ(statistics->GetJson(json), S_OK);
  // GetStatistics hands the caller a reference, which must be released here.
  statistics->Release();
  EXPECT_EQ(json.OptInteger("createdRequestsCount"), 5);
  EXPECT_EQ(json.OptString("builderName").ConvertToUTF8(), "five");
  EXPECT_EQ(json.OptString("type").ConvertToUTF8(), "Tasks Builder");
  // The id is different on each run, so only its length can be checked.
  EXPECT_EQ(json.OptString("taskId").ConvertToUTF8().size(), 32u);
}

TEST_F(KOSAsyncTasksBuilderTest, WaitSettingWithoutElementsCompletesThroughTheNullId)
{
  const AsyncTasksBuilderSettings settings(AsyncBuilderDuplicateElements_Default, false, true, false, "empty");
  const KOSUuid id = MakeBuilder(settings, 2);
  KOSAsyncTasksBuilder* builder = Builder(id);
  ASSERT_EQ(builder->Complete(), S_OK);  // before the start: declared only
  EXPECT_TRUE(builder->IsCompleteDeclared());
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  ASSERT_TRUE(PumpPoolUntil([&] { return callBack->builderEnds.size() == 1; }));
  EXPECT_EQ(callBack->builderEnds[0], S_TASK_OK);
  // There is no built task whose completion could end the builder, yet it must still end, and with
  // a good status.
  EXPECT_TRUE(builder->GetBuiltTaskIds().IsEmpty());
  EXPECT_TRUE(callBack->taskEnds.empty());
}

TEST_F(KOSAsyncTasksBuilderTest, ElementsOfAnotherKindAreRefused)
{
  const KOSUuid id = MakeBuilder(AsyncTasksBuilderSettings(), 2);
  std::vector<int> elements{1};
  // The builder exists but the type is wrong; the next call has the right type and an unknown id.
  // Both give the same error.
  EXPECT_EQ(KOSAsyncTasksBuilderServices::_AddElements(id, KOSAsyncRequest_HTTP, &elements), E_INVALIDARG);
  EXPECT_EQ(KOSAsyncTasksBuilderServices::_AddElements(KOSUuid::NewRandom(), request->GetType(), &elements),
            E_INVALIDARG);
  std::string clause = "where";
  EXPECT_EQ(KOSAsyncTasksBuilderServices::_OverwriteWhereClause(id, request->GetType(), &clause), S_OK);
  EXPECT_EQ(request->whereClauses, (std::vector<std::string>{"where"}));
  KOSAsyncTask_Type type = AsyncTaskType_None;
  EXPECT_EQ(KOSAsyncTasksBuilderServices::IsTaskBuilderExisting(id, type), S_OK);
  // A builder is reported as a physical task; there is no separate type for it here.
  EXPECT_EQ(type, AsyncTaskType_Physical);
  // The refused elements must not have reached the request.
  EXPECT_TRUE(request->pending.empty());
}

TEST_F(KOSAsyncTasksBuilderTest, BuiltTasksSitBeforeTheBuilderInItsParent)
{
  KOSUuid parent;
  ASSERT_EQ(KOSAsyncTasksFactory_NG().CreateAsyncParallelLogicalTask(parent, *callBack, "parent"), S_OK);
  const AsyncTasksBuilderSettings settings(AsyncBuilderDuplicateElements_Default, false, true, false, "child");
  const KOSUuid id = MakeBuilder(settings, 2, parent);
  KOSAsyncTasksBuilder* builder = Builder(id);
  // Only the parent is started; the builder becomes Running through it.
  ASSERT_EQ(services.StartAsyncTask(parent), S_OK);
  EXPECT_EQ(builder->GetState(), AsyncTask_Running);
  ASSERT_EQ(Add(id, {1, 2, 3, 4}), S_OK);
  ASSERT_EQ(builder->GetCreatedRequestsCount(), 2);
  KOSPlxArray<KOSUuid> children;
  ASSERT_EQ(KOSAsyncTasksManager::GetInstance().GetChildrenAsyncTasks(parent, children), S_OK);
  // The built tasks, in order, just before the builder.
  const KOSPlxArray<KOSUuid>& built = builder->GetBuiltTaskIds();
  EXPECT_EQ(children, (KOSPlxArray<KOSUuid>{built[1], built[2], id}));
  for (int i = 1; i <= built.Size(); ++i) {
    KOSPlxSR<KOSAsyncTask> task;
    KOSAsyncTasksManager::GetInstance().GetAsyncTaskObject(built[i], task);
    ASSERT_TRUE(task);
    EXPECT_NE(task->GetState(), AsyncTask_Created);  // launched through the root's pass
  }
  ASSERT_EQ(builder->Complete(), S_OK);
  // The callback is shared with the parent, which is not a builder, so three task ends are
  // expected: two built tasks ({1, 2} and {3, 4}) and the parent.
  ASSERT_TRUE(PumpPoolUntil([&] { return callBack->builderEnds.size() == 1 && callBack->taskEnds.size() == 3; }));
  EXPECT_EQ(callBack->taskEnds.back(), S_TASK_OK);  // the parent, after its children
}

TEST_F(KOSAsyncTasksBuilderTest, CancellingATopLevelBuilderCancelsItsTasks)
{
  // Holds the built task inside its work until the cancellation has been made. It is atomic
  // because the main thread writes it while a pool thread reads it.
  std::atomic<bool> open{false};
  const AsyncTasksBuilderSettings settings(AsyncBuilderDuplicateElements_Default, false, false, true, "cancel");
  const KOSUuid id = MakeBuilder(settings, 2);
  request->work = [&open](const std::vector<int>&) {
    // The loop gives up after 60000 sleeps of a millisecond, about a minute or more, so that a
    // failed assertion cannot leave the worker blocked for ever.
    for (int i = 0; i < 60000 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return KOSAsyncBGTask_Success;
  };
  KOSAsyncTasksBuilder* builder = Builder(id);
  ASSERT_EQ(services.StartAsyncTask(id), S_OK);
  ASSERT_EQ(Add(id, {1, 2}), S_OK);
  ASSERT_EQ(builder->GetCreatedRequestsCount(), 1);
  const KOSUuid built = builder->GetBuiltTaskIds()[1];
  EXPECT_EQ(services.CancelAsyncTask(id), S_OK);
  // The canceled status is already visible while the worker is still held by the gate.
  EXPECT_EQ(KOSAsyncTasksManager::GetInstance().GetAsyncTaskStatus(built), S_E_TASK_CANCEL_BY_USER);
  open = true;
  ASSERT_TRUE(PumpPoolUntil([&] { return callBack->builderEnds.size() == 1 && callBack->taskEnds.size() == 1; }));
  EXPECT_EQ(callBack->builderEnds[0], S_E_TASK_CANCEL_BY_USER);
  // The work itself returned success after the gate opened; the cancellation still decides the
  // reported status.
  EXPECT_EQ(callBack->taskEnds[0], S_E_TASK_CANCEL_BY_USER);
}

using KOSAsyncTasksBuilderTraceDeathTest = KOSAsyncTasksBuilderTest;

// ASYNC lines are buffered per process: the case writes and flushes them in a child.
TEST_F(KOSAsyncTasksBuilderTraceDeathTest, RefusalsAreTraced)
{
  ::setenv("KOSAsyncTrace", "ASYNC", 1);
  // The child leaves through _Exit, which runs no exit handlers, so the trace has to be flushed by
  // hand or the expected line could be lost. Exit code 0 stands for both answers of Complete being
  // right; the last argument is matched against the child's error stream.
  EXPECT_EXIT(
      {
        const AsyncTasksBuilderSettings settings(AsyncBuilderDuplicateElements_Default, false, true, false, "twice");
        KOSAsyncTasksBuilder* builder = Builder(MakeBuilder(settings, 2));
        const bool first = builder->Complete() == S_OK;
        const bool second = builder->Complete() == E_FAIL;
        KOSAsync::Trace::Flush();
        std::_Exit(first && second ? 0 : 1);
      },
      testing::ExitedWithCode(0), "has already been completed_1");
  ::unsetenv("KOSAsyncTrace");
}

}  // namespace
