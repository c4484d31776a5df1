#include "KOSAsyncMPPlatformAdapter.h"

#include "KOSAsyncStreamedRequest.h"
#include "KOSIQvxAsyncResult.h"

HRESULT KOSAsyncMPPlatformAdapter::IsHandled(KOSAsyncRequest* iRequest)
{
  if (!iRequest) return S_FALSE;
  switch (iRequest->GetType()) {
    case KOSAsyncRequest_VVS:
    case KOSAsyncRequest_PLMQL:
    case KOSAsyncRequest_PLMQLPush:
    case KOSAsyncRequest_Generic:
      return S_FALSE;
    default:
      return S_OK;
  }
}

HRESULT KOSAsyncMPPlatformAdapter::ExecuteRequest(KOSAsyncRequest*, KOSIAsyncTaskCompletionCallBackBase*)
{
  return E_FAIL;
}

HRESULT KOSAsyncMPPlatformAdapter::StopRequest(KOSAsyncRequest* iRequest)
{
  auto* streamed = dynamic_cast<KOSAsyncStreamedRequest*>(iRequest);
  if (!streamed || !streamed->GetAsyncResult()) return E_FAIL;
  return streamed->GetAsyncResult()->Stop();
}
