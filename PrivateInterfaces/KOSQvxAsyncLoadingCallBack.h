#pragma once

#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

// What an asynchronous load hands the vault library as the download's
// completion: on the main thread, when the download succeeded, it settles the
// transaction's cancelled checkouts and checks its digests (a mismatch turns
// the status into a failure), then calls the caller's completion. It names
// the transaction by UUID and looks it up at the end: a transaction that was
// ended or dropped meanwhile (a shutdown) is skipped, the caller still told.
class KOSQVX_EXPORT KOSQvxAsyncLoadingCallBack : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  // Keeps one reference on iCaller (required).
  KOSQvxAsyncLoadingCallBack(KOSIAsyncTaskCompletionCallBackBase* iCaller, const KOSUuid& iTransaction);

  // Both require an extended task context (fatal check
  // "iAsyncTaskContext.IsExtended()"). The caller's answer.
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iAsyncTaskContext) override;
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iAsyncTaskContext) override;

  KOSQvxAsyncLoadingCallBack(const KOSQvxAsyncLoadingCallBack&) = delete;
  KOSQvxAsyncLoadingCallBack& operator=(const KOSQvxAsyncLoadingCallBack&) = delete;

 protected:
  ~KOSQvxAsyncLoadingCallBack() override;

 private:
  HRESULT _OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext);

  KOSIAsyncTaskCompletionCallBackBase* _pCaller;  // one reference
  KOSUuid _transaction;
};
