#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

// Task operations kept for a few trusted callers: a forced cancel and the
// lock. Holds no data; main thread only. Once the tasks manager was deleted
// at exit both answer E_ACCESSDENIED without making it again.
class KOSQVX_EXPORT KOSAsyncTasksPrivateServices {
 public:
  KOSAsyncTasksPrivateServices() = default;
  virtual ~KOSAsyncTasksPrivateServices();

  // The manager's cancel with iForce, not by a platform.
  HRESULT CancelAsyncTask(const KOSUuid& iId, bool iForce);
  // The manager's SetAsyncTaskLock: locks or unlocks a task, or stores the
  // lock on a reserved id.
  HRESULT SetAsyncTaskLock(const KOSUuid& iId, bool iLock);
};
