#pragma once

#include <set>

#include "KOSQvxPowerIOIndexBasics.h"

// The life cycle of the single-process index's entries: insert at a cache
// URL's creation, commit with lock ids, find (rescoring), reindex as weak,
// unlock, delete and the release of a local-save id. Same rules as the base:
// E_FAIL for a store that did not open or fails, or a damaged record.
class KOSQvxPowerIOIndexExtended : public KOSQvxPowerIOIndexBasics {
 public:
  using KOSQvxPowerIOIndexBasics::KOSQvxPowerIOIndexBasics;

  // A new entry (score 1/r for a random r in 1..32767) replacing an
  // uncommitted one, whose file goes: 0. E_FAIL over a committed, non-weak entry.
  HRESULT Insert(const KOSQvxStreamId& iId, std::uint32_t iSizeKB, const KOSUnicodeString& iUrl, bool iWeak,
                 bool iUnderTransfer);
  // Commits the entry (its size asked when 0, counted once) with the lock
  // ids: 0; 1 when one was set already; E_FAIL for an id of 27 or more or an
  // absent entry, with nothing changed.
  HRESULT CommitUrlEntryAndLock(const KOSQvxStreamId& iId, const std::set<std::uint32_t>& iLockIds);
  // The URL of a committed entry or one under transfer (oUnderTransfer),
  // rescored and no longer a clean candidate: 0; 1 when absent or neither.
  HRESULT FindCommitedOrUnderTransferUrl(const KOSQvxStreamId& iId, KOSUnicodeString& oUrl, bool& oUnderTransfer);
  // Whether the entry exists committed: 0, or the lookup's failure.
  HRESULT BelongTo(const KOSQvxStreamId& iId, bool& oCommitted);
  // The committed entry becomes weak on iNewUrl and its size leaves the
  // cache size: 0; 1 when absent or not committed.
  HRESULT Reindex(const KOSQvxStreamId& iId, const KOSUnicodeString& iNewUrl);
  // The process no longer needs the stream: removed now (0) or made a clean
  // candidate (InsertEntryDeleteIndex's result); 1 when already a candidate.
  // A file that could not be deleted keeps its entry as a candidate and
  // gives E_FAIL.
  HRESULT DeleteEntry(const KOSQvxStreamId& iId, bool iForce);
  // Drops lock id iLockId: 0; 1 when it does not lock the entry; E_FAIL when
  // the file could not be deleted (the entry stays a candidate).
  HRESULT UnLockEntry(const KOSQvxStreamId& iId, std::uint32_t iLockId);
  // Drops lock id iLockId from every entry: 0 or E_FAIL.
  HRESULT DeleteLocalSave(std::uint32_t iLockId);
};
