/*
 * Puts a thin service layer over the single tasks manager. Each service first checks that the
 * manager has not been destroyed, then forwards the id and returns the manager's answer. The layer
 * holds no state of its own; what it adds is the order of calls, such as scheduling before waiting
 * or setting the life cycle before scheduling. In synchronous mode, starting or terminating a task
 * also waits for it, so those calls may run completion callbacks before they return.
 */
#include "KOSAsyncTasksServices_NG.h"

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSFatalCheck.h"
#include "KOSQvxAsyncMonitorString.h"
#include "KOSQvxAsyncProcessMonitor.h"

namespace {

// Every service first asks this: the manager is never made again once it
// was deleted at exit.
bool Destroyed()
{
  return KOSAsyncTasksManager::IsInstanceDestroyed();
}

KOSAsyncTasksManager& Manager()
{
  // Call this only after Destroyed() has answered false, as the services below do.
  return KOSAsyncTasksManager::GetInstance();
}

}  // namespace

KOSAsyncTasksServices_NG::~KOSAsyncTasksServices_NG() = default;

HRESULT KOSAsyncTasksServices_NG::StartAsyncTask(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  KOSAsyncTasksManager& manager = Manager();
  HRESULT rc = manager.ScheduleAsyncTask(iId);
  // Normally the call returns once the task is scheduled. The wait is added only when completion
  // is forced, and not while another start is under way.
  if (SUCCEEDED(rc) && manager.IsTasksCompletionToBeForced(iId)) {
    rc = manager.WaitTaskId(iId);
    // A task that cannot be waited now is waited when it can.
    if (FAILED(rc) && manager.IsTaskCanBeWaited(iId) == S_FALSE) rc = manager.RequestTaskWait(iId);
  }
  return rc;
}

HRESULT KOSAsyncTasksServices_NG::StartAsyncTaskAndWait(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  HRESULT rc = Manager().ScheduleAsyncTask(iId);
  // Waits whether or not completion is forced. A failed schedule is returned as it is, without
  // waiting.
  if (SUCCEEDED(rc)) rc = Manager().WaitTaskId(iId);
  return rc;
}

HRESULT KOSAsyncTasksServices_NG::StartAsyncTaskAndWaitForTasks(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  // The life cycle has to be set first: the manager changes it only while the task is still
  // Created, so after scheduling the request would have no effect.
  HRESULT rc = Manager().KeepAliveUntilNewOrder(iId, AsyncTask_KeepAliveWaitingTasks);
  if (SUCCEEDED(rc)) rc = Manager().ScheduleAsyncTask(iId);
  return rc;
}

HRESULT KOSAsyncTasksServices_NG::WaitAsyncTask(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().WaitTaskId(iId);
}

HRESULT KOSAsyncTasksServices_NG::WaitAllAsyncTasks()
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().WaitAllTasks();
}

HRESULT KOSAsyncTasksServices_NG::WaitForTasks(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  // Nothing is waited here. The call only marks a task not yet started to stay alive; Terminate
  // later completes it at once if it has no work left, and otherwise lets the work go on.
  return Manager().KeepAliveUntilNewOrder(iId, AsyncTask_KeepAliveWaitingTasks);
}

HRESULT KOSAsyncTasksServices_NG::KeepAliveUntilExplicitCallToTerminate(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  // With this life cycle Terminate cancels the task even without force, unlike the one set by
  // WaitForTasks.
  return Manager().KeepAliveUntilNewOrder(iId, AsyncTask_KeepAliveUntilTerminate);
}

HRESULT KOSAsyncTasksServices_NG::Terminate(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  KOSAsyncTasksManager& manager = Manager();
  // Force is off, so the life cycle decides whether remaining work is cancelled or left to finish.
  HRESULT rc = manager.Terminate(iId, false);
  // In synchronous mode work left to finish is waited here. If the task has already left the
  // tables, forcing answers false and the wait is skipped.
  if (SUCCEEDED(rc) && manager.IsTasksCompletionToBeForced(iId)) rc = manager.WaitTaskId(iId);
  return rc;
}

HRESULT KOSAsyncTasksServices_NG::AddAsyncTask(const KOSUuid& iLogicalId, const KOSUuid& iChildId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  bool startLogicalTask = false;
  HRESULT rc = Manager().AddAsyncTaskToLogicalTask(iLogicalId, iChildId, startLogicalTask);
  // The manager reports that the logical task must be started, and the start goes through this
  // class's own service so that the forced wait of synchronous mode applies to it too.
  if (SUCCEEDED(rc) && startLogicalTask) rc = StartAsyncTask(iLogicalId);
  return rc;
}

HRESULT KOSAsyncTasksServices_NG::AddTaskListener(const KOSUuid& iId, KOSAsyncTaskListener* iListener)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().AddTaskListener(iId, iListener);
}

HRESULT KOSAsyncTasksServices_NG::CancelAsyncTask(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  // Without force a child is normally refused; the exception is a physical child whose parent is
  // kept alive.
  return Manager().CancelAsyncTask(iId, false, false);
}

HRESULT KOSAsyncTasksServices_NG::FlushAllNonRunningTask(const KOSUuid& iLogicalId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().FlushAllNonRunningTask(iLogicalId);
}

HRESULT KOSAsyncTasksServices_NG::DeleteAsyncTask(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().DeleteAsyncTask(iId);
}

HRESULT KOSAsyncTasksServices_NG::SetNotifyProgression(const KOSUuid& iId, bool iNotify)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().SetNotifyProgression(iId, iNotify);
}

HRESULT KOSAsyncTasksServices_NG::IsProgressionNotified(const KOSUuid& iId, bool& oNotified)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().IsProgressionNotified(iId, oNotified);
}

KOSAsyncTaskStatus KOSAsyncTasksServices_NG::GetAsyncTaskStatus(const KOSUuid& iId)
{
  // The return type is a task status and not an HRESULT, so a destroyed manager is reported as a
  // task that does not exist.
  if (Destroyed()) return E_TASK_NOT_EXISTING;
  return Manager().GetAsyncTaskStatus(iId);
}

HRESULT KOSAsyncTasksServices_NG::GetAsyncTaskContext(const KOSUuid& iId, KOSAsyncTaskContextBase_NG& ioContext)
{
  if (Destroyed()) return E_ACCESSDENIED;
  // A context locked against copying is refused before the manager is asked to fill it, so its
  // content stays as it was.
  if (ioContext.IsCopyLocked()) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        520, KOSQvxAsyncMonitorString(KOSUnicodeString("VORNA: ") + "Cannot modify AsyncTaskContext struct when already used"),
        0, 0, false);
    return E_FAIL;
  }
  return Manager().GetAsyncTaskContext(iId, ioContext, false);
}

HRESULT KOSAsyncTasksServices_NG::GetAsyncTaskInContext(KOSUuid& oId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  // The output is overwritten even on failure, when it holds the null id.
  oId = Manager().GetAsyncTaskInContext();
  return oId.IsNull() ? E_FAIL : S_OK;
}

HRESULT KOSAsyncTasksServices_NG::GetAsyncTasksBuilderSettings(const KOSUuid& iId,
                                                               AsyncTasksBuilderSettings& oSettings)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().GetAsyncTasksBuilderSettings(iId, oSettings);
}

HRESULT KOSAsyncTasksServices_NG::GetChildrenAsyncTasks(const KOSUuid& iLogicalId,
                                                        KOSPlxArray<KOSUuid>& oChildrenAsyncTasks)
{
  // The array must arrive empty. This is checked before the manager's state, so the rule holds
  // even at exit.
  KOS_FATAL_CHECK(0 == oChildrenAsyncTasks.Size());
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().GetChildrenAsyncTasks(iLogicalId, oChildrenAsyncTasks);
}

HRESULT KOSAsyncTasksServices_NG::GetParentLogicalTask(const KOSUuid& iId, KOSUuid& oParentId, bool iRoot)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().GetParentLogicalTask(iId, oParentId, iRoot);
}

HRESULT KOSAsyncTasksServices_NG::IsAsyncTaskExisting(const KOSUuid& iId, KOSAsyncTask_Type& oType)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().IsAsyncTaskExisting(iId, oType);
}

HRESULT KOSAsyncTasksServices_NG::IsAsyncTaskStarted(const KOSUuid& iId, bool& oStarted)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().IsAsyncTaskStarted(iId, oStarted);
}

HRESULT KOSAsyncTasksServices_NG::IsLogicalTask(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().IsLogicalTask(iId);
}

HRESULT KOSAsyncTasksServices_NG::IsPhysicalTask(const KOSUuid& iId)
{
  if (Destroyed()) return E_ACCESSDENIED;
  return Manager().IsPhysicalTask(iId);
}
