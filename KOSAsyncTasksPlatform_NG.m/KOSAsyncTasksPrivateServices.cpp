/*
 * Forwards cancel and lock requests by task id to the tasks manager, answering E_ACCESSDENIED once
 * the manager is destroyed; cancels keep the caller's force flag and are marked as not made by the
 * platform.
 */
#include "KOSAsyncTasksPrivateServices.h"

#include "KOSAsyncTasksManager.h"

KOSAsyncTasksPrivateServices::~KOSAsyncTasksPrivateServices() = default;

HRESULT KOSAsyncTasksPrivateServices::CancelAsyncTask(const KOSUuid& iId, bool iForce)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  return KOSAsyncTasksManager::GetInstance().CancelAsyncTask(iId, iForce, false);
}

HRESULT KOSAsyncTasksPrivateServices::SetAsyncTaskLock(const KOSUuid& iId, bool iLock)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  return KOSAsyncTasksManager::GetInstance().SetAsyncTaskLock(iId, iLock);
}
