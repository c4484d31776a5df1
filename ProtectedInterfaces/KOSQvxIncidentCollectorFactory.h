#pragma once

#include "KOSIQvxIncidentCollector.h"
#include "KOSQvxExport.h"

// The process's incident collector, made on first use. Any thread.
class KOSQVX_EXPORT KOSQvxIncidentCollectorFactory {
 public:
  // A handle on the process's collector.
  static KOSIQvxIncidentCollector_var GetIncidentCollector();
  // The same into oCollector: S_OK, or E_FAIL when it is empty afterwards.
  static HRESULT CreateIncidentCollector(KOSIQvxIncidentCollector_var& oCollector);
  // S_OK with the process's collector; S_FALSE, oCollector untouched, while
  // none exists. Never makes one.
  static HRESULT FindIncidentCollector(KOSIQvxIncidentCollector_var& oCollector);
  // A new collector of the caller's own. iUseKey must be the same at every
  // call of the process (the first one keeps it); another is a fatal check.
  static KOSIQvxIncidentCollector_var GetANewCollector(void* iUseKey);
  // Lets the process's collector go; the next use makes a new, empty one.
  // Same key rule as GetANewCollector, with a key of its own.
  static void ReleaseCollector(void* iUseKey);
};
