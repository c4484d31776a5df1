#pragma once

#include <vector>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"
#include "KOSVVSUrlAndStreamManager.h"

// The task context extension of an asynchronous vault download's end: the
// stream transaction it served and its transfers, results and statuses
// filled. The library hands the end to the download object's callback (a
// KOSIAsyncTaskCompletionCallBackBase) on the main thread, as OnTaskCompleted
// with an extended context: task id the object's, request kind VVS, status
// S_TASK_OK when every transfer went through (cancels registered under the
// transaction count as through), else E_TASK_FUNC_ERROR. A callback of
// another kind is only released.
class KOSQVX_EXPORT KOSAsyncVVSDownloadEnd : public KOSAsyncTaskContextExtension {
 public:
  KOSAsyncVVSDownloadEnd(const KOSUuid& iTransaction, std::vector<KOSVVSTransfer> iTransfers)
      : _transaction(iTransaction), _transfers(std::move(iTransfers))
  {
  }
  KOSAsyncTaskContextExtension* Clone(KOSAsyncTaskContextBase_NG&) const override
  {
    return new KOSAsyncVVSDownloadEnd(*this);
  }

  const KOSUuid& GetTransactionId() const { return _transaction; }
  const std::vector<KOSVVSTransfer>& GetTransfers() const { return _transfers; }

  // The extension of iContext when it is one of these, else null.
  static const KOSAsyncVVSDownloadEnd* Of(const KOSAsyncTaskContextBase_NG& iContext)
  {
    return dynamic_cast<const KOSAsyncVVSDownloadEnd*>(iContext._CtxExtension);
  }

 private:
  KOSUuid _transaction;
  std::vector<KOSVVSTransfer> _transfers;
};
