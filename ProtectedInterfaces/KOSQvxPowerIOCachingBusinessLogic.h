#pragma once

#include <functional>
#include <mutex>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"
#include "KOSQvxVaultSitesHolder.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

class KOSIQvxPowerIOCache;
class KOSQvxCachingDirectoryRef;
class KOSQvxCioTransferCtx;
class KOSQvxCioUrlUsageCtx;
class KOSQvxCioUrlUsageSavingCtx;
class KOSQvxPowerIOAutoTransaction;

// Lock kinds of a commit: the local-save identifiers attached to the
// process, its download identifiers, or none (any other value).
enum eLockType : int { eLockLSIds = 0, eLockDLIds = 1, eLockNone = 2 };

// The one process-wide front of the stream cache, made only in the
// asynchronous master. It owns the engine, registers the vault sites the
// vault library reaches the cache through, checks the cache at start-up,
// keeps the process's nestable cache transaction and its lock identifiers.
//
// Threads: any thread may call. One recursive mutex serialises every member
// that reads or writes the fields and every engine call; members call each
// other under it. The engine takes its own (cross-process) locks below it;
// nothing here takes a lock while holding an engine lock. Notifiers are
// called with the mutex held. Callers that hold a lock of their own while
// calling in (the network statistics) must never be called back from here.
//
// A guarded member locks, checks access and answers 0x80070005
// (E_ACCESSDENIED) with one error record when the cache failed to start
// ("QVS_PLMCache_NotAccessible") or was shut down ("QVS_PLMCache_Shutdown");
// otherwise it answers the engine's result unless said.
class KOSQVX_EXPORT KOSQvxPowerIOCachingBusinessLogic {
 public:
  // The singleton, made (and started) by the first call of the process
  // under thread-safe one-time initialisation. Only in the asynchronous
  // master: elsewhere the start ends the process (fatal check), so callers
  // that may run in a helper test KOSQvxAsyncServices::IsAsyncMaster first.
  // A call made by the start itself on its own thread is a fatal check.
  static KOSQvxPowerIOCachingBusinessLogic* GetPowerIOEngine();
  static KOSQvxPowerIOCachingBusinessLogic& Get();

  // What the engine factory is told: the concurrent engine ("PIOV2") or the
  // single-process one ("PIOV1"), the cache path and the stream cache's site.
  struct EngineChoice {
    bool concurrent = true;
    KOSUnicodeString cachePath;
    KOSUnicodeString siteName;
    int siteId = -1;
  };
  // Builds the engine of a start; the logic adds one reference on the result
  // and releases it at shutdown (null: no engine, calls answer as after a
  // shutdown).
  using EngineFactory = std::function<KOSIQvxPowerIOCache*(const EngineChoice&)>;
  // Replaces the factory used by the next starts (empty: the built-in one)
  // and returns the previous one. Tests and probes set it before the first
  // GetPowerIOEngine, or before UQTResetPLMCache.
  static EngineFactory SetEngineFactory(EngineFactory iFactory);

  // --- start-up, access, state ---
  long CheckCacheIntegrity(unsigned char iFullCheck);
  // Under the mutex, no access check.
  unsigned char IsCacheEmptyAtInit();
  long GetVaultSiteIdentifier(const KOSUnicodeString& iKey, int& oId);
  // For the unit-test harness: when the cache is accessible, drops the
  // engine, the transaction depth, the sites and the directory handle,
  // removes iPath (or the stream cache path when empty) and starts again.
  // The identifier lists are kept.
  void UQTResetPLMCache(const KOSUnicodeString& iPath);

  // --- transactions ---
  // Opens (or nests) one level; a waiting lazy guard joins it on success.
  long StartTransaction();
  long EndTransaction();
  // Under the mutex, no access check.
  int GetTransactionCounter();

  // --- cache operations forwarded to the engine ---
  long DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                  const KOSPlxArray<KOSQvxResourceReference>& iTargets);
  long FindInCache(const KOSQvxResourceReference& iRef, KOSVVSUrl& oCachedUrl, unsigned char& oUnderTransfer) const;
  // Trims the metadata cache first.
  long FlushCache(unsigned char iSynchronous);
  long FlushCacheTransaction();
  // Zeroes the three (after the access check), then the engine's answer.
  long GetCacheStats(unsigned long long& oFound, unsigned long long& oDownloaded, unsigned long long& oCacheSize);
  long GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, long long& oSize, unsigned char& oByteExact) const;
  long GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, unsigned int& oSizeKB) const;
  void InhibitCleaner(unsigned char iInhibit);
  long IsLSIdReserved(KOSUuid& iId);
  // 0 for a stream of the cache, 1 for another one.
  long IsUrlBelongingToCache(const KOSQvxResourceReference& iRef) const;
  // The identifier stays attached (in the download list).
  long ReleaseDLId(KOSUuid& iId);
  // Detaches iId (result ignored), then releases it in the engine.
  long ReleaseLSId(KOSUuid& iId);
  long ReleaseUrlLSId(const KOSQvxResourceReference& iRef, KOSUuid& iId);
  long RemoveAnEntryFromSession(const KOSQvxResourceReference& iRef);
  long TryToRemoveUrlFromCache(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iUrl);
  // A new cache URL for iCtx's stream (asynchronous request).
  long CreateUrl(KOSQvxCioUrlUsageCtx& iCtx, KOSVVSUrl& oCachedUrl);
  // Commits the entry locked by the identifiers of the lock kind iLock.
  long CommitUrlEntry(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iCachedUrl, eLockType iLock);
  // A new identifier from the engine; an answer of exactly 1 is remembered
  // for the coherency check.
  long GetDLId(KOSUuid& oId);
  long GetLSId(KOSUuid& oId);

  // --- the process's identifier lists ---
  // Attaches a non-null iId once. 0.
  long AddDLId(KOSUuid& iId);
  long DetachDLId(KOSUuid& iId);
  // Attaches iId when the engine knows it (0); 1 and nothing attached otherwise.
  long AddLSId(KOSUuid& iId);
  // Detaches iId when the engine knows it (0); 1 otherwise.
  long DetachLSId(KOSUuid& iId);

  // --- under the mutex only, also after a shutdown ---
  KOSPlxArray<KOSUuid> GetAllLocalSaveLockIds();
  KOSUnicodeString GetStreamCachePath();
  unsigned char IsMainCache();
  unsigned char IsSecondaryPersistentCache();
  unsigned char IsTransietCache();

  // --- operations with their own logic ---
  // Finds iCtx's stream or makes a new cache URL for it, and gives a new
  // transfer context (the caller's in every outcome once made): 0 found
  // (relative URL set), 1 created (destination set); E_FAIL at once when
  // oTransferCtx is already set; 0x80030070 and 0x80044248 with their
  // incidents; 0x8000FFFF when the creation answered E_FAIL; any other
  // failure of the lookup or the creation returned as it came.
  long FindOrCreateUrl(KOSQvxCioUrlUsageCtx& iCtx, KOSQvxCioTransferCtx*& oTransferCtx, unsigned char iAsync,
                       unsigned char& oUnderTransfer);
  // Saving preparation: finds or makes the cache entry of iCtx and installs a
  // connection on it. 0 without any engine call when the holder already
  // holds a connection.
  long FindOrCreateUrlAndConnection(KOSQvxCioUrlUsageSavingCtx& iCtx, KOSVVSUrl& ioCachedUrl);
  // Opens iCachedUrl and installs its connection (wrapped in the cached
  // stream's lock-bytes) in iCtx's holder; notifies bit 16 when asked.
  long CreateUrlConnection(const KOSQvxCioUrlUsageCtx& iCtx, const KOSVVSUrl& iCachedUrl);
  long CreateUrlInTemporaryCache(KOSVVSUrl& oUrl) const;
  // iDataUrl must be a cache URL ("PW" or "AW": fatal check otherwise).
  long InjectUrlIntoCacheAndReindex(KOSQvxCioUrlUsageCtx& iCtx, const KOSVVSUrl& iDataUrl,
                                    const KOSQvxResourceReference& iNewRef);
  // 0 with the cache size after the clean.
  long Clean(unsigned long long& oCacheSize);
  // The single-process engine cleans instead; the concurrent one refuses
  // while a cache transaction runs ("QVS_PLMCache_Clear").
  long ClearWholeCache();
  // Bytes of the stream cache on disk (the held "Streams" directory, the
  // concurrent cache's trash included). No mutex, no access check.
  unsigned long long GetStreamsSizeOnDisk();

  KOSQvxPowerIOCachingBusinessLogic(const KOSQvxPowerIOCachingBusinessLogic&) = delete;
  KOSQvxPowerIOCachingBusinessLogic& operator=(const KOSQvxPowerIOCachingBusinessLogic&) = delete;
  // Not run for the singleton while the process lives.
  ~KOSQvxPowerIOCachingBusinessLogic();

 private:
  friend class KOSQvxPowerIOLockBytes;
  friend class KOSQvxPowerIOAutoTransaction;
  friend struct KOSQvxPowerIOCachingBusinessLogicAccess;  // tests

  KOSQvxPowerIOCachingBusinessLogic();
  void Init();
  bool _IsAccessible() const;
  long CheckCacheCoherency();
  // Builds and registers the stream cache's site; false when refused.
  bool _RegisterCacheSite(const KOSUnicodeString& iPath, const KOSUnicodeString& iStrategy,
                          const KOSUnicodeString& iComponent, bool iShared, bool iDelete);
  void _BuildEngine(bool iConcurrent, const KOSUnicodeString& iPath);
  void _ReleaseEngine();
  void _ReleaseCachingDirectory();
  long _OnPowerIOLockBytesModif(const KOSQvxResourceReference& iRef, KOSUuid& ioSessionId, unsigned char iCreation);
  void _Shutdown();
  // CreateUrlConnection; iWritable opens the file for reading and writing,
  // made when missing (the file of a stream being saved).
  long _CreateUrlConnection(const KOSQvxCioUrlUsageCtx& iCtx, const KOSVVSUrl& iCachedUrl, bool iWritable);
  static int _AtExit(int);
  static void _AtUnload();
  friend void KOSQvxCachingLogicUnloadHook();

  mutable std::recursive_mutex _mutex;
  KOSQvxVaultSitesHolder _VaultSitesHolder;
  KOSIQvxPowerIOCache* _pCacheEngine = nullptr;  // one reference
  bool _InitFailed = false;
  KOSQvxPowerIOAutoTransaction* _pAutoTransactionToInform = nullptr;  // not owned
  int _TransacCount = 0;
  int _PowerIOSiteId = -1;
  bool _CoherencyChecked = false;
  bool _IdReservationFlag = false;
  bool _CacheEmptyAtInit = false;
  KOSPlxArray<KOSUuid> _LSIds;
  KOSPlxArray<KOSUuid> _DLIds;
  KOSQvxCachingDirectoryRef* _pCachingDirectory = nullptr;  // one reference
  bool _concurrent = true;  // the engine kind of the last start
};
