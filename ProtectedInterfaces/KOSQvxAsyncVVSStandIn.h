#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"

// Controls of the interim helper transfers behind
// KOSQvxAsyncPrivateServices::ExecuteAsyncVVSTransaction (copies on the
// thread pool instead of helper processes; see design notes). Main thread.
class KOSQVX_EXPORT KOSQvxAsyncVVSStandIn {
 public:
  KOSQvxAsyncVVSStandIn() = delete;
  // A failure code: every later launch fails with it, as when the platform
  // cannot launch a helper. S_OK (the default): launches go through.
  static void SetLaunchFailure(HRESULT iCode);
  // Transfers launched whose end has not been handled nor aborted.
  static int GetRunningCount();
};
