#pragma once

#include "KOSIAsyncRequestsPlatformStrategy.h"

class KOSAsyncMPCompletion;
class KOSIQvxAsyncResult;

// The helper-process platform "Multi-Processes Platform" (bit 1) of the task
// platform: stream transfers (kind 1), server queries (3, 6) and generic
// tasks (11) run as helper transactions through the asynchronous services
// front, one at a time (one unit). The unit is taken by ExecuteRequest and
// given back when the transaction's end reaches one of the two completion
// adapters, which set the request's status from the result (2 ok, 3
// cancelled, 4 failed) and call the task's callback; every return of
// ExecuteRequest that leaves no transaction pending gives it back at once.
// Main thread.
class KOSAsyncMPPlatformAdapter : public KOSIAsyncRequestsPlatformStrategy {
 public:
  KOSAsyncMPPlatformAdapter() = default;
  ~KOSAsyncMPPlatformAdapter() override;

  HRESULT IsPlatformWorking() override { return S_OK; }
  HRESULT IsHandled(KOSAsyncRequest* iRequest) override;
  HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  HRESULT ReservedPlatformHook() override { return S_OK; }
  // Cancels the request's helper result; the transaction then ends there
  // (status 3, the unit back, the callback called). E_FAIL without one.
  HRESULT StopRequest(KOSAsyncRequest* iRequest) override;
  unsigned int GetWaitMode() override { return 3; }
  bool HasAvailableExecutionUnits() override { return _free > 0; }
  bool IsIdle() override { return _free == _total; }
  const char* GetPlatformName() override { return "Multi-Processes Platform"; }

  // The unit back, never above the maximum.
  void GiveUnitBack();

 private:
  friend class KOSAsyncMPCompletion;
  HRESULT _ExecuteVVS(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  HRESULT _ExecutePLMQuery(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  HRESULT _ExecuteGeneric(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack);
  // The pending transaction completed: the unit goes back.
  void _Completed(KOSAsyncMPCompletion* iCompletion);
  // Completes the pending transaction through its adapter when its result
  // is already completed (nothing was left to run); else leaves it.
  void _CompleteIfFinished();

  int _total = 1;
  int _free = 1;
  KOSAsyncMPCompletion* _pending = nullptr;  // one reference while a transaction runs
};
