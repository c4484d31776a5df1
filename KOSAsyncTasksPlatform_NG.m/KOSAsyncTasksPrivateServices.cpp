#include "KOSAsyncTasksPrivateServices.h"

#include "KOSAsyncTasksManager.h"

KOSAsyncTasksPrivateServices::~KOSAsyncTasksPrivateServices() = default;

HRESULT KOSAsyncTasksPrivateServices::CancelAsyncTask(const KOSUuid& iId, bool iForce)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  // The manager's cancel is not built yet.
  (void)iId;
  (void)iForce;
  return E_NOTIMPL;
}

HRESULT KOSAsyncTasksPrivateServices::SetAsyncTaskLock(const KOSUuid& iId, bool iLock)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  // The manager's lock is not built yet.
  (void)iId;
  (void)iLock;
  return E_NOTIMPL;
}
