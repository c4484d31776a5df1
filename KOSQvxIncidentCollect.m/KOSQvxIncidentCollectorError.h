#pragma once

#include <atomic>

#include "KOSError.h"

// The error of every incident that the collector makes itself. Its
// constructions are counted for the leak tracker (module "Quorvex").
class KOSQvxIncidentCollectorError : public KOSInternalError {
  KOS_DECLARE_CLASS

 public:
  KOSQvxIncidentCollectorError(const char* iMsgId, const char* iMsgCatalog);

  // Constructions so far in the process.
  static int Constructions() { return sConstructions.load(); }

 protected:
  ~KOSQvxIncidentCollectorError() override = default;

 private:
  static std::atomic<int> sConstructions;
};
