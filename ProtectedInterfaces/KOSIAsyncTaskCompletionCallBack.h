#pragma once

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"

template <class Request>
struct KOSAsyncTaskContext_NG;

// The completion callback of one request family. The generic operations
// require an extended context (fatal check "iAsyncTaskContext.IsExtended()")
// and hand it on in the family's form, a KOSAsyncTaskContext_NG<Request> made
// from it, to the typed operations, which the callback implements. Main
// thread, like every completion.
template <class Request>
class KOSIAsyncTaskCompletionCallBack : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iAsyncTaskContext) final
  {
    if (!iAsyncTaskContext.IsExtended()) KOSFatalCheckFailed("iAsyncTaskContext.IsExtended()", __FILE__, __LINE__);
    KOSAsyncTaskContext_NG<Request> context(iAsyncTaskContext);
    return OnTaskCompleted(context);
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iAsyncTaskContext) final
  {
    if (!iAsyncTaskContext.IsExtended()) KOSFatalCheckFailed("iAsyncTaskContext.IsExtended()", __FILE__, __LINE__);
    KOSAsyncTaskContext_NG<Request> context(iAsyncTaskContext);
    return OnTaskProgressed(context);
  }

  virtual HRESULT OnTaskCompleted(KOSAsyncTaskContext_NG<Request>& iContext) = 0;
  virtual HRESULT OnTaskProgressed(KOSAsyncTaskContext_NG<Request>& iContext) = 0;
};
