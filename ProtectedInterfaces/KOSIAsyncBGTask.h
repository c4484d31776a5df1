#pragma once

#include <cstdint>

#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"

// End value of a background work: 0 success, 1 cancelled, 2 functional
// error; any other value is a system error.
enum KOSAsyncBGTask_EndValue : std::int32_t {
  KOSAsyncBGTask_Success = 0,
  KOSAsyncBGTask_Cancelled = 1,
  KOSAsyncBGTask_FunctionalError = 2,
  KOSAsyncBGTask_SystemError = 3,
};

// Handed to KOSIAsyncBGTask::Run: reports progress of the running work, on
// the thread that runs it.
class KOSQVX_EXPORT KOSAsyncBGTaskNotifier {
 public:
  virtual ~KOSAsyncBGTaskNotifier() = default;
  virtual void NotifyProgress() = 0;
};

// Background work as an object (kind 2 of a background request).
class KOSQVX_EXPORT KOSIAsyncBGTask : public KOSPlxSharable {
 public:
  ~KOSIAsyncBGTask() override = default;
  // Runs the work on a worker thread (or the caller's, synchronously).
  virtual KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier& iNotifier) = 0;
  // Asks the work to stop; the default does nothing. Any thread.
  virtual void Stop() {}
};
