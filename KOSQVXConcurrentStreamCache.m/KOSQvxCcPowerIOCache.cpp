/*
 * Adapts the general cache interface to the engine held in _engine: each method passes its call on
 * with fixed options and turns results and units into what the interface's callers expect. Apart
 * from the vault site it holds no cache state of its own. Callers bracket most operations with
 * _StartTransaction and _EndTransaction, because the engine refuses to record orders outside a
 * transaction. The usual way in for a new file is _CreateUrlIntoCache for a location, then
 * _CommitUrlEntryAndLock once the file is to be known.
 */
#include "KOSQvxCcPowerIOCache.h"

#include "KOSQvxCioUtils.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSQvxVariables.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {
constexpr std::uint32_t kTransactionTicks = 300;  // 3 s
}

KOSQvxCcPowerIOCache::KOSQvxCcPowerIOCache(const KOSUnicodeString& iCacheRoot, int iVaultSite)
    : KOSIQvxPowerIOCache("PIOV2"), _engine(std::make_unique<KOSQvxCcPowerIOCacheImpl>(iCacheRoot)),
      _vaultSite(iVaultSite)
{
  // A cache that is not shared has its version published as a property of the vault site, between
  // two # signs: version 7 becomes "#7#".
  if (KOSQvxPowerIOEnv::IsPowerIOCacheShared()) return;
  std::uint32_t version = 0;
  KOSQvxPowerIOUtilsPrivate::GetCacheVersion(version);
  KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(_vaultSite, KOSUnicodeString("FVS.CacheVersioningData"),
                                                     KOSUnicodeString("#" + std::to_string(version) + "#"));
}

KOSQvxCcPowerIOCache::~KOSQvxCcPowerIOCache() = default;

HRESULT KOSQvxCcPowerIOCache::_TryStartCleaner(unsigned char iSynchronous, unsigned char iCleanAll)
{
  // The -1 says that no journal size is known, so the engine's test on the journal size cannot be
  // what starts the clean.
  return _engine->TryStartCleaner(iSynchronous, iCleanAll, -1);
}

HRESULT KOSQvxCcPowerIOCache::_StartTransaction(int& oDepth)
{
  return _engine->StartCacheTransaction(oDepth, &kTransactionTicks);
}

// Asks for a cleaner attempt, without force: with nested transactions the call just lowers the
// depth, and the orders are written when the outermost one ends.
HRESULT KOSQvxCcPowerIOCache::_EndTransaction(int& oDepth) { return _engine->EndCacheTransaction(1, 0, oDepth); }

// Writes the orders recorded so far and opens a new block at once, so the transaction goes on and
// can record more.
HRESULT KOSQvxCcPowerIOCache::_FlushCacheTransaction() { return _engine->FlushCacheTransaction(1, 1); }

HRESULT KOSQvxCcPowerIOCache::_FlushCache(unsigned char iSynchronous)
{
  // Only a synchronous flush does anything. It runs a clean and waits, so it fails while this
  // process is inside a transaction.
  return iSynchronous == 1 ? _TryStartCleaner(1, 0) : S_FALSE;
}

HRESULT KOSQvxCcPowerIOCache::_Clean() { return _TryStartCleaner(1, 1); }

void KOSQvxCcPowerIOCache::_InhibitCleaner(unsigned char iInhibit) { _engine->InhibitCleaner(iInhibit); }

HRESULT KOSQvxCcPowerIOCache::_CheckCacheCoherency(unsigned char) { return S_OK; }

HRESULT KOSQvxCcPowerIOCache::_IsLSIdReserved(const KOSUuid& iLockId) { return IsAValidLsId(iLockId); }

HRESULT KOSQvxCcPowerIOCache::_IsAValidLsId(const KOSUuid& iLockId)
{
  // Turns the engine's 1 or 0 into S_OK or S_FALSE; both pass SUCCEEDED, so callers must compare
  // with S_OK.
  return _engine->IsLockIdReserved(iLockId, LSID) ? S_OK : S_FALSE;
}

// The 0 leaves host and process out of the reservation, so it is not tied to the life of this
// process as the session id is.
HRESULT KOSQvxCcPowerIOCache::_GetLSId(KOSUuid& oLockId) { return _engine->GetLockId(oLockId, 0, LSID); }

HRESULT KOSQvxCcPowerIOCache::_ReleaseLSId(const KOSUuid& iLockId, unsigned char)
{
  return _engine->ReleaseLockId(iLockId, 0, LSID);
}

HRESULT KOSQvxCcPowerIOCache::_IsDLIdReserved(const KOSUuid& iLockId)
{
  return _engine->IsLockIdReserved(iLockId, DLID) ? S_OK : S_FALSE;
}

HRESULT KOSQvxCcPowerIOCache::_GetDLId(KOSUuid& oLockId) { return _engine->GetLockId(oLockId, 0, DLID); }

HRESULT KOSQvxCcPowerIOCache::_ReleaseDLId(const KOSUuid& iLockId) { return _engine->ReleaseLockId(iLockId, 0, DLID); }

HRESULT KOSQvxCcPowerIOCache::_FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCacheUrl,
                                       unsigned char& oUnderTransfer)
{
  oUnderTransfer = 0;
  return _engine->FindUrl(iRef, oCacheUrl);
}

HRESULT KOSQvxCcPowerIOCache::_GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, unsigned int& oSizeKB)
{
  std::uint32_t kb = 0;
  const HRESULT hr = _engine->GetSizeOfStreamKByte(iRef, kb);
  // The caller's value is left alone on failure, for instance when the size in KB does not fit in
  // 32 bits.
  if (SUCCEEDED(hr)) oSizeKB = kb;
  return hr;
}

HRESULT KOSQvxCcPowerIOCache::_GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize,
                                                   unsigned char& oByteExact)
{
  oByteExact = 1;
  return _engine->GetSizeOfStreamByte(iRef, oSize);
}

HRESULT KOSQvxCcPowerIOCache::_InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference& iFirst,
                                                            const KOSQvxResourceReference& iSecond,
                                                            const KOSVVSUrl& iCacheUrl)
{
  const bool second = iSecond.IsSet();
  // Checked first, so that a refused second reference leaves nothing recorded.
  if (!iFirst.IsSet() || FAILED(iFirst.GetStreamIdStatus()) || (second && FAILED(iSecond.GetStreamIdStatus())))
    return E_FAIL;
  const KOSPlxArray<KOSUuid> none;
  // Both references are recorded for the same file, each as its own stream. No lock ids are given,
  // so the engine adds just this process's session id. The second commit is tried whatever the
  // first one returned, and S_FALSE from either shows in the result.
  const HRESULT first = _engine->CommitUrlEntryAndLock(iFirst, iCacheUrl, none);
  const HRESULT other = second ? _engine->CommitUrlEntryAndLock(iSecond, iCacheUrl, none) : S_OK;
  if (FAILED(first) || FAILED(other)) return E_FAIL;
  return first == S_FALSE || other == S_FALSE ? S_FALSE : S_OK;
}

HRESULT KOSQvxCcPowerIOCache::_CreateUrlIntoCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oNewCacheUrl,
                                                  unsigned char)
{
  // This finds a location in the cache and records nothing: the stream is found there after a
  // later commit.
  if (!iRef.IsSet() || FAILED(iRef.GetStreamIdStatus())) return E_FAIL;
  KOSVVSUrl pattern;
  KOSQvxStreamId id;
  KOSQvxCioUtils::CreateURLPatternAndStreamId(iRef, pattern, &id);
  // The variable selects who creates the URL from the same pattern: the manager, which is told the
  // vault site, or the cache utility, which is not.
  if (KOSQvxVariables::DoNotCallArchivesSessionDirectly())
    return KOSVVSUrlAndStreamManager::CreateUrlFromUrlPattern(_vaultSite, pattern, oNewCacheUrl, nullptr);
  return KOSVvsCacheUtil::CreateUrlFromUrlPattern(pattern, oNewCacheUrl);
}

unsigned char KOSQvxCcPowerIOCache::_isUrlBelongingToCache(const KOSQvxResourceReference& iRef)
{
  return _engine->isUrlBelongingToCache(iRef);
}

HRESULT KOSQvxCcPowerIOCache::_RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef)
{
  // A null lock id stands for this process's session id, and the engine then opens a transaction
  // of its own around the release.
  return _engine->ReleaseUrlLockId(iRef, nullptr);
}

HRESULT KOSQvxCcPowerIOCache::_TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl)
{
  // The reference is not used, but one that names no stream is refused like everywhere.
  if (FAILED(iRef.GetStreamIdStatus())) return E_FAIL;
  return _engine->TryToRemoveUrlFromCache(iCacheUrl);
}

// A failed release is a failure, so that callers that stop at one do.
HRESULT KOSQvxCcPowerIOCache::_ReleaseUrlLSId(const KOSQvxResourceReference& iRef, const KOSUuid& iLockId)
{
  const HRESULT hr = _engine->ReleaseUrlLockId(iRef, &iLockId);
  // S_FALSE becomes S_OK here.
  return FAILED(hr) ? hr : S_OK;
}

HRESULT KOSQvxCcPowerIOCache::_GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownload,
                                             std::uint64_t& oSizeCache)
{
  std::uint64_t found = 0, added = 0, cache = 0;
  std::int64_t unlocked = 0;
  const HRESULT hr = _engine->GetCacheStats(found, added, cache, unlocked);
  // The engine counts in bytes and this interface in KB. The engine's total of unlocked bytes has
  // no place in the interface and is dropped.
  oSizeFound = VVS::Byte2Kbyte(found);
  oSizeDownload = VVS::Byte2Kbyte(added);
  oSizeCache = VVS::Byte2Kbyte(cache);
  return hr;
}

HRESULT KOSQvxCcPowerIOCache::_ClearWholeCache() { return _engine->ClearWholeCache(); }

HRESULT KOSQvxCcPowerIOCache::_CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl,
                                                     const KOSPlxArray<KOSUuid>& iLockIds)
{
  // Any failure code is reduced to E_FAIL and any success, S_FALSE included, to S_OK.
  return FAILED(_engine->CommitUrlEntryAndLock(iRef, iCacheUrl, iLockIds)) ? E_FAIL : S_OK;
}

HRESULT KOSQvxCcPowerIOCache::_DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                                          const KOSPlxArray<KOSQvxResourceReference>& iTargets)
{
  return _engine->DuplicateIndexedUrlInCache(iSources, iTargets);
}

HRESULT KOSQvxCcPowerIOCache::_CheckCacheIntegrity(unsigned char iRepair)
{
  return _engine->CheckCacheIntegrity(iRepair);
}

HRESULT KOSQvxCcPowerIOCache::_OnPowerIOLockByteCreation(const KOSQvxResourceReference& iRef, KOSUuid& oSessionUuid)
{
  // Pairs with _OnPowerIOLockByteDeletion, which must be given the session id returned here or it
  // is refused.
  return _engine->OnPowerIOLockByteCreation(iRef, oSessionUuid);
}

HRESULT KOSQvxCcPowerIOCache::_OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef,
                                                         const KOSUuid& iSessionUuid)
{
  return _engine->OnPowerIOLockByteDeletion(iRef, iSessionUuid);
}
