#pragma once

#include <cstddef>
#include <memory>

#include "KOSHResult.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSPlxAnyPool.h"
#include "KOSPlxSR.h"
#include "KOSUuid.h"

struct KOSAsyncTaskContextBase_NG;
class KOSAsyncTask;

// One deferred callback: the task, the caller's callback (one reference),
// whether it is a progression, and the context copied for it.
struct KOSAsyncCallBackContext {
  KOSUuid TaskId;
  KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> pCB;
  bool bProgression = false;
  std::unique_ptr<KOSAsyncTaskContextBase_NG> pContext;
};

// Stands, for one task, between the platforms and the caller's callback:
// informs the tasks manager, fills the context, then calls the callback at
// once or, while tasks are being started or callbacks emitted, queues it
// for EmitDeferredCallBacks. A task completes its caller once. Main thread
// only (the queue and the drain depth are plain statics).
class KOSAsyncTaskCompletionCallBackController : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  // One per task: from the pool, like the task.
  static void* operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }
  static void operator delete(void* iBlock, std::size_t iSize) noexcept { KOSPlxAnyPool::Free(iBlock, iSize); }

  // Holds one reference on iCallBack (may be null).
  KOSAsyncTaskCompletionCallBackController(KOSIAsyncTaskCompletionCallBackBase* iCallBack, const KOSUuid& iTaskId);

  // Both answer S_OK; called by the platforms, a request's synchronous run
  // and the task.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override;
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) override;
  const KOSUuid& GetTaskId() const { return _taskId; }
  // The task that owns this controller, set by it and cleared when it goes
  // (the platforms may keep the controller longer): the notifications hand
  // it to the manager, which then need not look it up by id.
  void SetTask(KOSAsyncTask* iTask) { _task = iTask; }

  // Emits the queued callbacks in arrival order (inside another drain, only
  // those of waited tasks). S_FALSE when it emitted nothing, else S_OK.
  static HRESULT EmitDeferredCallBacks();
  // Records still queued (for checks).
  static int GetDeferredCallBacksCount();

 protected:
  ~KOSAsyncTaskCompletionCallBackController() override;

 private:
  // Whether a notification that arrives now is queued.
  bool _MustDefer() const;
  // Queues the notification with a copy of iContext, to be emitted later.
  void _Defer(const KOSAsyncTaskContextBase_NG& iContext, bool iProgression);

  KOSIAsyncTaskCompletionCallBackBase* _callBack;
  KOSUuid _taskId;
  KOSAsyncTask* _task = nullptr;  // no reference: the task holds this controller
  bool _bCompletionHandled = false;
};
