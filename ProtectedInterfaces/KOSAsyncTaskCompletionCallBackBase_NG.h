#pragma once

#include "KOSComponentRegistry.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"

// The default completion callback: both operations do nothing and answer
// S_OK. Callers derive from it and override what they need.
class KOSQVX_EXPORT KOSAsyncTaskCompletionCallBackBase_NG : public KOSIAsyncTaskCompletionCallBackBase {
  KOS_DECLARE_CLASS
 public:
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override;
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) override;

 protected:
  ~KOSAsyncTaskCompletionCallBackBase_NG() override = default;
};
