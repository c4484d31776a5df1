/*
 * Constructs the errors that the collector makes itself and counts each construction. The first
 * construction also registers the counter with the leak tracker, exactly once even when threads
 * race.
 */
#include "KOSQvxIncidentCollectorError.h"

#include <mutex>

#include "KOSPlxMlkTracker.h"

KOS_DEFINE_CLASS(KOSQvxIncidentCollectorError, KOSInternalError, nullptr, "Quorvex")

std::atomic<int> KOSQvxIncidentCollectorError::sConstructions{0};

namespace {

void QvxLeakTrackerPrintLine(KOSPlxMlkPrintFunction iPrint, const char* iLine) { iPrint("%s\n", iLine); }

}  // namespace

KOSQvxIncidentCollectorError::KOSQvxIncidentCollectorError(const char* iMsgId, const char* iMsgCatalog)
    : KOSInternalError(iMsgId, iMsgCatalog)
{
  static std::once_flag sRegistered;
  std::call_once(sRegistered, [] {
    KOSPlxMlkTracker::Register(&sConstructions, "KOSQvxIncidentCollectorError", "Quorvex", &QvxLeakTrackerPrintLine);
  });
  // Relaxed order is enough: the count publishes no other data.
  sConstructions.fetch_add(1, std::memory_order_relaxed);
}
