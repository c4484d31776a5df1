#pragma once

#include <cstdint>

#include "KOSError.h"
#include "KOSIQvxIncidentCell.h"
#include "KOSIQvxIncidentCollector.h"
#include "KOSPlxIter.h"
#include "KOSPlxSR.h"
#include "KOSQvxExport.h"

// Brackets an operation: the incidents that the process's collector gathers
// while the group is open belong to it. Groups nest; when one closes, its
// incidents pass to the enclosing group. Groups must end in the reverse
// order of their making: the destructor closes the collector's innermost
// open group, whichever object is destroyed (a copy too). A group belongs to
// one thread; the collector it works on is shared and locked.
class KOSQVX_EXPORT KOSQvxIncidentGroup {
 public:
  // Opens a group.
  KOSQvxIncidentGroup();
  // Copies the group number; opens nothing.
  KOSQvxIncidentGroup(const KOSQvxIncidentGroup& iOther) = default;
  KOSQvxIncidentGroup& operator=(const KOSQvxIncidentGroup& iOther) = default;
  // Closes the collector's innermost open group.
  virtual ~KOSQvxIncidentGroup();

  // Drops the group's incidents (nothing once the group was closed).
  void Empty();
  // A snapshot of the cells of the group's incidents.
  KOSPlxIter<KOSIQvxIncidentCell> Iterator();
  // True when one of the group's incidents is a fatal error or an error.
  bool SevereErrors();

  // Replaces the incidents of the innermost open group by one new incident
  // whose source lists their keys (then iSource) and whose details gather
  // theirs. oHR is always a failure: iHR when it is a failure other than
  // E_FAIL, else the failure the incidents carry, else E_FAIL. The summary;
  // empty while the thread is inhibited (the incidents are dropped anyway).
  KOSPlxSR<KOSError> Summarize(HRESULT iHR, const char* iKey, const char* iCatalog, KOSErrorType iType,
                               const KOSUnicodeString& iSource, const KOSQvxIncidentParameters& iParameters1,
                               const KOSQvxIncidentParameters& iParameters2, const KOSQvxIncidentParameters& iParameters3,
                               HRESULT& oHR);
  KOSPlxSR<KOSError> Summarize(HRESULT iHR, const char* iKey, const char* iCatalog, KOSErrorType iType,
                               const KOSUnicodeString& iSource, HRESULT& oHR);

  std::uint32_t GetLevel() const { return _level; }

 private:
  std::uint32_t _level;  // the group number, never 0
};
