// Cleaning, flushing and the start-up checks of the single-process index.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KOSAsyncTrace.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSQvxPowerIOIndexBasics.h"
#include "KOSQvxPowerIOIndexTraces.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSSysLog.h"
#include "tagdbItr.h"

namespace {

using Met = KOSQvxPowerIOEntryMetadata;

void TakeOff(std::uint64_t& ioTotal, std::uint64_t iSize) { ioTotal = ioTotal > iSize ? ioTotal - iSize : 0; }

KOSAsync::Trace& PioTrace()
{
  static KOSAsync::Trace sTrace("PIO", 0);
  return sTrace;
}

const char* Bool(bool iValue) { return iValue ? "TRUE" : "FALSE"; }

// Decided once per process: flush failures go to the abend log in the
// development stage unless "TagdbNoAssertOnError" is set.
bool AbendOnFlushFailure()
{
  static const bool sAbend = KOSDevelopmentStage() != 0 && KOSGetEnv("TagdbNoAssertOnError") == nullptr;
  return sAbend;
}

// Reads the record at the iterator: false for a position without a record or
// a damaged one.
bool ReadAt(KOSQvxPowerIOIndexBasics::Iterator& ioItr, KOSQvxPowerIOEntry& oEntry, KOSQvxStreamId& oId)
{
  Tagdb::tagdbBlobRecordDouble* rec = nullptr;
  if (ioItr.get(rec) != Tagdb::Ok || !rec) return false;
  Tagdb::tagdbShaStringKey* key = ioItr.getKey();
  if (!key || !key->getString()) return false;
  std::memcpy(oId._bytes, key->getString(), KOSQvxStreamId::kSize);
  const void* bytes = nullptr;
  int length = 0;
  rec->getData(bytes, length);
  return oEntry.Read(bytes, length);
}

Tagdb::tagdbShaStringKey* ZeroKey()
{
  const char zero[KOSQvxStreamId::kSize] = {};
  return Tagdb::tagdbShaStringKey::newInstance(zero);
}

}  // namespace

HRESULT KOSQvxPowerIOIndexBasics::Clean(std::uint32_t iMode, std::uint64_t iTargetKB)
{
  if (!_Ready()) return E_FAIL;
  if (!_isUpdated) return S_OK;
  KOSQvxPowerIOIndexDeleteIterator* raw = nullptr;
  if (_dbDelete->GetIterator(&raw) != S_OK || !raw) return E_FAIL;
  const std::unique_ptr<KOSQvxPowerIOIndexDeleteIterator> itr(raw);
  _hitNormalizer = 2;
  HRESULT hr = S_FALSE;
  std::uint64_t visited = 0, cleaned = 0, removed = 0;
  bool deleteFailed = false;
  while (itr->Next() == S_OK) {
    ++visited;
    double score = 0;
    const std::uint8_t* sha = nullptr;
    if (itr->Get(score, &sha) != S_OK || !sha) break;
    KOSQvxStreamId id;
    std::memcpy(id._bytes, sha, KOSQvxStreamId::kSize);
    KOSQvxPowerIOEntry entry;
    if (GetMainEntryRecord(id, entry) != S_OK) {
      itr->DeleteCurrent();
      continue;
    }
    const Met& met = entry.met;
    if (met.IsLocked() || met.Is(Met::kWeak) || (met.Is(Met::kUnderTransfer) && !met.Is(Met::kCommited))) continue;
    const HRESULT deleted = _DeleteFile(id, entry.url);
    if (deleted == S_FALSE) continue;
    // A file that could not be deleted keeps its entry as a candidate.
    if (FAILED(deleted)) {
      deleteFailed = true;
      continue;
    }
    if (met.Is(Met::kCommited)) TakeOff(_size, met.size);
    cleaned += met.size;
    ++removed;
    DeleteMainEntryRecord(id);
    itr->DeleteCurrent();
    if (iMode == 1 && cleaned >= iTargetKB) {
      hr = S_OK;
      break;
    }
  }
  const bool committed = _CommitAndRestart();
  if (iMode == 0) {
    _isUpdated = false;
    hr = removed > 0 ? S_OK : S_FALSE;
  } else if (iMode == 1 && hr == S_FALSE) {
    _isUpdated = false;
  }
  if (!committed || deleteFailed) hr = E_FAIL;
  PioTrace().StartNewTrace(KOSAsync::TraceError)
      << "Clean PV1 NbVisited:" << static_cast<unsigned long long>(visited)
      << " SizeCleaned:" << static_cast<unsigned long long>(cleaned) << " _isUpdated:" << Bool(_isUpdated)
      << " mode:" << iMode << " hr:" << KOSAsync::HR2Trace(hr) << KOSAsync::EoT();
  return hr;
}

HRESULT KOSQvxPowerIOIndexBasics::Flush()
{
  if (!_Ready()) return E_FAIL;
  bool clean = true;
  std::uint64_t target = 0;
  if (_strg == 0) {
    clean = _maxSize <= _size;
  } else if (_strg == 1) {
    clean = static_cast<double>(_size) >= 0.8 * static_cast<double>(_maxSize);
    target = static_cast<std::uint64_t>(0.1 * static_cast<double>(_maxSize));
  }
  PioTrace().StartNewTrace(KOSAsync::TraceError)
      << "Flush PV1 CleanStreams:" << Bool(clean) << " _strg:" << _strg
      << " _size:" << static_cast<unsigned long long>(_size)
      << " _maxSize:" << static_cast<unsigned long long>(_maxSize) << " _isUpdated:" << Bool(_isUpdated)
      << KOSAsync::EoT();
  if (clean) Clean(_strg, target);
  if (_CommitAndRestart() && _dbDelete->Flush() == S_OK) return S_OK;
  if (AbendOnFlushFailure())
    KOSSysLogAbend("Internal error of the stream cache: its index could not be written. Please send the abend "
                   "trace and the content of the cache directory.");
  return E_FAIL;
}

HRESULT KOSQvxPowerIOIndexBasics::MakeCacheCleanableMemory(std::uint32_t iReleasedMask, bool iCheck)
{
  if (!_Ready()) return E_FAIL;
  static std::uint64_t sCounter = 0;  // the scan's own sequence of separations
  const std::uint32_t releasedBits = (iReleasedMask & ((1u << Met::kLockIds) - 1)) << Met::kLockShift;
  std::uint64_t computed = 0;
  HRESULT hr = S_OK;
  {
    Iterator itr(*_dbMain, ZeroKey());
    for (;;) {
      int found = 0;
      if (itr.next(found) != Tagdb::Ok) {
        hr = E_FAIL;
        break;
      }
      if (!found) break;
      KOSQvxPowerIOEntry entry;
      KOSQvxStreamId id;
      if (!ReadAt(itr, entry, id)) {
        hr = E_FAIL;
        break;
      }
      Met& met = entry.met;
      const bool weak = met.Is(Met::kWeak);
      if (iCheck && met.Is(Met::kUnderTransfer) && !met.Is(Met::kCommited)) continue;
      if (met.Is(Met::kCommited) && (weak || _checkFiles || iCheck) && !_FileExists(id, entry.url)) {
        if (!weak) {
          KOSQvxPowerIOIndexXmlNote("CacheWARNING", "Error",
                                    "file in cache not present on disk : " + _LongUrl(id, entry.url).ConvertToUTF8());
          TakeOff(_size, met.size);
          if (iCheck)
            KOSSysLogAbend("A file of the stream cache is missing from the disk. Please send the content of the "
                           "cache directory and a description of your actions (raised in development mode only).");
        }
        if (itr._set(nullptr) != Tagdb::Ok) {
          hr = E_FAIL;
          break;
        }
        continue;
      }
      if (!met.Is(Met::kCleanable) || (met.lock & releasedBits) || _dbDelete->FindScore(met.normalizedScore) == S_OK) {
        met.lock &= ~releasedBits;
        if (!weak) {
          double score = met.normalizedScore;
          while (_dbDelete->FindScore(score) == S_OK) {
            score += static_cast<double>(sCounter) * 2.220446049250313e-16;
            ++sCounter;
          }
          _dbDelete->Insert(score, id.GetBytes());
          met.normalizedScore = score;
        }
        met.Set(Met::kCleanable, true);
        int length = 0;
        char* buffer = entry.Write(length);
        KOS_NULL_CHECK(buffer);
        if (itr.set(Tagdb::tagdbBlobRecordDouble::newInstance(buffer, length, Tagdb::True)) != Tagdb::Ok) {
          hr = E_FAIL;
          break;
        }
      } else if (!weak) {
        _dbDelete->Insert(met.normalizedScore, id.GetBytes());
      }
      if (!weak) computed += met.size;
    }
  }
  if (hr == S_OK && _size != computed) {
    KOSQvxPowerIOIndexXmlNote("CacheWARNING", "Info",
                              "Cache Size in property =" + std::to_string(_size) +
                                  " and size computed is = " + std::to_string(computed));
    _size = computed;
  }
  if (hr != S_OK) KOSQvxPowerIOIndexXmlNote("CacheWARNING", "Info", "Main Index  Incoherent");
  return hr;
}

HRESULT KOSQvxPowerIOIndexBasics::CheckCacheCoherency(std::uint32_t iReleasedMask, bool iCheck)
{
  if (!_dbDelete || !_dbMain) return E_FAIL;
  HRESULT hr = E_FAIL;
  const char* text = "Cache InCoherent";
  auto reopen = [this] {
    _dbMain->close();
    _opened = _OpenMain();
  };
  if (iCheck) reopen();
  if (_opened && MakeCacheCleanableMemory(iReleasedMask, iCheck) == S_OK) {
    hr = S_OK;
    _isUpdated = true;
    if (_strg == 2) Clean(0, 0);
    text = "Cache Coherent";
  }
  if (iCheck && _opened) {
    _dbMain->commit();
    reopen();
    if (_opened) MakeCacheCleanableMemory(iReleasedMask, iCheck);
  }
  KOSQvxPowerIOIndexXmlNote("Cache Perfo", "Info", text);
  return hr;
}

HRESULT KOSQvxPowerIOIndexBasics::CheckCacheIntegrity(bool iRepair)
{
  Engine db(512, 512, Tagdb::tagdbLocalFile::newInstance);
  const KOSUnicodeString path(_maindb);
  if (db.open(path) != Tagdb::Ok) return E_FAIL;
  const Tagdb::Status started = db.start(Tagdb::NoLock);
  if (started != Tagdb::Ok && started != Tagdb::Reloaded) return E_FAIL;
  db.activate(path, 0);
  HRESULT hr = S_OK;
  bool error = false;
  {
    Iterator itr(db, ZeroKey());
    for (;;) {
      int found = 0;
      if (itr.next(found) != Tagdb::Ok) {
        error = true;
        break;
      }
      if (!found) break;
      KOSQvxPowerIOEntry entry;
      KOSQvxStreamId id;
      if (!ReadAt(itr, entry, id)) {
        error = true;
        break;
      }
      if (!entry.met.Is(Met::kCommited) || entry.met.Is(Met::kWeak)) continue;
      KOSUnicodeString longUrl;
      if (KOSQvxPowerIOUtilsPrivate::FromUrlIndexToUrlPW(KOSUnicodeString(entry.url), id, longUrl) != S_OK) continue;
      if (_FileExists(id, entry.url)) continue;
      hr = E_UNEXPECTED;
      if (!iRepair) break;
      if (itr._set(nullptr) != Tagdb::Ok) {
        error = true;
        break;
      }
      hr = S_FALSE;
    }
  }
  if (hr == S_FALSE && db.commit() != Tagdb::Ok) hr = E_FAIL;
  if (error && hr == S_OK) hr = E_FAIL;
  return hr;
}

void KOSQvxPowerIOIndexBasics::ComputeSizeCleanCandidate(std::uint64_t& oCleanableKB,
                                                         std::uint64_t& oNotCleanableKB, std::uint64_t& oLockedKB)
{
  oCleanableKB = oNotCleanableKB = oLockedKB = 0;
  if (!_Ready()) return;
  Iterator itr(*_dbMain, ZeroKey());
  for (;;) {
    int found = 0;
    if (itr.next(found) != Tagdb::Ok || !found) return;
    KOSQvxPowerIOEntry entry;
    KOSQvxStreamId id;
    if (!ReadAt(itr, entry, id)) return;
    const Met& met = entry.met;
    if (met.Is(Met::kWeak) || met.Is(Met::kCommited)) continue;
    if (met.IsLocked())
      oLockedKB += met.size;
    else if (met.Is(Met::kCleanable))
      oCleanableKB += met.size;
    else
      oNotCleanableKB += met.size;
  }
}
