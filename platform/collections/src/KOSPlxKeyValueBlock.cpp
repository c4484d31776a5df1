/*
 * Keeps values, each with a mask, in a vector in insertion order, and adds a hash index from key
 * to position once the vector reaches kIndexFrom entries. Lookups, updates and removals go through
 * _Position, which asks the index when it is non-empty and scans the vector otherwise. The index
 * must therefore be either empty or complete, and the setters and Remove keep it so.
 */
#include "KOSPlxKeyValueBlock.h"

#include "KOSPlxTextStream.h"

std::size_t KOSPlxKeyValueBlock::_Position(const KOSPlxKeyString& iKey) const
{
  // A non-empty index covers every entry, so a miss here is final and needs no scan.
  if (!_index.empty()) {
    auto found = _index.find(iKey);
    return found == _index.end() ? kNone : found->second;
  }
  for (std::size_t i = 0; i < _entries.size(); ++i)
    if (_entries[i].key == iKey) return i;
  return kNone;
}

// Builds the index anew, or leaves it empty below kIndexFrom entries, which sends _Position back
// to the scan.
void KOSPlxKeyValueBlock::_Reindex()
{
  _index.clear();
  if (_entries.size() < kIndexFrom) return;
  _index.reserve(_entries.size());
  for (std::size_t i = 0; i < _entries.size(); ++i) _index.emplace(_entries[i].key, i);
}

HRESULT KOSPlxKeyValueBlock::SetValueAndMask(const KOSPlxKeyString& iKey, const KOSPlxAny& iValue,
                                             std::uint32_t iMask, int)
{
  const std::size_t found = _Position(iKey);
  if (found != kNone) {
    _entries[found].value = iValue;
    _entries[found].mask = iMask;
    return S_OK;
  }
  _entries.push_back(Entry{iKey, iValue, iMask});
  // The new entry is last, so a fifth entry is indexed at 4; the first insert to reach kIndexFrom
  // indexes all entries at once.
  if (!_index.empty()) _index.emplace(iKey, _entries.size() - 1);
  else if (_entries.size() >= kIndexFrom) _Reindex();
  return S_OK;
}

HRESULT KOSPlxKeyValueBlock::SetValueAndMask(const KOSPlxKeyString& iKey, KOSPlxAny&& iValue, std::uint32_t iMask,
                                             int)
{
  const std::size_t found = _Position(iKey);
  if (found != kNone) {
    _entries[found].value = std::move(iValue);
    _entries[found].mask = iMask;
    return S_OK;
  }
  _entries.push_back(Entry{iKey, std::move(iValue), iMask});
  if (!_index.empty()) _index.emplace(iKey, _entries.size() - 1);
  else if (_entries.size() >= kIndexFrom) _Reindex();
  return S_OK;
}

// The pointer leads into the vector, so a later insert or Remove can invalidate it.
const KOSPlxAny* KOSPlxKeyValueBlock::Find(const KOSPlxKeyString& iKey) const
{
  const std::size_t found = _Position(iKey);
  return found == kNone ? nullptr : &_entries[found].value;
}

HRESULT KOSPlxKeyValueBlock::GetValue(const KOSPlxKeyString& iKey, KOSPlxAny& oValue) const
{
  const KOSPlxAny* value = Find(iKey);
  if (!value) return E_FAIL;
  oValue = *value;
  return S_OK;
}

HRESULT KOSPlxKeyValueBlock::GetMask(const KOSPlxKeyString& iKey, std::uint32_t& oMask) const
{
  const std::size_t found = _Position(iKey);
  if (found == kNone) return E_FAIL;
  oMask = _entries[found].mask;
  return S_OK;
}

HRESULT KOSPlxKeyValueBlock::Remove(const KOSPlxKeyString& iKey)
{
  const std::size_t position = _Position(iKey);
  if (position == kNone) return E_FAIL;
  _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(position));
  // Erasing moves later entries down: with A, B, C at 0, 1, 2, removing B puts C at 1, and an
  // index still saying 2 would be stale.
  _Reindex();
  return S_OK;
}

void KOSPlxKeyValueBlock::Reserve(int iCount)
{
  if (iCount <= 0) return;
  _entries.reserve(static_cast<std::size_t>(iCount));
}

// Only keys and values go into the map; the masks are left out.
KOSPlxAny KOSPlxKeyValueBlock::ToAny() const
{
  KOSPlxAny map;
  map.MakeEmptyMap();
  for (const Entry& entry : _entries) map.MapSetValue(entry.key, entry.value);
  return map;
}

KOSPlxTextStream& operator<<(KOSPlxTextStream& ioStream, const KOSPlxKeyValueBlock& iBlock)
{
  return ioStream << iBlock.ToAny();
}
