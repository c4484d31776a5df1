#include "KOSAsyncMPPlatformAdapter.h"

#include "KOSAsyncStreamedRequest.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSQvxVariables.h"

HRESULT KOSAsyncMPPlatformAdapter::IsHandled(KOSAsyncRequest* iRequest)
{
  if (!iRequest) return S_FALSE;
  switch (iRequest->GetType()) {
    case KOSAsyncRequest_VVS:
      return KOSQvxVariables::CheckAsyncVVSIsAuthorizedForMP() ? S_OK : S_FALSE;
    case KOSAsyncRequest_PLMQL:
    case KOSAsyncRequest_PLMQLPush: {
      auto* streamed = dynamic_cast<KOSAsyncStreamedRequest*>(iRequest);
      const bool refused = streamed && streamed->ForceNoMultiProcess();
      return !refused && KOSQvxVariables::CheckAsyncPLMQLIsAuthorizedForMP() ? S_OK : S_FALSE;
    }
    case KOSAsyncRequest_Generic:
      return KOSQvxVariables::CheckAsyncGenericIsAuthorizedForMP() ? S_OK : S_FALSE;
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
  return streamed->GetAsyncResult()->CancelAsync();
}
