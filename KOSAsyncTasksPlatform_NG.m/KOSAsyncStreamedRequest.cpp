/*
 * Answers E_NOTIMPL for the generic task, the streamed query, inputs, outputs and callback
 * wrapping, and always supplies the multiprocess adapter as platform. The result pointer is filled
 * through GetAsyncResultAsPtrRef, read through GetAsyncResultAsRef and released with the request.
 */
#include "KOSAsyncStreamedRequest.h"

#include "KOSAsyncMPPlatformAdapter.h"
#include "KOSFatalCheck.h"
#include "KOSIQvxAsyncResult.h"

KOSAsyncStreamedRequest::KOSAsyncStreamedRequest(KOSAsyncRequest_Type iType, const Params& iParams)
    : KOSAsyncRequest(iType, KOSAsyncAnswer_Default, iParams), _forceNoMultiProcess(iParams.ForceNoMultiProcess)
{
}

KOSAsyncStreamedRequest::~KOSAsyncStreamedRequest()
{
  if (_asyncResult) _asyncResult->Release();
}

HRESULT KOSAsyncStreamedRequest::GetGenericImplementation(KOSIPLMTaskMP*& oTask) const
{
  oTask = nullptr;
  return E_NOTIMPL;
}

HRESULT KOSAsyncStreamedRequest::GetStreamedQuery(KOSUnicodeString&) { return E_NOTIMPL; }

HRESULT KOSAsyncStreamedRequest::GetInput(int, const void*&) const { return E_NOTIMPL; }

HRESULT KOSAsyncStreamedRequest::GetOutput(int, void**&) { return E_NOTIMPL; }

HRESULT KOSAsyncStreamedRequest::WrapCallBack(IUnknown*, IUnknown*&) { return E_NOTIMPL; }

KOSIQvxAsyncResult*& KOSAsyncStreamedRequest::GetAsyncResultAsPtrRef()
{
  // The slot must still be empty: the caller writes a raw pointer through the returned reference,
  // and a result already there would be overwritten without its Release.
  KOS_CHECK_REPORT(nullptr == _asyncResult);
  return _asyncResult;
}

KOSIQvxAsyncResult& KOSAsyncStreamedRequest::GetAsyncResultAsRef()
{
  KOS_NULL_CHECK(_asyncResult);
  return *_asyncResult;
}

KOSIAsyncRequestsPlatformStrategy* KOSAsyncStreamedRequest::CreatePlatformInstance(KOSAsyncRequestsPlatform_Type)
{
  return new KOSAsyncMPPlatformAdapter;
}
