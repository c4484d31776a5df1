/*
 * Keeps, for one cached stream, its size and the URLs it is known under, each with the ids of the
 * locks that hold it. Lock orders add URLs and ids, unlock orders take ids away, and a URL left
 * without ids stays listed until ExtractUnlockedUrlInfos moves it out. The oChanged flags tell the
 * caller whether an order altered the entry. Marshal and Unmarshal must keep the same field order.
 * Nothing here synchronizes access to an entry.
 */
#include "KOSQvxCcStreamEntry.h"

#include <string>

#include "KOSPlxBinaryItems.h"
#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCioUtils.h"
#include "KOSQvxVariables.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"
#include "KOSWPlxBinaryStream.h"

namespace {

constexpr int kReservedDownloadId = 1;

// Bytes left after the stream's position (0 when they cannot be told).
std::uint64_t BytesLeft(KOSWPlxBinaryStream& ioStream)
{
  std::int64_t size = 0, position = 0;
  if (!ioStream.Get() || FAILED(ioStream.Get()->GetSize(size)) || FAILED(ioStream.Get()->GetPosition(position)))
    return 0;
  // A position past the end gives 0; the plain subtraction would turn into a huge unsigned number.
  return position < size ? static_cast<std::uint64_t>(size - position) : 0;
}

// Array positions start at 1, so 0 from Locate means not found.
bool Holds(const KOSPlxArray<KOSUuid>& iIds, const KOSUuid& iId) { return iIds.Locate(iId) != 0; }

}  // namespace

KOSUnicodeString KOSQvxCcUuidToString(const KOSUuid& iId) { return KOSUnicodeString(iId.ToString()); }

KOSUnicodeString KOSQvxCcDumpStreamIdList(const KOSPlxArray<KOSQvxStreamId>& iIds)
{
  std::string out;
  // Two ids give "#1: a #2: b" and a newline; an empty list gives the newline alone.
  for (int i = 1; i <= iIds.Size(); ++i) {
    if (i > 1) out += ' ';
    out += "#" + std::to_string(i) + ": " + iIds[i].DumpStreamId().ConvertToUTF8();
  }
  out += '\n';
  return KOSUnicodeString(out);
}

void KOSQvxCcRemoveLockIds(KOSPlxArray<KOSUuid>& ioLockIds, const std::set<KOSUuid>& iLockIdSet)
{
  if (iLockIdSet.empty()) return;
  KOSPlxArray<KOSUuid> kept;
  kept.Reserve(ioLockIds.Size());
  for (const KOSUuid& id : ioLockIds)
    if (!iLockIdSet.count(id)) kept.Append(id);
  // With nothing matched the array stays as it is, null ids included. For example, removing {C}
  // from [A, null, B] changes nothing, while removing {A} leaves [B].
  if (kept.Size() == ioLockIds.Size()) return;
  // A pass that removed something drops null ids too (they mark removals).
  ioLockIds.RemoveAll();
  for (const KOSUuid& id : kept)
    if (!id.IsNull()) ioLockIds.Append(id);
}

// URL info ------------------------------------------------------------------

KOSQvxStreamId KOSQvxCcUrlInfo::GetStreamId(const KOSVVSUrl& iUrl)
{
  // The name and number passed with the URL are constant, so within this code the id varies with
  // the URL alone. RemoveUrlInfosOfStreams relies on this to match ids that
  // CollectMissingStreamIds put in a set.
  static const KOSUnicodeString sNull("NULL");
  KOSQvxStreamId id;
  KOSQvxCioUtils::CreateStreamId(iUrl, sNull, 1, &id);
  return id;
}

HRESULT KOSQvxCcUrlInfo::Marshal(KOSWPlxBinaryStream& ioStream) const
{
  KOSUnicodeString text;
  // Converted before the first write, so a URL that cannot be converted adds nothing to the
  // stream.
  const HRESULT hr = _url.ConvertToString(text);
  if (FAILED(hr)) return hr;
  ioStream.WriteString(text);
  return ioStream.WriteUuidArray(_lockIds);
}

HRESULT KOSQvxCcUrlInfo::Unmarshal(KOSWPlxBinaryStream& ioStream)
{
  KOSUnicodeString text;
  KOSPlxArray<KOSUuid> ids;
  ioStream.ReadString(text);
  const HRESULT hr = ioStream.ReadUuidArray(ids);
  // The members are replaced only once the id array has been read; a failure there keeps the old
  // values.
  if (SUCCEEDED(hr)) {
    _lockIds = std::move(ids);
    _url = KOSVVSUrl(text);
  }
  return hr;
}

// Adds the order's ids that are not held yet and adopts its URL if none is set; a different URL is
// refused before any id is touched. Only newly added ids go to ioAddedLockIds, and an id repeated
// in the order is added once.
HRESULT KOSQvxCcUrlInfo::MergeLockOrder(const KOSQvxCcLockIndexOrder* iLockOrder, bool& oChanged,
                                        KOSPlxArray<KOSUuid>* ioAddedLockIds, const KOSIQvxCcLockIdIndex* iIndex)
{
  if (!iLockOrder) return E_FAIL;
  oChanged = false;
  const KOSVVSUrl& url = iLockOrder->GetUrl();
  if (url.IsSet()) {
    if (_url.IsSet() && _url != url) return E_FAIL;
    if (!_url.IsSet()) {
      _url = url;
      oChanged = true;
    }
  }
  const KOSPlxArray<KOSUuid>& orderIds = iLockOrder->GetLockIds();
  bool carriesDownloadId = false;
  for (const KOSUuid& id : orderIds) {
    if (iIndex && !carriesDownloadId && iIndex->GetLockIdKind(id) == kReservedDownloadId) carriesDownloadId = true;
    if (!Holds(_lockIds, id)) {
      _lockIds.Append(id);
      oChanged = true;
      if (ioAddedLockIds) ioAddedLockIds->Append(id);
    }
  }
  // Given an index, an order without an id of the reserved kind drops the ids of that kind held so
  // far. With [A, D] held, D being of that kind, an order for [B] first gives [A, D, B] and then
  // [A, B]. An order that does carry such an id leaves the older ones in place.
  if (iIndex && !carriesDownloadId) {
    // Runs from the end so that a removal does not shift positions still to be visited.
    for (int i = _lockIds.Size(); i >= 1; --i) {
      const KOSUuid id = _lockIds[i];
      if (iIndex->GetLockIdKind(id) == kReservedDownloadId && !Holds(orderIds, id)) {
        _lockIds.RemovePosition(i);
        oChanged = true;  // stored even when nothing else changed
      }
    }
  }
  return S_OK;
}

KOSUnicodeString KOSQvxCcUrlInfo::ToString() const
{
  KOSUnicodeString urlText;
  std::string out = SUCCEEDED(_url.ConvertToString(urlText)) ? urlText.ConvertToUTF8() : std::string("InvalidUrl");
  out += " Sha: " + GetStreamId(_url).DumpStreamId().ConvertToUTF8();
  out += " ; Ctx#" + std::to_string(_lockIds.Size()) + " : ";
  for (int i = 1; i <= _lockIds.Size(); ++i) {
    if (i > 1) out += " ; ";
    out += _lockIds[i].ToString();
  }
  return KOSUnicodeString(out);
}

// Stream entry --------------------------------------------------------------

HRESULT KOSQvxCcStreamEntry::Marshal(KOSWPlxBinaryStream& ioStream) const
{
  ioStream.WriteSize64(_size);
  HRESULT hr = ioStream.WriteInt(_urlInfos.Size());
  if (_urlInfos.IsEmpty()) return FAILED(hr) ? hr : S_OK;
  for (const KOSQvxCcUrlInfo& info : _urlInfos)
    if (FAILED(hr = info.Marshal(ioStream))) break;
  return hr;
}

HRESULT KOSQvxCcStreamEntry::Unmarshal(KOSWPlxBinaryStream& ioStream)
{
  std::uint64_t size = 0;
  std::int32_t count = 0;
  ioStream.ReadSize64(size);
  HRESULT hr = ioStream.ReadInt(count);
  if (FAILED(hr)) return hr;
  // Each URL info takes at least its two counts.
  constexpr std::uint64_t kMinInfo = 2 * KOSPlxBinaryItems::kSizeSize;
  // Checked before Reserve, so a damaged count cannot ask for a huge allocation. If kSizeSize were
  // 4, each info would need 8 bytes, and a count of 10 with 79 bytes left would be refused. When
  // the bytes left cannot be told, only a count of 0 passes.
  if (count < 0 || static_cast<std::uint64_t>(count) * kMinInfo > BytesLeft(ioStream)) return E_FAIL;
  KOSPlxArray<KOSQvxCcUrlInfo> infos;
  infos.Reserve(count);
  for (std::int32_t i = 0; i < count; ++i) {
    KOSQvxCcUrlInfo info;
    if (FAILED(hr = info.Unmarshal(ioStream))) return hr;
    infos.Append(std::move(info));
  }
  // Assigned after the whole list has been read, so a failure halfway leaves the entry unchanged.
  _urlInfos = std::move(infos);
  _size = size;
  return S_OK;
}

HRESULT KOSQvxCcStreamEntry::ApplyLockOrder(const KOSQvxCcLockIndexOrder* iLockOrder, bool& oChanged,
                                            KOSPlxArray<KOSUuid>* ioAddedLockIds, bool* oNewUrl,
                                            const KOSIQvxCcLockIdIndex* iIndex)
{
  if (oNewUrl) *oNewUrl = false;
  if (!iLockOrder || !iLockOrder->GetUrl().IsSet()) return E_FAIL;
  oChanged = false;
  const std::uint64_t orderSize = iLockOrder->GetSize();
  // Sizes conflict only when both are known; an unknown one on either side is accepted, and the
  // entry learns its size from the order further down.
  if (_size != KOSQvxCcUnknownSize && orderSize != KOSQvxCcUnknownSize && orderSize != _size) return E_FAIL;

  int at = 0;
  for (int i = 1; i <= _urlInfos.Size() && !at; ++i)
    if (_urlInfos[i].GetUrl() == iLockOrder->GetUrl()) at = i;
  // Merged on a copy, so that a refused merge leaves the entry as it was.
  KOSQvxCcUrlInfo merged = at ? _urlInfos[at] : KOSQvxCcUrlInfo();
  bool mergeChanged = false;
  const HRESULT hr = merged.MergeLockOrder(iLockOrder, mergeChanged, ioAddedLockIds, iIndex);
  if (FAILED(hr)) return hr;

  if (_size == KOSQvxCcUnknownSize && orderSize != KOSQvxCcUnknownSize) {
    _size = orderSize;
    oChanged = true;
  }
  if (!at) {
    _urlInfos.Append(std::move(merged));
    oChanged = true;
    if (oNewUrl) *oNewUrl = true;
  } else if (mergeChanged) {
    _urlInfos[at] = std::move(merged);
  }
  if (mergeChanged) oChanged = true;
  return hr;
}

// Takes the id out of every URL info that holds it. An id found nowhere still gives S_OK, with
// oChanged false.
HRESULT KOSQvxCcStreamEntry::ApplyUnlockOrder(const KOSQvxCcUnlockIndexOrder* iUnlockOrder, bool& oChanged)
{
  oChanged = false;
  if (!iUnlockOrder) return E_FAIL;
  for (KOSQvxCcUrlInfo& info : _urlInfos)
    if (info.GetLockIds().RemoveValue(iUnlockOrder->GetLockId())) oChanged = true;
  return S_OK;
}

// The first info holding the preferred id wins outright; otherwise the one with the most ids does,
// the earliest on a tie. Id counts of 1, 3 and 3 choose the second. With iOnlyOne, an entry with
// several URLs fails instead of choosing.
HRESULT KOSQvxCcStreamEntry::ChooseUrlInfo(KOSQvxCcUrlInfo& oUrlInfo, bool iOnlyOne,
                                           const KOSUuid* iPreferredLockId) const
{
  if (_urlInfos.IsEmpty() || (iOnlyOne && _urlInfos.Size() != 1)) return E_FAIL;
  int chosen = 0;
  for (int i = 1; i <= _urlInfos.Size(); ++i) {
    const KOSPlxArray<KOSUuid>& ids = _urlInfos[i].GetLockIds();
    if (iPreferredLockId && Holds(ids, *iPreferredLockId)) {
      chosen = i;
      break;
    }
    if (!chosen || ids.Size() > _urlInfos[chosen].GetLockIds().Size()) chosen = i;
  }
  oUrlInfo = _urlInfos[chosen];
  return S_OK;
}

// Reports the first URL info without lock ids; oUrlInfo may be null when only the answer matters.
bool KOSQvxCcStreamEntry::FindUnlockedUrlInfo(KOSQvxCcUrlInfo* oUrlInfo) const
{
  for (const KOSQvxCcUrlInfo& info : _urlInfos)
    if (info.GetLockIds().IsEmpty()) {
      if (oUrlInfo) *oUrlInfo = info;
      return true;
    }
  return false;
}

bool KOSQvxCcStreamEntry::ExtractUnlockedUrlInfos(KOSPlxArray<KOSQvxCcUrlInfo>& ioRemoved)
{
  KOSPlxArray<KOSQvxCcUrlInfo> kept;
  for (KOSQvxCcUrlInfo& info : _urlInfos) {
    if (info.GetLockIds().IsEmpty()) ioRemoved.Append(std::move(info));
    else kept.Append(std::move(info));
  }
  // True means that nothing was extracted: three infos with one unlocked keep two and give false.
  // It has to be computed before _urlInfos is replaced, as the sizes would then be equal.
  const bool noneMoved = kept.Size() == _urlInfos.Size();
  _urlInfos = std::move(kept);
  return noneMoved;
}

HRESULT KOSQvxCcStreamEntry::RemoveUrlInfosOfStreams(const std::set<KOSQvxStreamId>& iStreamIds)
{
  // An empty set is an error, but a set that matches no URL gives S_OK. The entry may end up with
  // no URL at all.
  if (iStreamIds.empty()) return E_FAIL;
  KOSPlxArray<KOSQvxCcUrlInfo> kept;
  for (KOSQvxCcUrlInfo& info : _urlInfos)
    if (!iStreamIds.count(KOSQvxCcUrlInfo::GetStreamId(info.GetUrl()))) kept.Append(std::move(info));
  _urlInfos = std::move(kept);
  return S_OK;
}

HRESULT KOSQvxCcStreamEntry::CollectMissingStreamIds(std::set<KOSQvxStreamId>& ioStreamIdSet) const
{
  const bool throughManager = KOSQvxVariables::DoNotCallArchivesSessionDirectly();
  for (const KOSQvxCcUrlInfo& info : _urlInfos) {
    const HRESULT hr = throughManager ? KOSVVSUrlAndStreamManager::QueryUrl(info.GetUrl())
                                      : KOSVvsCacheUtil::QueryUrl(info.GetUrl());
    // Any result other than S_OK counts as missing, including S_FALSE and failed queries. Ids are
    // only added, so one set can gather the results of several entries.
    if (hr != S_OK) ioStreamIdSet.insert(KOSQvxCcUrlInfo::GetStreamId(info.GetUrl()));
  }
  return S_OK;
}

void KOSQvxCcStreamEntry::Dump(KOSUnicodeString& oText, int iIndent) const
{
  const std::string indent(static_cast<std::size_t>(iIndent > 0 ? iIndent : 0), ' ');
  // The size is printed as signed, so a value with all bits set shows as -1.
  std::string out = indent + "SizeCacheUrl(" + std::to_string(static_cast<std::int64_t>(_size)) + ")\n";
  for (int i = 1; i <= _urlInfos.Size(); ++i)
    out += indent + "UI[" + std::to_string(i) + "]" + _urlInfos[i].ToString().ConvertToUTF8() + "\n";
  oText = KOSUnicodeString(out);
}
