#pragma once

#include "KOSBaseUnknown.h"
#include "KOSIID.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIQvxCuteIOMonitor = KOSIID::FromText("{8C4E2A91-5B37-4F0D-A6E2-19D7C3B58F04}");

// What another library attaches to the stream-transactions manager to watch
// the process's transactions. The manager calls OnTransactionCreated and
// OnTransactionEnding under its lock: a monitor must not call back into it.
class KOSIQvxCuteIOMonitor : public KOSBaseUnknown {
 public:
  // At the end of a commit: iOperation "Open" (loads), "Save" or "Local
  // Save"; ioValue is 0 on entry.
  virtual void OnCommit(const KOSUuid& iTransaction, const KOSUnicodeString& iOperation, int& ioValue) = 0;
  // After each NewStreamMgtContext, whatever its result.
  virtual void OnTransactionCreated() = 0;
  // One hit, miss, injection or removal recorded by the cache-access
  // analysers.
  virtual void OnCacheAccess(const KOSUnicodeString& iFirstUrl, const KOSUnicodeString& iLocalTime,
                             const KOSUnicodeString& iAction, const KOSUnicodeString& iSecondUrl,
                             const KOSUnicodeString& iLast) = 0;
  // Before each AbortStreamMgtContext and FlushToPersistentCache.
  virtual void OnTransactionEnding() = 0;
};
using KOSIQvxCuteIOMonitor_var = KOSVar<KOSIQvxCuteIOMonitor, IID_KOSIQvxCuteIOMonitor>;
