#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "KOSAsyncThreadPoolPlatform.h"
#include "KOSIAsyncBGTask.h"
#include "KOSSpinWait.h"
#include "KOSThreads.h"

class KOSAsyncRequest;
class KOSAsyncThreadPoolCommand;
class KOSIAsyncTaskCompletionCallBackBase;

// One worker thread of a thread-pool platform. The main thread hands it a
// job (HandOver), the worker runs it holding its mutex and posts its
// progressions and its completion through the pool's command (the
// completion once the mutex is released); the main thread takes the job back
// (TakeJob) when it handles the completion. A stop writes the job state,
// request and callback under the worker's mutex, a hand-over without it
// (the worker is idle then); the worker reads them after it sees the state.
// Between two jobs it first polls the job state (atomic) for a moment, then
// blocks on it (an atomic wait, the mutex released), so a hand-over or a
// stop is never missed.
class KOSAsyncThreadPoolWorker : public KOSThreads {
 public:
  // Takes one reference on iCommand for the worker's life.
  explicit KOSAsyncThreadPoolWorker(KOSAsyncThreadPoolCommand* iCommand);
  ~KOSAsyncThreadPoolWorker() override;

  // Main thread. Starts the thread and returns once its loop holds the mutex
  // for the first time.
  void Start();
  // Main thread, for an idle worker (its completion handled). Stores the job
  // (one reference on each) and wakes the worker if it blocks; never waits.
  void HandOver(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  // Main thread. Waits for a running job to end, sets a request still held
  // to SYSTEM_ERROR, stops the loop and joins the thread.
  void StopAndJoin();

  // Main thread, while handling this worker's messages: the job's request
  // and callback (no reference added).
  KOSAsyncRequest* GetRequest() const { return _request; }
  KOSIAsyncTaskCompletionCallBackBase* GetCallBack() const { return _callBack; }
  // Main thread, on completion: gives the end value and the job's request
  // and callback with their references, and leaves the worker without job.
  KOSAsyncBGTask_EndValue TakeJob(KOSAsyncRequest*& oRequest, KOSIAsyncTaskCompletionCallBackBase*& oCallBack);

  int Body() override;

 protected:
  // Runs the job on the worker thread, the mutex held. The base runs a
  // background request's work.
  virtual KOSAsyncBGTask_EndValue RunJob(KOSAsyncRequest& iRequest);
  // Posts a progression (0) or completion (1) of this worker. Worker thread.
  void PostMessage(std::int32_t iKind);

 private:
  class Notifier;
  // Worker thread, between two jobs: polls for the next one before the
  // caller blocks (see the body).
  template <class Ready>
  void WaitBriefly(Ready&& iReady);

  std::atomic<std::int32_t> _jobState{0};  // 0 idle, 1 job handed over, 2 stop
  // Raised by the worker while it blocks on the job state (atomic wait): a
  // hand-over then wakes it, otherwise it wakes nobody.
  std::atomic<bool> _blocked{false};
  KOSAsyncBGTask_EndValue _endValue = KOSAsyncBGTask_FunctionalError;
  KOSAsyncRequest* _request = nullptr;
  KOSIAsyncTaskCompletionCallBackBase* _callBack = nullptr;
  std::mutex _mutex;
  std::condition_variable _condition;
  KOSAsyncThreadPoolCommand* _command;
  KOSSpinWait::Adaptive _poll;  // worker thread: between two jobs
  // What PostMessage posts, by kind.
  KOSAsyncThreadPoolMessage _events[2]{{0, this}, {1, this}};
  // The completion's queue message: a worker posts one completion per job
  // and gets its next job only once it was handled, so it is never queued
  // twice; progressions may be, and take a node each.
  KOSQvxCommandAsyncBase::KeptMessage _completionPost;
  bool _looping = false;  // the loop took the mutex once (start-up hand-shake)
};
