#pragma once

#include "KOSAsyncTrace.h"
#include "KOSAsyncVVSRequest.h"
#include "KOSHResult.h"
#include "KOSIAsyncTaskCompletionCallBack.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

// The in-process road of vault downloads: whether a list may take it, and
// the download of a list in one asynchronous loading transaction, whose
// execution hands the streams to the vault's own download threads; the end
// comes back on the main thread through CallBackMTVVS. Made on the caller's
// stack; main thread only.
//
// Once the download runs, a physical task of the in-process platform stands
// under the task id given to CreateMTVVSTask (a reserved id keeps its
// settings): it may be started, attached to a logical task, waited or
// cancelled like any other. The download does not wait for its start; its
// end is held until the platform executes the task, whose completion then
// runs CallBackMTVVS on the main thread.
class KOSQVX_EXPORT KOSAsyncMTVVSTasksFactory {
 public:
  KOSAsyncMTVVSTasksFactory();

  // Yes for a non-empty list whose contexts are all "wpt" (or "broda" while
  // the vault's two broda switches are on), none a large file, all of the
  // first one's store (unless "VORNA_MT_ON_MULTI_STORE" is set); never while
  // "VORNA_VVS_PLATFORM" is "MP". A null context is a fatal check ("NULL !=
  // urlCxt"). Each answer is an event of the vault's trace source when a
  // listener takes it.
  bool IsMultiThreadable(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts);

  // Declares the contexts in a new asynchronous loading transaction,
  // prepares them and starts the exchange with the vault. 0: the download
  // runs, an unstarted task stands under iTaskId, and iCallBack is called
  // once on the main thread when both the download and the task have ended
  // (a cancelled task: when the download has), the transaction then
  // committed or aborted and ended; 1: nothing was left to
  // download (committed and ended, no callback will come); a failure: the
  // transaction is gone, no callback will come.
  HRESULT CreateMTVVSTask(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts,
                          KOSIAsyncTaskCompletionCallBackBase& iCallBack, KOSUuid& iTaskId);

  // The end of one in-process download: commits (status 0) or aborts the
  // transaction and ends it, then passes the vault context to the caller's
  // callback. Counted; holds one reference on the caller's callback.
  class KOSQVX_EXPORT CallBackMTVVS : public KOSIAsyncTaskCompletionCallBack<KOSAsyncVVSRequest> {
   public:
    CallBackMTVVS(const KOSUuid& iTransactionId, KOSIAsyncTaskCompletionCallBackBase* iCallBack);
    CallBackMTVVS(const CallBackMTVVS&) = delete;
    CallBackMTVVS& operator=(const CallBackMTVVS&) = delete;

    using KOSIAsyncTaskCompletionCallBack<KOSAsyncVVSRequest>::OnTaskCompleted;
    using KOSIAsyncTaskCompletionCallBack<KOSAsyncVVSRequest>::OnTaskProgressed;
    HRESULT OnTaskCompleted(KOSAsyncTaskContext_NG<KOSAsyncVVSRequest>& iContext) override;
    HRESULT OnTaskProgressed(KOSAsyncTaskContext_NG<KOSAsyncVVSRequest>& iContext) override;

   protected:
    ~CallBackMTVVS() override;

   private:
    KOSUuid _transactionId;
    KOSIAsyncTaskCompletionCallBackBase* _pCallBack;  // one reference (may be null: fatal when used)
  };

 private:
  KOSAsync::Trace _trace;
};
