#pragma once

#include "KOSAsyncRequest.h"
#include "KOSIUnknown.h"

class KOSIPLMTaskMP;
class KOSIQvxAsyncResult;

// A request that runs in a helper process (platform bit 1). Main thread.
class KOSQVX_EXPORT KOSAsyncStreamedRequest : public KOSAsyncRequest {
 public:
  struct Params : KOSAsyncRequest::Params {
    unsigned char ForceNoMultiProcess = 0;
  };

  KOSAsyncStreamedRequest(KOSAsyncRequest_Type iType, const Params& iParams);
  // Releases the async result.
  ~KOSAsyncStreamedRequest() override;

  // The defaults answer E_NOTIMPL (GetGenericImplementation nulls oTask).
  // A generic task comes with one reference for the caller; WrapCallBack
  // gives a query notifier (KOSQvxPLMQLAsyncCallBackNotifier, one reference)
  // that calls iCallBack's TransactionIsCompleted when it is told.
  virtual HRESULT GetGenericImplementation(KOSIPLMTaskMP*& oTask) const;
  virtual HRESULT GetStreamedQuery(KOSUnicodeString& oQuery);
  virtual HRESULT GetInput(int iIndex, const void*& oInput) const;
  virtual HRESULT GetOutput(int iIndex, void**& oOutput);
  virtual HRESULT WrapCallBack(IUnknown* iCallBack, IUnknown*& oWrapped);

  bool ForceNoMultiProcess() const { return _forceNoMultiProcess != 0; }
  // Where the caller stores a new result (which the request then owns); the
  // result must still be null (check-failure report otherwise).
  KOSIQvxAsyncResult*& GetAsyncResultAsPtrRef();
  // The result; a missing one is a fatal check.
  KOSIQvxAsyncResult& GetAsyncResultAsRef();
  KOSIQvxAsyncResult* GetAsyncResult() const { return _asyncResult; }

  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return KOSAsyncPlatform_MultiProcess; }
  // A new helper-process platform, whatever iType.
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType) override;

 private:
  KOSIQvxAsyncResult* _asyncResult = nullptr;  // one reference
  unsigned char _forceNoMultiProcess;
};
