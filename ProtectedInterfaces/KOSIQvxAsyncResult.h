#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"

// The pending result of a request that runs in a helper process.
class KOSQVX_EXPORT KOSIQvxAsyncResult : public KOSBaseUnknown {
 public:
  // Asks the helper process to stop the work.
  virtual HRESULT Stop() = 0;
};
