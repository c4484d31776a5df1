/*
 * Carries a task's notifications to the manager and the caller's callback, at once or through a
 * shared queue. Completion runs in three steps: the manager hears Completing, the callback runs,
 * the manager hears Completed. When the callback is deferred, the first step happens on arrival
 * and the other two in EmitDeferredCallBacks. The end of the code holds the pointer through which
 * tasks reach the manager.
 */
#include "KOSAsyncTaskCompletionCallBackController.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTaskInContext.h"
#include "KOSAsyncTaskManagerLinks.h"
#include "KOSAsyncTasksManager.h"
#include "KOSFatalCheck.h"

namespace {

// Main thread only. Made at load, destroyed at unload with what it holds.
std::vector<KOSAsyncCallBackContext> _DeferredCallBacks;
int _EmitDepth = 0;
// Read once at load.
const bool _bDeferCallBacks = std::getenv("ASYNC_SYNC_CB_DISABLED") == nullptr;

}  // namespace

KOSAsyncTaskCompletionCallBackController::KOSAsyncTaskCompletionCallBackController(
    KOSIAsyncTaskCompletionCallBackBase* iCallBack, const KOSUuid& iTaskId)
    : _callBack(iCallBack), _taskId(iTaskId)
{
  if (_callBack != nullptr) _callBack->AddRef();
}

KOSAsyncTaskCompletionCallBackController::~KOSAsyncTaskCompletionCallBackController()
{
  if (_callBack != nullptr) _callBack->Release();
}

bool KOSAsyncTaskCompletionCallBackController::_MustDefer() const
{
  if (!_bDeferCallBacks || _callBack == nullptr) return false;
  // Besides a start in progress, older records in the queue force deferral, since a direct call
  // would overtake them. The depth is tested too because a running drain has already taken its
  // records out, so an empty queue does not prove they were emitted.
  return KOSAsyncTasksManager::GetInstance().IsTaskStarting() || !_DeferredCallBacks.empty() || _EmitDepth > 0;
}

void KOSAsyncTaskCompletionCallBackController::_Defer(const KOSAsyncTaskContextBase_NG& iContext, bool iProgression)
{
  KOSAsyncCallBackContext record;
  record.TaskId = _taskId;
  // The record takes its own reference, so the callback outlives this controller if the task goes
  // before the drain.
  record.pCB = KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase>(_callBack);
  record.bProgression = iProgression;
  record.pContext = std::make_unique<KOSAsyncTaskContextBase_NG>(iContext);
  _DeferredCallBacks.push_back(std::move(record));
}

HRESULT KOSAsyncTaskCompletionCallBackController::OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext)
{
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  // A repeated completion never reaches the callback; it just gives the manager a chance to launch
  // and emit.
  if (_bCompletionHandled) {
    manager.LaunchTasksAndEmitCallBacks();
    return S_OK;
  }
  // Set before any outside call, so a completion raised from within the callback takes the branch
  // above.
  _bCompletionHandled = true;
  // Decided before the manager is informed, as that call may itself change the queue or the
  // starting state.
  const bool deferred = _MustDefer();
  // The callback may release the task, and with it this controller.
  KOSPlxSR<KOSAsyncTaskCompletionCallBackController> self(this);
  KOSAsyncTaskInContext inContext(_taskId);
  // _task is read at each call: the task may go meanwhile.
  manager.InformAsyncTaskIsCompleting(_taskId, _task);
  if (_callBack != nullptr) {
    manager.GetAsyncTaskContext(_taskId, _task, iContext, true);
    if (deferred) {
      // The manager is not told Completed yet; the drain does that after the callback has run.
      _Defer(iContext, false);
      inContext.UnsetTaskId();
      return S_OK;
    }
    iContext.LockCopy();
    manager.CallApplicativeCallBack(_taskId, *_callBack, iContext);
  }
  manager.InformAsyncTaskIsCompleted(_taskId, _task);
  inContext.UnsetTaskId();
  return S_OK;
}

HRESULT KOSAsyncTaskCompletionCallBackController::OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext)
{
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  // Progression that arrives once the task has an end status is dropped.
  if (manager.GetAsyncTaskStatus(_taskId) != E_TASK_NOT_COMPLETED) return S_OK;
  const bool deferred = _MustDefer();
  KOSPlxSR<KOSAsyncTaskCompletionCallBackController> self(this);
  KOSAsyncTaskInContext inContext(_taskId);
  manager.InformAsyncTaskIsProgressing(_taskId);
  if (_callBack != nullptr) {
    manager.GetAsyncTaskContext(_taskId, iContext, true);
    if (deferred) {
      _Defer(iContext, true);
      inContext.UnsetTaskId();
      return S_OK;
    }
    iContext.LockCopy();
    _callBack->OnTaskProgressed(iContext);
  }
  manager.InformAsyncTaskIsProgressed(_taskId);
  inContext.UnsetTaskId();
  return S_OK;
}

HRESULT KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks()
{
  HRESULT answer = S_FALSE;
  // Callbacks may queue new records, so the queue is looked at again after each batch.
  while (!_DeferredCallBacks.empty()) {
    KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
    KOSAsyncTaskLauncherTransaction transaction(&manager);
    std::vector<KOSAsyncCallBackContext> chosen;
    if (_EmitDepth == 0) {
      // Taking the whole queue lets callbacks append to an empty one without disturbing the loop
      // over this batch.
      chosen.swap(_DeferredCallBacks);
    } else {
      // A nested drain (a wait inside a callback) emits only what a caller
      // waits for; the others keep their order in the queue.
      std::vector<KOSAsyncCallBackContext> kept;
      for (KOSAsyncCallBackContext& record : _DeferredCallBacks)
        (manager.IsWaitedTask(record.TaskId) ? chosen : kept).push_back(std::move(record));
      _DeferredCallBacks.swap(kept);
    }
    // Reached when a nested drain finds no waited task. The kept records leave the queue
    // non-empty, so without this exit the loop would never end.
    if (chosen.empty()) return answer;
    answer = S_OK;
    ++_EmitDepth;
    for (KOSAsyncCallBackContext& CBContext : chosen) {
      if (!(CBContext.pCB && CBContext.pContext))
        KOSFatalCheckFailed("NULL != CBContext.pCB && NULL != CBContext.pContext", __FILE__, __LINE__);
      KOSAsyncTaskInContext inContext(CBContext.TaskId);
      if (!CBContext.bProgression) {
        manager.CallApplicativeCallBack(CBContext.TaskId, *CBContext.pCB, *CBContext.pContext);
        manager.InformAsyncTaskIsCompleted(CBContext.TaskId);
      } else if (manager.GetAsyncTaskStatus(CBContext.TaskId) != S_E_TASK_CANCEL_BY_USER) {
        CBContext.pCB->OnTaskProgressed(*CBContext.pContext);
        manager.InformAsyncTaskIsProgressed(CBContext.TaskId);
      }
      inContext.UnsetTaskId();
      // Released record by record, so a callback need not live until the end of the batch.
      CBContext.pCB.Reset();
      CBContext.pContext.reset();
    }
    --_EmitDepth;
  }
  return answer;
}

int KOSAsyncTaskCompletionCallBackController::GetDeferredCallBacksCount()
{
  return static_cast<int>(_DeferredCallBacks.size());
}

namespace {
std::atomic<KOSIAsyncTaskManagerLinks*> g_manager{nullptr};
}

void KOSAsyncTaskManagerLinks::Set(KOSIAsyncTaskManagerLinks* iManager)
{
  // Pairs with the acquire in Get: a thread that reads this pointer also sees what was written
  // before Set. Get gives null until then.
  g_manager.store(iManager, std::memory_order_release);
}

KOSIAsyncTaskManagerLinks* KOSAsyncTaskManagerLinks::Get()
{
  return g_manager.load(std::memory_order_acquire);
}
