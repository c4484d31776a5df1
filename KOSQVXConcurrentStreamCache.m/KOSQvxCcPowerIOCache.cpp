#include "KOSQvxCcPowerIOCache.h"

#include "KOSQvxPowerIOEnv.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {
constexpr std::uint32_t kTransactionTicks = 300;  // 3 s
}

KOSQvxCcPowerIOCache::KOSQvxCcPowerIOCache(const KOSUnicodeString& iCacheRoot, int iVaultSite)
    : KOSIQvxPowerIOCache("PIOV2"), _engine(std::make_unique<KOSQvxCcPowerIOCacheImpl>(iCacheRoot)),
      _vaultSite(iVaultSite)
{
  if (KOSQvxPowerIOEnv::IsPowerIOCacheShared()) return;
  std::uint32_t version = 0;
  KOSQvxPowerIOUtilsPrivate::GetCacheVersion(version);
  KOSVVSPLMAndVaultSiteManager::SetVaultSiteProperty(_vaultSite, KOSUnicodeString("FVS.CacheVersioningData"),
                                                     KOSUnicodeString("#" + std::to_string(version) + "#"));
}

KOSQvxCcPowerIOCache::~KOSQvxCcPowerIOCache() = default;

HRESULT KOSQvxCcPowerIOCache::_TryStartCleaner(unsigned char iSynchronous, unsigned char iCleanAll)
{
  return _engine->TryStartCleaner(iSynchronous, iCleanAll, -1);
}

HRESULT KOSQvxCcPowerIOCache::_StartTransaction(int& oDepth)
{
  return _engine->StartCacheTransaction(oDepth, &kTransactionTicks);
}

HRESULT KOSQvxCcPowerIOCache::_EndTransaction(int& oDepth) { return _engine->EndCacheTransaction(1, 0, oDepth); }

HRESULT KOSQvxCcPowerIOCache::_FlushCacheTransaction() { return _engine->FlushCacheTransaction(1, 1); }

HRESULT KOSQvxCcPowerIOCache::_FlushCache(unsigned char iSynchronous)
{
  return iSynchronous == 1 ? _TryStartCleaner(1, 0) : S_FALSE;
}

HRESULT KOSQvxCcPowerIOCache::_Clean() { return _TryStartCleaner(1, 1); }

void KOSQvxCcPowerIOCache::_InhibitCleaner(unsigned char iInhibit) { _engine->InhibitCleaner(iInhibit); }

HRESULT KOSQvxCcPowerIOCache::_CheckCacheCoherency(unsigned char) { return S_OK; }

HRESULT KOSQvxCcPowerIOCache::_IsLSIdReserved(const KOSUuid& iLockId) { return IsAValidLsId(iLockId); }

HRESULT KOSQvxCcPowerIOCache::_IsAValidLsId(const KOSUuid& iLockId)
{
  return _engine->IsLockIdReserved(iLockId, LSID) ? S_OK : S_FALSE;
}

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

// The stream operations of this engine are not built yet: they answer
// E_NOTIMPL and record nothing.
HRESULT KOSQvxCcPowerIOCache::_FindUrl(const KOSQvxResourceReference&, KOSVVSUrl&, unsigned char& oUnderTransfer)
{
  oUnderTransfer = 0;
  return E_NOTIMPL;
}
HRESULT KOSQvxCcPowerIOCache::_GetSizeOfStreamKByte(const KOSQvxResourceReference&, unsigned int&) { return E_NOTIMPL; }
HRESULT KOSQvxCcPowerIOCache::_InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference&,
                                                            const KOSQvxResourceReference&, const KOSVVSUrl&)
{
  return E_NOTIMPL;
}
HRESULT KOSQvxCcPowerIOCache::_CreateUrlIntoCache(const KOSQvxResourceReference&, KOSVVSUrl&, unsigned char)
{
  return E_NOTIMPL;
}
unsigned char KOSQvxCcPowerIOCache::_isUrlBelongingToCache(const KOSQvxResourceReference&) { return 0; }
HRESULT KOSQvxCcPowerIOCache::_RemoveAnEntryFromSession(const KOSQvxResourceReference&) { return E_NOTIMPL; }
HRESULT KOSQvxCcPowerIOCache::_TryToRemoveUrlFromCache(const KOSQvxResourceReference&, const KOSVVSUrl&)
{
  return E_NOTIMPL;
}
HRESULT KOSQvxCcPowerIOCache::_ReleaseUrlLSId(const KOSQvxResourceReference&, const KOSUuid&) { return E_NOTIMPL; }
HRESULT KOSQvxCcPowerIOCache::_GetCacheStats(std::uint64_t&, std::uint64_t&, std::uint64_t&) { return E_NOTIMPL; }
HRESULT KOSQvxCcPowerIOCache::_ClearWholeCache() { return E_NOTIMPL; }
HRESULT KOSQvxCcPowerIOCache::_CommitUrlEntryAndLock(const KOSQvxResourceReference&, const KOSVVSUrl&,
                                                     const KOSPlxArray<KOSUuid>&)
{
  return E_NOTIMPL;
}
