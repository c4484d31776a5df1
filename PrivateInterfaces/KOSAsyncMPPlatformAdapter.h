#pragma once

#include "KOSIAsyncRequestsPlatformStrategy.h"

// The helper-process platform "Multi-Processes Platform" (bit 1) as far as
// the task platform needs it so far: one helper slot, free. It refuses
// stream-transfer, query, push-query and generic requests while the switches
// do not authorise helper processes for them (and a query that asks not to
// use them); it cannot execute a request yet (E_FAIL). Main thread.
class KOSAsyncMPPlatformAdapter : public KOSIAsyncRequestsPlatformStrategy {
 public:
  KOSAsyncMPPlatformAdapter() = default;

  HRESULT IsPlatformWorking() override { return S_OK; }
  HRESULT IsHandled(KOSAsyncRequest* iRequest) override;
  HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) override;
  HRESULT ReservedPlatformHook() override { return S_OK; }
  // The stop of the streamed request's pending result; E_FAIL without one.
  HRESULT StopRequest(KOSAsyncRequest* iRequest) override;
  unsigned int GetWaitMode() override { return 3; }
  bool HasAvailableExecutionUnits() override { return _free > 0; }
  bool IsIdle() override { return _free == _total; }
  const char* GetPlatformName() override { return "Multi-Processes Platform"; }

 private:
  int _total = 1;
  int _free = 1;
};
