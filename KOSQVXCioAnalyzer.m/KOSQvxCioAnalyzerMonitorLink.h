#pragma once

#include "KOSIQvxCuteIOMonitor.h"
#include "KOSUnicodeString.h"

// The analysers' one way to the debugging monitor attached to the
// transactions manager.
namespace KOSQvxCioAnalyzerMonitorLink {

// True when the attached monitor is a debugging cache monitor.
bool IsDebugMonitorActive();
// The attached monitor with one reference for the caller, or null. Stops the
// process when there is no transactions manager (fatal check).
KOSIQvxCuteIOMonitor* GetMonitor();
// Hands one recorded access to iMonitor.
void Send(KOSIQvxCuteIOMonitor* iMonitor, const KOSUnicodeString& iFirstUrl, const KOSUnicodeString& iTime,
          const KOSUnicodeString& iAction, const KOSUnicodeString& iSecondUrl, const KOSUnicodeString& iLast);

}  // namespace KOSQvxCioAnalyzerMonitorLink
