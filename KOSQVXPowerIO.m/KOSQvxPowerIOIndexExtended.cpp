#include "KOSQvxPowerIOIndexExtended.h"

#include <cstdlib>

#include "KOSFatalCheck.h"
#include "tagdbItr.h"

namespace {

using Met = KOSQvxPowerIOEntryMetadata;

void TakeOff(std::uint64_t& ioTotal, std::uint64_t iSize) { ioTotal = ioTotal > iSize ? ioTotal - iSize : 0; }

}  // namespace

HRESULT KOSQvxPowerIOIndexExtended::Insert(const KOSQvxStreamId& iId, std::uint32_t iSizeKB,
                                           const KOSUnicodeString& iUrl, bool iWeak, bool iUnderTransfer)
{
  KOSQvxPowerIOEntry old;
  const HRESULT found = GetMainEntryRecord(iId, old);
  if (FAILED(found)) return found;
  if (found == S_OK && !old.met.Is(Met::kWeak)) {
    // A committed stream is never replaced: its file is in use by the cache.
    if (old.met.Is(Met::kCommited)) return E_FAIL;
    _DeleteFile(iId, old.url);
  }
  const std::uint32_t now = Now();
  // The generator's first 15 bits: glibc's range is wider than 0..32767.
  int r = std::rand() & 0x7FFF;
  if (r < 32767) r += 1;
  KOSQvxPowerIOEntry entry;
  entry.met.firstAccess = entry.met.lastAccess = now;
  entry.met.hits = 1;
  entry.met.score = 1.0 / r;
  entry.met.size = iSizeKB;
  entry.met.Rescore();
  entry.met.lock = (iWeak ? Met::kWeak : 0u) | (iUnderTransfer ? Met::kUnderTransfer : 0u);
  entry.url = iUrl.ConvertToUTF8();
  return PutMainEntryRecord(iId, entry);
}

HRESULT KOSQvxPowerIOIndexExtended::CommitUrlEntryAndLock(const KOSQvxStreamId& iId,
                                                          const std::set<std::uint32_t>& iLockIds)
{
  // The ids first: a refused commit counts nothing, so a retry counts once.
  for (std::uint32_t id : iLockIds)
    if (id >= Met::kLockIds) return E_FAIL;
  KOSQvxPowerIOEntry entry;
  const HRESULT found = GetMainEntryRecord(iId, entry);
  if (FAILED(found)) return found;
  if (found == S_FALSE) return E_FAIL;
  if (entry.met.size == 0) UpdateSize(iId, entry);
  const bool weak = entry.met.Is(Met::kWeak);
  const bool newlyCommitted = !entry.met.Is(Met::kCommited);
  entry.met.Set(Met::kCommited, true);
  bool already = false;
  for (std::uint32_t id : iLockIds) {
    if (entry.met.lock & Met::LockBit(id)) already = true;
    entry.met.lock |= Met::LockBit(id);
  }
  if (FAILED(PutMainEntryRecord(iId, entry))) return E_FAIL;
  if (weak) {
    ++_nbWeak;
  } else if (newlyCommitted) {
    _size += entry.met.size;
    _sizeDownloaded += entry.met.size;
  }
  return already ? S_FALSE : S_OK;
}

HRESULT KOSQvxPowerIOIndexExtended::FindCommitedOrUnderTransferUrl(const KOSQvxStreamId& iId,
                                                                   KOSUnicodeString& oUrl, bool& oUnderTransfer)
{
  oUnderTransfer = false;
  oUrl = KOSUnicodeString();
  KOSQvxPowerIOEntry entry;
  const HRESULT found = GetMainEntryRecord(iId, entry);
  if (FAILED(found)) return found;
  if (found == S_FALSE) {
    ++_nbMissed;
    return S_FALSE;
  }
  bool underTransfer = false;
  if (!entry.met.Is(Met::kCommited)) {
    if (!entry.met.Is(Met::kUnderTransfer)) {
      ++_nbMissed;
      return S_FALSE;
    }
    underTransfer = true;
  }
  const std::uint32_t now = Now();
  const double candidateScore = entry.met.normalizedScore;
  const bool wasCandidate = entry.met.Is(Met::kCleanable) && !entry.met.Is(Met::kWeak);
  entry.met.Set(Met::kCleanable, false);
  entry.met.hits += 1;
  if (_hitNormalizer < entry.met.hits + 1) _hitNormalizer = entry.met.hits + 1;
  entry.met.score = Score(entry.met.score, entry.met.firstAccess, entry.met.lastAccess, now, entry.met.hits);
  entry.met.lastAccess = now;
  entry.met.Rescore();
  if (FAILED(PutMainEntryRecord(iId, entry))) return E_FAIL;
  // A stream used again is no longer a clean candidate.
  if (wasCandidate) _dbDelete->DeleteEntry(candidateScore, iId.GetBytes());
  oUrl = KOSUnicodeString(entry.url);
  oUnderTransfer = underTransfer;
  ++_nbFound;
  _sizeFound += entry.met.size;
  return S_OK;
}

HRESULT KOSQvxPowerIOIndexExtended::BelongTo(const KOSQvxStreamId& iId, bool& oCommitted)
{
  oCommitted = false;
  KOSQvxPowerIOEntry entry;
  const HRESULT found = GetMainEntryRecord(iId, entry);
  if (found == S_FALSE) return S_OK;
  if (FAILED(found)) return found;
  oCommitted = entry.met.Is(Met::kCommited);
  return S_OK;
}

HRESULT KOSQvxPowerIOIndexExtended::Reindex(const KOSQvxStreamId& iId, const KOSUnicodeString& iNewUrl)
{
  KOSQvxPowerIOEntry entry;
  const HRESULT found = GetMainEntryRecord(iId, entry);
  if (FAILED(found)) return found;
  if (found == S_FALSE || !entry.met.Is(Met::kCommited)) return S_FALSE;
  const bool wasWeak = entry.met.Is(Met::kWeak);
  entry.url = iNewUrl.ConvertToUTF8();
  entry.met.Set(Met::kWeak, true);
  if (FAILED(PutMainEntryRecord(iId, entry))) return E_FAIL;
  if (!wasWeak) {
    ++_nbWeak;
    TakeOff(_size, entry.met.size);
    TakeOff(_sizeDownloaded, entry.met.size);
  }
  return S_OK;
}

HRESULT KOSQvxPowerIOIndexExtended::DeleteEntry(const KOSQvxStreamId& iId, bool iForce)
{
  KOSQvxPowerIOEntry entry;
  const HRESULT found = GetMainEntryRecord(iId, entry);
  if (found != S_OK) return found;
  if (entry.met.Is(Met::kCleanable)) return S_FALSE;
  const bool weak = entry.met.Is(Met::kWeak);
  const bool locked = entry.met.IsLocked();
  const bool now = !(weak && locked) && (iForce ? !locked : (weak || _strg == 2)) && (_strg != 2 || !locked);
  auto defer = [&] {
    const HRESULT hr = InsertEntryDeleteIndex(iId, entry);
    _isUpdated = true;
    return hr;
  };
  if (!now) return defer();
  if (!weak) {
    const HRESULT deleted = _DeleteFile(iId, entry.url);
    if (deleted == S_FALSE) return defer();
    // A file that could not be deleted stays findable as a candidate.
    if (FAILED(deleted)) {
      defer();
      return E_FAIL;
    }
    if (entry.met.Is(Met::kCommited)) TakeOff(_size, entry.met.size);
    if (_hitNormalizer == entry.met.hits + 1) _hitNormalizer = 2;
  }
  return DeleteMainEntryRecord(iId);
}

HRESULT KOSQvxPowerIOIndexExtended::UnLockEntry(const KOSQvxStreamId& iId, std::uint32_t iLockId)
{
  if (iLockId >= Met::kLockIds) return S_FALSE;
  KOSQvxPowerIOEntry entry;
  const HRESULT found = GetMainEntryRecord(iId, entry);
  if (FAILED(found)) return found;
  if (found == S_FALSE || !(entry.met.lock & Met::LockBit(iLockId))) return S_FALSE;
  entry.met.lock &= ~Met::LockBit(iLockId);
  if (entry.met.IsLocked() || !entry.met.Is(Met::kCleanable)) return PutMainEntryRecord(iId, entry);
  if (entry.met.Is(Met::kWeak)) return DeleteMainEntryRecord(iId);
  if (_strg != 2) return PutMainEntryRecord(iId, entry);
  const HRESULT deleted = _DeleteFile(iId, entry.url);
  if (deleted == S_FALSE) return PutMainEntryRecord(iId, entry);
  if (FAILED(deleted)) {
    // Kept, unlocked, as a candidate for a later clean.
    PutMainEntryRecord(iId, entry);
    return E_FAIL;
  }
  if (entry.met.Is(Met::kCommited)) TakeOff(_size, entry.met.size);
  _dbDelete->DeleteEntry(entry.met.normalizedScore, iId.GetBytes());
  return DeleteMainEntryRecord(iId);
}

HRESULT KOSQvxPowerIOIndexExtended::DeleteLocalSave(std::uint32_t iLockId)
{
  if (!_Ready()) return E_FAIL;
  if (iLockId >= Met::kLockIds) return S_OK;
  const char zero[KOSQvxStreamId::kSize] = {};
  Iterator itr(*_dbMain, Tagdb::tagdbShaStringKey::newInstance(zero));
  for (;;) {
    int found = 0;
    if (itr.next(found) != Tagdb::Ok) return E_FAIL;
    if (!found) return S_OK;
    Tagdb::tagdbBlobRecordDouble* rec = nullptr;
    if (itr.get(rec) != Tagdb::Ok || !rec) return E_FAIL;
    const void* bytes = nullptr;
    int length = 0;
    rec->getData(bytes, length);
    KOSQvxPowerIOEntry entry;
    if (!entry.Read(bytes, length)) return E_FAIL;
    if (!(entry.met.lock & Met::LockBit(iLockId))) continue;
    entry.met.lock &= ~Met::LockBit(iLockId);
    if (!entry.met.IsLocked() && entry.met.Is(Met::kCleanable) && entry.met.Is(Met::kWeak)) {
      if (itr._set(nullptr) != Tagdb::Ok) return E_FAIL;
      continue;
    }
    char* buffer = entry.Write(length);
    KOS_NULL_CHECK(buffer);
    if (itr.set(Tagdb::tagdbBlobRecordDouble::newInstance(buffer, length, Tagdb::True)) != Tagdb::Ok) return E_FAIL;
  }
}
