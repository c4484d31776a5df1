#pragma once

#include "KOSIQvxAsyncResult.h"
#include "KOSUuid.h"

// What a finished stream transfer asks of the stream-transactions manager
// about its stream-management context. The manager registers itself with
// SetStreamContexts; none registered reads as no manager.
class KOSQVX_EXPORT KOSQvxStreamContextEnd {
 public:
  virtual HRESULT FlushToPersistentCache(const KOSUuid& iContext) = 0;
  virtual HRESULT AbortStreamMgtContext(const KOSUuid& iContext) = 0;
  virtual HRESULT EndStreamMgtContext(const KOSUuid& iContext) = 0;

 protected:
  virtual ~KOSQvxStreamContextEnd() = default;
};

// The result of a stream transfer run in a helper process, on the
// stream-management context of the transfer.
class KOSQVX_EXPORT KOSQvxVVSAsyncResult : public KOSIQvxAsyncResult {
 public:
  KOSQvxVVSAsyncResult(const KOSUuid& iContext, int iTransactionId)
      : KOSIQvxAsyncResult(iTransactionId), _context(iContext)
  {
  }

  HRESULT IsCompleted() override;
  HRESULT CancelAsync() override;
  HRESULT IsSuccess() override;
  // With iSuccess the context is flushed to the persistent cache (success
  // is the flush's), else aborted; then ended, and the result completed.
  // The flush's or the abort's code; E_FAIL, not completed, without a
  // manager.
  virtual HRESULT FinishTransaction(bool iSuccess);

  const KOSUuid& GetContext() const { return _context; }

  // The stream-transactions manager's end of a context (not owned; null:
  // none). Main thread.
  static void SetStreamContexts(KOSQvxStreamContextEnd* iContexts);

 protected:
  ~KOSQvxVVSAsyncResult() override = default;

 private:
  KOSUuid _context;
  bool _success = false;
  bool _completed = false;
  bool _canceled = false;
};
