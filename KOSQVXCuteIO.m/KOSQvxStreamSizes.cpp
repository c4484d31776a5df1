/*
 * Records a byte size, a cache kind and a flag for each stream, readable by reference or by
 * position. Entries sit in a vector in the order they were added, and an index maps each reference
 * to its position there. Both containers grow and are cleared together, which keeps the positions
 * valid. Lookups by reference end in the same positional read as lookups by number.
 */
#include "KOSQvxStreamSizes.h"

#include <cstdint>
#include <new>

#include "KOSVVSUrlAndStreamManager.h"

KOSQvxStreamSizes::~KOSQvxStreamSizes() = default;

void KOSQvxStreamSizes::AddStreamSizeInByte(const KOSQvxResourceReference& iRef, long long iSizeInBytes,
                                            KOSQvxCioTypeOfCache iKind, bool iFlag)
{
  // The first size recorded for a reference wins; a repeated add changes nothing.
  if (_index.count(iRef)) return;
  KOSPlxSR<Entry> entry(new Entry(iRef, iKind, iSizeInBytes, iFlag));
  // The position is taken before the push: with two entries stored, the third gets 2.
  _index.emplace(iRef, static_cast<int>(_entries.size()));
  _entries.push_back(std::move(entry));
}

HRESULT KOSQvxStreamSizes::Clear()
{
  _index.clear();
  _entries.clear();
  return S_OK;
}

// An unknown reference gives E_FAIL and leaves oKind and oFlag as they were, whereas a bad
// position resets both and gives E_INVALIDARG.
const KOSQvxStreamSizes::Entry* KOSQvxStreamSizes::_Find(const KOSQvxResourceReference& iRef,
                                                         KOSQvxCioTypeOfCache* oKind, bool* oFlag,
                                                         HRESULT& oResult) const
{
  const auto it = _index.find(iRef);
  if (it == _index.end()) {
    oResult = E_FAIL;
    return nullptr;
  }
  return _At(it->second, oKind, nullptr, oFlag, oResult);
}

const KOSQvxStreamSizes::Entry* KOSQvxStreamSizes::_At(int iIndex, KOSQvxCioTypeOfCache* oKind,
                                                       KOSQvxResourceReference* oRef, bool* oFlag,
                                                       HRESULT& oResult) const
{
  if (oKind) *oKind = KOSQvxCioTypeOfCache_None;
  if (oFlag) *oFlag = false;
  if (iIndex < 0 || iIndex >= Size()) {
    oResult = E_INVALIDARG;
    return nullptr;
  }
  const Entry& entry = *_entries[static_cast<std::size_t>(iIndex)];
  if (oKind) *oKind = entry.kind;
  if (oFlag) *oFlag = entry.flag;
  // Written only on success, unlike the kind and flag, which are reset first.
  if (oRef) *oRef = entry.ref;
  oResult = S_OK;
  return &entry;
}

namespace {

// Expects a size that is not negative, since the conversion works on an unsigned value.
long long InKB(long long iBytes)
{
  return static_cast<long long>(VVS::Byte2Kbyte(static_cast<std::uint64_t>(iBytes)));
}

}  // namespace

HRESULT KOSQvxStreamSizes::GetStreamSize(const KOSQvxResourceReference& iRef, long long& oSizeInKB,
                                         KOSQvxCioTypeOfCache* oKind, bool* oFlag) const
{
  // Left unset here because _Find and _At write it on every path. On failure the size output keeps
  // the caller's value.
  HRESULT result;
  if (const Entry* entry = _Find(iRef, oKind, oFlag, result)) oSizeInKB = InKB(entry->bytes);
  return result;
}

HRESULT KOSQvxStreamSizes::GetStreamSizeInByte(const KOSQvxResourceReference& iRef, long long& oSizeInBytes,
                                               KOSQvxCioTypeOfCache* oKind, bool* oFlag) const
{
  HRESULT result;
  if (const Entry* entry = _Find(iRef, oKind, oFlag, result)) oSizeInBytes = entry->bytes;
  return result;
}

HRESULT KOSQvxStreamSizes::GetStreamSize(int iIndex, long long& oSizeInKB, KOSQvxCioTypeOfCache* oKind,
                                         KOSQvxResourceReference* oRef, bool* oFlag) const
{
  HRESULT result;
  if (const Entry* entry = _At(iIndex, oKind, oRef, oFlag, result)) oSizeInKB = InKB(entry->bytes);
  return result;
}

HRESULT KOSQvxStreamSizes::GetStreamSizeInByte(int iIndex, long long& oSizeInBytes, KOSQvxCioTypeOfCache* oKind,
                                               KOSQvxResourceReference* oRef, bool* oFlag) const
{
  HRESULT result;
  if (const Entry* entry = _At(iIndex, oKind, oRef, oFlag, result)) oSizeInBytes = entry->bytes;
  return result;
}
