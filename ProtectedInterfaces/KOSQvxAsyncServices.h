#pragma once

#include "KOSQvxExport.h"

// Front of the asynchronous services of the helper-process platform.
class KOSQVX_EXPORT KOSQvxAsyncServices {
 public:
  // True when this process is the host (master) of the platform; any thread.
  static bool IsAsyncMaster();
};
