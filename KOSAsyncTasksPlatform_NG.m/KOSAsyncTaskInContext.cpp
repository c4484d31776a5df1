/*
 * Ties a task id's registration with the manager to the life of one object, set on construction
 * and withdrawn by _UnsetTaskId.
 */
#include "KOSAsyncTaskInContext.h"

#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTrace.h"

KOSAsyncTaskInContext::KOSAsyncTaskInContext(const KOSUuid& iTaskId) : _taskId(iTaskId)
{
  KOSAsyncTasksManager::GetInstance().SetAsyncTaskInContext(_taskId);
}

KOSAsyncTaskInContext::~KOSAsyncTaskInContext()
{
  // _bUnset shows that the withdrawal already happened; otherwise, as when an exception unwinds
  // the stack, the destructor logs and does it.
  if (_bUnset) return;
  KOSAsync::Trace trace("ASYNC");
  trace.StartNewTrace(KOSAsync::TraceError) << "KOSAsyncTaskInContext for " << _taskId
                                            << " has not been unset properly, surely an exception has been thrown "
                                            << _taskId << KOSAsync::EoT();
  _UnsetTaskId();
}

void KOSAsyncTaskInContext::_UnsetTaskId()
{
  KOSAsyncTasksManager::GetInstance().UnsetAsyncTaskInContext(_taskId);
  _bUnset = true;
}
