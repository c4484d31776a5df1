#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxSR.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcFilesToRemoveManager.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"
#include "tagdbFile.h"

// Bytes to delete for a removal strategy: 0, everything once the size
// reaches the maximum; 1, down to the maximum; 2, everything; any other, 0.
std::uint64_t KOSQvxCcComputeSizeToDelete(int iStrategy, std::uint64_t iMaxSize, std::uint64_t iSize);

// The files of a new generation that differ from the current one, by
// directory key ("Index", "DeletedUrls", "ProcessLsIds", "" and
// "IndexAndJournals"). As a Tagdb file-access callback it records under
// "Index" every store file opened for writing or removed. One run's thread.
class KOSQvxCcUpdatedFilesRecorder final : public Tagdb::tagdbFileAccessObjFunc {
 public:
  int operator()(const KOSUnicodeString& iPath, int iValue) override;
  void Add(const KOSUnicodeString& iKey, const KOSUnicodeString& iName) { _files[iKey].insert(iName); }
  KOSQvxCcUpdatedFiles& GetFiles() { return _files; }
  bool IsEmpty() const { return _files.empty(); }

 private:
  KOSQvxCcUpdatedFiles _files;
};

// Keeps the committed Tagdb engines and the order lists of a run alive until
// its end. Reference counted; one run's thread.
class KOSQvxCcEngineKeeper final : public KOSQvxCcTagdbEngineKeeper {
 public:
  KOSQvxCcEngineKeeper();
  ~KOSQvxCcEngineKeeper() override;
  void Keep(std::unique_ptr<Tagdb::tagdbEngineFBlbBlb> iEngine) override;
  void KeepOrders(std::unique_ptr<KOSQvxCcLsidOrders> iLsid, std::unique_ptr<KOSQvxCcDlidOrders> iDlid,
                  std::unique_ptr<KOSQvxCcStreamOrders> iStream);
  // Closes and frees every engine and frees the lists: 0, or 0x80004005
  // when an engine is missing or its close failed.
  HRESULT ReleaseAll();
  bool IsEmpty() const;

 private:
  std::vector<std::unique_ptr<Tagdb::tagdbEngineFBlbBlb>> _engines;
  std::vector<std::unique_ptr<KOSQvxCcLsidOrders>> _lsidOrders;
  std::vector<std::unique_ptr<KOSQvxCcDlidOrders>> _dlidOrders;
  std::vector<std::unique_ptr<KOSQvxCcStreamOrders>> _streamOrders;
};

// One cleaner run: replays the journal into the next index generation, evicts
// by size there and switches every process to it. At most one run per cache
// at a time (the caller holds "IndexingGuard.lck", or runs the whole-cache
// clear); a run is used once, by one thread, and its data belong to it.
class KOSQvxCcCleaner {
 public:
  // iDirPaths (one reference taken) is the cache; iMaxSize bytes and the
  // removal strategy for this run. The day's list name comes from now.
  KOSQvxCcCleaner(KOSQvxCcDirPathsFixed* iDirPaths, std::uint64_t iMaxSize, int iStrategy);
  virtual ~KOSQvxCcCleaner();
  KOSQvxCcCleaner(const KOSQvxCcCleaner&) = delete;
  KOSQvxCcCleaner& operator=(const KOSQvxCcCleaner&) = delete;

  // Bit 0 keeps replayed journals in "OldFiles"; other bits do nothing.
  void SetDebugMode(int iDebugMode) { _DebugMode = iDebugMode; }
  // The run; its outcome goes to the trace and to GetResult.
  void Clean(int iRunNumber);
  HRESULT GetResult() const { return _result; }
  bool IsSwitched() const { return _switched; }
  const KOSUnicodeString& GetDeletedUrlsFileName() const { return _DeletedUrlsFileName; }

  // Eviction of the new generation down to the strategy's amount, then the
  // REMOVE URLs to the files-to-remove list: S_FALSE when nothing was due.
  HRESULT TryToClean();

  // Test seam: iHook(step) at named steps of every run of the process
  // ("prepared", "index-file", "before-switch", "tempo-written",
  // "switch-locked", "global-moved", "switch-unlocked", "copy-back",
  // "emptying-trash"). Install it before runs.
  using StepHook = void (*)(const char* iStep);
  static void SetStepHookForTest(StepHook iHook);

 private:
  using NewUrls = std::map<KOSQvxStreamId, KOSQvxCcCacheUrlEntries>;

  HRESULT _PrepareNewGeneration();
  HRESULT FromLog2Indexes();
  HRESULT ManageLSIDsOrder(KOSQvxCcTagdbMgr& ioMgr, const KOSQvxCcLsidOrders& iLsid,
                           const KOSQvxCcDlidOrders& iDlid, KOSQvxCcStreamOrders& ioStream);
  HRESULT UpdateHostFiles(const KOSUnicodeString& iHost,
                          const std::vector<KOSQvxCcLockUnlockLsidOrder*>* iLocks,
                          const std::set<KOSUuid>& iReleased);
  HRESULT InvalidUrlOrder2Indexes(KOSQvxCcTagdbMgr& ioMgr, const std::set<KOSQvxStreamId>& iInvalid);
  HRESULT _UpdatePrimaryIndex(KOSQvxCcTagdbMgr& ioMgr, const KOSQvxCcStreamOrders& iOrders, NewUrls& oNewUrls);
  HRESULT _UpdateSecondaryIndex(KOSQvxCcTagdbMgr& ioMgr, const NewUrls& iNewUrls);
  HRESULT _AddDeletedUrls(KOSQvxCcTagdbMgr& ioMgr);
  HRESULT SwitchIndexes(bool& oSwitched);
  void _CopyBack();
  HRESULT _TryDeleteInPrimaryIndex(KOSQvxCcTagdbMgr& ioMgr, KOSQvxCcCacheUrlEntries& oUrls, std::uint64_t iAmount);
  HRESULT _TryDeleteInSecondaryIndex(KOSQvxCcTagdbMgr& ioMgr, const KOSQvxCcCacheUrlEntries& iUrls,
                                     std::uint64_t& ioAmount);
  KOSUnicodeString _JournalPath() const;

  KOSQvxCcDirPathsVariable _Generation;  // the new generation, bound when prepared
  KOSQvxCcUpdatedFilesRecorder _UpdatedFiles;
  KOSPlxSR<KOSQvxCcEngineKeeper> _EngineKeeper;
  bool _Prepared = false;
  KOSQvxCcIndexGlobalInfo _CurrentInfo;
  // The generation being built; DeltaCurrentLog holds the replay position.
  KOSQvxCcIndexGlobalInfo _NewInfo;
  KOSPlxSR<KOSQvxCcDirPathsFixed> _DirPaths;
  KOSQvxCcFilesToRemoveManager _FilesToRemove;
  std::uint64_t _MaxSize;
  int _Strategy;
  int _DebugMode = 0;
  KOSUnicodeString _DeletedUrlsFileName;  // the day number in decimal
  KOSPlxArray<KOSVVSUrl> _UrlsToRemove;
  int _run = 0;
  int _pid;
  HRESULT _result = S_OK;
  bool _switched = false;
};
