#pragma once

#include "KOSBaseUnknown.h"
#include "KOSUnicodeString.h"

// TEMPORARY, until the transactions manager keeps its monitor: the receiving
// side of the analysers' events, which the manager's monitor interface
// replaces, and a slot that holds the attached monitor.
class KOSQvxCioAnalyzerPendingMonitor : public KOSBaseUnknown {
 public:
  // One recorded access: first URL, local time, action, second URL, last text.
  virtual void OnCacheAccess(const KOSUnicodeString& iFirstUrl, const KOSUnicodeString& iTime,
                             const KOSUnicodeString& iAction, const KOSUnicodeString& iSecondUrl,
                             const KOSUnicodeString& iLast) = 0;
};
using KOSQvxCioAnalyzerMonitor = KOSQvxCioAnalyzerPendingMonitor;

// The analysers' one way to the debugging monitor attached to the
// transactions manager.
namespace KOSQvxCioAnalyzerMonitorLink {

// True when the attached monitor is a debugging cache monitor.
bool IsDebugMonitorActive();
// The attached monitor with one reference for the caller, or null.
KOSQvxCioAnalyzerMonitor* GetMonitor();
// Hands one recorded access to iMonitor.
void Send(KOSQvxCioAnalyzerMonitor* iMonitor, const KOSUnicodeString& iFirstUrl, const KOSUnicodeString& iTime,
          const KOSUnicodeString& iAction, const KOSUnicodeString& iSecondUrl, const KOSUnicodeString& iLast);

// TEMPORARY: attaches iMonitor (a reference is held; null detaches).
void AttachPendingMonitor(KOSQvxCioAnalyzerMonitor* iMonitor);

}  // namespace KOSQvxCioAnalyzerMonitorLink
