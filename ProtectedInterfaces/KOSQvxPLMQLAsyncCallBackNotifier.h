#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"

class KOSError;
class KOSIPLMCompRecordRead;
class KOSIQvxAsyncResult;

// What the caller of a server query or generic task in a helper process
// implements: one call per record the helper reports, then the finished
// result, all on the main thread. Report codes are preset to -1 when a
// message carries none.
class KOSQVX_EXPORT KOSQvxPLMQLAsyncCallBackNotifier : public KOSBaseUnknown {
 public:
  KOSQvxPLMQLAsyncCallBackNotifier() = default;
  KOSQvxPLMQLAsyncCallBackNotifier(const KOSQvxPLMQLAsyncCallBackNotifier&) : KOSBaseUnknown() {}
  KOSQvxPLMQLAsyncCallBackNotifier(KOSQvxPLMQLAsyncCallBackNotifier&&) noexcept : KOSBaseUnknown() {}
  KOSQvxPLMQLAsyncCallBackNotifier& operator=(const KOSQvxPLMQLAsyncCallBackNotifier&) { return *this; }
  ~KOSQvxPLMQLAsyncCallBackNotifier() override = default;

  virtual HRESULT ExpandStartResult(int iReport) = 0;
  virtual HRESULT ExpandEndResult(int iReport) = 0;
  virtual HRESULT ExpandStartBlock() = 0;
  virtual HRESULT ExpandEndBlock(int iReport) = 0;
  virtual HRESULT ExpandStartPath(int iReport) = 0;
  virtual HRESULT ExpandEndPath() = 0;
  // A record read (not owned by the callee) and whether it was visited before.
  virtual HRESULT ExpandRecord(KOSIPLMCompRecordRead* iRecord, unsigned char iAlreadyVisited) = 0;
  // The message's global error report.
  virtual HRESULT ExpandGlobalError(KOSError* iError) = 0;
  // The query type, read when a query transaction starts; it travels with
  // the query.
  virtual unsigned char GetQueryType() = 0;
  // Once, with the finished result.
  virtual HRESULT TransactionIsCompleted(KOSIQvxAsyncResult* iResult) = 0;
  // Not called by this library.
  virtual HRESULT ExpandReserved() = 0;
};
