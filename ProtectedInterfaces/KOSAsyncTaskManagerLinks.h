#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

// What a task asks of the tasks manager. The manager registers itself with
// KOSAsyncTaskManagerLinks::Set when it is made and clears it when it goes;
// until then no owner is a waited task and waited platforms stay with the
// task. Main thread only, like the tasks.
class KOSQVX_EXPORT KOSIAsyncTaskManagerLinks {
 public:
  virtual ~KOSIAsyncTaskManagerLinks() = default;
  // Whether the task iTaskId is being waited.
  virtual bool IsWaitedTask(const KOSUuid& iTaskId) = 0;
  // Adds iMask to the platforms that the wait on task iTaskId pumps; E_FAIL
  // when no such task.
  virtual HRESULT UpdatePlatformsWaited(const KOSUuid& iTaskId, unsigned int iMask) = 0;
};

class KOSQVX_EXPORT KOSAsyncTaskManagerLinks {
 public:
  KOSAsyncTaskManagerLinks() = delete;
  // The registered manager, or null. The caller keeps ownership.
  static void Set(KOSIAsyncTaskManagerLinks* iManager);
  static KOSIAsyncTaskManagerLinks* Get();
};
