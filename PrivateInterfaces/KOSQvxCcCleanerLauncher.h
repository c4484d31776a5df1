#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "KOSHResult.h"
#include "KOSIQvxCcMutex.h"
#include "KOSPlxSR.h"
#include "KOSQvxCcDirPathsFixed.h"

// Starts cleaner runs (KOSQvxCcCleaner) of one cache on a thread of its own:
// at most one per process (the running flag) and one per cache on the
// machine ("IndexingGuard.lck", held by each run from its start until its
// clean has ended, released by the run's thread). A member of the engine;
// its calls may come from any thread (they are serialised inside).
class KOSQvxCcCleanerLauncher {
 public:
  KOSQvxCcCleanerLauncher() = default;
  // Waits for a run still going.
  virtual ~KOSQvxCcCleanerLauncher();
  KOSQvxCcCleanerLauncher(const KOSQvxCcCleanerLauncher&) = delete;
  KOSQvxCcCleanerLauncher& operator=(const KOSQvxCcCleanerLauncher&) = delete;

  // Takes the engine's layout (one reference), maximum size in bytes and
  // strategy, and makes the lock "IndexingGuard.lck": the lock factory's
  // result; 0x80004005 without a layout or when already made.
  HRESULT Init(KOSQvxCcDirPathsFixed* iDirPaths, std::uint64_t iCacheMaxSize, int iStrategy);
  // Starts a run unless one of this process is going or another process
  // holds the lock (trace "ABORTED"). Synchronous: waits up to 180 s for the
  // lock and returns after the run. iCleanAll runs with maximum 0 and
  // strategy 0. S_OK, also when nothing started; 0x80004005 before Init or
  // when the thread cannot be made (flag and lock are then left free).
  HRESULT TryClean(unsigned char iSynchronous, unsigned char iCleanAll);
  // Waits for the thread of the last run, if any. Nothing from the run's own
  // thread.
  void Join();
  // A run of this process is going.
  bool IsRunning() const { return _running.load() != 0; }

  // Test seam: while set, making a run's thread fails.
  static void SetThreadCreationFailureForTest(bool iFail);

 private:
  struct Parameters {
    int runNumber;
    int debugMode;
    int strategy;
    std::uint64_t maxSize;
    KOSQvxCcCleanerLauncher* launcher;
  };
  static void _ThreadMain(Parameters iParameters);
  void _JoinLocked();

  std::mutex _calls;  // serialises TryClean, Join and the destructor
  std::thread _thread;
  KOSPlxSR<KOSIQvxCcMutex> _IndexingLocker;
  std::uint64_t _maxSize = 0;
  int _strategy = 1;
  std::atomic<int> _running{0};  // 1 from a run's start until its clean and release are done
  std::atomic<std::thread::id> _runThread{};  // the run's thread while it runs
  KOSPlxSR<KOSQvxCcDirPathsFixed> _layout;
};
