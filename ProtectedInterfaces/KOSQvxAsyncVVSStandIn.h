#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"

// Test controls of the transfers behind
// KOSQvxAsyncPrivateServices::ExecuteAsyncVVSTransaction (see design notes).
// Main thread.
class KOSQVX_EXPORT KOSQvxAsyncVVSStandIn {
 public:
  KOSQvxAsyncVVSStandIn() = delete;
  // A failure code: every later launch fails with it through the front's
  // give-up path, as when the platform cannot launch a helper (in process:
  // asynchronous tasks stay on). S_OK (the default): launches go through.
  static void SetLaunchFailure(HRESULT iCode);
  // True: transfers run in this process on the thread pool, not in helper
  // processes (tests of the transactions that need no helper). Default false.
  static void SetInProcess(bool iInProcess);
  // Transfers launched whose end has not been handled nor aborted.
  static int GetRunningCount();
};
