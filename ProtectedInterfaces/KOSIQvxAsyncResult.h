#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"

// The pending result of a request that runs in a helper process.
class KOSQVX_EXPORT KOSIQvxAsyncResult : public KOSBaseUnknown {
 public:
  // Asks the helper process to stop the work.
  virtual HRESULT Stop() = 0;
  // S_OK when the work succeeded, S_FALSE when it was cancelled, E_FAIL
  // when it failed (or is not finished).
  virtual HRESULT IsSuccess() = 0;
};
