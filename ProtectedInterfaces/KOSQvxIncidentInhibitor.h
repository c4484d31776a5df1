#pragma once

#include "KOSQvxExport.h"

// While one lives on a thread, the incident collectors collect nothing that
// this thread adds. Inhibitors nest; other threads are not affected.
class KOSQVX_EXPORT KOSQvxIncidentInhibitor {
 public:
  KOSQvxIncidentInhibitor();
  ~KOSQvxIncidentInhibitor();
  KOSQvxIncidentInhibitor(const KOSQvxIncidentInhibitor&) = delete;
  KOSQvxIncidentInhibitor& operator=(const KOSQvxIncidentInhibitor&) = delete;

  // True while the calling thread holds an inhibitor.
  static bool IsActive();
};
