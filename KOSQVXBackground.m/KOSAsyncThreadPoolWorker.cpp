#include "KOSAsyncThreadPoolWorker.h"

#include <algorithm>
#include <chrono>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncThreadPoolPlatform.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSSpinWait.h"

namespace {

// The polls of a large pool are bounded as if it had this many workers.
constexpr int kDemandBudgetWorkers = 16;

}  // namespace

class KOSAsyncThreadPoolWorker::Notifier : public KOSAsyncBGTaskNotifier {
 public:
  explicit Notifier(KOSAsyncThreadPoolWorker& iWorker) : _worker(iWorker) {}
  void NotifyProgress() override { _worker.PostMessage(0); }

 private:
  KOSAsyncThreadPoolWorker& _worker;
};

KOSAsyncThreadPoolWorker::KOSAsyncThreadPoolWorker(KOSAsyncThreadPoolCommand* iCommand)
    : KOSThreads(nullptr, nullptr, -1, 0, 0), _command(iCommand), _completionPost(iCommand)
{
  KOS_NULL_CHECK(_command);
  _command->AddRef();
}

KOSAsyncThreadPoolWorker::~KOSAsyncThreadPoolWorker()
{
  StopAndJoin();
  // A completion still queued is drained or dropped as any message.
  _completionPost.Retire();
  _command->Release();
}

void KOSAsyncThreadPoolWorker::Start()
{
  std::unique_lock lock(_mutex);
  KOS_FATAL_CHECK(SUCCEEDED(Run(0)));
  _condition.wait(lock, [&] { return _looping; });
}

void KOSAsyncThreadPoolWorker::HandOver(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  // The worker is idle (its completion was handled) and reads the job only
  // after it sees the state, which is published after the fields. No mutex:
  // while the worker polls it would only make it wait for our unlock, and
  // the mutex is held while a job runs, so it could make us wait for one.
  // The worker blocks on the state itself; the state store and the flag
  // read here, and the worker's flag store and state read before it blocks,
  // are in one total order: either it sees the job or we see it blocked and
  // wake it.
  iRequest->AddRef();
  iCallBack->AddRef();
  _request = iRequest;
  _callBack = iCallBack;
  _jobState.store(1, std::memory_order_seq_cst);
  if (_blocked.load(std::memory_order_seq_cst)) _jobState.notify_one();
}

void KOSAsyncThreadPoolWorker::StopAndJoin()
{
  KOSAsyncRequest* request = nullptr;
  KOSIAsyncTaskCompletionCallBackBase* callBack = nullptr;
  {
    std::lock_guard lock(_mutex);
    if (_jobState.load(std::memory_order_relaxed) == 2) return;
    request = _request;
    callBack = _callBack;
    _request = nullptr;
    _callBack = nullptr;
    _jobState.store(2, std::memory_order_release);
  }
  _jobState.notify_all();
  Join();
  if (request) {
    request->SetRequestStatus(KOSAsyncRequest::SYSTEM_ERROR);
    request->Release();
  }
  if (callBack) callBack->Release();
}

KOSAsyncBGTask_EndValue KOSAsyncThreadPoolWorker::TakeJob(KOSAsyncRequest*& oRequest,
                                                          KOSIAsyncTaskCompletionCallBackBase*& oCallBack)
{
  // No lock: the worker wrote the end value before posting the completion
  // that the main thread is handling (the queue orders the two), and touches
  // neither field again before the next hand-over, which only this thread
  // makes.
  oRequest = _request;
  oCallBack = _callBack;
  _request = nullptr;
  _callBack = nullptr;
  const KOSAsyncBGTask_EndValue end = _endValue;
  _endValue = KOSAsyncBGTask_FunctionalError;
  return end;
}

int KOSAsyncThreadPoolWorker::Body()
{
  std::unique_lock lock(_mutex);
  _looping = true;
  _condition.notify_all();
  const auto handedOver = [&] { return _jobState.load(std::memory_order_acquire) != 0; };
  for (;;) {
    if (!handedOver()) {
      // Blocks on the state, the mutex released (a stop takes it); the
      // state is read after the flag is raised, as HandOver relies on.
      _blocked.store(true, std::memory_order_seq_cst);
      lock.unlock();
      _jobState.wait(0, std::memory_order_seq_cst);
      KOSSpinWait::Lock(lock);
      _blocked.store(false, std::memory_order_relaxed);
    }
    _poll.Answered();
    if (_jobState.load(std::memory_order_relaxed) == 2) break;
    _endValue = RunJob(*_request);
    _jobState.store(0, std::memory_order_relaxed);
    // Posted without the mutex, so the main thread taking the job back does
    // not wait for it; then a short poll, so that a job handed over soon
    // needs no sleep and no wake-up.
    lock.unlock();
    PostMessage(1);
    WaitBriefly(handedOver);
    // Uncontended but for a stop.
    KOSSpinWait::Lock(lock);
  }
  return 0;
}

template <class Ready>
void KOSAsyncThreadPoolWorker::WaitBriefly(Ready&& iReady)
{
  // While tasks wait for a unit, the next job comes once the main thread has
  // handled the completions before ours: poll that long whatever the
  // adaptive budget says, as a sleep here would cost the main thread a
  // wake-up on its next hand-over.
  if (_command->HasDemand()) {
    const int workers = std::clamp(_command->Workers(), 1, kDemandBudgetWorkers);
    const auto budget = std::chrono::microseconds(workers * KOSSpinWait::kHandOffBudgetUs);
    if (KOSSpinWait::Until(iReady, budget)) return;
  }
  _poll.Until(iReady);
}

KOSAsyncBGTask_EndValue KOSAsyncThreadPoolWorker::RunJob(KOSAsyncRequest& iRequest)
{
  Notifier notifier(*this);
  return static_cast<KOSAsyncBackgroundRequest&>(iRequest).RunWork(notifier);
}

void KOSAsyncThreadPoolWorker::PostMessage(std::int32_t iKind)
{
  _command->PostWorkerMessage(_events[iKind], iKind == 1 ? &_completionPost : nullptr);
}
