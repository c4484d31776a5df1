/*
 * Brings the cache's indexes up to date from the journal, evicts cached files down to a size, and
 * publishes the result as a new numbered generation. Clean drives it in cycles: FromLog2Indexes
 * replays the journal into a private copy of the indexes, TryToClean evicts, and SwitchIndexes
 * publishes, provided no order reached the journal meanwhile; otherwise another cycle replays the
 * rest. The steps share _NewInfo (size, generation number, journal position), _UpdatedFiles (what
 * changed, hence what _CopyBack must copy) and _Generation, which _PrepareNewGeneration must have
 * set up before an index is opened. Directories that are no longer wanted are moved to a trash
 * directory, which Clean empties at both ends of the run.
 */
#include "KOSQvxCcCleaner.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <unistd.h>

#include "HLMSysTrace.h"
#include "KOSFile.h"
#include "KOSIQvxCcMutex.h"
#include "KOSPLMCacheUtils.h"
#include "KOSPlxOrderedOSet.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSTime.h"
#include "tagdbEngine.h"

// Lines of the "PV2" (and "PV2_Verbose") channel, written only while it is on.
#define KOS_CL_TRACE(...)                                                                                  \
  do {                                                                                                     \
    if (const HLMSysTrace* clTrace = KOSPLMCacheUtils::GetTrace()) clTrace->Info(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
// The arguments sit inside the test, so costly ones such as IdText are not evaluated while the
// channel is off. They must therefore have no side effects the code relies on.
#define KOS_CL_VERBOSE(...)                                                                                       \
  do {                                                                                                            \
    if (const HLMSysTrace* clTrace = KOSPLMCacheUtils::GetTraceVerbose()) clTrace->Info(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

namespace {

std::atomic<KOSQvxCcCleaner::StepHook> sStepHook{nullptr};

// Loads the hook once into a local, so resetting it from another thread between the test and the
// call cannot lead to a call through null.
void Step(const char* iStep)
{
  if (KOSQvxCcCleaner::StepHook hook = sStepHook.load()) hook(iStep);
}

// The pointer points into oBuffer and is valid until that string changes or dies. Two texts in one
// trace line need two buffers, as b1 and b2 in _CopyBack.
const char* Utf8(const KOSUnicodeString& iText, std::string& oBuffer)
{
  oBuffer = iText.ConvertToUTF8();
  return oBuffer.c_str();
}

// Returns by value: a c_str() taken on the result lasts to the end of the full expression, long
// enough for a trace call but not for storing.
std::string IdText(const KOSQvxStreamId& iId) { return iId.DumpStreamId().ConvertToUTF8(); }

std::string UrlText(const KOSVVSUrl& iUrl)
{
  KOSUnicodeString text;
  iUrl.ConvertToString(text);
  return text.ConvertToUTF8();
}

// month x 31 + (year - 2016) x 366 + day, from the local date.
KOSUnicodeString DayNumber()
{
  // 15 March 2024 gives 3 x 31 + 8 x 366 + 15 = 3036. The result names a file in the deleted-URLs
  // directory and must stay a plain decimal number, because ParseDayName reads it back. When the
  // date can't be split, "0" is used, which sorts before the other days.
  KOSTime::Parts parts;
  if (FAILED(KOSTime::GetCurrentLocalTime().GetParts(KOSTime::Local, parts))) return KOSUnicodeString("0");
  const long long day = parts.month * 31LL + (parts.year - 2016) * 366LL + parts.day;
  return KOSUnicodeString(std::to_string(static_cast<unsigned>(day)));
}

// A whole decimal number that fits 32 bits.
bool ParseDayName(const std::string& iName, unsigned& oValue)
{
  // Ten digits are enough for 4294967295, and the length limit keeps the 64-bit sum below from
  // overflowing. The range test after the loop then rejects ten-digit values that are too large,
  // such as 4294967296.
  if (iName.empty() || iName.size() > 10) return false;
  unsigned long long value = 0;
  for (char c : iName) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFFFFFFull) return false;
  oValue = static_cast<unsigned>(value);
  return true;
}

}  // namespace

// Gives the number of bytes to evict. With a maximum of 100 and a size of 130, strategy 0 gives
// 130 (empty the cache once the limit is reached), 1 gives 30 (just the excess) and 2 gives 130
// whatever the limit. At a size of exactly 100, strategy 0 gives 100 and strategy 1 gives 0. Other
// strategies evict nothing.
std::uint64_t KOSQvxCcComputeSizeToDelete(int iStrategy, std::uint64_t iMaxSize, std::uint64_t iSize)
{
  switch (iStrategy) {
    case 0: return iSize >= iMaxSize ? iSize : 0;
    case 1: return iSize >= iMaxSize ? iSize - iMaxSize : 0;
    case 2: return iSize;
    default: return 0;
  }
}

// Recorder and keeper ---------------------------------------------------------

int KOSQvxCcUpdatedFilesRecorder::operator()(const KOSUnicodeString& iPath, int iValue)
{
  // Values of zero or less are not recorded. Otherwise the file's bare name goes under the key
  // "Index"; a path that can't be split is passed over, and 0 is returned in each case.
  if (iValue <= 0) return 0;
  Step("index-file");
  std::string dir, name, ext;
  if (SUCCEEDED(KOSSplitPathEx(iPath.ConvertToUTF8(), dir, name, ext)))
    _files[KOSUnicodeString("Index")].insert(KOSUnicodeString(name + ext));
  return 0;
}

KOSQvxCcEngineKeeper::KOSQvxCcEngineKeeper() = default;
KOSQvxCcEngineKeeper::~KOSQvxCcEngineKeeper() { ReleaseAll(); }

// Takes ownership; the engine stays open until ReleaseAll closes it.
void KOSQvxCcEngineKeeper::Keep(std::unique_ptr<Tagdb::tagdbEngineFBlbBlb> iEngine)
{
  _engines.push_back(std::move(iEngine));
}

void KOSQvxCcEngineKeeper::KeepOrders(std::unique_ptr<KOSQvxCcLsidOrders> iLsid,
                                      std::unique_ptr<KOSQvxCcDlidOrders> iDlid,
                                      std::unique_ptr<KOSQvxCcStreamOrders> iStream)
{
  // Empty lists are not stored, so they are destroyed when this method returns and don't make
  // IsEmpty false.
  if (iLsid && !iLsid->IsEmpty()) _lsidOrders.push_back(std::move(iLsid));
  if (iDlid && !iDlid->IsEmpty()) _dlidOrders.push_back(std::move(iDlid));
  if (iStream && !iStream->IsEmpty()) _streamOrders.push_back(std::move(iStream));
}

// Goes on after a failed close so that the remaining engines are closed too, and reports E_FAIL at
// the end. A null entry also counts as a failure. The engines are destroyed before the orders, and
// a second call finds nothing to do and returns S_OK.
HRESULT KOSQvxCcEngineKeeper::ReleaseAll()
{
  HRESULT hr = S_OK;
  for (auto& engine : _engines)
    if (!engine || engine->close() != Tagdb::Ok) hr = E_FAIL;
  _engines.clear();
  _lsidOrders.clear();
  _dlidOrders.clear();
  _streamOrders.clear();
  return hr;
}

bool KOSQvxCcEngineKeeper::IsEmpty() const
{
  return _engines.empty() && _lsidOrders.empty() && _dlidOrders.empty() && _streamOrders.empty();
}

// The run -----------------------------------------------------------------------

void KOSQvxCcCleaner::SetStepHookForTest(StepHook iHook) { sStepHook.store(iHook); }

// The day's file name is fixed here, so a run that passes midnight keeps appending to one file.
KOSQvxCcCleaner::KOSQvxCcCleaner(KOSQvxCcDirPathsFixed* iDirPaths, std::uint64_t iMaxSize, int iStrategy)
    : _EngineKeeper(new KOSQvxCcEngineKeeper()),
      _DirPaths(iDirPaths),
      _MaxSize(iMaxSize),
      _Strategy(iStrategy),
      _DeletedUrlsFileName(DayNumber()),
      _pid(static_cast<int>(::getpid()))
{
  _CurrentInfo = KOSQvxCcIndexGlobalInfo();
  _NewInfo = KOSQvxCcIndexGlobalInfo();
}

KOSQvxCcCleaner::~KOSQvxCcCleaner()
{
  // Clean leaves the kept engines and orders in place, so they last until the cleaner is
  // destroyed. The result of closing them is not reported.
  if (!_EngineKeeper->IsEmpty()) _EngineKeeper->ReleaseAll();
}

// _NewInfo.NumLog keeps the current journal's number for the whole run; SwitchIndexes puts the
// next number into a separate record.
KOSUnicodeString KOSQvxCcCleaner::_JournalPath() const
{
  return _DirPaths->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(_NewInfo.NumLog));
}

void KOSQvxCcCleaner::Clean(int iRunNumber)
{
  _run = iRunNumber;
  KOS_CL_TRACE("CL#%d > Clean #%d", _pid, iRunNumber);
  // A null _DirPaths becomes a failure here, which ends the loop below before anything
  // dereferences it.
  HRESULT hr = _DirPaths ? KOSQvxCcIndexGlobalInfo::GetGlobalInformation(_DirPaths.get(), _CurrentInfo) : E_FAIL;
  _NewInfo = _CurrentInfo;
  // The switch count names the generation directories. If 7 is published, this run builds 8, and
  // _CopyBack then renames 7 as the starting point for 9.
  _NewInfo.NumSwitch += 1;
  _NewInfo.DeltaCurrentLog = 0;  // the replay starts at the journal's start

  const KOSUnicodeString trash = _DirPaths ? _DirPaths->GetFilesToRemoveDirpath() : KOSUnicodeString();
  // The emptying is attempted even if the global information could not be read. Its result is kept
  // apart, because a failure here must still show in the final result.
  const HRESULT firstEmptying = _DirPaths ? KOSQvxCcDeleteDirectoryContent(trash) : E_FAIL;
  if (SUCCEEDED(hr)) hr = firstEmptying;

  bool switched = false;
  bool stopped = false;  // by a failure
  // Ends on a failure, after a switch, when nothing was changed, or after 100 cycles. A cycle
  // whose switch did not take place without failing goes round again and replays what has been
  // added to the journal.
  for (int cycles = 0;; ++cycles) {
    if (FAILED(hr)) {
      stopped = true;
      break;
    }
    if (switched) break;
    // Cycles 0 to 99 may run. The cap keeps a journal that grows during each cycle, or a lock that
    // can't be had, from holding the run forever.
    if (cycles == 100) {
      hr = E_FAIL;
      stopped = true;
      break;
    }
    hr = FromLog2Indexes();
    if (SUCCEEDED(hr)) hr = TryToClean();
    // With no file changed there is nothing to publish, so the run ends here without a switch. A
    // failure with changes recorded is caught at the top of the next cycle instead.
    if (_UpdatedFiles.IsEmpty()) {
      stopped = FAILED(hr);
      break;
    }
    if (SUCCEEDED(hr)) hr = SwitchIndexes(switched);
  }
  _switched = switched;

  // Runs after a switch and also when there was nothing to change, but not after a failure. Its
  // result replaces that of the loop.
  if (!stopped) hr = KOSQvxCcFilesToRemoveManager::PurgeFromGlobalInformation(_DirPaths.get());

  Step("emptying-trash");
  // The second emptying takes what this run itself moved to the trash. If either emptying failed
  // the run reports E_FAIL, even though a switch may already have been published.
  const HRESULT lastEmptying = _DirPaths ? KOSQvxCcDeleteDirectoryContent(trash) : E_FAIL;
  if (FAILED(firstEmptying) || FAILED(lastEmptying)) hr = E_FAIL;
  _result = hr;
  KOS_CL_TRACE("CL#%d > Clean #%d hr=%ld", _pid, iRunNumber, static_cast<long>(hr));
}

HRESULT KOSQvxCcCleaner::_PrepareNewGeneration()
{
  // Both FromLog2Indexes and TryToClean call this, in each pass that needs the indexes, and later
  // calls must keep the changes already made to the directory. The flag is set last, so a partial
  // preparation doesn't count as done.
  if (_Prepared) return S_OK;
  std::string b1;
  _Generation.Init(_DirPaths.get(), _NewInfo.NumSwitch);
  if (!_Generation.IsValid()) return E_FAIL;
  const KOSUnicodeString trash = _DirPaths->GetFilesToRemoveDirpath();
  const KOSUnicodeString dir = _Generation.GetIndexAndJournalsDirPath();
  HRESULT hr = S_OK;
  // The published number is one lower, so a directory already bearing the new number was not
  // published and can't be trusted as a base.
  if (KOSQvxCcFileExists(dir)) {
    hr = KOSQvxCcMoveToDatedName(dir, trash, KOSUnicodeString(), true);
    KOS_CL_TRACE("CL#%d MoveToTrash [Rest] %s hr=%ld", _pid, Utf8(dir, b1), static_cast<long>(hr));
  }
  // The generation before the current one is normally renamed by _CopyBack; if it is still there
  // it goes to the trash. Number 0 has no predecessor, hence the test before subtracting.
  if (SUCCEEDED(hr) && _CurrentInfo.NumSwitch >= 1) {
    KOSQvxCcDirPathsVariable remnant;
    remnant.Init(_DirPaths.get(), _CurrentInfo.NumSwitch - 1);
    const KOSUnicodeString remnantDir = remnant.GetIndexAndJournalsDirPath();
    if (KOSQvxCcFileExists(remnantDir)) {
      hr = KOSQvxCcMoveToDatedName(remnantDir, trash, KOSUnicodeString(), true);
      KOS_CL_TRACE("CL#%d MoveToTrash [Remnant] %s hr=%ld", _pid, Utf8(remnantDir, b1), static_cast<long>(hr));
    }
  }
  if (SUCCEEDED(hr)) {
    // This is the superseded generation that _CopyBack updated and renamed after the last switch.
    // Moving it into place spares the full copy made in the other branch.
    const KOSUnicodeString tempo = _Generation.GetTempoDirForCleaningPath();
    if (KOSQvxCcFileExists(tempo)) {
      hr = KOSQvxCcMoveFile(tempo, dir, true, true);
      KOS_CL_TRACE("CL#%d Move of already creating index, hr=%ld", _pid, static_cast<long>(hr));
    } else {
      _Generation.CreateDirIfNecessary();
      KOSQvxCcDirPathsVariable current;
      current.Init(_DirPaths.get(), _CurrentInfo.NumSwitch);
      hr = KOSQvxCcCopyDirectoryTree(current.GetIndexAndJournalsDirPath(), dir);
      KOS_CL_TRACE("CL#%d Copy of index, hr=%ld", _pid, static_cast<long>(hr));
    }
  }
  // The list of files to remove belongs to the generation, so it can be read once the directory
  // has its contents.
  if (SUCCEEDED(hr)) hr = _FilesToRemove.Read(_Generation);
  if (FAILED(hr)) return hr;
  _Prepared = true;
  Step("prepared");
  return S_OK;
}

// Each pass reads the orders that follow the last position, applies them and commits, until a read
// yields none. The steps stop at the first failure, but the manager is closed in either case.
HRESULT KOSQvxCcCleaner::FromLog2Indexes()
{
  const KOSUnicodeString journal = _JournalPath();
  std::string b1;
  HRESULT hr = S_OK;
  for (unsigned pass = 1;; ++pass) {
    auto lsid = std::make_unique<KOSQvxCcLsidOrders>();
    auto dlid = std::make_unique<KOSQvxCcDlidOrders>();
    auto stream = std::make_unique<KOSQvxCcStreamOrders>();
    std::set<KOSQvxStreamId> invalid;
    KOSPlxArray<KOSVVSUrl> removed;
    const std::int64_t before = static_cast<std::int64_t>(_NewInfo.DeltaCurrentLog);
    // Works on a copy, so a failed read leaves _NewInfo where it was.
    std::int64_t position = before;
    hr = ReadOrderFiles(journal, position, *lsid, *dlid, *stream, invalid, removed);
    // These URLs touch no index here; TryToClean later hands them to _FilesToRemove. They count in
    // the total, so a pass with nothing else still advances the position.
    _UrlsToRemove.Append(removed);
    const unsigned total = static_cast<unsigned>(lsid->Size() + dlid->Size() + stream->Size() + removed.Size()) +
                           static_cast<unsigned>(invalid.size());
    if (total)
      KOS_CL_TRACE("CL#%d ReadOrderFiles from %s starting at %lld gave %u orders, next start=%lld", _pid,
                   Utf8(journal, b1), static_cast<long long>(before), total, static_cast<long long>(position));
    if (FAILED(hr) || total == 0) return hr;
    // SwitchIndexes compares this position with the journal's size to tell whether all orders were
    // replayed.
    _NewInfo.DeltaCurrentLog = static_cast<std::uint64_t>(position);

    // A manager per pass: its lists of locked and unlocked streams are the pass's.
    KOSQvxCcTagdbMgr mgr(_EngineKeeper.get(), &_UpdatedFiles);
    // Tells the failure trace which step was reached; 0 stands for preparing or opening the
    // generation.
    unsigned step = 0;
    hr = _PrepareNewGeneration();
    if (SUCCEEDED(hr)) hr = mgr.Open(_Generation.GetIndexDirPath());
    if (SUCCEEDED(hr)) {
      step = 1;
      // Must come before the URL orders are applied in step 5: it strips released ids from the
      // lock orders in *stream and appends the unlock orders that the releases call for.
      hr = ManageLSIDsOrder(mgr, *lsid, *dlid, *stream);
    }
    if (SUCCEEDED(hr)) {
      step = 2;
      hr = InvalidUrlOrder2Indexes(mgr, invalid);
    }
    if (SUCCEEDED(hr)) {
      step = 3;
      if (!lsid->IsEmpty()) {
        for (const auto& order : *lsid)
          if (FAILED(hr = mgr.ApplyLockIdOrder(order.get()))) break;
        KOS_CL_TRACE("CL#%d Index_1: %u Lsid orders treated, hr=%ld", _pid, static_cast<unsigned>(lsid->Size()),
                     static_cast<long>(hr));
      }
    }
    if (SUCCEEDED(hr)) {
      step = 4;
      if (dlid->IsEmpty()) {
        // S_FALSE still passes SUCCEEDED, so the next steps run.
        hr = S_FALSE;
      } else {
        for (const auto& order : *dlid)
          if (FAILED(hr = mgr.ApplyLockIdOrder(order.get()))) break;
        KOS_CL_TRACE("CL#%d Index_2: %u Dlid orders treated, hr=%ld", _pid, static_cast<unsigned>(dlid->Size()),
                     static_cast<long>(hr));
      }
    }
    NewUrls newUrls;
    if (SUCCEEDED(hr)) {
      // Fills newUrls, which step 6 enters in the second index, so the two can't change places.
      step = 5;
      hr = _UpdatePrimaryIndex(mgr, *stream, newUrls);
    }
    if (SUCCEEDED(hr)) {
      step = 6;
      hr = _UpdateSecondaryIndex(mgr, newUrls);
    }
    if (SUCCEEDED(hr)) {
      step = 7;
      // Holds the streams locked in this pass, whereas ManageLSIDsOrder writes the whole list that
      // remains after releases; the flag passed differs accordingly.
      KOSQvxCcLsidToStreamIds locked(mgr.GetLockedStreams().begin(), mgr.GetLockedStreams().end());
      hr = _Generation.WriteLsidVsListOfUrlServers(locked, true);
      if (hr == S_OK) _UpdatedFiles.Add(KOSUnicodeString(""), KOSUnicodeString("LsidVsListOfUrlServers"));
    }
    if (SUCCEEDED(hr)) {
      step = 8;
      hr = _AddDeletedUrls(mgr);
    }
    // Called after a failed step too, so that the manager is closed before the pass ends. A failed
    // commit turns the pass into a failure.
    if (FAILED(mgr.CommitAndClose())) hr = E_FAIL;
    _EngineKeeper->KeepOrders(std::move(lsid), std::move(dlid), std::move(stream));
    if (FAILED(hr)) {
      KOS_CL_TRACE("CL#%d FromLog2Indexes, hr=%ld, NbLoop#%u NumMeth#%u", _pid, static_cast<long>(hr), pass, step);
      return hr;
    }
  }
}

// Works out which lock ids were released in the batch, updates the per-host lists, and turns each
// release into unlock orders for the streams the id held. Releases are gathered in a set first, so
// a release wins over a lock of the same id wherever the two stand in the batch.
HRESULT KOSQvxCcCleaner::ManageLSIDsOrder(KOSQvxCcTagdbMgr&, const KOSQvxCcLsidOrders& iLsid,
                                          const KOSQvxCcDlidOrders& iDlid, KOSQvxCcStreamOrders& ioStream)
{
  if (iLsid.IsEmpty() && iDlid.IsEmpty()) return S_FALSE;
  std::set<KOSUnicodeString> hosts;
  std::map<KOSUnicodeString, std::vector<KOSQvxCcLockUnlockLsidOrder*>> locksOfHost;
  std::set<KOSUuid> released;
  for (const auto& order : iLsid) {
    KOSUnicodeString host;
    int pid = 0;
    // An order without a host and pid changes no host's list, yet an unlock among them still
    // counts as a release.
    const bool located = order->GetHostAndPid(host, pid);
    if (located) hosts.insert(host);
    if (order->IsLock()) {
      if (located) locksOfHost[host].push_back(order.get());
    } else {
      released.insert(order->GetLsid());
    }
  }
  HRESULT hr = S_OK;
  for (const KOSUnicodeString& host : hosts) {
    const auto locks = locksOfHost.find(host);
    // A host known just from unlock orders gets a null lock list, and its file is still searched
    // for released ids.
    hr = UpdateHostFiles(host, locks == locksOfHost.end() ? nullptr : &locks->second, released);
    if (FAILED(hr)) break;
  }
  // Added after the host files are done, because those files are matched against Lsids alone.
  for (const auto& order : iDlid)
    if (!order->IsLock()) released.insert(order->GetDlid());

  KOSQvxCcLsidToStreamIds held;
  bool changed = false;
  if (SUCCEEDED(hr) && !released.empty()) {
    // Without this, a lock order from the same batch would set again a lock that has just been
    // released.
    for (const auto& order : ioStream)
      if (KOSQvxCcLockIndexOrder* lock = order->AsLock()) KOSQvxCcRemoveLockIds(lock->GetLockIds(), released);
    // A damaged list gives the records before the damage; the rewrite below drops it.
    _Generation.ReadLsidVsListOfUrlServers(held);
    for (const KOSUuid& id : released) {
      const auto streams = held.find(id);
      if (streams == held.end()) continue;
      // An id that held three streams yields three unlock orders, which _UpdatePrimaryIndex
      // applies later in the pass. They stand after the journal's own orders in the list.
      for (const KOSQvxStreamId& streamId : streams->second)
        ioStream.Append(KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(new KOSQvxCcUnlockIndexOrder(streamId, id)));
      KOS_CL_TRACE("CL#%d Removal of Lsid: %s has unlocked %u streams", _pid, id.ToString().c_str(),
                   static_cast<unsigned>(streams->second.Size()));
      // Invalidates the iterator, so the trace that reads the stream count has to come first.
      held.erase(streams);
      changed = true;
    }
  }
  if (_Strategy == 2)
    if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
      for (const auto& [id, streams] : held)
        trace->Warning(__FILE__, __LINE__, "Tried to clean in aggressive mode but %u URLs are still locked by lock: %s",
                       static_cast<unsigned>(streams.Size()), id.ToString().c_str());
  // Written only if a released id was found in the list; otherwise the file is left as it was and
  // is not recorded as changed.
  if (SUCCEEDED(hr) && changed) {
    hr = _Generation.WriteLsidVsListOfUrlServers(held, false);
    if (SUCCEEDED(hr)) _UpdatedFiles.Add(KOSUnicodeString(""), KOSUnicodeString("LsidVsListOfUrlServers"));
  }
  KOS_CL_TRACE("CL#%d ManageLSIDsOrder NbTot=%u/NbRem=%u, hr=%ld", _pid,
               static_cast<unsigned>(iLsid.Size() + iDlid.Size()), static_cast<unsigned>(released.size()),
               static_cast<long>(hr));
  return hr;
}

// Rewrites one host's list of process and lock ids: released pairs are taken out, then new locks
// are added. iReleased holds the ids of all hosts, and those that belong elsewhere simply match
// nothing. Returns S_FALSE when the list is unchanged, and then writes nothing.
HRESULT KOSQvxCcCleaner::UpdateHostFiles(const KOSUnicodeString& iHost,
                                         const std::vector<KOSQvxCcLockUnlockLsidOrder*>* iLocks,
                                         const std::set<KOSUuid>& iReleased)
{
  if (iReleased.empty() && !iLocks) return S_FALSE;
  std::string b1;
  const char* host = Utf8(iHost, b1);
  KOSPlxArray<int> pids;
  KOSPlxArray<KOSUuid> ids;
  bool existed = false;
  if (FAILED(_Generation.ReadProcessLsIds(iHost, pids, ids, existed))) return E_FAIL;
  bool changed = false;
  {
    // Released pairs are dropped, so a list left empty leaves the generation.
    KOSPlxArray<int> keptPids;
    KOSPlxArray<KOSUuid> keptIds;
    // The two arrays run in parallel and count from 1, so both must be filtered together to keep
    // each pid beside its id.
    for (int i = 1; i <= ids.Size(); ++i) {
      if (!iReleased.count(ids[i])) {
        keptPids.Append(pids[i]);
        keptIds.Append(ids[i]);
        continue;
      }
      KOS_CL_TRACE("CL#%d RemoveLsid %s for PID %d to Host %s", _pid, ids[i].ToString().c_str(), pids[i], host);
      changed = true;
    }
    pids = std::move(keptPids);
    ids = std::move(keptIds);
  }
  if (iLocks)
    for (KOSQvxCcLockUnlockLsidOrder* order : *iLocks) {
      // An id locked and released in one batch is not entered at all.
      if (iReleased.count(order->GetLsid())) continue;
      KOSUnicodeString orderHost;
      int pid = 0;
      // The result needs no test: ManageLSIDsOrder put into the list only orders for which this
      // call had succeeded.
      order->GetHostAndPid(orderHost, pid);
      pids.Append(pid);
      ids.Append(order->GetLsid());
      KOS_CL_TRACE("CL#%d AddLsid %s for PID %d to Host %s", _pid, order->GetLsid().ToString().c_str(), pid, host);
      changed = true;
    }
  HRESULT hr = S_FALSE;
  if (changed) {
    hr = _Generation.WriteProcessLsIds(iHost, pids, ids, existed);
    if (SUCCEEDED(hr)) _UpdatedFiles.Add(KOSUnicodeString("ProcessLsIds"), iHost);
  }
  KOS_CL_TRACE("CL#%d UpdateHostFiles(%s) with %u locks and %u unlocks of LSIDs", _pid, host,
               static_cast<unsigned>(iLocks ? iLocks->size() : 0), static_cast<unsigned>(iReleased.size()));
  return hr;
}

// Turns the invalid archives round into a map from stream to archives, then removes per stream. If
// archives A and B both hold stream S, S is updated once with both keys rather than twice.
HRESULT KOSQvxCcCleaner::InvalidUrlOrder2Indexes(KOSQvxCcTagdbMgr& ioMgr, const std::set<KOSQvxStreamId>& iInvalid)
{
  if (iInvalid.empty()) return S_FALSE;
  KOS_CL_TRACE("CL#%d InvalidUrlOrder2Indexes(%u)", _pid, static_cast<unsigned>(iInvalid.size()));
  std::map<KOSQvxStreamId, KOSPlxArray<KOSQvxStreamId>> archivesOfStream;
  HRESULT hr = S_OK;
  for (const KOSQvxStreamId& archive : iInvalid) {
    hr = ioMgr.TakeArchiveStreams(archive, archivesOfStream);
    KOS_CL_TRACE("CL#%d InvalidUrlOrder2Indexes(%s), hr=%ld, NbSrcUrls=%u", _pid, IdText(archive).c_str(),
                 static_cast<long>(hr), static_cast<unsigned>(archivesOfStream.size()));
    if (FAILED(hr)) return hr;
  }
  for (const auto& [streamId, archives] : archivesOfStream) {
    // The set drops duplicates, so an archive reported twice for a stream is removed once.
    const std::set<KOSQvxStreamId> keys(archives.begin(), archives.end());
    hr = ioMgr.RemoveUrlsInArchives(streamId, keys);
    KOS_CL_TRACE("CL#%d Invalid(%s, %u cachedUrls), hr=%ld", _pid, IdText(streamId).c_str(),
                 static_cast<unsigned>(keys.size()), static_cast<long>(hr));
    if (FAILED(hr)) return hr;
  }
  return hr;
}

// Groups the orders so that each stream is updated by one call with all its orders, kept in their
// original sequence. New cache URLs are collected for the second index.
HRESULT KOSQvxCcCleaner::_UpdatePrimaryIndex(KOSQvxCcTagdbMgr& ioMgr, const KOSQvxCcStreamOrders& iOrders,
                                             NewUrls& oNewUrls)
{
  if (iOrders.IsEmpty()) return S_FALSE;
  std::map<KOSQvxStreamId, KOSQvxCcStreamOrders> byStream;
  for (const auto& order : iOrders) byStream[order->GetStreamId()].Append(order);
  const unsigned before = static_cast<unsigned>(ioMgr.GetCleanableStreams().Size());
  HRESULT hr = S_OK;
  for (const auto& [streamId, orders] : byStream) {
    KOSQvxCcCacheUrlEntries urls;
    bool cleanable = false;
    hr = ioMgr.ApplyUrlOrders(streamId, orders, urls, cleanable);
    KOS_CL_TRACE("CL#%d Index_1: Update: %s with %u orders returns %u NewCacheUrls and HasUnusedCacheUrl=%s", _pid,
                   IdText(streamId).c_str(), static_cast<unsigned>(orders.Size()), static_cast<unsigned>(urls.Size()),
                   cleanable ? "TRUE" : "FALSE");
    // Appended before the failure test, but after a failure the caller skips the step that would
    // use them.
    if (!urls.IsEmpty()) oNewUrls[streamId].Append(urls);
    if (FAILED(hr)) break;
  }
  KOS_CL_TRACE("CL#%d Index_1: %u UrlOrders treated, EmptyUrls: %u -> %u, hr=%ld", _pid,
               static_cast<unsigned>(iOrders.Size()), before, static_cast<unsigned>(ioMgr.GetCleanableStreams().Size()),
               static_cast<long>(hr));
  return hr;
}

HRESULT KOSQvxCcCleaner::_UpdateSecondaryIndex(KOSQvxCcTagdbMgr& ioMgr, const NewUrls& iNewUrls)
{
  if (iNewUrls.empty()) return S_FALSE;
  std::uint64_t total = 0;
  unsigned done = 0;
  HRESULT hr = S_OK;
  for (const auto& [streamId, urls] : iNewUrls) {
    for (const auto& url : urls) {
      // Adds to the total itself, by reference, so this method doesn't sum the sizes.
      hr = ioMgr.AddStreamToArchive(url.get(), total);
      if (SUCCEEDED(hr)) hr = _FilesToRemove.AddAUsedFile(url->GetUrl(), static_cast<std::int64_t>(url->GetSize()));
      if (FAILED(hr)) break;
      ++done;
    }
    if (FAILED(hr)) break;
  }
  // The size changes only when all URLs were entered; a failure stops the run before this figure
  // could be published.
  if (SUCCEEDED(hr)) _NewInfo.CacheSize += total;
  KOS_CL_TRACE("CL#%d Index_2: %u orders treated, CacheSize=%lld, hr=%ld", _pid, done,
               static_cast<long long>(_NewInfo.CacheSize), static_cast<long>(hr));
  return hr;
}

// Appends the streams that became cleanable in this pass to the day's file, from which
// _TryDeleteInPrimaryIndex later picks its candidates.
HRESULT KOSQvxCcCleaner::_AddDeletedUrls(KOSQvxCcTagdbMgr& ioMgr)
{
  const KOSPlxArray<KOSQvxStreamId>& streams = ioMgr.GetCleanableStreams();
  const HRESULT hr = _Generation.AppendDeletedUrls("ab", _DeletedUrlsFileName, streams, 1);
  // Tests for S_OK and not SUCCEEDED, so other success codes, such as S_FALSE, don't mark the file
  // as changed.
  if (hr == S_OK) _UpdatedFiles.Add(KOSUnicodeString("DeletedUrls"), _DeletedUrlsFileName);
  std::string b1;
  KOS_CL_TRACE("CL#%d Add %u urls to delete in file %s, hr=%ld", _pid, static_cast<unsigned>(streams.Size()),
               Utf8(_DeletedUrlsFileName, b1), static_cast<long>(hr));
  if (KOSPLMCacheUtils::GetTraceVerbose())
    for (int i = 1; i <= streams.Size(); ++i) KOS_CL_VERBOSE("CL#%d #%d:%s", _pid, i, IdText(streams[i]).c_str());
  return hr;
}

// Writes the new global information beside the real file, then moves it over the real one under
// the lock. Returning success with oSwitched false is normal: the lock was not obtained or the
// journal has grown, and Clean starts another cycle.
HRESULT KOSQvxCcCleaner::SwitchIndexes(bool& oSwitched)
{
  oSwitched = false;
  Step("before-switch");
  KOSQvxCcIndexGlobalInfo next;
  next.VersionCache = KOSQvxCcCurrentInfoVersion;
  next.CacheSize = _NewInfo.CacheSize;
  next.NumSwitch = _NewInfo.NumSwitch;
  next.NumLog = _NewInfo.NumLog + 1;
  // The next run starts with a fresh journal, so its position is 0, not the one reached here.
  next.DeltaCurrentLog = 0;
  const KOSUnicodeString real = _DirPaths->GetGlobalInformationPath();
  const KOSUnicodeString tempo(real.ConvertToUTF8() + "Tempo");
  HRESULT hr = KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(tempo, next);
  if (FAILED(hr)) return hr;
  Step("tempo-written");

  KOSIQvxCcMutex* raw = nullptr;
  KOSPlxSR<KOSIQvxCcMutex> lock;
  if (KOSQvxCcCreateMutex(_DirPaths.get(), KOSPlxKeyString("GlobalGuard.lck"), 3, raw) == S_OK)
    lock = KOSPlxSR<KOSIQvxCcMutex>::Adopt(raw);
  // A mutex that could not be made and a lock that timed out are treated alike: no switch and no
  // failure.
  const bool held = lock.get() && lock->timed_lock(300);
  if (held) {
    Step("switch-locked");
    // The size has to be read under the lock and match the replayed position. With a position of
    // 4096 and a size of 4352, 256 bytes are still to be replayed, so nothing is published.
    KOSFileStatus status;
    if (FAILED(KOSFileStat(_JournalPath().ConvertToUTF8(), status))) {
      hr = E_FAIL;
    } else if (status.size == _NewInfo.DeltaCurrentLog) {
      HRESULT moved = E_FAIL;
      for (int attempt = 0; attempt < 20; ++attempt) {
        moved = KOSQvxCcMoveFile(tempo, real, true, true);
        // A move reported as done counts only if the target can be seen; otherwise it is set to
        // failed and tried again, up to 20 times.
        if (SUCCEEDED(moved) && KOSQvxCcFileExists(real)) break;
        if (SUCCEEDED(moved)) moved = E_FAIL;
      }
      if (FAILED(moved)) {
        hr = moved;
      } else {
        Step("global-moved");
        // The new journal is created before the unlock, so the next holder of the lock finds the
        // new number published and the creation already attempted.
        KOSQvxCcJournalWriter(_DirPaths.get(), next.NumLog).CreateJournalFile();
        oSwitched = true;
      }
    }
  }
  KOS_CL_TRACE("CL#%d SwitchIndexes, after ExclLck(%s), SwitchDone=%s, hr=%ld", _pid, held ? "TRUE" : "FALSE",
               oSwitched ? "TRUE" : "FALSE", static_cast<long>(hr));
  if (held) {
    // Released before _CopyBack, whose file copying would otherwise keep others waiting.
    lock->unlock();
    Step("switch-unlocked");
  }
  if (oSwitched && SUCCEEDED(hr)) _CopyBack();
  return hr;
}

// After a switch: the replayed journal leaves, and the superseded generation
// takes the changed files and becomes the next run's starting point.
void KOSQvxCcCleaner::_CopyBack()
{
  std::string b1, b2;
  const KOSUnicodeString journalName = KOSQvxCcDirPathsFixed::GetCumulLogFileName(_CurrentInfo.NumLog);
  const KOSUnicodeString journal = _DirPaths->GetCumulLogFilePath(journalName);
  // With this bit set the replayed journal is kept among the old files; otherwise it goes to the
  // trash.
  if (_DebugMode & 1)
    KOSQvxCcMoveFile(journal,
                     KOSUnicodeString(KOSMakePath(_DirPaths->GetOldFilesPath().ConvertToUTF8(),
                                                  journalName.ConvertToUTF8())),
                     false, false);
  else
    KOSQvxCcMoveToDatedName(journal, _DirPaths->GetFilesToRemoveDirpath(), KOSUnicodeString(), false);

  KOSQvxCcDirPathsVariable old;
  old.Init(_DirPaths.get(), _CurrentInfo.NumSwitch);
  HRESULT hr = S_OK;
  // Copying just the recorded files brings the old directory level with the new one. A changed
  // file missing from _UpdatedFiles would therefore be stale in the generation that the next run
  // builds on.
  for (const auto& [key, names] : _UpdatedFiles.GetFiles()) {
    Step("copy-back");
    KOSUnicodeString from, to;
    hr = _Generation.GetDirPathByName(key, from);
    if (SUCCEEDED(hr)) hr = old.GetDirPathByName(key, to);
    if (SUCCEEDED(hr)) {
      KOSPlxOrderedOSet<KOSUnicodeString> set;
      for (const KOSUnicodeString& name : names) set.Add(name);
      hr = KOSQvxCcCopyNamedFiles(from, to, set);
    }
    if (FAILED(hr)) break;
  }
  const KOSUnicodeString oldDir = old.GetIndexAndJournalsDirPath();
  if (SUCCEEDED(hr)) {
    KOSQvxCcDirPathsVariable after;
    // The next run adds 1 to the number published now and looks for its starting directory under
    // that number, so the two must agree.
    after.Init(_DirPaths.get(), _NewInfo.NumSwitch + 1);
    const KOSUnicodeString target = after.GetTempoDirForCleaningPath();
    hr = KOSQvxCcMoveFile(oldDir, target, true, false);
    KOS_CL_TRACE("CL#%d FileMove %s -> %s, hr=%ld", _pid, Utf8(oldDir, b1), Utf8(target, b2), static_cast<long>(hr));
  } else {
    // A partly updated directory must not serve as a base. With it gone, the next run makes a full
    // copy instead, and the switch already published stands.
    hr = KOSQvxCcMoveToDatedName(oldDir, _DirPaths->GetFilesToRemoveDirpath(), KOSUnicodeString(), true);
    KOS_CL_TRACE("CL#%d MoveToTrash [Old] %s, hr=%ld", _pid, Utf8(oldDir, b1), static_cast<long>(hr));
  }
}

// Eviction --------------------------------------------------------------------

HRESULT KOSQvxCcCleaner::TryToClean()
{
  std::uint64_t amount = KOSQvxCcComputeSizeToDelete(_Strategy, _MaxSize, _NewInfo.CacheSize);
  KOS_CL_TRACE("CL#%d TryToClean, Todel=%llu/Size=%lld/MaxSize=/%llu", _pid, static_cast<unsigned long long>(amount),
               static_cast<long long>(_NewInfo.CacheSize), static_cast<unsigned long long>(_MaxSize));
  // With nothing to evict the index stays closed, but the removed URLs and the list of files below
  // are still handled.
  HRESULT hr = S_FALSE;
  if (amount != 0) {
    KOSQvxCcTagdbMgr mgr(_EngineKeeper.get(), &_UpdatedFiles);
    hr = _PrepareNewGeneration();
    if (SUCCEEDED(hr)) hr = mgr.Open(_Generation.GetIndexDirPath());
    if (SUCCEEDED(hr) && _Strategy == 2) mgr.DebugLogEntriesStillLocked();
    // The first round may free less than it counted, because a file still used by another stream
    // stays. A second round then tries for the amount that is left.
    for (int attempt = 0; attempt < 2 && amount != 0 && SUCCEEDED(hr); ++attempt) {
      KOSQvxCcCacheUrlEntries urls;
      hr = _TryDeleteInPrimaryIndex(mgr, urls, amount);
      if (SUCCEEDED(hr) && !urls.IsEmpty()) hr = _TryDeleteInSecondaryIndex(mgr, urls, amount);
    }
    if (FAILED(mgr.CommitAndClose())) hr = E_FAIL;
  }
  for (const KOSVVSUrl& url : _UrlsToRemove)
    if (FAILED(_FilesToRemove.AddAFileMaybeToRemove(url))) hr = E_FAIL;
  if (FAILED(hr)) return hr;
  return _FilesToRemove.Write(&_UpdatedFiles.GetFiles());
}

HRESULT KOSQvxCcCleaner::_TryDeleteInPrimaryIndex(KOSQvxCcTagdbMgr& ioMgr, KOSQvxCcCacheUrlEntries& oUrls,
                                                  std::uint64_t iAmount)
{
  // The caller must pass an empty list, since every entry in it is later removed from the second
  // index.
  if (!oUrls.IsEmpty()) return E_FAIL;
  std::vector<unsigned> days;
  {
    // The block closes the reader before the files in this directory are rewritten further down.
    KOSDirectoryReader reader;
    HRESULT hr = reader.Open(_Generation.GetDeletedUrlsDirPath().ConvertToUTF8());
    if (FAILED(hr)) return hr;
    std::string name;
    while ((hr = reader.Next(name)) == S_OK) {
      if (name == "." || name == "..") continue;
      unsigned day = 0;
      // A file name that is not a day number fails the whole attempt rather than being skipped.
      if (!ParseDayName(name, day)) return E_FAIL;
      days.push_back(day);
    }
    if (FAILED(hr)) return hr;
  }
  // Sorted as numbers, since as text "1000" would come before "999". The lowest day is used up
  // first.
  std::sort(days.begin(), days.end());
  std::string b1;
  std::uint64_t cumul = 0;
  HRESULT hr = S_OK;
  for (unsigned day : days) {
    if (FAILED(hr) || cumul >= iAmount) break;
    const KOSUnicodeString name(std::to_string(day));
    KOSPlxArray<KOSQvxStreamId> streams;
    hr = _Generation.ReadDeletedUrls(name, streams);
    // Taken before the sort, which may alter the list; the trace gives both counts.
    const unsigned potentials = static_cast<unsigned>(streams.Size());
    if (SUCCEEDED(hr)) hr = ioMgr.SortStreamsByArchive(streams);
    int handled = 0;
    // handled counts finished streams from 0 while the array counts from 1, hence streams[handled
    // + 1]. The amount is tested before each stream, so the last one taken may overshoot it.
    for (; handled < streams.Size() && SUCCEEDED(hr) && cumul < iAmount; ++handled) {
      KOSQvxCcCacheUrlEntries taken;
      std::uint64_t size = 0;
      hr = ioMgr.TakeUnlockedUrls(streams[handled + 1], taken, size);
      if (FAILED(hr)) break;
      if (taken.IsEmpty()) {
        KOS_CL_VERBOSE("CL#%d Index_1: TryDelete KO %s has NOT cleaned any files in cache; cumulSize %llu/%llu", _pid,
                         IdText(streams[handled + 1]).c_str(), static_cast<unsigned long long>(cumul),
                         static_cast<unsigned long long>(iAmount));
        // The stream still counts as handled and so leaves the day's file, although it freed
        // nothing.
        continue;
      }
      oUrls.Append(taken);
      cumul += size;
      KOS_CL_VERBOSE("CL#%d Index_1: TryDelete OK %s has cleaned %u files in cache; cumulSize %llu/%llu", _pid,
                       IdText(streams[handled + 1]).c_str(), static_cast<unsigned>(taken.Size()),
                       static_cast<unsigned long long>(cumul), static_cast<unsigned long long>(iAmount));
    }
    // Keeps the streams not yet handled. If the amount is met after 2 of 5, the file is rewritten
    // from the third on.
    if (SUCCEEDED(hr) && _Generation.RewriteDeletedUrls(name, streams, handled + 1) == S_OK)
      _UpdatedFiles.Add(KOSUnicodeString("DeletedUrls"), name);
    KOS_CL_TRACE("CL#%d Index_1: TryDelete for file %s has treated %u streams over %u potentials; cumulSize %llu/%llu",
                 _pid, Utf8(name, b1), static_cast<unsigned>(streams.Size()), potentials,
                 static_cast<unsigned long long>(cumul), static_cast<unsigned long long>(iAmount));
  }
  return hr;
}

// Removes each taken URL's stream from its archive and lists the file for removal once the archive
// is emptied. Only those files reduce the cache size and the amount still to evict.
HRESULT KOSQvxCcCleaner::_TryDeleteInSecondaryIndex(KOSQvxCcTagdbMgr& ioMgr, const KOSQvxCcCacheUrlEntries& iUrls,
                                                    std::uint64_t& ioAmount)
{
  HRESULT hr = S_OK;
  std::uint64_t deleted = 0;
  unsigned handed = 0;
  for (const auto& url : iUrls) {
    bool emptied = false;
    hr = ioMgr.RemoveStreamFromArchive(url.get(), emptied);
    // An archive that is not emptied keeps its file, so its size is not counted as freed.
    if (FAILED(hr) || !emptied) {
      KOS_CL_VERBOSE("CL#%d Index_2: TryDelete %s has not been deleted", _pid, UrlText(url->GetUrl()).c_str());
      if (FAILED(hr)) break;
      continue;
    }
    const std::int64_t size = static_cast<std::int64_t>(url->GetSize());
    hr = _FilesToRemove.AddAFileToRemove(url->GetUrl(), size);
    ++handed;
    // A size of zero or less adds nothing; cast to unsigned, a negative one would become a huge
    // total.
    if (SUCCEEDED(hr) && size > 0) deleted += static_cast<std::uint64_t>(size);
    if (FAILED(hr)) break;
  }
  if (SUCCEEDED(hr)) {
    // Both figures stop at 0 instead of wrapping round when more was freed than they hold. An
    // amount of 0 ends the rounds in TryToClean.
    _NewInfo.CacheSize = _NewInfo.CacheSize > deleted ? _NewInfo.CacheSize - deleted : 0;
    ioAmount = ioAmount > deleted ? ioAmount - deleted : 0;
  }
  KOS_CL_TRACE("CL#%d Index_2: TryDelete treated %u orders and %u CacheUrl have been deleted, SizeDeleted=%llu, hr=%ld",
               _pid, static_cast<unsigned>(iUrls.Size()), handed, static_cast<unsigned long long>(deleted),
               static_cast<long>(hr));
  return hr;
}
