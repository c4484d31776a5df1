#pragma once

#include "KOSHResult.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSPlxSharable.h"
#include "KOSUuid.h"

struct KOSAsyncTaskContextBase_NG;

// The task's way to the caller's completion callback: holds one reference
// on the callback and the task id. This form hands every call straight on;
// the full controller defers them to the main thread's emission pass.
// Main thread only.
class KOSAsyncTaskCompletionCallBackController : public KOSPlxSharable {
 public:
  KOSAsyncTaskCompletionCallBackController(KOSIAsyncTaskCompletionCallBackBase* iCallBack, const KOSUuid& iTaskId);

  // The callback's answer; S_OK without a callback.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext);
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext);
  const KOSUuid& GetTaskId() const { return _taskId; }

  // Hands on the calls held back for the main thread; none are held here.
  static void EmitDeferredCallBacks();

 protected:
  ~KOSAsyncTaskCompletionCallBackController() override;

 private:
  KOSIAsyncTaskCompletionCallBackBase* _callBack;
  KOSUuid _taskId;
};
