/*
 * Implements the cache engine hooks on top of a persistent index that maps stream ids to cached
 * URLs. A hook usually turns the resource reference into a stream id, asks the index, and converts
 * URLs between the long form and the short form kept in the index. Lock ids are small numbers
 * carried inside uuids, with one bit each in a reserved mask and a released mask. Size, version,
 * reserved mask and a closed mark are saved as one text property of the vault site, read at
 * construction and rewritten at flush, lock id release and destruction. An optional debug store
 * records which vault URL belongs to which stream id.
 */
#include "KOSQvxPowerIOCache.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSIntSHA_256.h"
#include "KOSNuxTraceMessage.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxCioUtils.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

using Utils = KOSQvxPowerIOUtilsPrivate;

// Lock ids run from 0 to kLsIds - 1 and are bits of a 32-bit mask. The count has to stay below 32,
// since the constructor shifts 1u by it.
constexpr std::uint32_t kLsIds = KOSQvxPowerIOEntryMetadata::kLockIds;
const char kVersioningKey[] = "FVS.CacheVersioningData";

// The range test comes first because shifting by 32 or more is undefined. With mask 5 (binary
// 101), ids 0 and 2 are reserved and 1 is free; an id out of range counts as not reserved.
bool Reserved(std::uint32_t iMask, std::uint32_t iId) { return iId < kLsIds && (iMask & (1u << iId)) != 0; }

std::string Text(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }
std::string UrlText(const KOSVVSUrl& iUrl) { return Text(KOSAsyncTraceableUrl(iUrl.ToUnicodeString())); }

void Note(const char* iTag, const std::string& iText)
{
  if (!KOSQvsXmlTraces::IsActive()) return;
  KOSQvsXmlTraces::GetQvsXmlTracer(iTag, "Info", InfoMessage(), 0, "QVS") << KOSUnicodeString(iText)
                                                                           << EndXmlMessage;
}

}  // namespace

// Debug store ---------------------------------------------------------------

KOSQvxPowerIOIndexDebug::KOSQvxPowerIOIndexDebug(const KOSUnicodeString& iCacheDir)
    : _db(std::make_unique<Tagdb::tagdbEngineStrBlb>(2048, 2048, Tagdb::tagdbLocalFile::newInstance))
{
  const std::string path = KOSMakePath(KOSMakePath(Text(iCacheDir), "Index"), "Index_Debug");
  _db->open(KOSUnicodeString(path));
  _db->start(Tagdb::NoLock);
}

KOSQvxPowerIOIndexDebug::~KOSQvxPowerIOIndexDebug() { Close(); }

// The key is the SHA-256 of the stream id, written as eight hexadecimal words without leading
// zeros: a word of value 10 adds just "a". Whoever looks a record up must build the key in the
// same way.
HRESULT KOSQvxPowerIOIndexDebug::Record(const KOSQvxStreamId& iId, const KOSUnicodeString& iText)
{
  if (!_db) return E_FAIL;
  std::uint32_t words[8];
  KOSIntSHA_256(reinterpret_cast<const char*>(iId.GetBytes()), KOSQvxStreamId::kSize, words);
  std::string key;
  for (std::uint32_t word : words) {
    // Eight digits for a 32-bit word plus the terminating null.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%x", word);
    key += hex;
  }
  _db->set(key.c_str(), Text(iText).c_str());
  return S_OK;
}

// A commit ends the transaction, so a new one is started at once for later records. If either step
// fails the store is dropped for good: Record then returns E_FAIL, while further flushes return
// S_OK because nothing is left to write.
HRESULT KOSQvxPowerIOIndexDebug::Flush()
{
  if (!_db) return S_OK;
  if (_db->commit() == Tagdb::Ok && _db->start(Tagdb::NoLock) == Tagdb::Ok) return S_OK;
  _db.reset();
  return E_FAIL;
}

// May be called repeatedly: the engine closes the store explicitly and the destructor calls this
// again, finding _db empty.
void KOSQvxPowerIOIndexDebug::Close()
{
  if (!_db) return;
  _db->commit();
  _db->close();
  _db.reset();
}

// Engine --------------------------------------------------------------------

KOSQvxPowerIOCache::KOSQvxPowerIOCache(const KOSUnicodeString& iSiteName, std::uint32_t iSiteId,
                                       std::uint32_t iCreateSiteId, std::uint32_t, const KOSUnicodeString& iCacheDir)
    : KOSIQvxPowerIOCache("PIOV1"), _siteName(iSiteName), _cacheDir(iCacheDir), _siteId(iSiteId),
      _createSiteId(iCreateSiteId)
{
  KOSUnicodeString text;
  if (FAILED(KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(static_cast<int>(_siteId),
                                                                 KOSUnicodeString(kVersioningKey), text)))
    text = KOSUnicodeString();
  std::uint64_t sizeKB = 0;
  bool closed = false;
  std::uint32_t version = 0;
  Utils::InitValues(text, sizeKB, closed, version, _reservedLsIds);
  // Drops bits that name no valid lock id, so stray bits in the saved text are not carried along
  // and written back.
  _reservedLsIds &= (1u << kLsIds) - 1;
  unsigned long long maxKB = 0;
  unsigned int strategy = 0;
  unsigned char checkCoherency = 0;
  KOSQvxPowerIOEnv::GetValues(maxKB, strategy, checkCoherency);
  // Files are checked when the saved text lacks the closed mark, meaning the last session did not
  // reach its destructor, or when the environment asks for it.
  _powerIO = std::make_unique<KOSQvxPowerIOIndexExtended>(Text(iCacheDir).c_str(), sizeKB, maxKB, strategy,
                                                          !closed || checkCoherency != 0);
  // Saves the open state right away. If the process dies from here on, the property still says
  // open and the next construction asks for the check.
  _SetCacheVersioningData(false);
  if (KOSGetEnv("QVX_POWER_IO_DEBUG_TRACES")) _debugIndex = std::make_unique<KOSQvxPowerIOIndexDebug>(iCacheDir);
}

KOSQvxPowerIOCache::~KOSQvxPowerIOCache()
{
  // Must come before the index is released: the saved size is read from the live index and would
  // be written as 0 afterwards.
  _SetCacheVersioningData(true);
  _powerIO.reset();
  if (_debugIndex) _debugIndex->Close();
  _debugIndex.reset();
}

// Writes size, version, reserved mask and closed mark separated by '#'. A size of 2048, version 3
// and reserved ids 0 and 2 in an open cache give "2048#3#5#0". The constructor reads this text
// back through InitValues, so both must agree on the order of the fields.
void KOSQvxPowerIOCache::_SetCacheVersioningData(bool iClosed)
{
  std::uint64_t found = 0, downloaded = 0, size = 0;
  if (_powerIO) _powerIO->GetCacheStats(found, downloaded, size);
  std::uint32_t version = 0;
  Utils::GetCacheVersion(version);
  const std::string text = std::to_string(size) + "#" + std::to_string(version) + "#" +
                           std::to_string(_reservedLsIds) + "#" + (iClosed ? "1" : "0");
  KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(static_cast<int>(_siteId), KOSUnicodeString(kVersioningKey),
                                                     KOSUnicodeString(text));
}

HRESULT KOSQvxPowerIOCache::_Id(const KOSQvxResourceReference& iRef, KOSQvxStreamId& oId)
{
  // An identifier that could not be computed is all zero: it would name
  // every such stream at once.
  if (FAILED(iRef.GetStreamIdStatus())) return E_FAIL;
  oId = iRef.GetStreamId();
  return S_OK;
}

// Looks up the cached URL of a stream. S_OK alone does not mean there is a URL: for a stream still
// under transfer oUnderTransfer is 1 and oCacheUrl stays empty, so the caller has to test the flag
// too.
HRESULT KOSQvxPowerIOCache::_FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCacheUrl,
                                     unsigned char& oUnderTransfer)
{
  oUnderTransfer = 0;
  oCacheUrl = KOSVVSUrl();
  KOSQvxStreamId id;
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index || FAILED(_Id(iRef, id))) return E_FAIL;
  KOSUnicodeString stored;
  bool underTransfer = false;
  const HRESULT hr = index->FindCommitedOrUnderTransferUrl(id, stored, underTransfer);
  const std::string ws = std::to_string(iRef.GetWMStamp());
  if (hr == S_OK && !underTransfer) {
    KOSUnicodeString longUrl;
    // The index holds the short form; the stream id is needed to rebuild the full URL from it.
    Utils::FromUrlIndexToUrlPW(stored, id, longUrl);
    KOSVVSUrl::BuildFromString(longUrl, oCacheUrl);
    Note("PowerIO_Cache", "[PowerIO Cache] : found Url vault = " + UrlText(iRef.GetVVSUrl()) + ", WS =" + ws +
                              " cached short URL : " + Text(stored) + " cached long URL : " + Text(longUrl));
  } else {
    Note("PowerIO_Cache", "[PowerIO Cache] : Url vault not found in Cache= " + UrlText(iRef.GetVVSUrl()) +
                              ", WS =" + ws);
  }
  oUnderTransfer = underTransfer ? 1 : 0;
  return hr;
}

HRESULT KOSQvxPowerIOCache::_GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, unsigned int& oSizeKB)
{
  oSizeKB = 0;
  KOSQvxStreamId id;
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index || FAILED(_Id(iRef, id))) return E_FAIL;
  std::uint32_t kb = 0;
  const HRESULT hr = index->GetSizeOfStream(id, kb);
  oSizeKB = kb;
  return hr;
}

// Uses _powerIO without a test, so the caller must have made sure that the index exists, as
// _InjectUrlIntoCacheAndReindex does.
HRESULT KOSQvxPowerIOCache::_InsertUrl(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iUrl)
{
  KOSQvxStreamId id;
  if (FAILED(_Id(iRef, id))) return E_FAIL;
  const KOSUnicodeString longUrl = iUrl.ToUnicodeString();
  std::uint32_t kb = 0;
  // A size that cannot be measured does not stop the insertion; the stream is then counted as 0
  // KB.
  if (FAILED(Utils::GetSizeOfStreamKByte(iUrl, kb))) kb = 0;
  Note("PowerIO_Cache", "[PowerIO Cache] : insert Url vault =" + UrlText(iRef.GetVVSUrl()) + ", WS =" +
                            std::to_string(iRef.GetWMStamp()) + "cached long URL :" + Text(longUrl) +
                            " Cached short URL :" + Text(longUrl) + " Not Weak");
  _powerIO->Insert(id, kb, longUrl, false, false);
  if (_debugIndex) _debugIndex->Record(id, iRef.GetVVSUrl().ToUnicodeString());
  return S_OK;
}

// Enters the first stream under the given cache URL, then, if the second reference has a vault
// URL, points the second stream's existing entry at that same cache URL. An E_FAIL from the second
// step does not undo the first insertion.
HRESULT KOSQvxPowerIOCache::_InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference& iFirst,
                                                          const KOSQvxResourceReference& iSecond,
                                                          const KOSVVSUrl& iCacheUrl)
{
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index) return E_FAIL;
  KOSQvxStreamId first, second;
  // Tested up front so that an unusable first id is refused before the index is changed.
  if (FAILED(_Id(iFirst, first))) return E_FAIL;
  _InsertUrl(iFirst, iCacheUrl);
  if (!iSecond.GetVVSUrl().IsSet()) return S_OK;
  if (FAILED(_Id(iSecond, second))) return E_FAIL;
  // A second stream that is not committed is the caller's error, not the cache's.
  bool committed = false;
  if (FAILED(index->BelongTo(second, committed)) || !committed) return E_FAIL;
  KOSUnicodeString shortForm;
  Utils::FromPWUrlToUrlIndex(iCacheUrl.ToUnicodeString(), shortForm);
  const HRESULT hr = index->Reindex(second, shortForm);
  Note("PowerIO_Cache", "[PowerIO Cache] : insert Reindexed Url Url vault =" + UrlText(iSecond.GetVVSUrl()) +
                            ", WS =" + std::to_string(iSecond.GetWMStamp()));
  // The second id is recorded with the first reference's vault URL, showing where its cached
  // content now comes from.
  if (hr == S_OK && _debugIndex) _debugIndex->Record(second, iFirst.GetVVSUrl().ToUnicodeString());
  return hr;
}

// Reserves a new cache URL for a stream and enters it in the index. S_FALSE means the stream is
// already committed; oNewCacheUrl is then left as the caller passed it. The entry is completed
// later through _CommitUrlEntryAndLock.
HRESULT KOSQvxPowerIOCache::_CreateUrlIntoCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oNewCacheUrl,
                                                unsigned char iAsyncRequest)
{
  if (!iRef.GetVVSUrl().IsSet()) return E_FAIL;
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index) return E_FAIL;
  KOSVVSUrl pattern;
  KOSQvxStreamId id;
  // _Id writes the id again, but its test is what matters: it refuses a reference whose stream id
  // could not be computed.
  if (FAILED(KOSQvxCioUtils::CreateURLPatternAndStreamId(iRef, pattern, &id)) || FAILED(_Id(iRef, id)))
    return E_FAIL;
  bool committed = false;
  HRESULT hr = index->BelongTo(id, committed);
  if (FAILED(hr)) return hr;
  if (committed) return S_FALSE;
  KOSVVSUrl created;
  hr = KOSVVSUrlAndStreamManager::CreateUrlFromUrlPattern(static_cast<int>(_createSiteId), pattern, created, nullptr);
  oNewCacheUrl = created;
  if (hr != S_OK) return hr;
  const KOSUnicodeString longUrl = created.ToUnicodeString();
  KOSUnicodeString shortForm;
  Utils::FromPWUrlToUrlIndex(longUrl, shortForm);
  Note("PowerIO_Cache", "[PowerIO Cache] : insert Url vault =" + UrlText(iRef.GetVVSUrl()) + ", WS =" +
                            std::to_string(iRef.GetWMStamp()) + "cached long URL :" + Text(longUrl) +
                            "cached short URL :" + Text(shortForm) + " Not Weak");
  // The size goes in as 0 because the URL has just been created. The last argument marks an
  // asynchronous request; the one before it says the entry is not weak.
  hr = index->Insert(id, 0, shortForm, false, iAsyncRequest != 0);
  if (_debugIndex) _debugIndex->Record(id, iRef.GetVVSUrl().ToUnicodeString());
  return hr;
}

unsigned char KOSQvxPowerIOCache::_isUrlBelongingToCache(const KOSQvxResourceReference& iRef)
{
  KOSQvxStreamId id;
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index || FAILED(_Id(iRef, id))) return 0;
  bool committed = false;
  // The conditional operator binds last, so this reads as (found and committed) ? 1 : 0. A failed
  // lookup gives 0.
  return index->BelongTo(id, committed) == S_OK && committed ? 1 : 0;
}

HRESULT KOSQvxPowerIOCache::_FlushCache(unsigned char)
{
  // Done before the index test, so the property is refreshed even when the flush itself then
  // fails.
  _SetCacheVersioningData(false);
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index) return E_FAIL;
  const HRESULT hr = index->Flush();
  if (_debugIndex) _debugIndex->Flush();
  return hr;
}

HRESULT KOSQvxPowerIOCache::_RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef)
{
  KOSQvxStreamId id;
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index || FAILED(_Id(iRef, id))) return E_FAIL;
  return index->DeleteEntry(id, false);
}

HRESULT KOSQvxPowerIOCache::_TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef, const KOSVVSUrl&)
{
  return _RemoveAnEntryFromSession(iRef);
}

// Removes one lock id from one stream. The id itself stays reserved for other streams; giving it
// up is the work of _ReleaseLSId. An id that is not reserved gives S_FALSE and leaves the index
// alone.
HRESULT KOSQvxPowerIOCache::_ReleaseUrlLSId(const KOSQvxResourceReference& iRef, const KOSUuid& iLockId)
{
  unsigned int n = 0;
  const HRESULT hr = KOSQvxCioUtils::Uuid2Uint(iLockId, n);
  if (FAILED(hr)) return hr;
  KOSQvxStreamId id;
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index || FAILED(_Id(iRef, id))) return E_FAIL;
  return Reserved(_reservedLsIds, n) ? index->UnLockEntry(id, n) : S_FALSE;
}

HRESULT KOSQvxPowerIOCache::_IsLSIdReserved(const KOSUuid& iLockId)
{
  unsigned int n = 0;
  const HRESULT hr = KOSQvxCioUtils::Uuid2Uint(iLockId, n);
  if (FAILED(hr)) return hr;
  return Reserved(_reservedLsIds, n) ? S_OK : S_FALSE;
}

HRESULT KOSQvxPowerIOCache::_IsAValidLsId(const KOSUuid& iLockId)
{
  unsigned int n = 0;
  const HRESULT hr = KOSQvxCioUtils::Uuid2Uint(iLockId, n);
  if (FAILED(hr)) return hr;
  if (!Reserved(_reservedLsIds, n)) return S_FALSE;
  // More than a query: it also takes the id off the released list, so that the next coherency
  // check is not told that a lock id still in use was given up.
  _releasedLsIds &= ~(1u << n);
  return S_OK;
}

// Hands out the lowest free id. With mask 5, ids 0 and 2 are taken, so the caller gets 1 and the
// mask becomes 7. The new mask reaches the site property at the next _SetCacheVersioningData call.
HRESULT KOSQvxPowerIOCache::_GetLSId(KOSUuid& oLockId)
{
  for (std::uint32_t n = 0; n < kLsIds; ++n)
    if (!Reserved(_reservedLsIds, n)) {
      _reservedLsIds |= 1u << n;
      KOSQvxCioUtils::Uint2Uuid(n, oLockId);
      return S_OK;
    }
  // All taken: handing out id 0 again would let two sessions unlock each
  // other's streams.
  return E_FAIL;
}

HRESULT KOSQvxPowerIOCache::_ReleaseLSId(const KOSUuid& iLockId, unsigned char iFlag)
{
  unsigned int n = 0;
  HRESULT hr = KOSQvxCioUtils::Uuid2Uint(iLockId, n);
  if (FAILED(hr)) return hr;
  if (Reserved(_reservedLsIds, n)) {
    // With the flag set, the id's local save is deleted from the index now. Without it the id is
    // just noted as released, and _CheckCacheCoherency passes that mask to the index later.
    if (iFlag) {
      KOSQvxPowerIOIndexExtended* index = _Index();
      hr = index ? index->DeleteLocalSave(n) : E_FAIL;
    } else {
      _releasedLsIds |= 1u << n;
      hr = S_OK;
    }
    // Freed even when the deletion failed, so the id can be handed out again; hr still carries the
    // failure. Mask 7 without id 1 becomes 5.
    _reservedLsIds &= ~(1u << n);
  } else {
    hr = S_FALSE;
  }
  _SetCacheVersioningData(false);
  return hr;
}

HRESULT KOSQvxPowerIOCache::_IsDLIdReserved(const KOSUuid&) { return E_NOTIMPL; }
HRESULT KOSQvxPowerIOCache::_GetDLId(KOSUuid&) { return E_NOTIMPL; }
HRESULT KOSQvxPowerIOCache::_ReleaseDLId(const KOSUuid&) { return E_NOTIMPL; }

// Without an index the three figures are 0 and the call still succeeds.
HRESULT KOSQvxPowerIOCache::_GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownload,
                                           std::uint64_t& oSizeCache)
{
  oSizeFound = oSizeDownload = oSizeCache = 0;
  if (_powerIO) _powerIO->GetCacheStats(oSizeFound, oSizeDownload, oSizeCache);
  return S_OK;
}

HRESULT KOSQvxPowerIOCache::_Clean()
{
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index) return E_FAIL;
  const HRESULT hr = index->Clean(0, 0);
  // Flushes just after a clean that returned S_OK; another result, S_FALSE included, goes straight
  // back to the caller.
  return hr == S_OK ? index->Flush() : hr;
}

HRESULT KOSQvxPowerIOCache::_ClearWholeCache() { return _Clean(); }

void KOSQvxPowerIOCache::_InhibitCleaner(unsigned char) {}

HRESULT KOSQvxPowerIOCache::_CheckCacheCoherency(unsigned char iRepair)
{
  // No index means nothing to check, so this succeeds where most other hooks would fail.
  if (!_powerIO) return S_OK;
  const HRESULT hr = _powerIO->CheckCacheCoherency(_releasedLsIds, iRepair != 0);
  // Compares with S_OK rather than using FAILED, so S_FALSE from the index raises the incident as
  // well.
  if (hr != S_OK) {
    Utils::CreateIncidentError("CIO_Open_Index_Error");
    Note("CacheWARNING", "Too Many Local Save IDs Stored : Reset Cache");
  }
  return hr;
}

HRESULT KOSQvxPowerIOCache::_CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl&,
                                                   const KOSPlxArray<KOSUuid>& iLockIds)
{
  // A set, so a lock id listed twice is applied once. The ids are decoded before the index is
  // touched: one bad uuid ends the call with the entry unchanged. The array counts from 1.
  std::set<std::uint32_t> ids;
  for (int i = 1; i <= iLockIds.Size(); ++i) {
    unsigned int n = 0;
    const HRESULT hr = KOSQvxCioUtils::Uuid2Uint(iLockIds[i], n);
    if (FAILED(hr)) return hr;
    ids.insert(n);
  }
  KOSQvxStreamId id;
  KOSQvxPowerIOIndexExtended* index = _Index();
  if (!index || FAILED(_Id(iRef, id))) return E_FAIL;
  return index->CommitUrlEntryAndLock(id, ids);
}

HRESULT KOSQvxPowerIOCache::_CheckCacheIntegrity(unsigned char iRepair)
{
  KOSQvxPowerIOIndexExtended* index = _Index();
  return index ? index->CheckCacheIntegrity(iRepair != 0) : E_FAIL;
}
