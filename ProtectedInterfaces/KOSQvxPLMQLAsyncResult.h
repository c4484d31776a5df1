#pragma once

#include "KOSIQvxAsyncResult.h"

// The result of a server query or a generic task run in a helper process.
class KOSQVX_EXPORT KOSQvxPLMQLAsyncResult : public KOSIQvxAsyncResult {
 public:
  explicit KOSQvxPLMQLAsyncResult(int iTransactionId) : KOSIQvxAsyncResult(iTransactionId) {}

  HRESULT IsCompleted() override;
  HRESULT CancelAsync() override;
  HRESULT IsSuccess() override;
  // Completed, with success as given. S_OK.
  virtual HRESULT FinishTransaction(bool iSuccess);

  bool IsCanceled() const { return _canceled; }

 protected:
  ~KOSQvxPLMQLAsyncResult() override = default;

 private:
  bool _success = false;
  bool _completed = false;
  bool _canceled = false;
};
