/*
 * Runs a stream cache that several processes share through lock files, an index and a journal.
 * StartCacheTransaction takes the global lock shared and brings memory up to date. Changes then go
 * through RecordOrder, which updates _MemoryOrders and adds the order to the open block in
 * _OrderStream. EndCacheTransaction appends that block to the journal, may start the cleaner and
 * frees the lock. Lookups ask memory first and the index second, because memory holds orders that
 * the index may not have yet. _Depth counts nested transactions, and the outermost pair does the
 * real work.
 */
#include "KOSQvxCcPowerIOCacheImpl.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "HLMSysNetwork.h"
#include "HLMSysTrace.h"
#include "KOSEnv.h"
#include "KOSPLMCacheUtils.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvxCcCleaner.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSVVSCacheTrace.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

// Ticks of 10 ms: the creation lock, the first replay's wait for appends.
constexpr std::uint32_t kCreationTicks = 10;
constexpr std::uint32_t kReplayLogGuardTicks = 800;
// 3 s, for the transactions that the engine opens on its own behalf.
constexpr std::uint32_t kOwnTransactionTicks = 300;
// 1 s, so that a busy lock does not hold up the destructor for long.
constexpr std::uint32_t kShutdownTicks = 100;
// The bound of a synchronous clean's wait for "IndexingGuard.lck" (180 s).
constexpr std::uint32_t kSyncCleanTicks = 18000;

std::atomic<KOSQvxCcPowerIOCacheImpl::StepHook> sStepHook{nullptr};

// Marks a named point between two steps; it costs one atomic load when no hook is set.
void Step(const char* iPoint)
{
  if (const KOSQvxCcPowerIOCacheImpl::StepHook hook = sStepHook.load()) hook(iPoint);
}

// One error record of the engine: the phrase, then the C library's text of errno.
void Record(const char* iKey, const char* iPhrase, int iSeverity = 1)
{
  // Saved before any other call can overwrite errno; the text is built from this copy.
  const int error = errno;
  KOSPlx::LogError(iSeverity, "KOSQvxCcPowerIOCacheImpl", __LINE__, iKey, [iPhrase, error] {
    return std::string(iPhrase) + " (lasterrno:" + std::strerror(error) + ")";
  });
}

std::string U8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

std::int64_t MaxLogSize()
{
  // Read once per process, so a later change of the variable has no effect. A missing or
  // unreadable value gives 1048576 bytes (1 MiB).
  static const std::int64_t sMax = [] {
    std::int64_t value = 1048576;
    if (const char* text = KOSGetEnv("GetMaxLogSize"))
      if (FAILED(KOSUnicodeString(text).ConvertToNum(value, "%I64d"))) value = 1048576;
    return value;
  }();
  return sMax;
}

bool EnvPresent(const char* iName) { return KOSGetEnv(iName) != nullptr; }

// Replays the journal's whole blocks into the memory orders: the orders of
// a block are applied in order once its end marker has been read. With
// iOnlyLocalSaveIds only the LSID orders are applied. End() is the end of
// the last block applied (iStart when none).
class KOSQvxCcJournalReplaySink final : public KOSQvxCcJournalSink {
 public:
  KOSQvxCcJournalReplaySink(KOSQvxCcMemoryOrders& ioMemory, bool iOnlyLocalSaveIds = false, std::int64_t iStart = 0)
      : KOSQvxCcJournalSink(true), _memory(ioMemory), _onlyLocalSaveIds(iOnlyLocalSaveIds), _end(iStart)
  {
  }
  HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int) override
  {
    if (!_onlyLocalSaveIds || ioOrder->AsLsid()) _pending.Append(KOSPlxSR<KOSQvxCcIndexOrder>(ioOrder));
    return S_OK;
  }
  HRESULT OnBlockEnd(std::int64_t iPosition) override
  {
    // Orders applied before a failing one stay in memory, but the end position does not move for
    // that block. The pending list is emptied either way, so that the next block starts with its
    // own orders alone.
    HRESULT hr = S_OK;
    for (const KOSPlxSR<KOSQvxCcIndexOrder>& order : _pending)
      if (FAILED(hr = _memory.ApplyOrder(order.get()))) break;
    _pending.RemoveAll();
    if (SUCCEEDED(hr)) _end = iPosition;
    else _applied = hr;
    return FAILED(hr) ? hr : S_OK;
  }
  HRESULT OnEnd(HRESULT iResult) override { return iResult; }
  std::int64_t End() const { return _end; }
  // The first failure to apply a whole block's orders, else S_OK.
  HRESULT Applied() const { return _applied; }

 private:
  KOSQvxCcMemoryOrders& _memory;
  bool _onlyLocalSaveIds;
  KOSPlxArray<KOSPlxSR<KOSQvxCcIndexOrder>> _pending;  // of the open block
  std::int64_t _end;
  HRESULT _applied = S_OK;
};

// A reference whose stream id could not be computed names no stream: the
// all-zero id would be shared by every such reference.
bool Named(const KOSQvxResourceReference& iRef) { return SUCCEEDED(iRef.GetStreamIdStatus()); }

// The test _InitCache makes before the first replay, which must start from nothing for the
// journal's order to decide each state.
bool IsEmpty(KOSQvxCcMemoryOrders& iMemory)
{
  return iMemory.GetSizeAdded() == 0 && iMemory.GetSizeUnlocked() == 0 && iMemory.GetEntries().empty() &&
         iMemory.GetLocalSaveIds().empty() && iMemory.GetDownloadIds().empty();
}

}  // namespace

void KOSQvxCcPowerIOCacheImpl::SetStepHookForTest(StepHook iHook) { sStepHook.store(iHook); }

KOSQvxCcPowerIOCacheImpl::KOSQvxCcPowerIOCacheImpl(const KOSUnicodeString& iCacheRoot)
{
  KOSQvxCcDirPathsFixed* fixed = nullptr;
  KOSQvxCcDirPathsFixed::CreateDirPathFix(iCacheRoot, fixed);
  _DirPaths = KOSPlxSR<KOSQvxCcDirPathsFixed>::Adopt(fixed);
  _Hostname = HLMSysNetworkInfo::GetDefaultHostName();
  _Pid = static_cast<int>(::getpid());
  unsigned long long sizeKB = 0;
  unsigned int strategy = 0;
  unsigned char check = 0;
  KOSQvxPowerIOEnv::GetValues(sizeKB, strategy, check);
  _strategy = static_cast<int>(strategy);
  _CacheMaxSize = VVS::Kbyte2Byte(sizeKB);
  NewCacheTraceInAbendFile("CacheMaxSize is set to " + std::to_string(sizeKB) + "Kb", S_OK, U8(iCacheRoot));
  if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
    trace->Info(__FILE__, __LINE__, "CC#%d KOSQvxCcPowerIOCacheImpl Path: %s _strategy=%d _CacheMaxSize=%lluKb", _Pid,
                U8(iCacheRoot).c_str(), _strategy, sizeKB);
  // Without directories _GlobalLocker stays null, and StartCacheTransaction refuses on that.
  if (!_DirPaths) return;
  _DirPaths->CreateDirIfNecessary();
  _InitCacheDir();
}

KOSQvxCcPowerIOCacheImpl::~KOSQvxCcPowerIOCacheImpl()
{
  int depth = 0;
  // An engine that reserved only download ids still needs its last
  // transaction: nothing else ever releases them.
  if (_SessionIdReserved || _DownloadIdReserved) {
    const std::uint32_t ticks = kShutdownTicks;
    StartCacheTransaction(depth, &ticks);
    // Given with host and pid, as the session id was reserved, so that the process's own entry is
    // released and not left for a later crash clean-up.
    if (_SessionIdReserved) ReleaseLockId(_SessionId, 1, LSID);
  }
  _ReleaseAllDLIds();
  // Forced, so that it closes the transaction whatever depth was reached; with none open it
  // returns a failure and changes nothing. The cleaner is not asked for at shutdown.
  EndCacheTransaction(0, 1, depth);
  if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
    trace->Info(__FILE__, __LINE__, "CC#%d ~KOSQvxCcPowerIOCacheImpl", _Pid);
  // Last, so that a clean already launched is finished with before the launcher is destroyed.
  _CleanerLauncher.Join();
}

HRESULT KOSQvxCcPowerIOCacheImpl::_InitCacheDir()
{
  KOSIQvxCcMutex* locker = nullptr;
  HRESULT hr = KOSQvxCcCreateMutex(_DirPaths.get(), KOSPlxKeyString("GlobalGuard.lck"), 3, locker);
  _GlobalLocker = KOSPlxSR<KOSIQvxCcMutex>::Adopt(locker);
  if (SUCCEEDED(hr)) hr = _CleanerLauncher.Init(_DirPaths.get(), _CacheMaxSize, _strategy);
  const KOSUnicodeString infoPath = _DirPaths->GetGlobalInformationPath();
  if (SUCCEEDED(hr) && !KOSQvxCcFileExists(infoPath)) {
    _GlobalLocker->timed_lock(kCreationTicks);
    if (_GlobalLocker->islocked()) {
      // Tested again under the lock: another process may have finished the creation between the
      // first test and the moment the lock was obtained. Creating again would start over on a
      // cache already in use.
      if (!KOSQvxCcFileExists(infoPath)) hr = _CreateFirstGeneration();
    } else {
      // Another process is creating the directory; the result stays a success.
      Record("QVS_PIO2_0", "Initial lock for dir creation has failed");
    }
    _GlobalLocker->unlock();
  }
  NewCacheTraceInAbendFile(std::string("PV2 after init of cache directory") + (SUCCEEDED(hr) ? " OK" : " KO"), hr,
                           U8(_DirPaths->GetConcurrentStreamCacheDirPath()));
  return hr;
}

// Generation 0, the empty journal 0 and the empty stores, then the global
// information last: written as "Tempo", synced and moved over with write-through,
// so that a creator that dies at any step leaves no global information and
// the next process creates again over what was made.
HRESULT KOSQvxCcPowerIOCacheImpl::_CreateFirstGeneration()
{
  KOSQvxCcIndexGlobalInfo info;
  _Generation.Init(_DirPaths.get(), info.NumSwitch);
  _Generation.CreateDirIfNecessary();
  Step("init-generation");
  HRESULT hr = KOSQvxCcJournalWriter(_DirPaths.get(), info.NumLog).CreateJournalFile();
  Step("init-journal");
  if (SUCCEEDED(hr)) {
    KOSQvxCcTagdbMgr index;
    // Opening and closing is what makes the empty stores. A failure to open is kept as the result,
    // even if closing fails too.
    hr = index.Open(_Generation.GetIndexDirPath());
    const HRESULT closed = index.CommitAndClose();
    if (SUCCEEDED(hr) && FAILED(closed)) hr = closed;
  }
  Step("init-index");
  const KOSUnicodeString path = _DirPaths->GetGlobalInformationPath();
  const KOSUnicodeString tempo(U8(path) + "Tempo");
  if (SUCCEEDED(hr)) hr = KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(tempo, info, true);
  Step("init-tempo");
  if (SUCCEEDED(hr)) hr = KOSQvxCcMoveFile(tempo, path, true, true);
  return hr;
}

// An inner start just raises the depth. The outermost one takes the shared lock, for at most
// iTimeout ticks or without limit when it is null, and then loads the shared state step by step; a
// failing step frees the lock again. oDepth tells the caller what is open, except on the early
// refusals, which leave it unset.
HRESULT KOSQvxCcPowerIOCacheImpl::StartCacheTransaction(int& oDepth, const std::uint32_t* iTimeout)
{
  if (!_GlobalLocker) return E_FAIL;
  HRESULT hr = S_OK;
  bool release = false;
  if (_Depth > 0) {
    // The depth and the lock must agree: a depth without the lock, or the lock without a depth, is
    // refused.
    if (!_GlobalLocker->islocked()) return E_FAIL;
    ++_Depth;
  } else {
    if (_GlobalLocker->islocked()) return E_FAIL;
    if (iTimeout) _GlobalLocker->timed_shared_lock(*iTimeout);
    else _GlobalLocker->shared_lock();
    if (!_GlobalLocker->islocked()) {
      Record("QVS_PIO2_1", "StartTrans_SharedLock");
      hr = E_FAIL;
    } else {
      KOSQvxCcIndexGlobalInfo info;
      hr = KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_DirPaths.get(), info);
      if (FAILED(hr)) Record("QVS_PIO2_2", "StartTrans_GetGlobalInformation");
      _Generation.Init(_DirPaths.get(), info.NumSwitch);
      // Opened before _InitCache, because cleaning up after crashed processes already records
      // orders into this block.
      if (SUCCEEDED(hr) && FAILED(hr = _OrderStream.StartOrders())) Record("QVS_PIO2_3", "StartTrans_StartOrders");
      if (SUCCEEDED(hr) && FAILED(hr = _InitCache())) Record("QVS_PIO2_4", "StartTrans_InitCacheActions");
      // Compared after _InitCache, which sets these members on the first transaction, so memory
      // just replayed is not thrown away. Later, if memory was built on journal 3 and the global
      // information now names journal 4, the old orders are dropped and reading restarts at 0 in
      // journal 4.
      if (SUCCEEDED(hr) && (info.NumLog != _NumLog || info.DeltaCurrentLog != _DeltaCurrentLog)) {
        // Another process switched the index, which now holds what memory held.
        _NumLog = info.NumLog;
        _DeltaCurrentLog = info.DeltaCurrentLog;
        _CacheSize = info.CacheSize;
        _MemoryOrders.Clear();
        _JournalPosition = 0;
      }
      // Must follow the switch test, so that _JournalPosition belongs to the journal that _NumLog
      // names.
      if (SUCCEEDED(hr)) _ReadNewLocalSaveIds();
      if (SUCCEEDED(hr) && FAILED(hr = _IndexMgr.Open(_Generation.GetIndexDirPath())))
        Record("QVS_PIO2_5", "StartTrans_Activate");
      // Set once the index is open, so a depth above 0 implies that the steps before it succeeded.
      if (SUCCEEDED(hr)) _Depth = 1;
      release = FAILED(hr);
    }
  }
  if (release) {
    _GlobalLocker->unlock();
    _Depth = 0;
  } else if (SUCCEEDED(hr) && FAILED(hr = _ReleaseListOfUrls())) {
    Record("QVS_PIO2_6", "StartTrans_ReleaseListOfUrls");  // the transaction stays open
  }
  if (_Depth == 1 || FAILED(hr))
    if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTraceVerbose())
      trace->Info(__FILE__, __LINE__, "CC#%d StartCacheTransaction hr=%ld", _Pid, static_cast<long>(hr));
  oDepth = static_cast<int>(_Depth);
  return hr;
}

// The order matters: queued releases are recorded first so that they join this block, then the
// index is closed, then the block is appended while the shared lock still keeps _NumLog current. A
// failure in one step skips the later ones, but the lock is freed and the depth returns to 0 in
// any case.
HRESULT KOSQvxCcPowerIOCacheImpl::EndCacheTransaction(unsigned char iTryCleaner, unsigned char iForce, int& oDepth)
{
  if (_Depth == 0 || !_GlobalLocker || !_GlobalLocker->islocked()) return E_FAIL;
  // Without force, depth 3 becomes 2 and nothing is written. With force, the transaction ends at
  // once from any depth.
  if (_Depth > 1 && !iForce) {
    oDepth = static_cast<int>(--_Depth);
    return S_OK;
  }
  HRESULT hr = _ReleaseListOfUrls();
  if (FAILED(hr)) Record("QVS_PIO2_7", "EndTrans_ReleaseListOfUrls");
  if (SUCCEEDED(hr) && FAILED(hr = _IndexMgr.CommitAndClose())) Record("QVS_PIO2_8", "EndTrans_Close");
  if (SUCCEEDED(hr)) {
    std::int64_t journalSize = -1;
    hr = _GlobalLocker->islocked() && _Depth != 0 ? _AppendOrders(journalSize) : E_FAIL;
    if (FAILED(hr)) Record("QVS_PIO2_9", "EndTrans_FlushCacheTransaction");
    else if (iTryCleaner == 1) TryStartCleaner(0, 0, journalSize);
  }
  // The engine only reads the index: one left open by a failed step is closed
  // here, so that the next start can open it again.
  if (_IndexMgr.IsOpen()) _IndexMgr.CommitAndClose();
  KOSVvsCacheUtil::FreezeCurrentArchive();
  _GlobalLocker->unlock();
  _Depth = 0;
  if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTraceVerbose())
    trace->Info(__FILE__, __LINE__, "CC#%d EndCacheTransaction hr=%ld", _Pid, static_cast<long>(hr));
  oDepth = static_cast<int>(_Depth);
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::_AppendOrders(std::int64_t& oJournalSize)
{
  // Stays -1 when there was no order to write, which TryStartCleaner takes as no size known.
  oJournalSize = -1;
  KOSWPlxBinaryStream block;
  HRESULT hr = _OrderStream.EndOrders(block);
  if (hr == S_FALSE) return S_OK;  // no order: nothing to write
  if (FAILED(hr)) return hr;
  Step("end-append");
  return KOSQvxCcJournalWriter(_DirPaths.get(), _NumLog).WriteJournalsInLogFile(block, oJournalSize);
}

HRESULT KOSQvxCcPowerIOCacheImpl::FlushCacheTransaction(unsigned char iTryCleaner, unsigned char iRestart)
{
  if (!_InTransaction() || _Depth == 0) return E_FAIL;
  std::int64_t journalSize = -1;
  const HRESULT hr = _AppendOrders(journalSize);
  if (SUCCEEDED(hr) && iTryCleaner == 1) TryStartCleaner(0, 0, journalSize);
  // EndOrders leaves the order stream closed, so without this restart the next RecordOrder of the
  // same transaction would fail. The new block is opened even if the append failed.
  if (iRestart && FAILED(_OrderStream.StartOrders())) return E_FAIL;
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::_InitCache()
{
  if (!_InTransaction()) return E_FAIL;
  // The work is done once per engine; later transactions pass straight through here, including
  // those after a failed first attempt.
  if (_CacheInitialized) return S_OK;
  _CacheInitialized = 1;  // set first: a failed initialisation is not retried
  if (!IsEmpty(_MemoryOrders) || _NumLog > 0) return E_FAIL;
  KOSQvxCcIndexGlobalInfo info;
  HRESULT hr = KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_DirPaths.get(), info);
  if (SUCCEEDED(hr)) {
    _NumLog = info.NumLog;
    _DeltaCurrentLog = info.DeltaCurrentLog;
    _CacheSize = info.CacheSize;
    hr = _ReplayJournal();
  }
  // After the replay, so that the releases come later than the reservations they cancel, both in
  // memory and in the journal.
  if (SUCCEEDED(hr)) hr = _CleanCrashedProcessesLsid();
  if (FAILED(hr)) std::fprintf(stderr, " < _InitCache_%d failed \n", _Pid);
  return hr;
}

// Under "LogGuard.lck" shared, so that another process's append (which holds
// it exclusive) is never read half-written; a journal cut by a crash still
// fails the strict reading.
HRESULT KOSQvxCcPowerIOCacheImpl::_ReplayJournal()
{
  const KOSUnicodeString path = _DirPaths->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(_NumLog));
  Step("replay-wait");
  KOSIQvxCcMutex* raw = nullptr;
  KOSQvxCcCreateMutex(_DirPaths.get(), KOSPlxKeyString("LogGuard.lck"), 1, raw);
  const KOSPlxSR<KOSIQvxCcMutex> guard = KOSPlxSR<KOSIQvxCcMutex>::Adopt(raw);
  // Past the bound the journal is read as it stands, as without the lock.
  if (guard) guard->timed_shared_lock(kReplayLogGuardTicks);
  KOSQvxCcJournalReplaySink sink(_MemoryOrders);
  std::int64_t position = 0;
  const HRESULT hr = KOSQvxCcReadJournal(path, position, sink);
  if (guard) guard->unlock();
  // Set before the results are looked at: later readings go on from the end of the last block
  // applied, even when this one stopped early.
  _JournalPosition = sink.End();
  // The reading goes on past a block that failed to apply: ask the sink.
  if (FAILED(sink.Applied())) return sink.Applied();
  if (SUCCEEDED(hr)) return S_OK;
  // What follows the whole blocks is a block that a process killed in its
  // append left cut (the next append repairs it) or one being appended past
  // the bound: the whole blocks are in memory, the rest comes like any later
  // block, so the first transaction goes on.
  if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
    trace->Info(__FILE__, __LINE__, "CC#%d _InitCache replayed the whole blocks up to %lld, the rest is not whole",
                _Pid, static_cast<long long>(_JournalPosition));
  return S_OK;
}

// Other processes' local-save ids become known at the next outermost start,
// not only after the next switch (their streams still wait for it). Only
// whole blocks are read, so neither a block being appended nor a tail cut by
// a crash needs "LogGuard.lck"; a failed reading leaves the ids as they were.
void KOSQvxCcPowerIOCacheImpl::_ReadNewLocalSaveIds()
{
  const KOSUnicodeString path = _DirPaths->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(_NumLog));
  KOSQvxCcJournalReplaySink sink(_MemoryOrders, true, _JournalPosition);
  // This process's own blocks are read back as well, since appending does not move
  // _JournalPosition. That does no harm: an id already in the given state yields S_FALSE, which is
  // not a failure.
  std::int64_t position = _JournalPosition;
  KOSQvxCcReadJournal(path, position, sink);
  // A whole block from 4096 to 4300 moves the position to 4300. If that block is cut, the position
  // stays at 4096 and the next start tries again.
  _JournalPosition = sink.End();
}

HRESULT KOSQvxCcPowerIOCacheImpl::_CleanCrashedProcessesLsid()
{
  if (!_InTransaction()) return E_FAIL;
  // No host name, no host file: nothing of this host can be found.
  if (_Hostname.IsEmpty()) return S_OK;
  KOSPlxArray<int> pids;
  KOSPlxArray<KOSUuid> lsids;
  bool existed = false;
  HRESULT hr = _Generation.ReadProcessLsIds(_Hostname, pids, lsids, existed);
  // The two arrays run in parallel and count from 1: lsids[i] is the id reserved by process
  // pids[i].
  for (int i = 1; i <= pids.Size() && SUCCEEDED(hr); ++i) {
    // An id whose process still runs is in use and is kept. This tests processes of this machine,
    // which is why the list was read for this host name alone.
    if (KOSQvxSysIsChildProcessAlive(pids[i])) continue;
    if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
      trace->Info(__FILE__, __LINE__, "CC#%d  _CleanCrashedProcessesLsid for _Hostname=%s CurPid=%d, Lsid=%s", _Pid,
                  U8(_Hostname).c_str(), pids[i], U8(lsids[i].ConvertToString()).c_str());
    const KOSPlxSR<KOSQvxCcLockUnlockLsidOrder> order(new KOSQvxCcLockUnlockLsidOrder(lsids[i], false));
    // The dead process's pid is given, not this one's, so that the release matches the reservation
    // it cancels.
    hr = order->SetHostAndPid(_Hostname, pids[i]);
    if (SUCCEEDED(hr)) hr = RecordOrder(order.get());
  }
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::RecordOrder(KOSQvxCcIndexOrderBase* iOrder)
{
  if (!iOrder || !_InTransaction()) return E_FAIL;
  // Memory comes first for two reasons: an order it refuses never reaches the journal, and
  // applying a lock fills in its size before it is written. S_FALSE counts as success, so invalid
  // and remove orders, which memory does not keep, are journaled all the same.
  HRESULT hr = _MemoryOrders.ApplyOrder(iOrder);
  if (SUCCEEDED(hr)) hr = _OrderStream.WriteOrder(iOrder);
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::GetLockId(KOSUuid& oId, unsigned char iWithHost, UuidLockContext iContext)
{
  if (!_InTransaction()) return E_FAIL;
  oId = KOSUuid();
  if (iContext == DLID) {
    const HRESULT hr = RecordOrder(KOSPlxSR<KOSQvxCcIndexOrderBase>(new KOSQvxCcDlidIndexOrder(oId, true)).get());
    // Remembered so that the destructor opens a last transaction to release download ids even if
    // no session id was reserved.
    if (SUCCEEDED(hr)) _DownloadIdReserved = 1;
    return hr;
  }
  const KOSPlxSR<KOSQvxCcLockUnlockLsidOrder> order(new KOSQvxCcLockUnlockLsidOrder(oId, true));
  // Host and pid let a later process find this id and release it if this process dies. Without
  // them the reservation has no owner that _CleanCrashedProcessesLsid could check.
  if (iWithHost == 1 && FAILED(order->SetHostAndPid(_Hostname, _Pid))) return E_FAIL;
  return RecordOrder(order.get());
}

HRESULT KOSQvxCcPowerIOCacheImpl::ReleaseLockId(const KOSUuid& iId, unsigned char iWithHost, UuidLockContext iContext)
{
  if (!_InTransaction()) return E_FAIL;
  if (iContext == DLID)
    return RecordOrder(KOSPlxSR<KOSQvxCcIndexOrderBase>(new KOSQvxCcDlidIndexOrder(iId, false)).get());
  const KOSPlxSR<KOSQvxCcLockUnlockLsidOrder> order(new KOSQvxCcLockUnlockLsidOrder(iId, false));
  if (iWithHost == 1 && FAILED(order->SetHostAndPid(_Hostname, _Pid))) return E_FAIL;
  return RecordOrder(order.get());
}

unsigned char KOSQvxCcPowerIOCacheImpl::IsLockIdReserved(const KOSUuid& iId, UuidLockContext iContext)
{
  // An order not in the index yet is newer than the index: a release made
  // after a switch indexed the reservation must win over the index.
  if (const std::optional<bool> pending = _MemoryOrders.GetLockIdState(iId, iContext)) return *pending ? 1 : 0;
  return _IndexMgr.IsLockIdReserved(iId, iContext == DLID) ? 1 : 0;
}

// One session id serves the engine for its whole life and is reserved when first needed. That
// first call must be inside a transaction; afterwards the stored id is given without one.
HRESULT KOSQvxCcPowerIOCacheImpl::_GetSessionId()
{
  if (_SessionIdReserved) return S_OK;
  const HRESULT hr = GetLockId(_SessionId, 1, LSID);
  if (SUCCEEDED(hr)) {
    _SessionIdReserved = 1;
    if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
      trace->Info(__FILE__, __LINE__, "CC#%d KOSQvxCcPowerIOCacheImpl::_GetSessionId computed %s", _Pid,
                  U8(_SessionId.ConvertToString()).c_str());
  }
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::GetSessionId(KOSUuid& oSessionId)
{
  const HRESULT hr = _GetSessionId();
  if (SUCCEEDED(hr)) oSessionId = _SessionId;
  return hr;
}

// With a lock id the caller must already be in a transaction. With null, the session id is
// released and a transaction is opened here, nested if one is already running.
HRESULT KOSQvxCcPowerIOCacheImpl::ReleaseUrlLockId(const KOSQvxResourceReference& iRef, const KOSUuid* iLockId)
{
  if (!Named(iRef)) return E_FAIL;
  int depth = 0;
  const unsigned int before = _Depth;
  if (!iLockId) {
    const std::uint32_t ticks = kOwnTransactionTicks;
    StartCacheTransaction(depth, &ticks);
  }
  // Judged by the depth and not by the result, because a start can fail and still leave its
  // transaction open. An end is then due exactly when the depth grew.
  const bool opened = _Depth > before;
  HRESULT hr = S_OK;
  KOSUuid lockId;
  if (!_InTransaction()) hr = E_FAIL;
  else if (iLockId) lockId = *iLockId;
  else if (SUCCEEDED(hr = _GetSessionId())) lockId = _SessionId;
  if (SUCCEEDED(hr))
    hr = RecordOrder(KOSPlxSR<KOSQvxCcIndexOrderBase>(new KOSQvxCcUnlockIndexOrder(iRef.GetStreamId(), lockId)).get());
  if (opened) EndCacheTransaction(1, 0, depth);
  return hr;
}

// Turns the streams queued by OnPowerIOLockByteDeletion into unlock orders. It runs at each start
// and before each real end, so closing a stream needs no transaction at that moment.
HRESULT KOSQvxCcPowerIOCacheImpl::_ReleaseListOfUrls()
{
  if (!_InTransaction() || _Depth == 0) return E_FAIL;
  if (_UrlsToRelease.empty()) return S_OK;
  HRESULT hr = _GetSessionId();
  const KOSUuid session = _SessionId;
  for (const KOSQvxResourceReference& ref : _UrlsToRelease) {
    if (FAILED(hr)) break;
    // The session id is passed explicitly on purpose: with null, ReleaseUrlLockId would open a
    // nested transaction, whose start would call this method again in the middle of the loop.
    hr = ReleaseUrlLockId(ref, &session);
  }
  // Emptied even after a failure, so the releases that were not recorded are not tried again.
  _UrlsToRelease.clear();
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::_ReleaseAllDLIds()
{
  // A copy, because RecordOrder changes the map of download ids while the releases go on.
  std::vector<std::pair<KOSUuid, std::uint8_t>> ids(_MemoryOrders.GetDownloadIds().begin(),
                                                     _MemoryOrders.GetDownloadIds().end());
  std::map<KOSUuid, std::uint8_t> indexed;
  _IndexMgr.GetLockIds(indexed, true);
  for (const auto& [id, reserved] : indexed)
    if (!_MemoryOrders.GetDownloadIds().count(id)) ids.emplace_back(id, reserved);
  const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace();
  HRESULT hr = S_OK;
  for (const auto& [id, reserved] : ids) {
    if (!reserved) continue;
    const HRESULT step =
        _InTransaction() ? RecordOrder(KOSPlxSR<KOSQvxCcIndexOrderBase>(new KOSQvxCcDlidIndexOrder(id, false)).get())
                         : E_FAIL;
    // One failure does not stop the others; the last one seen is returned.
    if (FAILED(step)) hr = step;
    if (trace)
      trace->Info(__FILE__, __LINE__, "CC#%d Releasing download id: %s, hr=%lu", _Pid, U8(id.ConvertToString()).c_str(),
                  static_cast<unsigned long>(static_cast<std::uint32_t>(step)));
  }
  if (trace)
    trace->Info(__FILE__, __LINE__, "CC#%d Released all download ids => %u ids, hr=%lu", _Pid,
                static_cast<unsigned>(ids.size()), static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
  return hr;
}

void KOSQvxCcPowerIOCacheImpl::InhibitCleaner(unsigned char iInhibit)
{
  // Holds for every later TryStartCleaner, synchronous ones included. ClearWholeCache does not go
  // through that method and still cleans.
  _CleanerInhibited = iInhibit;
  if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
    trace->Info(__FILE__, __LINE__, "CC#%d InhibitCleaner %s", _Pid, iInhibit ? "Set" : "Unset");
}

// The reasons to clean are tested from the cheapest to the most involved, and the first that holds
// launches the run. S_FALSE means that no clean was wanted or allowed, so it is not an error for
// callers.
HRESULT KOSQvxCcPowerIOCacheImpl::TryStartCleaner(unsigned char iSynchronous, unsigned char iCleanAll,
                                                  std::int64_t iLogSize)
{
  if (_CleanerInhibited) return S_FALSE;
  // A synchronous clean takes "GlobalGuard.lck" exclusive: it would wait for this process.
  if (iSynchronous == 1 && IsGlobalLockHeld()) return E_FAIL;
  static const bool sDontClean = EnvPresent("DontCleanPIOV2");
  if (sDontClean) return S_FALSE;
  const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace();
  if (!_FirstCleanDone) {
    // The first call that gets this far launches without any further test, so what earlier
    // processes left behind is dealt with early.
    _FirstCleanDone = 1;
    if (trace) trace->Info(__FILE__, __LINE__, "CC#%d Try Launch clean because first end transaction", _Pid);
  } else if (iCleanAll == 1 || iSynchronous == 1) {
    if (trace) trace->Info(__FILE__, __LINE__, "CC#%d Try Launch clean because caller requires it with CleanAll", _Pid);
  } else if (_Generation.IsValid() && KOSQvxCcFileExists(_Generation.GetCacheUrlsToDelPath())) {
    if (trace)
      trace->Info(__FILE__, __LINE__, "CC#%d Try Launch clean because it exists %s", _Pid,
                  U8(_Generation.GetCacheUrlsToDelPath()).c_str());
  } else if (iLogSize > 0 && (_strategy == 2 || iLogSize > MaxLogSize())) {
    if (trace)
      trace->Info(__FILE__, __LINE__, "CC#%d Try Launch clean because log size: %lld > maxLogSize: %lld", _Pid,
                  static_cast<long long>(iLogSize), static_cast<long long>(MaxLogSize()));
  } else {
    // The size at the last switch plus what this process has measured since: 900 MB and 50 MB
    // count as 950 MB. What other processes added shows after the next switch.
    const std::uint64_t size = _CacheSize + _MemoryOrders.GetSizeAdded();
    if (KOSQvxCcComputeSizeToDelete(_strategy, _CacheMaxSize, size) == 0) return S_FALSE;
    static const bool sNotTestCleanSize = EnvPresent("NotTestCleanSize");
    // With this variable set, a full cache is no reason to clean until this process has unlocked
    // something.
    if (sNotTestCleanSize && _MemoryOrders.GetSizeUnlocked() == 0) return S_FALSE;
    if (trace)
      trace->Info(__FILE__, __LINE__, "CC#%d Try Launch clean because cache is big %lld > maxCacheSize: %lld", _Pid,
                  static_cast<long long>(size), static_cast<long long>(_CacheMaxSize));
  }
  return _CleanerLauncher.TryClean(iSynchronous, iCleanAll);
}

HRESULT KOSQvxCcPowerIOCacheImpl::_FindUrlInfos(const KOSQvxResourceReference& iRef, KOSVVSUrl& oUrl,
                                                std::int64_t& oSize)
{
  const KOSQvxStreamId& id = iRef.GetStreamId();
  KOSPlxSR<KOSQvxCcMemoryEntry>* slot = _MemoryOrders.FindEntry(id);
  const KOSQvxCcStreamEntry* entry = slot && *slot ? &(*slot)->GetEntry() : nullptr;
  KOSQvxCcStreamEntry indexed;
  // An entry can exist in memory without any URL, for example after unlocks; the index may still
  // know one.
  if (!entry || entry->GetUrlInfos().IsEmpty()) {
    if (_IndexMgr.GetUrlInfos(id, indexed) != S_OK || indexed.GetUrlInfos().IsEmpty()) return S_FALSE;
    // The indexed entry is kept in memory if there was no slot at all. An existing slot is left as
    // it is, so that its pending state is not replaced by the older one from the index.
    if (!slot) {
      // Later lookups of this process stop at the memory orders.
      KOSPlxSR<KOSQvxCcMemoryEntry> kept(new KOSQvxCcMemoryEntry(id, &indexed));
      // Still valid after the move below: the map takes over the smart pointer, and the entry it
      // points to stays where it is.
      entry = &kept->GetEntry();
      _MemoryOrders.GetEntries().emplace(id, std::move(kept));
    } else {
      entry = &indexed;
    }
  }
  KOSQvxCcUrlInfo chosen;
  if (FAILED(entry->ChooseUrlInfo(chosen, false, _SessionIdReserved ? &_SessionId : nullptr))) return S_FALSE;
  const std::uint64_t size = entry->GetSize();
  // Callers see an unknown size as -1, so that it cannot be mistaken for an empty file.
  oSize = size == KOSQvxCcUnknownSize ? -1 : static_cast<std::int64_t>(size);
  if (!chosen.GetUrl().IsSet()) return S_FALSE;
  oUrl = chosen.GetUrl();
  return S_OK;
}

HRESULT KOSQvxCcPowerIOCacheImpl::FindUrl(const KOSQvxResourceReference& iRef, KOSVVSUrl& oUrl)
{
  const KOSPlxPerfProbe probe(
      "long __cdecl KOSQvxCcPowerIOCacheImpl::FindUrl(const class KOSQvxResourceReference &,class KOSVVSUrl &)");
  if (!_InTransaction() || !Named(iRef)) return E_FAIL;
  std::int64_t size = -1;
  const HRESULT hr = _FindUrlInfos(iRef, oUrl, size);
  // Feeds the found total of GetCacheStats. Each successful lookup counts, so finding a 1000-byte
  // stream twice adds 2000; empty and unknown sizes add nothing.
  if (hr == S_OK && size > 0) _SizeFound += size;
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::GetSizeOfStreamByte(const KOSQvxResourceReference& iRef, std::int64_t& oSize)
{
  if (!_InTransaction() || !Named(iRef)) return E_FAIL;
  oSize = 0;
  KOSVVSUrl url;
  std::int64_t size = -1;
  const HRESULT hr = _FindUrlInfos(iRef, url, size);
  // An unknown size leaves 0 with S_OK, and a stream that is not in the cache gives 0 with
  // S_FALSE.
  if (hr == S_OK && size >= 0) oSize = size;
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::GetSizeOfStreamKByte(const KOSQvxResourceReference& iRef, std::uint32_t& oSizeKB)
{
  std::int64_t bytes = 0;
  const HRESULT hr = GetSizeOfStreamByte(iRef, bytes);
  if (FAILED(hr)) return hr;
  const std::uint64_t kb = VVS::Byte2Kbyte(static_cast<std::uint64_t>(bytes));
  // The result has 32 bits. A larger value is refused rather than cut, and oSizeKB is then not
  // written.
  if (kb > 0xFFFFFFFFu) return E_FAIL;
  oSizeKB = static_cast<std::uint32_t>(kb);
  return hr;
}

unsigned char KOSQvxCcPowerIOCacheImpl::isUrlBelongingToCache(const KOSQvxResourceReference& iRef)
{
  if (!Named(iRef)) return 0;
  KOSVVSUrl url;
  std::int64_t size = -1;
  // Asks _FindUrlInfos directly, so the question does not count as a hit in the statistics as
  // FindUrl would.
  return _FindUrlInfos(iRef, url, size) == S_OK ? 1 : 0;
}

HRESULT KOSQvxCcPowerIOCacheImpl::CommitUrlEntryAndLock(const KOSQvxResourceReference& iRef, const KOSVVSUrl& iUrl,
                                                        const KOSPlxArray<KOSUuid>& iLockIds)
{
  if (!_InTransaction() || !iUrl.IsSet() || !Named(iRef)) return E_FAIL;
  const HRESULT hr = _GetSessionId();
  if (FAILED(hr)) return hr;
  KOSPlxArray<KOSUuid> ids(iLockIds);
  bool held = false;
  for (const KOSUuid& id : ids) held = held || id == _SessionId;
  // The session id is added unless the caller already gave it, so that this process holds the
  // stream too and the id is not listed twice.
  if (!held) ids.Append(_SessionId);
  // A release still queued from an earlier close must be dropped; otherwise the next start or end
  // would undo the lock recorded here.
  _UrlsToRelease.erase(iRef);
  return RecordOrder(KOSPlxSR<KOSQvxCcIndexOrderBase>(
                         new KOSQvxCcLockIndexOrder(iRef.GetStreamId(), KOSQvxCcUrlInfo(iUrl, ids), KOSQvxCcUnknownSize))
                         .get());
}

HRESULT KOSQvxCcPowerIOCacheImpl::DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                                             const KOSPlxArray<KOSQvxResourceReference>& iTargets)
{
  if (iSources.Size() != iTargets.Size()) return E_FAIL;
  // All references are checked before the first commit, so a bad one leaves nothing recorded. A
  // source that is not found later in the loop does stop it, and the pairs before it stay
  // recorded. Empty lists succeed.
  for (int i = 1; i <= iSources.Size(); ++i)
    if (!Named(iSources[i]) || !Named(iTargets[i])) return E_FAIL;
  HRESULT hr = S_OK;
  for (int i = 1; i <= iSources.Size(); ++i) {
    KOSVVSUrl url;
    if (FindUrl(iSources[i], url) != S_OK) return E_FAIL;
    if (FAILED(hr = CommitUrlEntryAndLock(iTargets[i], url, KOSPlxArray<KOSUuid>()))) break;
  }
  return hr;
}

HRESULT KOSQvxCcPowerIOCacheImpl::TryToRemoveUrlFromCache(const KOSVVSUrl& iUrl)
{
  if (!_InTransaction() || _Depth == 0) return E_FAIL;
  // Just the request is journaled; the file is not touched here, and this process's memory orders
  // do not change.
  return RecordOrder(KOSPlxSR<KOSQvxCcIndexOrderBase>(new KOSQvxCcRemoveIndexOrder(iUrl)).get());
}

HRESULT KOSQvxCcPowerIOCacheImpl::OnPowerIOLockByteCreation(const KOSQvxResourceReference& iRef, KOSUuid& oSessionId)
{
  if (!Named(iRef)) return E_FAIL;
  const HRESULT hr = _GetSessionId();
  if (FAILED(hr)) return hr;
  std::uint32_t& count = _OpenCounts[iRef.GetStreamId()];
  // One more would wrap the count to 0, and the next close would then be refused as unknown.
  if (count == 0xFFFFFFFFu) return E_FAIL;
  ++count;
  // The stream is open again, so the release queued at its last close must not go out.
  _UrlsToRelease.erase(iRef);
  oSessionId = _SessionId;
  return S_OK;
}

HRESULT KOSQvxCcPowerIOCacheImpl::OnPowerIOLockByteDeletion(const KOSQvxResourceReference& iRef,
                                                            const KOSUuid& iSessionId)
{
  // The id must be the one given at the creation, so a close cannot lower the count on behalf of
  // another session.
  if (!Named(iRef) || FAILED(_GetSessionId()) || iSessionId != _SessionId) return E_FAIL;
  const auto found = _OpenCounts.find(iRef.GetStreamId());
  if (found == _OpenCounts.end() || found->second < 1) return E_FAIL;
  // Two creations need two deletions: the count goes 2, 1, 0, and at 0 the release is queued. It
  // is recorded at the next start or end of a transaction, and reopening before then cancels it.
  if (--found->second == 0) {
    _OpenCounts.erase(found);
    _UrlsToRelease.insert(iRef);
  }
  return S_OK;
}

HRESULT KOSQvxCcPowerIOCacheImpl::GetCacheStats(std::uint64_t& oFound, std::uint64_t& oAdded, std::uint64_t& oCache,
                                                std::int64_t& oUnlocked)
{
  oFound = static_cast<std::uint64_t>(_SizeFound);
  oAdded = _MemoryOrders.GetSizeAdded();
  // An estimate: the size given by the last switch plus the sizes measured here since. Unlocked
  // bytes are reported apart and not subtracted, because an unlocked file still takes up room
  // until it is cleaned.
  oCache = _CacheSize + oAdded;
  oUnlocked = _MemoryOrders.GetSizeUnlocked();
  return S_OK;
}

// S_OK means that nothing is missing, S_FALSE that missing files were found and repaired, and
// E_UNEXPECTED that they were found and left because repair was not asked for. It must be called
// outside a transaction, since the repair ends with a synchronous clean that needs the lock free.
HRESULT KOSQvxCcPowerIOCacheImpl::CheckCacheIntegrity(unsigned char iRepair)
{
  if (IsGlobalLockHeld() || _Depth > 0) return E_FAIL;
  static const bool sNoCheck = EnvPresent("PIOV2_NoCheckInt");
  if (sNoCheck) return S_OK;
  int depth = 0;
  const std::uint32_t ticks = kOwnTransactionTicks;
  if (FAILED(StartCacheTransaction(depth, &ticks))) {
    Record("QVS_PIO2_11", "CheckCacheTrans_StartTrans");
    return E_FAIL;
  }
  if (depth != 1 || !IsGlobalLockHeld()) {
    EndCacheTransaction(0, 1, depth);
    return E_FAIL;
  }
  const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace();
  std::set<KOSQvxStreamId> missing;
  bool invalidated = false;
  HRESULT hr = _IndexMgr.CheckUrlInfosOfAllStreams(missing);
  if (FAILED(hr)) {
    Record("QVS_PIO2_12", "CheckCacheTrans_CheckDataIntegrity");
  } else if (missing.empty()) {
    hr = S_OK;
  } else if (iRepair) {
    for (const KOSQvxStreamId& id : missing) {
      if (trace)
        trace->Info(__FILE__, __LINE__, "CC#%d CheckCacheIntegrity found new invalid url %s", _Pid,
                    U8(id.DumpStreamId()).c_str());
      if (FAILED(RecordOrder(KOSPlxSR<KOSQvxCcIndexOrderBase>(new KOSQvxCcInvalidIndexOrder(id)).get()))) {
        Record("QVS_PIO2_13", "CheckCacheTrans_StoreOrder");
        hr = E_FAIL;
        break;
      }
    }
    // Set once every missing stream has its order, since this is what leads to the clean below.
    invalidated = SUCCEEDED(hr);
  } else {
    Record("PV2", "CheckCacheTrans_InvalidNotRepaired", 0);
    if (trace)
      trace->Info(__FILE__, __LINE__, "CC#%d CheckCacheIntegrity found %u invalid urls", _Pid,
                  static_cast<unsigned>(missing.size()));
    hr = E_UNEXPECTED;
  }
  if (FAILED(EndCacheTransaction(0, 0, depth)) || depth != 0 || IsGlobalLockHeld()) {
    Record("QVS_PIO2_14", "CheckCacheTrans_EndCacheTransaction");
    if (SUCCEEDED(hr)) hr = E_FAIL;
    // If the transaction did not end properly, the invalid orders may not be in the journal, so a
    // clean would have nothing to work on.
    invalidated = false;
  }
  if (!invalidated) return hr;
  // After the end, so that the orders are in the journal and this process no longer holds the
  // shared lock.
  hr = TryStartCleaner(1, 1, -1);
  if (FAILED(hr)) {
    Record("QVS_PIO2_15", "CheckCacheTrans_TryStartCleaner");
    return hr;
  }
  return S_FALSE;
}

HRESULT KOSQvxCcPowerIOCacheImpl::ClearWholeCache()
{
  if (IsGlobalLockHeld()) {
    KOSPlx::LogError(1, "KOSQvxCcPowerIOCacheImpl", __LINE__, "PowerIO_Clear_1",
                     "KOSQvxCcPowerIOCacheImpl::ClearWholeCache _GlobalLocker is locked. Make sure another cache "
                     "transaction is not already running!");
    return E_FAIL;
  }
  // Waits for a clean this process launched earlier, so that it does not compete with the one made
  // below.
  _CleanerLauncher.Join();
  KOSQvxExposedCacheServices::RunActionsBeforeCacheClear();
  int depth = 0;
  const std::uint32_t ticks = kOwnTransactionTicks;
  HRESULT hr = StartCacheTransaction(depth, &ticks);
  if (SUCCEEDED(hr)) {
    const HRESULT released = _ReleaseAllDLIds();
    // The releases must be in the journal and the lock free before the whole clean starts, hence
    // the forced end here.
    const HRESULT ended = EndCacheTransaction(0, 1, depth);
    hr = FAILED(released) ? released : ended;
  }
  // Runs even if the transaction failed. Both results matter: a failure of the first part is
  // returned in preference to that of the clean.
  const HRESULT cleaned = _CleanWholeCache();
  return FAILED(hr) ? hr : cleaned;
}

// Like the launcher's runs, under "IndexingGuard.lck", so that it never
// overlaps another process's run on the same new generation.
HRESULT KOSQvxCcPowerIOCacheImpl::_CleanWholeCache()
{
  KOSIQvxCcMutex* raw = nullptr;
  HRESULT hr = KOSQvxCcCreateMutex(_DirPaths.get(), KOSPlxKeyString("IndexingGuard.lck"), 1, raw);
  // Taken over before the result is tested, so that the mutex is released on each way out.
  const KOSPlxSR<KOSIQvxCcMutex> guard = KOSPlxSR<KOSIQvxCcMutex>::Adopt(raw);
  if (FAILED(hr) || !guard) return FAILED(hr) ? hr : E_FAIL;
  guard->timed_lock(kSyncCleanTicks);
  if (!guard->islocked()) {
    Record("PowerIO_Clear_3", "ClearWholeCache_IndexingLock");
    return E_FAIL;
  }
  {
    // The inner scope destroys the cleaner before the guard is unlocked, so that its destruction
    // also falls under the lock.
    KOSQvxCcCleaner cleaner(_DirPaths.get(), 0, 2);
    cleaner.Clean(1);
    hr = cleaner.GetResult();
  }
  guard->unlock();
  return FAILED(hr) ? hr : S_OK;
}
