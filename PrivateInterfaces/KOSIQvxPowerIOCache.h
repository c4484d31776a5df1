#pragma once

#include <cstdint>

#include "KOSAsyncTrace.h"
#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxSharable.h"
#include "KOSQvxResourceReference.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

// The one interface to a stream cache engine. Every public operation calls its
// protected virtual (the same name with a leading underscore) once, returns
// its result and, for most of them, writes one line on the "PIO" channel with
// the arguments, the result and " PI#" + the process id. Engines override only
// the virtuals. Not thread-safe: the caching business logic calls it under its
// own mutex, and the trace line object belongs to that caller.
class KOSIQvxPowerIOCache : public KOSPlxSharable {
 public:
  KOSIQvxPowerIOCache(const KOSIQvxPowerIOCache&) = delete;
  KOSIQvxPowerIOCache& operator=(const KOSIQvxPowerIOCache&) = delete;
  ~KOSIQvxPowerIOCache() override;

  // The cache URL of the stream iRef and whether it is still being transferred. Untraced.
  HRESULT FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCacheUrl, unsigned char& oUnderTransfer)
  {
    return _FindUrl(iRef, oCacheUrl, oUnderTransfer);
  }
  HRESULT GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, unsigned int& oSizeKB);
  // oByteExact tells whether oSize is the size in bytes or kilobytes converted.
  HRESULT GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize, unsigned char& oByteExact);
  HRESULT InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference& iFirst, const KOSQvxResourceReference& iSecond,
                                       const KOSVVSUrl& iCacheUrl);
  HRESULT CreateUrlIntoCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oNewCacheUrl, unsigned char iAsyncRequest);
  unsigned char isUrlBelongingToCache(const KOSQvxResourceReference& iRef);
  HRESULT FlushCache(unsigned char iSynchronous);
  HRESULT RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef);
  HRESULT TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl);
  HRESULT ReleaseUrlLSId(const KOSQvxResourceReference& iRef, const KOSUuid& iLockId);
  HRESULT IsLSIdReserved(const KOSUuid& iLockId);
  HRESULT IsAValidLsId(const KOSUuid& iLockId);
  HRESULT GetLSId(KOSUuid& oLockId);
  HRESULT ReleaseLSId(const KOSUuid& iLockId, unsigned char iFlag);
  // Untraced; nothing in the library calls it.
  HRESULT IsDLIdReserved(const KOSUuid& iLockId) { return _IsDLIdReserved(iLockId); }
  HRESULT GetDLId(KOSUuid& oLockId);
  HRESULT ReleaseDLId(const KOSUuid& iLockId);
  HRESULT GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownload, std::uint64_t& oSizeCache);
  HRESULT Clean();
  HRESULT ClearWholeCache();
  // Untraced.
  void InhibitCleaner(unsigned char iInhibit) { _InhibitCleaner(iInhibit); }
  HRESULT CheckCacheCoherency(unsigned char iRepair);
  HRESULT CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl,
                                const KOSPlxArray<KOSUuid>& iLockIds);
  // Both run the virtual with a local depth and store the depth it reports in
  // *oDepth when oDepth is not null. Untraced.
  HRESULT StartTransaction(int* oDepth);
  HRESULT EndTransaction(int* oDepth);
  HRESULT DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                     const KOSPlxArray<KOSQvxResourceReference>& iTargets);
  HRESULT FlushCacheTransaction();
  // With "QVX_NO_CACHE_CHECK_STARTUP" set the engine is not asked: S_OK (still traced).
  HRESULT CheckCacheIntegrity(unsigned char iRepair);
  HRESULT OnPowerIOLockByteCreation(const KOSQvxResourceReference& iRef, KOSUuid& oSessionUuid);
  HRESULT OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef, const KOSUuid& iSessionUuid);

 protected:
  // Traces "KOSIQvxPowerIOCache_" + iName; iName names the engine ("PIOV2").
  explicit KOSIQvxPowerIOCache(const char* iName);

  // In this order after the destructor: the engine's slots.
  virtual HRESULT _FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCacheUrl,
                           unsigned char& oUnderTransfer) = 0;
  virtual HRESULT _GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, unsigned int& oSizeKB) = 0;
  // Default: 0 and not exact, then the kilobyte size in bytes when that call succeeds.
  virtual HRESULT _GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize,
                                       unsigned char& oByteExact);
  virtual HRESULT _InjectUrlIntoCacheAndReindex(const KOSQvxResourceReference& iFirst,
                                                const KOSQvxResourceReference& iSecond,
                                                const KOSVVSUrl& iCacheUrl) = 0;
  virtual HRESULT _CreateUrlIntoCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oNewCacheUrl,
                                      unsigned char iAsyncRequest) = 0;
  virtual unsigned char _isUrlBelongingToCache(const KOSQvxResourceReference& iRef) = 0;
  virtual HRESULT _FlushCache(unsigned char iSynchronous) = 0;
  virtual HRESULT _RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef) = 0;
  virtual HRESULT _TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl) = 0;
  virtual HRESULT _ReleaseUrlLSId(const KOSQvxResourceReference& iRef, const KOSUuid& iLockId) = 0;
  virtual HRESULT _IsLSIdReserved(const KOSUuid& iLockId) = 0;
  virtual HRESULT _IsAValidLsId(const KOSUuid& iLockId) = 0;
  virtual HRESULT _GetLSId(KOSUuid& oLockId) = 0;
  virtual HRESULT _ReleaseLSId(const KOSUuid& iLockId, unsigned char iFlag) = 0;
  virtual HRESULT _IsDLIdReserved(const KOSUuid& iLockId) = 0;
  virtual HRESULT _GetDLId(KOSUuid& oLockId) = 0;
  virtual HRESULT _ReleaseDLId(const KOSUuid& iLockId) = 0;
  virtual HRESULT _GetCacheStats(std::uint64_t& oSizeFound, std::uint64_t& oSizeDownload,
                                 std::uint64_t& oSizeCache) = 0;
  virtual HRESULT _Clean() = 0;
  virtual HRESULT _ClearWholeCache() = 0;
  virtual void _InhibitCleaner(unsigned char iInhibit) = 0;
  virtual HRESULT _CheckCacheCoherency(unsigned char iRepair) = 0;
  virtual HRESULT _CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCacheUrl,
                                         const KOSPlxArray<KOSUuid>& iLockIds) = 0;
  // Defaults: the depth counter below plus or minus one, reported in oDepth; S_OK.
  virtual HRESULT _StartTransaction(int& oDepth);
  virtual HRESULT _EndTransaction(int& oDepth);
  // Default: E_NOTIMPL (an engine without it).
  virtual HRESULT _DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                              const KOSPlxArray<KOSQvxResourceReference>& iTargets);
  // Default: S_OK, nothing done.
  virtual HRESULT _FlushCacheTransaction();
  // Default: E_NOTIMPL (an engine without it).
  virtual HRESULT _CheckCacheIntegrity(unsigned char iRepair);
  // Default: S_OK, oSessionUuid untouched.
  virtual HRESULT _OnPowerIOLockByteCreation(const KOSQvxResourceReference& iRef, KOSUuid& oSessionUuid);
  // Default: the public RemoveAnEntryFromSession of iRef (traced too).
  virtual HRESULT _OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef, const KOSUuid& iSessionUuid);

 private:
  // Opens a line of priority 3 on _trace.
  KOSAsync::Trace& _Line();
  // Ends the open line with " PI#" + the process id.
  void _EndLine();

  KOSAsync::Trace _trace;
  int _depth = 0;  // only the default transaction operations use it
};
