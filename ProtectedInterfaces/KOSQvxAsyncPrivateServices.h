#pragma once

#include "KOSQvxExport.h"

// Services of the helper-process platform kept for the suite's own libraries.
class KOSQVX_EXPORT KOSQvxAsyncPrivateServices {
 public:
  // The host process's id (this process's own in the host); any thread.
  int GetMasterProcessId();
};
