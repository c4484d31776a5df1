#pragma once

#include <memory>

#include "KOSIQvxPowerIOCache.h"
#include "KOSQvxCcPowerIOCacheImpl.h"

// The concurrent engine behind the cache interface ("PIOV2"): each virtual
// maps onto the engine. Same thread rules as the interface. A reference
// whose stream id could not be computed gets 0x80004005 (false for the
// membership test) from every operation, and nothing is recorded.
class KOSQvxCcPowerIOCache : public KOSIQvxPowerIOCache {
 public:
  // The engine on iCacheRoot for the vault site iVaultSite; on a cache that
  // processes do not share, the site's "FVS.CacheVersioningData" becomes
  // "#<cache version>#".
  KOSQvxCcPowerIOCache(const KOSUnicodeString& iCacheRoot, int iVaultSite);
  ~KOSQvxCcPowerIOCache() override;

  KOSQvxCcPowerIOCacheImpl& GetEngine() { return *_engine; }
  int GetVaultSite() const { return _vaultSite; }

 protected:
  HRESULT _FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCacheUrl, unsigned char& oUnderTransfer) override;
  HRESULT _GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, unsigned int& oSizeKB) override;
  HRESULT _InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference& iFirst, const KOSQvxResourceReference& iSecond,
                                        const KOSVVSUrl& iCacheUrl) override;
  HRESULT _CreateUrlIntoCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oNewCacheUrl,
                              unsigned char iAsyncRequest) override;
  unsigned char _isUrlBelongingToCache(const KOSQvxResourceReference& iRef) override;
  HRESULT _FlushCache(unsigned char iSynchronous) override;
  HRESULT _RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef) override;
  HRESULT _TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl) override;
  HRESULT _ReleaseUrlLSId(const KOSQvxResourceReference& iRef, const KOSUuid& iLockId) override;
  HRESULT _IsLSIdReserved(const KOSUuid& iLockId) override;
  HRESULT _IsAValidLsId(const KOSUuid& iLockId) override;
  HRESULT _GetLSId(KOSUuid& oLockId) override;
  HRESULT _ReleaseLSId(const KOSUuid& iLockId, unsigned char iFlag) override;
  HRESULT _IsDLIdReserved(const KOSUuid& iLockId) override;
  HRESULT _GetDLId(KOSUuid& oLockId) override;
  HRESULT _ReleaseDLId(const KOSUuid& iLockId) override;
  HRESULT _GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownload, std::uint64_t& oSizeCache) override;
  HRESULT _Clean() override;
  HRESULT _ClearWholeCache() override;
  void _InhibitCleaner(unsigned char iInhibit) override;
  HRESULT _CheckCacheCoherency(unsigned char iRepair) override;
  HRESULT _CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl,
                                 const KOSPlxArray<KOSUuid>& iLockIds) override;
  HRESULT _StartTransaction(int& oDepth) override;
  HRESULT _EndTransaction(int& oDepth) override;
  HRESULT _FlushCacheTransaction() override;
  HRESULT _GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize,
                               unsigned char& oByteExact) override;
  HRESULT _DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                      const KOSPlxArray<KOSQvxResourceReference>& iTargets) override;
  HRESULT _CheckCacheIntegrity(unsigned char iRepair) override;
  HRESULT _OnPowerIOLockByteCreation(const KOSQvxResourceReference& iRef, KOSUuid& oSessionUuid) override;
  HRESULT _OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef, const KOSUuid& iSessionUuid) override;

 private:
  // The facade's own request for a clean whose journal size is unknown.
  HRESULT _TryStartCleaner(unsigned char iSynchronous, unsigned char iCleanAll);

  std::unique_ptr<KOSQvxCcPowerIOCacheImpl> _engine;
  int _vaultSite;
};
