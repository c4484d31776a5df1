#pragma once

#include "KOSBaseUnknown.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"

class KOSAsyncMPCompletion;
class KOSAsyncMPPlatformAdapter;
class KOSAsyncRequest;
class KOSIAsyncTaskCompletionCallBackBase;
class KOSIQvxAsyncResult;

// Brings the end of a helper query or generic task back into the task
// platform: the request's query notifier (made by WrapCallBack around this
// adapter) calls TransactionIsCompleted with the finished result, which
// sets the request's status (2 ok, 3 cancelled, 4 failed), gives the
// platform its unit back and completes the task. Only the first call
// counts. Main thread.
class KOSQVX_EXPORT KOSAsyncTaskCompletionCallBackAdapter : public KOSBaseUnknown {
 public:
  explicit KOSAsyncTaskCompletionCallBackAdapter(KOSAsyncMPCompletion* iCompletion);
  KOSAsyncTaskCompletionCallBackAdapter(KOSAsyncMPPlatformAdapter* iPlatform, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                        KOSAsyncRequest* iRequest);
  virtual HRESULT TransactionIsCompleted(KOSIQvxAsyncResult* iResult);

 protected:
  ~KOSAsyncTaskCompletionCallBackAdapter() override;

 private:
  KOSAsyncMPCompletion* _completion;  // one reference
};

// The same for a stream transfer, as its transfer notifier; its progress
// goes to the task's progress callback when the request notifies progress.
class KOSQVX_EXPORT KOSVVSAsyncCallBackNotifierAdapter : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  explicit KOSVVSAsyncCallBackNotifierAdapter(KOSAsyncMPCompletion* iCompletion);
  // Its own completion: its end gives iPlatform a unit back.
  KOSVVSAsyncCallBackNotifierAdapter(KOSAsyncMPPlatformAdapter* iPlatform, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                     KOSAsyncRequest* iRequest);
  // 0x80004005 when the request does not notify progress.
  HRESULT UpdateProgressBar(int iDone, int iTotal) override;
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override;

 protected:
  ~KOSVVSAsyncCallBackNotifierAdapter() override;

 private:
  KOSAsyncMPCompletion* _completion;  // one reference
};
