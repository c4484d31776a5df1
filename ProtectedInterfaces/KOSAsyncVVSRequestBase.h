#pragma once

#include <cstdint>

#include "KOSAsyncSplittableRequest.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"

class KOSIQvxAsyncResult;

// Base of the vault requests (kind 1): what the helper-process platform
// reads and writes of one. Main thread.
class KOSQVX_EXPORT KOSAsyncVVSRequestBase : public KOSAsyncSplittableRequest {
 public:
  // Five values, -1 until set; the helper-process platform sets the fourth
  // (streams treated) and the fifth (streams still to treat).
  struct ProgressData {
    std::int64_t values[5] = {-1, -1, -1, -1, -1};
    std::int64_t& Done() { return values[3]; }
    std::int64_t& Remaining() { return values[4]; }
  };

  using KOSAsyncSplittableRequest::KOSAsyncSplittableRequest;

  virtual KOSPlxList<KOSQvxCioUrlUsageCtx>& GetListOfUrlUsageCtx() = 0;
  virtual ProgressData& GetProgressData() = 0;
  // Where a caller stores the helper result (which the request then owns);
  // it must be empty.
  virtual KOSIQvxAsyncResult*& GetAsyncResultAsPtrRef() = 0;
  virtual KOSIQvxAsyncResult* GetAsyncResult() const = 0;
};
