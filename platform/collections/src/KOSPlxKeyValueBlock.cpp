#include "KOSPlxKeyValueBlock.h"

#include "KOSPlxTextStream.h"

HRESULT KOSPlxKeyValueBlock::SetValueAndMask(const KOSPlxKeyString& iKey, const KOSPlxAny& iValue,
                                             std::uint32_t iMask, int)
{
  auto found = _index.find(iKey);
  if (found != _index.end()) {
    _entries[found->second].value = iValue;
    _entries[found->second].mask = iMask;
    return S_OK;
  }
  _index.emplace(iKey, _entries.size());
  _entries.push_back(Entry{iKey, iValue, iMask});
  return S_OK;
}

const KOSPlxAny* KOSPlxKeyValueBlock::Find(const KOSPlxKeyString& iKey) const
{
  auto found = _index.find(iKey);
  return found == _index.end() ? nullptr : &_entries[found->second].value;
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
  auto found = _index.find(iKey);
  if (found == _index.end()) return E_FAIL;
  oMask = _entries[found->second].mask;
  return S_OK;
}

HRESULT KOSPlxKeyValueBlock::Remove(const KOSPlxKeyString& iKey)
{
  auto found = _index.find(iKey);
  if (found == _index.end()) return E_FAIL;
  std::size_t position = found->second;
  _index.erase(found);
  _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(position));
  for (auto& [key, index] : _index)
    if (index > position) --index;
  return S_OK;
}

void KOSPlxKeyValueBlock::Reserve(int iCount)
{
  if (iCount <= 0) return;
  _entries.reserve(static_cast<std::size_t>(iCount));
  _index.reserve(static_cast<std::size_t>(iCount));
}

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
