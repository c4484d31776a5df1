#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"

class KOSIQvxAsyncResult;

// Values a stream-transfer notifier may be given by its other callers; this
// library gives none.
struct KOSQvxVVSAsyncCallBackNotifierResult {};

// What the caller of a stream transfer in a helper process implements: the
// helper's progress and the finished result, called on the main thread.
// Only UpdateProgressBar(part, total) must be given; the others answer S_OK.
class KOSQVX_EXPORT KOSQvxVVSAsyncCallBackNotifier : public KOSBaseUnknown {
 public:
  KOSQvxVVSAsyncCallBackNotifier() = default;
  KOSQvxVVSAsyncCallBackNotifier(const KOSQvxVVSAsyncCallBackNotifier&) : KOSBaseUnknown() {}
  KOSQvxVVSAsyncCallBackNotifier& operator=(const KOSQvxVVSAsyncCallBackNotifier&) { return *this; }
  ~KOSQvxVVSAsyncCallBackNotifier() override = default;

  // Not called by this library.
  virtual HRESULT UpdateProgressBar(int iFirst, int iSecond, int iThird);
  // The helper has transferred iPart of iTotal.
  virtual HRESULT UpdateProgressBar(int iPart, int iTotal) = 0;
  // Not called by this library.
  virtual HRESULT TransactionIsCompleted(KOSQvxVVSAsyncCallBackNotifierResult& iResult);
  // Once, with the finished result.
  virtual HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult);
};
