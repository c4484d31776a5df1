#pragma once

#include <cstdint>
#include <memory>

#include "KOSIQvxPowerIOCache.h"
#include "KOSQvxPowerIOIndexExtended.h"
#include "tagdbEngine.h"

// A diagnostic store "Index_Debug" beside the index: the hexadecimal SHA-256
// of each stream identifier to the stream's vault URL. One thread at a time.
class KOSQvxPowerIOIndexDebug {
 public:
  explicit KOSQvxPowerIOIndexDebug(const KOSUnicodeString& iCacheDir);
  KOSQvxPowerIOIndexDebug(const KOSQvxPowerIOIndexDebug&) = delete;
  KOSQvxPowerIOIndexDebug& operator=(const KOSQvxPowerIOIndexDebug&) = delete;
  ~KOSQvxPowerIOIndexDebug();

  // 0, or E_FAIL once the store is gone.
  HRESULT Record(const KOSQvxStreamId& iId, const KOSUnicodeString& iText);
  // Commits and restarts; a failure drops the store (later calls do nothing): E_FAIL.
  HRESULT Flush();
  void Close();

 private:
  std::unique_ptr<Tagdb::tagdbEngineStrBlb> _db;
};

// The single-process engine ("PIOV1", cache version 21): one process per
// cache directory, no lock file and no journal. Its index lives in
// "<cache dir>/Index"; its size, reserved local-save ids (27: 0 to 26) and
// whether the last process closed cleanly live in the vault-site property
// "FVS.CacheVersioningData" ("<KB>#21#<mask>#<closed>", closed 0 while an
// engine runs). Same thread rules as the interface: the caching business
// logic serialises every call. An index that could not be opened, and a
// reference whose stream identifier could not be computed, give E_FAIL.
class KOSQvxPowerIOCache : public KOSIQvxPowerIOCache {
 public:
  // iUnused is not read (the business logic passes 8).
  KOSQvxPowerIOCache(const KOSUnicodeString& iSiteName, std::uint32_t iSiteId, std::uint32_t iCreateSiteId,
                     std::uint32_t iUnused, const KOSUnicodeString& iCacheDir);
  // Writes the property with closed 1, then commits the index.
  ~KOSQvxPowerIOCache() override;

  KOSQvxPowerIOIndexExtended* GetIndex() const { return _powerIO.get(); }
  std::uint32_t GetReservedLsIds() const { return _reservedLsIds; }
  std::uint32_t GetReleasedLsIds() const { return _releasedLsIds; }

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
  // E_FAIL, the id untouched, when all 27 are reserved.
  HRESULT _GetLSId(KOSUuid& oLockId) override;
  HRESULT _ReleaseLSId(const KOSUuid& iLockId, unsigned char iFlag) override;
  // E_NOTIMPL: this engine has no download ids.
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
  HRESULT _CheckCacheIntegrity(unsigned char iRepair) override;

 private:
  // The index, when it opened.
  KOSQvxPowerIOIndexExtended* _Index() const { return _powerIO && _powerIO->IsOpened() ? _powerIO.get() : nullptr; }
  // The reference's identifier: S_OK, or E_FAIL when it could not be computed.
  static HRESULT _Id(const KOSQvxResourceReference& iRef, KOSQvxStreamId& oId);
  HRESULT _InsertUrl(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iUrl);
  void _SetCacheVersioningData(bool iClosed);

  std::unique_ptr<KOSQvxPowerIOIndexExtended> _powerIO;
  std::unique_ptr<KOSQvxPowerIOIndexDebug> _debugIndex;
  KOSUnicodeString _siteName;
  KOSUnicodeString _cacheDir;
  std::uint32_t _siteId;
  std::uint32_t _createSiteId;
  std::uint32_t _releasedLsIds = 0;  // bit n: id n released without purge since construction
  std::uint32_t _reservedLsIds = 0;  // bit n: id n reserved
};
