#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "HLMSysTrace.h"
#include "KOSIQvxIncidentCollector.h"
#include "KOSMetaClass.h"

// One collected incident: a reference on its error and the number of the
// group it belongs to (0 outside every group).
struct KOSQvxIncidentEntry {
  KOSPlxSR<KOSError> error;
  std::uint32_t level = 0;
};

// The incident collector. Locking: one mutex guards the entries, the level
// stack, the group counter and the current level; it is never held while
// tracing, logging or releasing an error, so those may call back into the
// collector.
class KOSQvxIncidentCollector : public KOSIQvxIncidentCollector {
  KOS_DECLARE_CLASS

 public:
  KOSQvxIncidentCollector();

  KOSPlxSR<KOSError> AddIncidentWithParams(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                           const KOSUnicodeString& iSource, const KOSQvxIncidentParameters& iParameters1,
                                           const KOSQvxIncidentParameters& iParameters2,
                                           const KOSQvxIncidentParameters& iParameters3) override;
  KOSPlxSR<KOSError> AddIncident(const char* iKey, const char* iCatalog, KOSErrorType iType,
                                 const KOSUnicodeString& iSource) override;
  KOSPlxSR<KOSError> CollectError(KOSError* iError, const KOSUnicodeString& iSource) override;
  HRESULT AddError(KOSError* iError) override;
  HRESULT AddIncidentWithObject(const char* iKey, const char* iCatalog, KOSErrorType iType, KOSString iAttachmentName,
                                KOSBaseUnknown* iObject, KOSIQvxIncidentCell_var& oCell) override;
  HRESULT AddIncidentWithText(const char* iKey, const char* iCatalog, KOSErrorType iType, KOSString iAttachmentName,
                              KOSUnicodeString iText, KOSIQvxIncidentCell_var& oCell) override;
  HRESULT GetIterator(const KOSString& iFilter, KOSIQvxIncidentIterator_var& oIterator) override;
  HRESULT Empty() override;
  KOSPlxIter<KOSIQvxIncidentCell> GetCells() override;
  KOSPlxSR<KOSIQvxIncidentCell> GetLastCell() override;

  // For the iterator: the number of entries, and the error of entry
  // iPosition (1-based; empty outside the entries).
  int EntryCount();
  KOSPlxSR<KOSError> EntryError(int iPosition);

  // For the groups. Opening gives the new group's number.
  std::uint32_t OpenGroup();
  void CloseGroup();
  // iLevel 0: the current level.
  void RemoveLevel(std::uint32_t iLevel);
  // iLevel 0: every level.
  KOSPlxIter<KOSIQvxIncidentCell> CellsOfLevel(std::uint32_t iLevel);
  bool HasSevereErrors(std::uint32_t iLevel);
  // Removes the entries of the current level and gives their cells, in
  // order, in one step (so no incident added meanwhile is lost).
  KOSPlxIter<KOSIQvxIncidentCell> TakeCurrentLevel();

  // The severity letter of an error type: F, E, W, I; E for any other.
  static char SeverityLetter(int iType);

 protected:
  ~KOSQvxIncidentCollector() override;

 private:
  enum class KeyKind { Missing, Plain, Composite };
  static KeyKind _CheckKey(const char* iKey, const char* iCatalog);
  // A new incident error (the default one for a missing key), appended and
  // tagged.
  KOSPlxSR<KOSError> _CreateError(const char* iKey, const char* iCatalog, KOSErrorType iType, bool iKnown);
  void _Append(KOSError* iError);
  // iError itself, appended, when its key is known; else a new default error.
  KOSPlxSR<KOSError> _Adopt(KOSError* iError);
  void _TraceNewIncident(KOSError& iError);
  HRESULT _AddWithAttachment(const char* iKey, const char* iCatalog, KOSErrorType iType, const KOSString& iName,
                             const char* iAllowedType, KOSBaseUnknown* iObject, const KOSUnicodeString* iText,
                             KOSIQvxIncidentCell_var& oCell);
  // Entries of iLevel (0: all), under the lock.
  std::vector<KOSQvxIncidentEntry> _EntriesOfLevelLocked(std::uint32_t iLevel) const;
  static KOSPlxIter<KOSIQvxIncidentCell> _CellsOf(const std::vector<KOSQvxIncidentEntry>& iEntries);

  HLMSysTrace* _trace = nullptr;  // channel "NUXError"; null when off
  std::mutex _mutex;
  std::vector<KOSQvxIncidentEntry> _entries;  // in the order of addition
  std::vector<std::uint32_t> _levels;         // open groups, innermost last
  std::uint32_t _groupCounter = 0;            // last group number given
  std::uint32_t _currentLevel = 0;            // innermost open group, 0 for none
};
