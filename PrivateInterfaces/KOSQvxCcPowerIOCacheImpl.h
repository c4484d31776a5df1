#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>

#include "KOSHResult.h"
#include "KOSIQvxCcMutex.h"
#include "KOSPlxSR.h"
#include "KOSQvxCcCleanerLauncher.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcMemoryOrders.h"
#include "KOSQvxCcOrderStream.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSQvxResourceReference.h"
#include "KOSQvxStreamId.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

// The kind of a lock id.
enum UuidLockContext { LSID = 0, DLID = 1 };

// The concurrent cache engine of one process on one cache root. It keeps no
// state shared with other processes in memory: they meet in the root's
// global information, the current generation's index and the journal. A
// cache transaction holds "GlobalGuard.lck" shared from its outermost start
// to its outermost end; orders recorded in it are applied to the memory
// orders at once and appended to the journal as one block at the end.
// Called under the caching business logic's mutex, one thread at a time; the
// cleaner's thread never touches its fields.
class KOSQvxCcPowerIOCacheImpl {
 public:
  // Makes the layout and the directories under iCacheRoot (not empty) and,
  // when no process did, the first generation; failures show at the first
  // transaction.
  explicit KOSQvxCcPowerIOCacheImpl(const KOSUnicodeString& iCacheRoot);
  // Releases the session and download ids in a last forced transaction
  // (waiting at most 1 s for the lock) and waits for a running cleaner.
  virtual ~KOSQvxCcPowerIOCacheImpl();
  KOSQvxCcPowerIOCacheImpl(const KOSQvxCcPowerIOCacheImpl&) = delete;
  KOSQvxCcPowerIOCacheImpl& operator=(const KOSQvxCcPowerIOCacheImpl&) = delete;

  // Opens a level of the cache transaction; oDepth gets the depth. The
  // outermost start waits for the shared lock without limit (iTimeout null)
  // or *iTimeout ticks of 10 ms, and fails (lock released, depth 0) when the
  // global information, the order block, the first-time initialisation or
  // the index fails. 0x80004005 for an outermost start while this process
  // holds the lock, oDepth untouched.
  HRESULT StartCacheTransaction(int& oDepth, const std::uint32_t* iTimeout);
  // Closes a level; the outermost one (or any with iForce) commits the
  // index, appends the order block to the journal, may start the cleaner
  // (iTryCleaner 1) and releases the lock, even when a step failed.
  HRESULT EndCacheTransaction(unsigned char iTryCleaner, unsigned char iForce, int& oDepth);
  // Appends the open block to the journal and, with iRestart, opens a new
  // one; the transaction goes on. 0x80004005 outside a transaction.
  HRESULT FlushCacheTransaction(unsigned char iTryCleaner, unsigned char iRestart);
  // Starts the cleaner when this process's first end, the caller, the
  // removal list, the journal's size (iLogSize bytes, -1 unknown) or the
  // cache's size ask for it: the launcher's result, S_FALSE when nothing
  // starts, 0x80004005 for a synchronous clean while this process holds
  // "GlobalGuard.lck".
  HRESULT TryStartCleaner(unsigned char iSynchronous, unsigned char iCleanAll, std::int64_t iLogSize);
  void InhibitCleaner(unsigned char iInhibit);

  // Applies iOrder to the memory orders, then writes it to the open block:
  // the first failure; 0x80004005 outside a transaction or for a null order.
  HRESULT RecordOrder(KOSQvxCcIndexOrderBase* iOrder);
  // Reserves a new id of kind iContext (oId) with a LOCK order; iWithHost 1
  // attaches this host and process to a local-save id. 0x80004005 outside a
  // transaction or without host (then nothing is recorded).
  HRESULT GetLockId(KOSUuid& oId, unsigned char iWithHost, UuidLockContext iContext);
  // The same with an UNLOCK order for iId.
  HRESULT ReleaseLockId(const KOSUuid& iId, unsigned char iWithHost, UuidLockContext iContext);
  // The memory orders' state of iId, else the index's. No transaction needed.
  unsigned char IsLockIdReserved(const KOSUuid& iId, UuidLockContext iContext);
  // Records an UNLOCK of the stream for iLockId, or for the session id with
  // iLockId null (then in a transaction of its own, 3 s for the lock).
  HRESULT ReleaseUrlLockId(const KOSQvxResourceReference& iRef, const KOSUuid* iLockId);

  // Every operation on a stream refuses, with 0x80004005 and nothing
  // recorded, a reference whose stream id could not be computed.

  // The stream's cache URL from the memory orders, else the index (then kept
  // in memory), the session's URL first: S_OK, S_FALSE when none; 0x80004005
  // outside a transaction. A found known size counts into the size found.
  HRESULT FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oUrl);
  // The stream's size in bytes (0 when unknown): S_OK, S_FALSE with 0 when the
  // stream is not cached, 0x80004005 outside a transaction.
  HRESULT GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize);
  // The same in kilobytes, rounded up; 0x80004005 for more than 32 bits of them.
  HRESULT GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, std::uint32_t& oSizeKB);
  // Whether a cache URL is known; no transaction needed (outside one the index
  // is closed and only the memory orders answer).
  unsigned char isUrlBelongingToCache(const KOSQvxResourceReference& iRef);
  // Records a LOCK of iUrl for the stream, held by iLockIds and the session
  // id (unknown size: measured from the file). 0x80004005 outside a
  // transaction or for an unset URL; the session id's failure.
  HRESULT CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iUrl,
                                const KOSPlxArray<KOSUuid>& iLockIds);
  // Commits each target on its source's cache URL, in order; an unknown
  // source stops there with 0x80004005 (earlier commits stay). Arrays of
  // different lengths: 0x80004005, nothing recorded. The last commit's result.
  HRESULT DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                     const KOSPlxArray<KOSQvxResourceReference>& iTargets);
  // Records a REMOVE of iUrl; the cleaner deletes its file once nothing holds
  // it. 0x80004005 outside a transaction.
  HRESULT TryToRemoveUrlFromCache(const KOSVVSUrl& iUrl);
  // Counts one more open lock-bytes on the stream (the session's lock stays
  // while any is open) and gives the session id.
  HRESULT OnPowerIOLockByteCreation(const KOSQvxResourceReference& iRef, KOSUuid& oSessionId);
  // Counts one less; the last one queues the stream, whose session lock goes
  // at the next transaction boundary. 0x80004005 for another session id or a
  // stream with no open count (nothing changes).
  HRESULT OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef, const KOSUuid& iSessionId);
  // Bytes: found by this process, added since the last switch, in the cache
  // (as of the last switch plus added), unlocked since the last switch. S_OK.
  HRESULT GetCacheStats(std::uint64_t& oFound, std::uint64_t& oAdded, std::uint64_t& oCache,
                        std::int64_t& oUnlocked);
  // Outside a transaction of this process: the indexed URLs whose files are
  // missing are marked INVALID and a synchronous clean of everything
  // unlocked follows (iRepair 1, then S_FALSE), or they are only reported
  // (0x8000FFFF). S_OK for an intact cache; 0x80004005 inside a transaction.
  HRESULT CheckCacheIntegrity(unsigned char iRepair);
  // Outside a transaction of this process: waits for its cleaner, runs the
  // pre-clear actions, releases every download id, then on this thread runs
  // a clean that deletes every stream no lock id holds. The first failure.
  HRESULT ClearWholeCache();

  // The layout and settings, for the cleaner's launcher and the tests.
  KOSQvxCcDirPathsFixed* GetDirPaths() const { return _DirPaths.get(); }
  std::uint64_t GetCacheMaxSize() const { return _CacheMaxSize; }
  int GetStrategy() const { return _strategy; }
  unsigned int GetDepth() const { return _Depth; }
  bool IsGlobalLockHeld() const { return _GlobalLocker && _GlobalLocker->islocked(); }
  const KOSQvxCcMemoryOrders& GetMemoryOrders() const { return _MemoryOrders; }
  const KOSQvxCcDirPathsVariable& GetGeneration() const { return _Generation; }
  std::uint64_t GetCacheSize() const { return _CacheSize; }
  // The engine's lock object of "GlobalGuard.lck" (tests take it directly).
  KOSIQvxCcMutex* GetGlobalLockerForTest() const { return _GlobalLocker.get(); }
  // The session local-save id, reserved at its first use in a transaction.
  HRESULT GetSessionId(KOSUuid& oSessionId);

  // Test seam: iHook(point) is called at the named steps of creation
  // ("init-generation", "init-journal", "init-index", "init-tempo"), before
  // the first replay asks for "LogGuard.lck" ("replay-wait"), and inside a
  // transaction's end before its append ("end-append"). Install it before
  // making an engine.
  using StepHook = void (*)(const char* iPoint);
  static void SetStepHookForTest(StepHook iHook);

 private:
  HRESULT _InitCacheDir();
  HRESULT _CreateFirstGeneration();
  HRESULT _InitCache();
  HRESULT _ReplayJournal();
  void _ReadNewLocalSaveIds();
  HRESULT _CleanCrashedProcessesLsid();
  HRESULT _GetSessionId();
  // The lookup of FindUrl without transaction test: S_OK with the chosen URL
  // and the size (-1 unknown), S_FALSE when none.
  HRESULT _FindUrlInfos(const KOSQvxResourceReference& iRef, KOSVVSUrl& oUrl, std::int64_t& oSize);
  // The clean of the whole-cache clear, under "IndexingGuard.lck".
  HRESULT _CleanWholeCache();
  HRESULT _ReleaseListOfUrls();
  HRESULT _ReleaseAllDLIds();
  // Appends the open block and gives the journal's size after it.
  HRESULT _AppendOrders(std::int64_t& oJournalSize);
  bool _InTransaction() const { return IsGlobalLockHeld(); }

  KOSPlxSR<KOSQvxCcDirPathsFixed> _DirPaths;
  std::uint64_t _CacheMaxSize = 0;
  int _strategy = 0;
  unsigned char _CacheInitialized = 0;  // _InitCache has run (or failed: not retried)
  int _NumLog = 0;
  std::int64_t _JournalPosition = 0;  // end of the blocks of journal _NumLog read so far
  std::uint64_t _DeltaCurrentLog = 0;
  KOSQvxCcDirPathsVariable _Generation;
  unsigned char _FirstCleanDone = 0;
  KOSPlxSR<KOSIQvxCcMutex> _GlobalLocker;
  KOSQvxCcTagdbMgr _IndexMgr;
  std::int64_t _SizeFound = 0;
  std::uint64_t _CacheSize = 0;
  KOSQvxCcMemoryOrders _MemoryOrders;
  unsigned int _Depth = 0;  // > 0 exactly while _GlobalLocker is held by a transaction
  KOSQvxCcCleanerLauncher _CleanerLauncher;
  KOSUnicodeString _Hostname;
  int _Pid = 0;
  KOSUuid _SessionId;
  unsigned char _SessionIdReserved = 0;
  unsigned char _DownloadIdReserved = 0;  // some download id reserved by this engine
  KOSQvxCcOrderStream _OrderStream;  // open while _Depth > 0
  std::map<KOSQvxStreamId, std::uint32_t> _OpenCounts;
  std::unordered_set<KOSQvxResourceReference, KOSQvxResourceReferenceIdHash, KOSQvxResourceReferenceIdEqual>
      _UrlsToRelease;
  unsigned char _CleanerInhibited = 0;
};
