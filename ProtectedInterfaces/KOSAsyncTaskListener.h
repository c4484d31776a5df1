#pragma once

#include "KOSAsyncLogListener.h"
#include "KOSHResult.h"
#include "KOSQvxExport.h"

struct KOSAsyncTaskContextBase_NG;

// Base of the listeners that a caller attaches to a task to learn its
// life-cycle events. The task calls the six handlers on the main thread, one
// context per event; a failure answer is recorded by the task and the other
// listeners still run. Reference counted: the task's listener list holds
// one reference. No lock of its own.
class KOSQVX_EXPORT KOSAsyncTaskListener : public KOSAsyncLogListener {
 public:
  explicit KOSAsyncTaskListener(const KOSUnicodeString& iName) : KOSAsyncLogListener(iName) {}
  ~KOSAsyncTaskListener() override = default;

  virtual HRESULT HandleTaskScheduled(KOSAsyncTaskContextBase_NG& iContext) = 0;
  virtual HRESULT HandleTaskRunning(KOSAsyncTaskContextBase_NG& iContext) = 0;
  virtual HRESULT HandleTaskProgressing(KOSAsyncTaskContextBase_NG& iContext) = 0;
  virtual HRESULT HandleTaskProgressed(KOSAsyncTaskContextBase_NG& iContext) = 0;
  virtual HRESULT HandleTaskCompleting(KOSAsyncTaskContextBase_NG& iContext) = 0;
  virtual HRESULT HandleTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) = 0;
};
