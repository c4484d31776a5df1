#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "HLMSysPath.h"
#include "KOSHResult.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"

// What came of a background copy. The code is 0x80070057 before the copy
// starts, 0x8000000A while it runs, then the copy's code; the code and the
// completed flag are stored before the completion event is set. Any thread.
class KOSQVX_EXPORT KOSQvxBackgroundResult : public KOSPlxSharable {
 public:
  KOSQvxBackgroundResult() = default;
  KOSQvxBackgroundResult(const KOSQvxBackgroundResult&) = delete;
  KOSQvxBackgroundResult& operator=(const KOSQvxBackgroundResult&) = delete;

  HRESULT IsSuccess() const { return _code.load(std::memory_order_acquire); }
  // True once the final code is stored.
  bool IsCompleted() const { return _completed.load(std::memory_order_acquire); }
  // Waits, without a time-out, for the completion event, then lets the event
  // go: S_OK; 0x80004005 once the event is gone (a second call). Any thread:
  // a wait on the main thread reads the main-thread queue while it waits.
  HRESULT WaitForCompletion();

 private:
  friend class KOSQvxBackgroundCopyTask;
  friend class KOSQvxBackgroundServices;  // completes a result whose task never starts
  void SetRunning() { _code.store(E_PENDING, std::memory_order_release); }
  // Stores iCode and the completed flag, then sets the event.
  void Complete(HRESULT iCode);

  std::atomic<HRESULT> _code{E_INVALIDARG};
  std::atomic<bool> _completed{false};
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _eventReleased = false;  // guarded by _mutex
  bool _signalled = false;      // guarded by _mutex
};

// Work of the helper-process platform run on the task platform's thread pool.
class KOSQVX_EXPORT KOSQvxBackgroundServices {
 public:
  KOSQvxBackgroundServices() = default;

  // Puts a new result into oResult and starts a background task that copies
  // the tree under iSource into the directory iDestination: files are copied
  // (0600), links copied as links (never followed), subdirectories made
  // (0700) and copied in turn; every entry of a level is tried. The result's
  // code becomes 0 when all went through, else the first failure (0x80004005
  // for a file or link that did not copy, the listing's code for a directory
  // that cannot be read, the source included). The creation's or the
  // start's failure, which the result then holds, completed; else S_OK.
  // Main thread.
  HRESULT CopyDictionaryAsync(HLMSysPath& iSource, HLMSysPath& iDestination, KOSPlxSR<KOSQvxBackgroundResult>& oResult);
};
