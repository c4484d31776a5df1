#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"

class KOSAsyncRequest;
class KOSIAsyncTaskCompletionCallBackBase;

// An execution platform (thread pool, HTTP platforms, helper processes). Not
// reference counted: the requests executor owns each one and deletes it.
// Called on the main thread.
class KOSQVX_EXPORT KOSIAsyncRequestsPlatformStrategy {
 public:
  virtual ~KOSIAsyncRequestsPlatformStrategy() = default;
  // S_OK when the platform can take requests.
  virtual HRESULT IsPlatformWorking() = 0;
  // S_OK when this platform accepts iRequest; anything else refuses it.
  virtual HRESULT IsHandled(KOSAsyncRequest* iRequest) = 0;
  // Starts iRequest on a free unit (the caller made sure one is free); the
  // platform later calls iCallBack on the main thread.
  virtual HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) = 0;
  // S_OK on every platform; nothing calls it.
  virtual HRESULT ReservedPlatformHook() = 0;
  // Asks the platform to stop iRequest.
  virtual HRESULT StopRequest(KOSAsyncRequest* iRequest) = 0;
  // Wait-mode bits: 1 message bus, 2 main-thread queue.
  virtual unsigned int GetWaitMode() = 0;
  virtual bool HasAvailableExecutionUnits() = 0;
  // True while no request runs on the platform.
  virtual bool IsIdle() = 0;
  virtual const char* GetPlatformName() = 0;
};
