/*
 * Calls that reach a tasks builder through the manager by its id. Each first asks whether the
 * manager instance has been destroyed and answers E_ACCESSDENIED in that case, before touching
 * GetInstance. Adding elements and overwriting the clause also compare the task's request type
 * with the expected one before the untyped pointer is handed on.
 */
#include "KOSAsyncTasksBuilderServices.h"

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksManager.h"

namespace {

// Whether the task iId is of request kind iType.
bool IsOfKind(KOSAsyncTasksManager& iManager, const KOSUuid& iId, KOSAsyncRequest_Type iType)
{
  KOSAsyncTaskContextBase_NG context;
  // A failed look-up counts as the wrong kind, so an unknown id and a mismatched type both give
  // E_INVALIDARG.
  return SUCCEEDED(iManager.GetAsyncTaskContext(iId, context, false)) && context._RequestType == iType;
}

}  // namespace

HRESULT KOSAsyncTasksBuilderServices::CompleteAsyncTasksBuilder(const KOSUuid& iId)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  return KOSAsyncTasksManager::GetInstance().CompleteAsyncTasksBuilder(iId);
}

HRESULT KOSAsyncTasksBuilderServices::FlushAsyncTasksBuilder(const KOSUuid& iId)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  return KOSAsyncTasksManager::GetInstance().FlushAsyncTasksBuilder(iId);
}

HRESULT KOSAsyncTasksBuilderServices::IsTaskBuilderExisting(const KOSUuid& iId, KOSAsyncTask_Type& oType)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  return KOSAsyncTasksManager::GetInstance().IsAsyncTaskExisting(iId, oType);
}

HRESULT KOSAsyncTasksBuilderServices::_AddElements(const KOSUuid& iId, KOSAsyncRequest_Type iType, void* iElements)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  // iElements is a void*, so this comparison is the only check here that it fits the builder's
  // request.
  if (!IsOfKind(manager, iId, iType)) return E_INVALIDARG;
  return manager.AddElements(iId, iElements);
}

HRESULT KOSAsyncTasksBuilderServices::_OverwriteWhereClause(const KOSUuid& iId, KOSAsyncRequest_Type iType,
                                                            void* iClause)
{
  if (KOSAsyncTasksManager::IsInstanceDestroyed()) return E_ACCESSDENIED;
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  if (!IsOfKind(manager, iId, iType)) return E_INVALIDARG;
  return manager.OverwriteWhereClause(iId, iClause);
}
