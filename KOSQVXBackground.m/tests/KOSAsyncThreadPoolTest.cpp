/*
 * Exercises the thread pool platform with real worker threads. A job's task runs on a worker,
 * while its progressions and completion are queued and reach the callback when the main thread
 * reads its messages. A worker's unit comes free at that moment and not when the task returns, so
 * the tests must drain the queue to move on. Gates hold tasks at known points, which makes the
 * order of events certain without relying on timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncThreadPoolPlatform.h"
#include "KOSPlxSR.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSThreads.h"

namespace {

using Params = KOSAsyncBackgroundRequest::Params;
using namespace std::chrono_literals;

// A generous bound for the blocking drains.
const bool gTimeOutSet = [] { return setenv("QVX_TIME_OUT", "30000", 1) == 0; }();

// Gates that jobs wait on; every wait is bounded so a fault fails the test
// instead of hanging it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex, like open. Neither is ever set back, so a wait that begins after the event
  // returns at once.
  int arrived = 0;
  bool open = false;

  void Arrive()
  {
    std::lock_guard lock(mutex);
    ++arrived;
    changed.notify_all();
  }
  bool WaitArrived(int iCount)
  {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping and after each wake-up, so an early arrival is not
    // missed and a spurious wake-up does no harm. False means that 60 seconds went by.
    return changed.wait_for(lock, 60s, [&] { return arrived >= iCount; });
  }
  void Open()
  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool WaitOpen()
  {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return open; });
  }
};

// A task whose progress the test controls: it sends its progressions, reports to the start gate,
// waits at the release gate and then returns its end value. Either gate may be null and is then
// skipped.
class GatedTask : public KOSIAsyncBGTask {
 public:
  GatedTask(int iEnd, int iProgress, Gate* iStart = nullptr, Gate* iRelease = nullptr)
      : end(iEnd), progress(iProgress), start(iStart), release(iRelease)
  {
  }
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier& iNotifier) override
  {
    onMain = KOSThreads::IsMainThread();
    for (int i = 0; i < progress; ++i) iNotifier.NotifyProgress();
    // Comes after the progressions, so once the test sees the arrival they have all been sent.
    if (start) start->Arrive();
    if (release) EXPECT_TRUE(release->WaitOpen());
    // Set just before Run returns. A test that sees it knows the work is over, not that the
    // completion has been queued or handled.
    finished = true;
    return static_cast<KOSAsyncBGTask_EndValue>(end);
  }
  // Counts the call and nothing more; it does not open the release gate, so a waiting task stays
  // where it is.
  void Stop() override { ++stops; }
  int end, progress;
  Gate* start;
  Gate* release;
  // Atomic because a worker writes them while the main thread reads them.
  std::atomic<bool> onMain{false}, finished{false};
  std::atomic<int> stops{0};
};

// Records the events reaching it and the thread they arrive on.
class Recorder : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG&) override { return Record('C'); }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return Record('P'); }
  std::string events;
  // Once false it stays false, so a single event on another thread is enough to show.
  bool allOnMain = true;

 private:
  HRESULT Record(char iEvent)
  {
    // Adds one letter per event, so three progressions and a completion read "PPPC". There is no
    // lock because the events are expected on the main thread.
    events += iEvent;
    allOnMain = allOnMain && KOSThreads::IsMainThread();
    return S_OK;
  }
};

KOSPlxSR<KOSAsyncBackgroundRequest> Request(GatedTask* iTask)
{
  Params params;
  iTask->AddRef();  // the parameters own one
  params.Task = iTask;
  KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  // The local parameters' reference is given back by hand, so the pointer is cleared first;
  // otherwise their destructor would release it a second time. The request holds its own reference
  // from its copy.
  params.Task = nullptr;
  iTask->Release();
  return request;
}

struct Job {
  KOSPlxSR<GatedTask> task;
  KOSPlxSR<KOSAsyncBackgroundRequest> request;
  // A plain pointer: each test must call Release on it when its job is over.
  Recorder* recorder;
};

Job MakeJob(int iEnd, int iProgress = 0, Gate* iStart = nullptr, Gate* iRelease = nullptr)
{
  GatedTask* task = new GatedTask(iEnd, iProgress, iStart, iRelease);
  Job job{KOSPlxSR<GatedTask>(task), Request(task), new Recorder};
  return job;
}

void Execute(KOSAsyncThreadPoolPlatform& ioPool, Job& ioJob)
{
  // The test plays the scheduler's part here and marks the request as running before handing it
  // over.
  ioJob.request->SetRequestStatus(KOSAsyncRequest::RUNNING);
  ASSERT_EQ(S_OK, ioPool.ExecuteRequest(ioJob.request.get(), ioJob.recorder));
}

// Drains the main-thread queue until iDone holds (each read bounded).
template <class Predicate>
bool DrainUntil(Predicate iDone)
{
  // The condition is tested before each read, so nothing is read once it holds. After 20 reads the
  // loop gives up and the caller sees false.
  for (int i = 0; i < 20 && !iDone(); ++i) KOSQvxCommandAsyncBase::ForceReadingMessages(true);
  return iDone();
}

TEST(KOSAsyncThreadPool, TwoWorkersRunTwoJobsAtOnceAndFreeAUnitOnlyWhenTheCompletionIsHandled)
{
  ASSERT_TRUE(gTimeOutSet);
  KOSAsyncThreadPoolPlatform pool(2);
  Gate started, releaseA, releaseRest;
  // The first two jobs report to the same gate but are released separately, so one can finish
  // while the other still holds its worker. The third reports nowhere and shares the second one's
  // release.
  Job a = MakeJob(0, 0, &started, &releaseA), b = MakeJob(0, 0, &started, &releaseRest),
      c = MakeJob(0, 0, nullptr, &releaseRest);
  Execute(pool, a);
  Execute(pool, b);
  EXPECT_FALSE(pool.HasAvailableExecutionUnits());
  EXPECT_FALSE(pool.IsIdle());
  // Two arrivals can only happen if both tasks are inside Run together, since neither release gate
  // is open yet.
  ASSERT_TRUE(started.WaitArrived(2)) << "both jobs run at the same time";

  releaseA.Open();
  // Polls the flag and does not drain the queue: draining would handle the completion and free the
  // unit before the next check could see it still taken.
  for (int i = 0; i < 60000 && !a.task->finished.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(a.task->finished.load());
  EXPECT_FALSE(pool.HasAvailableExecutionUnits()) << "a finished job keeps its unit until handled";
  ASSERT_TRUE(DrainUntil([&] { return a.recorder->events == "C"; }));
  EXPECT_TRUE(pool.HasAvailableExecutionUnits());
  Execute(pool, c);

  releaseRest.Open();
  // The second and third jobs may finish in either order, so the test waits for both.
  ASSERT_TRUE(DrainUntil([&] { return b.recorder->events == "C" && c.recorder->events == "C"; }));
  EXPECT_TRUE(pool.IsIdle());
  for (Job* job : {&a, &b, &c}) {
    EXPECT_EQ(KOSAsyncRequest::ENDED_OK, job->request->GetStatus());
    EXPECT_FALSE(job->task->onMain.load());
    job->recorder->Release();
  }
}

TEST(KOSAsyncThreadPool, ProgressionsThenCompletionOnTheMainThreadAndEndValuesGiveStatuses)
{
  ASSERT_TRUE(gTimeOutSet);
  // One worker serves all four cases in turn, which works because each pass drains its completion
  // before the next job is handed over.
  KOSAsyncThreadPoolPlatform pool(1);
  const struct {
    int end;
    KOSAsyncRequest::Status status;
  } cases[] = {{0, KOSAsyncRequest::ENDED_OK},
               {1, KOSAsyncRequest::CANCELED_BY_USER},
               {2, KOSAsyncRequest::FUNCTIONAL_ERROR},
               {7, KOSAsyncRequest::SYSTEM_ERROR}};
  for (const auto& c : cases) {
    // Three progressions and one completion make four events, the number the drain waits for.
    Job job = MakeJob(c.end, 3);
    Execute(pool, job);
    ASSERT_TRUE(DrainUntil([&] { return job.recorder->events.size() == 4; })) << c.end;
    EXPECT_EQ("PPPC", job.recorder->events) << c.end;
    EXPECT_TRUE(job.recorder->allOnMain);
    EXPECT_EQ(c.status, job.request->GetStatus()) << c.end;
    job.recorder->Release();
  }
}

class CancelObject : public KOSBaseUnknown {
 public:
  KOSAsyncBGTask_EndValue Run() { return KOSAsyncBGTask_Success; }
  void Cancel() { ++cancels; }
  int cancels = 0;
};
int gStaticCancels = 0;
KOSAsyncBGTask_EndValue StaticRun() { return KOSAsyncBGTask_Success; }
void StaticCancel() { ++gStaticCancels; }

TEST(KOSAsyncThreadPool, StopRequestCallsTheCancelFunctionOrAnswersNotImplemented)
{
  // No workers are needed: StopRequest calls the cancel function directly on the calling thread,
  // and none of these requests has been started.
  KOSAsyncThreadPoolPlatform pool(0);
  auto* object = new CancelObject;
  auto withObject = [&](bool iCancel) {
    Params p;
    // Each request built here owns one reference to the shared object through its parameters.
    object->AddRef();
    p.Object = object;
    p.Run = static_cast<KOSAsyncBackgroundRequest::RunFct>(&CancelObject::Run);
    if (iCancel) p.Cancel = static_cast<KOSAsyncBackgroundRequest::CancelFct>(&CancelObject::Cancel);
    KOSPlxSR<KOSAsyncBackgroundRequest> r(new KOSAsyncBackgroundRequest(p));
    return r;
  };
  auto withStatic = [](bool iCancel) {
    Params p;
    p.StaticRun = &StaticRun;
    if (iCancel) p.StaticCancel = &StaticCancel;
    return KOSPlxSR<KOSAsyncBackgroundRequest>(new KOSAsyncBackgroundRequest(p));
  };
  Job task = MakeJob(0);

  EXPECT_EQ(E_NOTIMPL, pool.StopRequest(withObject(false).get()));
  EXPECT_EQ(S_OK, pool.StopRequest(withObject(true).get()));
  EXPECT_EQ(1, object->cancels);
  EXPECT_EQ(E_NOTIMPL, pool.StopRequest(withStatic(false).get()));
  EXPECT_EQ(S_OK, pool.StopRequest(withStatic(true).get()));
  EXPECT_EQ(1, gStaticCancels);
  // A task can be stopped through Stop, so this succeeds without any separate cancel function.
  EXPECT_EQ(S_OK, pool.StopRequest(task.request.get()));
  EXPECT_EQ(1, task.task->stops.load());
  EXPECT_EQ(S_OK, pool.IsHandled(task.request.get()));
  object->Release();
  task.recorder->Release();
}

TEST(KOSAsyncThreadPool, PoolWithoutWorkersIsIdleWithoutUnit)
{
  KOSAsyncThreadPoolPlatform pool(0);
  // Being idle means that no job is running, not that one could be accepted. With no workers both
  // hold: idle, and no unit.
  EXPECT_TRUE(pool.IsIdle());
  EXPECT_FALSE(pool.HasAvailableExecutionUnits());
  EXPECT_EQ(2u, pool.GetWaitMode());
  EXPECT_STREQ("ThreadPool Platform", pool.GetPlatformName());
}

TEST(KOSAsyncThreadPool, DestroyingThePoolWaitsForTheJobAndDropsItsQueuedCompletion)
{
  ASSERT_TRUE(gTimeOutSet);
  Gate started, release;
  // The progression is sent before the task reaches the gate, so it is queued before the pool
  // starts to go away.
  Job job = MakeJob(0, 1, &started, &release);
  // Held by pointer so that the test can destroy it in the middle and still look at the job
  // afterwards.
  auto pool = std::make_unique<KOSAsyncThreadPoolPlatform>(2);
  Execute(*pool, job);
  ASSERT_TRUE(started.WaitArrived(1));
  // The main thread is about to block in the pool's destructor, so another thread has to open the
  // gate. The pause makes it likely that the destructor is already waiting.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    release.Open();
  });
  pool.reset();  // waits for the job, then joins both workers
  opener.join();
  EXPECT_TRUE(job.task->finished.load());
  // The task returned 0, but its completion was not handled while the pool existed, so the request
  // ends as a system error.
  EXPECT_EQ(KOSAsyncRequest::SYSTEM_ERROR, job.request->GetStatus());
  // The progression and the completion are still queued: handled without
  // reaching the freed pool or the callback.
  EXPECT_EQ(2, KOSQvxCommandAsyncBase::GetQueuedCount());
  KOSQvxCommandAsyncBase::ForceReadingMessages(false);
  EXPECT_EQ(0, KOSQvxCommandAsyncBase::GetQueuedCount());
  EXPECT_EQ("", job.recorder->events);
  job.recorder->Release();
}

TEST(KOSAsyncThreadPool, CreateAndDestroyLoopsNeverHang)
{
  for (int i = 0; i < 50; ++i) {
    Job job = MakeJob(0, i % 2);
    {
      // The pool has one to three workers. Odd passes give it a job and even ones destroy it
      // unused: pass 5 has three workers, and a job with one progression.
      KOSAsyncThreadPoolPlatform pool(1 + i % 3);
      if (i % 2) Execute(pool, job);
    }
    // Clears what the destroyed pool left in the queue, so that it does not pile up from pass to
    // pass.
    KOSQvxCommandAsyncBase::ForceReadingMessages(false);
    job.recorder->Release();
  }
}

}  // namespace
