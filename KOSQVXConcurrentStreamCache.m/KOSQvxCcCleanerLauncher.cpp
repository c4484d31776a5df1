/*
 * Runs cache cleans on a background thread, one at a time per launcher. Init must succeed before
 * TryClean, which holds _calls, takes the inter-process indexing lock and hands a copy of the
 * parameters to the thread. The thread releases that lock and clears _running when the clean ends;
 * its std::thread object stays joinable until a later call or the destructor joins it.
 */
#include "KOSQvxCcCleanerLauncher.h"

#include <system_error>

#include "HLMSysTrace.h"
#include "KOSEnv.h"
#include "KOSPLMCacheUtils.h"
#include "KOSQvxCcCleaner.h"

namespace {

std::atomic<std::uint32_t> sRunCounter{0};
std::atomic<bool> sFailThreadCreation{false};

int DebugMode()
{
  static const int sMode = KOSPlxGetIntEnvValue("QVX_CC_THR_DEBUG_MODE", 0);
  return sMode;
}

}  // namespace

void KOSQvxCcCleanerLauncher::SetThreadCreationFailureForTest(bool iFail) { sFailThreadCreation.store(iFail); }

KOSQvxCcCleanerLauncher::~KOSQvxCcCleanerLauncher()
{
  std::lock_guard calls(_calls);
  _JoinLocked();
}

HRESULT KOSQvxCcCleanerLauncher::Init(KOSQvxCcDirPathsFixed* iDirPaths, std::uint64_t iCacheMaxSize, int iStrategy)
{
  std::lock_guard calls(_calls);
  // A second Init after a successful one is refused; after a failed one it may be retried, since
  // _IndexingLocker is still empty.
  if (!iDirPaths || _IndexingLocker.get()) return E_FAIL;
  _maxSize = iCacheMaxSize;
  _strategy = iStrategy;
  _layout = KOSPlxSR<KOSQvxCcDirPathsFixed>(iDirPaths);
  KOSIQvxCcMutex* raw = nullptr;
  const HRESULT hr = KOSQvxCcCreateMutex(iDirPaths, KOSPlxKeyString("IndexingGuard.lck"), 1, raw);
  if (hr == S_OK) _IndexingLocker = KOSPlxSR<KOSIQvxCcMutex>::Adopt(raw);
  return hr;
}

HRESULT KOSQvxCcCleanerLauncher::TryClean(unsigned char iSynchronous, unsigned char iCleanAll)
{
  const std::uint32_t n = ++sRunCounter;
  std::lock_guard calls(_calls);
  if (!_IndexingLocker.get()) return E_FAIL;
  // A synchronous call first waits out a run in progress, so that its own run can start below.
  if (iSynchronous == 1) _JoinLocked();
  HRESULT hr = S_OK;
  bool started = false;
  if (_running.load() == 0) {
    // The flag can be 0 while the finished thread is still joinable, and assigning to a joinable
    // std::thread ends the program.
    _JoinLocked();
    _IndexingLocker->timed_lock(iSynchronous == 1 ? 18000 : 0);
    if (_IndexingLocker->islocked()) {
      const Parameters parameters{static_cast<int>(n), DebugMode(), iCleanAll == 1 ? 0 : _strategy,
                                  iCleanAll == 1 ? 0 : _maxSize, this};
      int idle = 0;
      // Set before the thread exists, or a quick run could clear the flag first and leave it stuck
      // at 1.
      _running.compare_exchange_strong(idle, 1);
      try {
        if (sFailThreadCreation.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        _thread = std::thread(&KOSQvxCcCleanerLauncher::_ThreadMain, parameters);
        started = true;
      } catch (...) {
        // Nothing runs: the next request must find the flag and the lock free.
        _IndexingLocker->unlock();
        _running.store(0);
        hr = E_FAIL;
      }
    }
  }
  if (iSynchronous == 1) _JoinLocked();
  if (const HLMSysTrace* trace = KOSPLMCacheUtils::GetTrace())
    trace->Info(__FILE__, __LINE__, "Try clean #%u %s %s %s", n, started ? "STARTED" : "ABORTED",
                iCleanAll ? "All" : "Light", iSynchronous ? "Sync" : "Async");
  return hr;
}

void KOSQvxCcCleanerLauncher::Join()
{
  // Tested before taking _calls: another thread may hold _calls while it waits for this very run,
  // and the run would then block for good.
  if (_runThread.load() == std::this_thread::get_id()) return;
  std::lock_guard calls(_calls);
  _JoinLocked();
}

void KOSQvxCcCleanerLauncher::_JoinLocked()
{
  if (!_thread.joinable() || _thread.get_id() == std::this_thread::get_id()) return;
  _thread.join();
  _thread = std::thread();
}

void KOSQvxCcCleanerLauncher::_ThreadMain(Parameters iParameters)
{
  KOSQvxCcCleanerLauncher* self = iParameters.launcher;
  self->_runThread.store(std::this_thread::get_id());
  try {
    KOSQvxCcCleaner cleaner(self->_layout.get(), iParameters.maxSize, iParameters.strategy);
    if (iParameters.debugMode > 0) cleaner.SetDebugMode(iParameters.debugMode);
    cleaner.Clean(iParameters.runNumber);
  } catch (...) {
    // A run that ran out of memory ends like a failed run.
  }
  // The lock goes with the end of the clean, not at the next request, so an
  // idle process never keeps other processes' cleaners out.
  self->_IndexingLocker->unlock();
  self->_runThread.store(std::thread::id());
  int running = 1;
  self->_running.compare_exchange_strong(running, 0);
}
