#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCcStreamEntry.h"
#include "KOSQvxStreamId.h"
#include "KOSUuid.h"

// A stream's entry as this process knows it beyond the index: its id and
// its index record. No journal form.
class KOSQvxCcMemoryEntry final : public KOSQvxCcIndexOrderBase {
 public:
  // With iEntry copied, else with no URL and an unknown size.
  explicit KOSQvxCcMemoryEntry(const KOSQvxStreamId& iStreamId, const KOSQvxCcStreamEntry* iEntry = nullptr)
      : _streamId(iStreamId)
  {
    if (iEntry) _entry = *iEntry;
  }
  const KOSQvxStreamId& GetStreamId() const { return _streamId; }
  KOSQvxCcStreamEntry& GetEntry() { return _entry; }
  const KOSQvxCcStreamEntry& GetEntry() const { return _entry; }

 private:
  KOSQvxStreamId _streamId;
  KOSQvxCcStreamEntry _entry;
};

// The orders of one engine not yet in the index: what this process recorded,
// or replayed from the current journal, since the last index switch. Owned by
// the engine and used under its cache transaction only; no lock.
class KOSQvxCcMemoryOrders {
 public:
  using Entries = std::unordered_map<KOSQvxStreamId, KOSPlxSR<KOSQvxCcMemoryEntry>>;

  KOSQvxCcMemoryOrders() = default;
  virtual ~KOSQvxCcMemoryOrders() = default;
  KOSQvxCcMemoryOrders(const KOSQvxCcMemoryOrders&) = delete;
  KOSQvxCcMemoryOrders& operator=(const KOSQvxCcMemoryOrders&) = delete;

  // Applies one order. LOCK: into the stream's entry (made when absent); an
  // unknown size is the entry's, else measured from the cache file, and the
  // size found is stored in the order; a size measured here and applied counts
  // in size added. UNLOCK: 0 without an entry; a removal counts the entry's
  // size in size unlocked. LSID, DLID: S_FALSE when the id is already in that
  // state, else 0. INVALID, REMOVE: S_FALSE, nothing changes. 0x80004005 for
  // a null or another order, or what the entry refused.
  HRESULT ApplyOrder(KOSQvxCcIndexOrderBase* iOrder);

  // True when iId is reserved: iKind 0 among the local-save ids, 1 among the
  // download ids.
  bool IsLockIdLocked(const KOSUuid& iId, int iKind) const;
  // What the orders here say of iId (true reserved, false released), or
  // nothing when they do not name it.
  std::optional<bool> GetLockIdState(const KOSUuid& iId, int iKind) const;
  // The stream's slot in the entries, or null.
  KOSPlxSR<KOSQvxCcMemoryEntry>* FindEntry(const KOSQvxStreamId& iStreamId);
  Entries& GetEntries() { return _entries; }
  const std::unordered_map<KOSUuid, std::uint8_t>& GetLocalSaveIds() const { return _lsids; }
  const std::unordered_map<KOSUuid, std::uint8_t>& GetDownloadIds() const { return _dlids; }

  std::uint64_t GetSizeAdded() const { return _sizeAdded; }
  std::int64_t GetSizeUnlocked() const { return _sizeUnlocked; }
  // Forgets everything (after another process switched the index).
  void Clear();

 private:
  static HRESULT _SetState(std::unordered_map<KOSUuid, std::uint8_t>& ioIds, const KOSUuid& iId, bool iLock);

  Entries _entries;
  std::unordered_map<KOSUuid, std::uint8_t> _lsids;  // 1 reserved, 0 released
  std::unordered_map<KOSUuid, std::uint8_t> _dlids;
  std::uint64_t _sizeAdded = 0;    // bytes of streams committed here and measured here
  std::int64_t _sizeUnlocked = 0;  // bytes of streams whose lock was released
};
