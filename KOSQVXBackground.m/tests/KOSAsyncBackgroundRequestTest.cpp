/*
 * Checks a background request without a thread pool: how its kind and cancel ability follow from
 * the parameters, who owns which reference, and how a run's end value becomes a status. Small
 * helpers build parameters for the three kinds of work, an object with a member function, a plain
 * function or a task. A request copies what it is given, RunSync does the work on the calling
 * thread, and a recorder keeps each event that reaches the callback. Failed checks that stop the
 * process, and settings read from the environment, are observed in child processes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncBackgroundTaskContext.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSPlxSR.h"
#include "KOSTestProbe.h"

namespace {

using Params = KOSAsyncBackgroundRequest::Params;

// StaticRun takes no argument, so its end value travels through this variable, which is read at
// the moment of the call.
int gStaticEnd = 0;
KOSAsyncBGTask_EndValue StaticRun() { return static_cast<KOSAsyncBGTask_EndValue>(gStaticEnd); }
void StaticCancel() {}

// Counts its runs, so a test can tell that the request really called the member function. The test
// holds the reference that came with new and gives it back with Release.
class Worker : public KOSBaseUnknown {
 public:
  KOSAsyncBGTask_EndValue Run() { return ++runs, KOSAsyncBGTask_Success; }
  void Cancel() {}
  int runs = 0;
};

// Sends the wanted number of progressions, then returns the wanted end value. The end is a plain
// int so that values outside the enumeration, such as 7 or -1, can be cast and returned too. Stop
// is not overridden.
class Task : public KOSIAsyncBGTask {
 public:
  explicit Task(int iEnd, int iProgress = 0) : end(iEnd), progress(iProgress) {}
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier& iNotifier) override
  {
    for (int i = 0; i < progress; ++i) iNotifier.NotifyProgress();
    return static_cast<KOSAsyncBGTask_EndValue>(end);
  }
  int end, progress;
};

// Records what reaches the callback, in order.
class Recorder : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  struct Seen {
    bool completed;
    KOSAsyncRequest_Type kind;
    KOSAsyncAnswer_Type answer;
    bool extended;
  };
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& c) override { return Record(true, c); }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& c) override { return Record(false, c); }
  std::vector<Seen> seen;

 private:
  HRESULT Record(bool iCompleted, KOSAsyncTaskContextBase_NG& c)
  {
    seen.push_back({iCompleted, c._RequestType, c._AnswerType, c.IsExtended()});
    return S_OK;
  }
};

Params WithObject(Worker* iWorker, bool iCancel)
{
  Params p;
  iWorker->AddRef();  // the parameters own one reference
  p.Object = iWorker;
  // The cast turns a pointer to a Worker member into the request's common function type. Calling
  // through it is valid because Object really points to a Worker.
  p.Run = static_cast<KOSAsyncBackgroundRequest::RunFct>(&Worker::Run);
  if (iCancel) p.Cancel = static_cast<KOSAsyncBackgroundRequest::CancelFct>(&Worker::Cancel);
  return p;
}

// A plain function has no owner, so unlike the other two helpers this one takes no reference.
Params WithStatic(bool iCancel)
{
  Params p;
  p.StaticRun = &StaticRun;
  if (iCancel) p.StaticCancel = &StaticCancel;
  return p;
}

Params WithTask(Task* iTask)
{
  Params p;
  // The parameters give back one reference when they are destroyed. Without this AddRef they would
  // give back the caller's.
  iTask->AddRef();
  p.Task = iTask;
  return p;
}

}  // namespace

TEST(KOSAsyncBackgroundRequest, KindAndCancelFromTheParameters)
{
  auto* worker = new Worker;
  KOSPlxSR<Task> task(new Task(0));
  const struct {
    const char* name;
    Params params;
    KOSAsyncBackgroundRequest::kind kind;
    bool cancel;
  } cases[] = {
      {"object", WithObject(worker, false), KOSAsyncBackgroundRequest::kObject, false},
      {"object and cancel", WithObject(worker, true), KOSAsyncBackgroundRequest::kObject, true},
      {"static", WithStatic(false), KOSAsyncBackgroundRequest::kStatic, false},
      {"static and cancel", WithStatic(true), KOSAsyncBackgroundRequest::kStatic, true},
      {"task whose Stop does nothing", WithTask(task.get()), KOSAsyncBackgroundRequest::kTask, true},
  };
  for (const auto& c : cases) {
    KOSPlxSR<KOSAsyncBackgroundRequest> r(new KOSAsyncBackgroundRequest(c.params));
    EXPECT_EQ(r->Kind(), c.kind) << c.name;
    // A task counts as cancellable even when its class leaves Stop alone; for the other two kinds
    // the answer depends on whether a cancel function was set.
    EXPECT_EQ(r->HasCancel(), c.cancel) << c.name;
    EXPECT_EQ(r->GetType(), KOSAsyncRequest_Background);
    EXPECT_EQ(r->GetAnswerType(), KOSAsyncAnswer_Default);
    EXPECT_EQ(r->GetRequestName(), KOSUnicodeString("Background"));
    EXPECT_EQ(r->GetWorkablePlatform(), KOSAsyncPlatform_ThreadPool);
    EXPECT_TRUE(r->HandleSyncRun());
  }
  // Gives back the test's own reference. The parameters in the table still hold theirs until the
  // end of the scope.
  worker->Release();
}

TEST(KOSAsyncBackgroundRequest, ParametersCountTheirReferences)
{
  KOSPlxSR<Task> task(new Task(0));
  {
    // The count goes from 1 to 2 here, to 3 with the copy and to 4 with the assignment.
    Params p = WithTask(task.get());
    EXPECT_EQ(task->GetRefCount(), 2u);
    Params copy(p);
    EXPECT_EQ(task->GetRefCount(), 3u);
    Params assigned;
    assigned = copy;
    // Self-assignment must leave the count alone, so it is still 4 on the next line.
    assigned = assigned;
    EXPECT_EQ(task->GetRefCount(), 4u);
    KOSPlxSR<KOSAsyncBackgroundRequest> r(new KOSAsyncBackgroundRequest(p));
    EXPECT_EQ(&r->GetTaskAsRef(), task.get());
    // The request keeps its own copy of the parameters, hence the fifth reference. Leaving the
    // block gives back all four extra ones and the count is 1 again.
    EXPECT_EQ(task->GetRefCount(), 5u);
  }
  EXPECT_EQ(task->GetRefCount(), 1u);
}

TEST(KOSAsyncBackgroundRequest, RunSyncEndValuesAndCallBack)
{
  // End values 0 to 3 each have a status of their own; anything else, here 7 and -1, ends as
  // SYSTEM_ERROR.
  const struct {
    int end;
    KOSAsyncRequest::Status status;
  } cases[] = {{0, KOSAsyncRequest::ENDED_OK},        {1, KOSAsyncRequest::CANCELED_BY_USER},
               {2, KOSAsyncRequest::FUNCTIONAL_ERROR}, {3, KOSAsyncRequest::SYSTEM_ERROR},
               {7, KOSAsyncRequest::SYSTEM_ERROR},     {-1, KOSAsyncRequest::SYSTEM_ERROR}};
  for (const auto& c : cases) {
    KOSPlxSR<Task> task(new Task(c.end, 2));
    KOSPlxSR<KOSAsyncBackgroundRequest> r(new KOSAsyncBackgroundRequest(WithTask(task.get())));
    auto* recorder = new Recorder;
    // The request is put into RUNNING by hand, since no scheduler does it here.
    r->SetRequestStatus(KOSAsyncRequest::RUNNING);
    r->RunSync(recorder);
    EXPECT_EQ(r->GetStatus(), c.status) << c.end;
    // Two progressions through the synchronous notifier, then the completion.
    ASSERT_EQ(recorder->seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      // Indexes 0 and 1 are the progressions and index 2 is the completion, so the order is
      // checked as well as the number.
      EXPECT_EQ(recorder->seen[i].completed, i == 2);
      EXPECT_EQ(recorder->seen[i].kind, KOSAsyncRequest_Background);
      EXPECT_EQ(recorder->seen[i].answer, KOSAsyncAnswer_Default);
      EXPECT_TRUE(recorder->seen[i].extended);
    }
    recorder->Release();
  }

  // The other kinds, without a callback.
  auto* worker = new Worker;
  KOSPlxSR<KOSAsyncBackgroundRequest> byObject(new KOSAsyncBackgroundRequest(WithObject(worker, false)));
  byObject->SetRequestStatus(KOSAsyncRequest::RUNNING);
  // A null callback is allowed: the work still runs and the status is still set.
  byObject->RunSync(nullptr);
  EXPECT_EQ(worker->runs, 1);
  EXPECT_EQ(byObject->GetStatus(), KOSAsyncRequest::ENDED_OK);
  EXPECT_EQ(&byObject->GetObjectAsRef(), worker);
  worker->Release();

  // Must be set before RunSync. The value stays 2 afterwards, so a later test that runs StaticRun
  // has to set its own.
  gStaticEnd = 2;
  KOSPlxSR<KOSAsyncBackgroundRequest> byStatic(new KOSAsyncBackgroundRequest(WithStatic(false)));
  byStatic->SetRequestStatus(KOSAsyncRequest::RUNNING);
  byStatic->RunSync(nullptr);
  EXPECT_EQ(byStatic->GetStatus(), KOSAsyncRequest::FUNCTIONAL_ERROR);
}

TEST(KOSAsyncBackgroundRequest, ExtendedContextAndPlatformBits)
{
  KOSPlxSR<KOSAsyncBackgroundRequest> r(new KOSAsyncBackgroundRequest(WithStatic(false)));
  auto* recorder = new Recorder;
  r->ExtendedContextCallBack(recorder);
  // With a null callback nothing is recorded, which is why one event is expected below and not
  // two.
  r->ExtendedContextCallBack(nullptr);
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_TRUE(recorder->seen[0].completed && recorder->seen[0].extended);
  recorder->Release();
  // The request offers work to the thread pool alone, so asking it for an instance of these other
  // platforms gives null.
  for (auto bit : {KOSAsyncPlatform_None, KOSAsyncPlatform_MultiProcess, KOSAsyncPlatform_HttpAdapter,
                   KOSAsyncPlatform_HttpClientsPool})
    EXPECT_EQ(r->CreatePlatformInstance(bit), nullptr) << bit;

  // A background context's copy carries its own extension.
  KOSAsyncBackgroundTaskContext context;
  // Copying into the base type must still duplicate the extension. With a shared pointer the two
  // contexts would depend on each other's lifetime.
  const KOSAsyncTaskContextBase_NG copy(context);
  EXPECT_TRUE(copy.IsExtended());
  EXPECT_NE(copy._CtxExtension, context._CtxExtension);
}

TEST(KOSAsyncBackgroundRequestDeathTest, IncompleteParametersStopTheProcess)
{
  auto* worker = new Worker;
  Params noRun;
  // The parameters below give back one reference when destroyed, so they need one of their own.
  worker->AddRef();
  noRun.Object = worker;
  // EXPECT_DEATH runs the statement in a child process and matches its error output, so this
  // process goes on with its objects intact. Here an object is given without a function to run.
  EXPECT_DEATH(KOSAsyncBackgroundRequest{noRun}, "NULL != _params.Run");
  // With neither an object nor a plain function set, the parameters are taken for a task, so the
  // missing task is what gets reported.
  EXPECT_DEATH(KOSAsyncBackgroundRequest{Params()}, "NULL != _params.Task");
  EXPECT_DEATH(KOSAsyncBackgroundContextExtension::Create(nullptr), "iCtxBase");
  KOSPlxSR<KOSAsyncBackgroundRequest> byStatic(new KOSAsyncBackgroundRequest(WithStatic(false)));
  EXPECT_DEATH(byStatic->GetTaskAsRef(), "NULL != _params.Task");
  EXPECT_DEATH(byStatic->GetObjectAsRef(), "NULL != _params.Object");
  worker->Release();
}

TEST(KOSAsyncBackgroundRequest, WorkerCountSetting)
{
  const struct {
    // No value means the variable is unset, which is a different case from an empty string
    // although both give 2.
    std::optional<std::string> value;
    // Leading space, a plus sign and trailing text are accepted, so "3abc" gives 3. Text without a
    // number and negative values fall back to 2, zero is kept, and anything above 64, even a
    // number too large to hold, becomes 64.
    int workers;
  } cases[] = {
      {std::nullopt, 2}, {"4", 4}, {" 7", 7}, {"3abc", 3}, {"+5", 5}, {"0", 0},
      {"abc", 2},        {"", 2},  {"-3", 2}, {"64", 64},  {"65", 64}, {"99999999999999999999", 64},
  };
  for (const auto& c : cases) {
    const auto r = kostest::RunProbe(kostest::ProgramBeside("kosasync_probe"), {"workers"},
                                     {{"QVX_BG_MAX_THREADS", c.value}});
    EXPECT_EQ(r.out, "workers=" + std::to_string(c.workers) + "\n") << (c.value ? *c.value : "unset");
  }
}
