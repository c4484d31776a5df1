#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"

struct KOSAsyncTaskContextBase_NG;

inline constexpr KOSIID IID_KOSIAsyncTaskCompletionCallBackBase =
    KOSIID::FromText("{B61037EC-18AD-455A-AD06-7135B0493E8D}");

// How a caller of the task platform learns the end of its task. Both
// operations are called on the main thread.
class KOSQVX_EXPORT KOSIAsyncTaskCompletionCallBackBase : public KOSBaseUnknown {
 public:
  // The task has ended; called once per task.
  virtual HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) = 0;
  // The task reports progress; any number of times before its completion.
  virtual HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) = 0;
};
