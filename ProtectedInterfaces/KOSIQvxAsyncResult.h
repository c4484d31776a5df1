#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSError;

// The pending result of a transaction that runs in a helper process. The
// caller gets it at once; it is completed later on the main thread (the
// helper's end message, its death, or at once when the platform gives up).
// Main thread only.
class KOSQVX_EXPORT KOSIQvxAsyncResult : public KOSBaseUnknown {
 public:
  // -1: a result made without a transaction.
  explicit KOSIQvxAsyncResult(int iTransactionId = -1) : _transactionId(iTransactionId) {}

  // S_OK when completed, else E_FAIL.
  virtual HRESULT IsCompleted() = 0;
  // Marks the result canceled and completed and aborts its transaction.
  // S_FALSE when already completed; E_FAIL without a manager; else the
  // abort's code.
  virtual HRESULT CancelAsync() = 0;
  // S_OK when successful; S_FALSE when canceled; E_FAIL otherwise.
  virtual HRESULT IsSuccess() = 0;
  // The error becomes one whose message id is iText, in the catalog
  // "KOSQvxAsyncProcessErrors". S_OK.
  virtual HRESULT SetErrorMsg(const KOSUnicodeString& iText);
  // The error's resolved text, or the text set when the catalog has none for
  // it. E_FAIL, with oText unchanged, when there is no error.
  virtual HRESULT GetErrorMsg(KOSUnicodeString& oText);

  int GetTransactionId() const { return _transactionId; }
  void SetTransactionId(int iId) { _transactionId = iId; }

  // Pumps the bus and the main-thread queue on the calling (main) thread
  // until every helper of the table is idle, being killed or in error;
  // each helper's turn is bounded by the platform's time-out. E_FAIL inside
  // a message handler or while already running; 0 otherwise (or the failure
  // of listing the helpers).
  static HRESULT CompleteSynchronously();

 protected:
  ~KOSIQvxAsyncResult() override;

 private:
  int _transactionId;
  KOSError* _error = nullptr;  // one reference
};
