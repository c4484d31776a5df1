/*
 * Keeps the effect of index orders that this process knows of: stream entries with their sizes,
 * and the reserved or released state of two kinds of lock ids. Each order enters through
 * ApplyOrder, whether replayed from the journal or newly recorded, and its kind selects the map it
 * changes. Two byte totals grow beside the entries, one for sizes measured here and one for
 * streams unlocked. Clear drops all of it together, so the totals describe the same period as the
 * entries.
 */
#include "KOSQvxCcMemoryOrders.h"

#include <vector>

#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

// The size in bytes of the cache file of iUrl, or KOSQvxCcUnknownSize.
std::uint64_t MeasureSize(const KOSVVSUrl& iUrl)
{
  std::uint64_t bytes = 0;
  // Any answer but S_OK moves on to the slower route of asking for the sizes of a one-element
  // list.
  if (KOSVvsCacheUtil::GetSizeOfStream(iUrl, bytes) == S_OK) return bytes;
  std::vector<KOSVVSStreamSizes> sizes;
  if (KOSVVSUrlAndStreamManager::GetSizeOfStreams({iUrl}, sizes) == S_OK && sizes.size() == 1)
    return sizes.front().GetStreamSizeByte();
  return KOSQvxCcUnknownSize;
}

}  // namespace

HRESULT KOSQvxCcMemoryOrders::ApplyOrder(KOSQvxCcIndexOrderBase* iOrder)
{
  if (!iOrder) return E_FAIL;
  if (KOSQvxCcLockIndexOrder* lock = iOrder->AsLock()) {
    KOSPlxSR<KOSQvxCcMemoryEntry>& slot = _entries[lock->GetStreamId()];
    const bool made = !slot;
    if (made) slot = KOSPlxSR<KOSQvxCcMemoryEntry>(new KOSQvxCcMemoryEntry(lock->GetStreamId()));
    KOSQvxCcStreamEntry& entry = slot->GetEntry();
    std::uint64_t size = lock->GetSize();
    bool measured = false;
    // The size comes from the order, else from the entry, and the file is measured as a last
    // resort. SetSize then puts the result into the order itself, so a caller that writes the
    // order afterwards writes it with that size.
    if (size == KOSQvxCcUnknownSize) size = entry.GetSize();
    if (size == KOSQvxCcUnknownSize) {
      size = MeasureSize(lock->GetUrl());
      measured = size != KOSQvxCcUnknownSize;
    }
    lock->SetSize(size);
    bool changed = false;
    const HRESULT hr = entry.ApplyLockOrder(lock, changed);
    // Counts a size measured here, and not one that came with the order. Replaying a lock that
    // carries 5000 bytes adds nothing, while a new lock measured at 5000 adds 5000 if the entry
    // changed.
    if (SUCCEEDED(hr) && changed && measured) _sizeAdded += size;
    if (FAILED(hr) && made) _entries.erase(lock->GetStreamId());  // a refused order leaves no trace
    return hr;
  }
  if (KOSQvxCcUnlockIndexOrder* unlock = iOrder->AsUnlock()) {
    const auto found = _entries.find(unlock->GetStreamId());
    // Unlocking a stream that memory does not know succeeds, so the caller can still journal the
    // order for a stream known to the index.
    if (found == _entries.end() || !found->second) return S_OK;
    KOSQvxCcStreamEntry& entry = found->second->GetEntry();
    bool changed = false;
    const HRESULT hr = entry.ApplyUnlockOrder(unlock, changed);
    const std::uint64_t size = entry.GetSize();
    if (changed && size != KOSQvxCcUnknownSize && size >= 1) _sizeUnlocked += static_cast<std::int64_t>(size);
    return hr;
  }
  if (KOSQvxCcLockUnlockLsidOrder* lsid = iOrder->AsLsid()) return _SetState(_lsids, lsid->GetLsid(), lsid->IsLock());
  if (KOSQvxCcDlidIndexOrder* dlid = iOrder->AsDlid()) return _SetState(_dlids, dlid->GetDlid(), dlid->IsLock());
  if (iOrder->AsInvalid() || iOrder->AsRemove()) return S_FALSE;
  return E_FAIL;
}

HRESULT KOSQvxCcMemoryOrders::_SetState(std::unordered_map<KOSUuid, std::uint8_t>& ioIds, const KOSUuid& iId,
                                        bool iLock)
{
  const std::uint8_t state = iLock ? 1 : 0;
  const auto [at, inserted] = ioIds.emplace(iId, state);
  // Repeating the known state gives S_FALSE, which still passes SUCCEEDED.
  if (!inserted && at->second == state) return S_FALSE;
  at->second = state;
  return S_OK;
}

bool KOSQvxCcMemoryOrders::IsLockIdLocked(const KOSUuid& iId, int iKind) const
{
  const auto& ids = iKind == 0 ? _lsids : _dlids;
  if (iKind != 0 && iKind != 1) return false;
  const auto found = ids.find(iId);
  return found != ids.end() && found->second == 1;
}

std::optional<bool> KOSQvxCcMemoryOrders::GetLockIdState(const KOSUuid& iId, int iKind) const
{
  // Kind 0 is the LSIDs, kind 1 the download ids. An empty result means that memory has no
  // opinion, unlike false, which means a known release; the engine asks the index in the first
  // case alone.
  if (iKind != 0 && iKind != 1) return std::nullopt;
  const auto& ids = iKind == 0 ? _lsids : _dlids;
  const auto found = ids.find(iId);
  if (found == ids.end()) return std::nullopt;
  return found->second == 1;
}

KOSPlxSR<KOSQvxCcMemoryEntry>* KOSQvxCcMemoryOrders::FindEntry(const KOSQvxStreamId& iStreamId)
{
  const auto found = _entries.find(iStreamId);
  return found == _entries.end() ? nullptr : &found->second;
}

void KOSQvxCcMemoryOrders::Clear()
{
  _entries.clear();
  _lsids.clear();
  _dlids.clear();
  _sizeAdded = 0;
  _sizeUnlocked = 0;
}
