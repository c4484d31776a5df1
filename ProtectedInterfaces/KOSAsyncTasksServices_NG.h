#pragma once

#include <cstdint>

#include "KOSAsyncTask.h"
#include "KOSAsyncTypes.h"
#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

class KOSAsyncTaskListener;
struct AsyncTasksBuilderSettings;
struct KOSAsyncTaskContextBase_NG;
enum KOSAsyncTask_Type : std::int32_t;

// The public way to drive the tasks the factory made: start, wait, cancel,
// terminate, delete and queries, each passed on to the tasks manager. Holds
// no data: make one on the stack for a call. Main thread only, no lock of
// its own. Once the manager was deleted at exit every operation answers
// E_ACCESSDENIED (GetAsyncTaskStatus: E_TASK_NOT_EXISTING) without making it
// again; otherwise each answers as the manager's operation it names.
class KOSQVX_EXPORT KOSAsyncTasksServices_NG {
 public:
  KOSAsyncTasksServices_NG() = default;
  virtual ~KOSAsyncTasksServices_NG();

  // ScheduleAsyncTask; in synchronous mode a successful start is then
  // waited (or, when the task cannot be waited now, a wait is requested).
  HRESULT StartAsyncTask(const KOSUuid& iId);
  // ScheduleAsyncTask, then on success WaitTaskId.
  HRESULT StartAsyncTaskAndWait(const KOSUuid& iId);
  // Keeps the task alive while it waits for tasks, then ScheduleAsyncTask.
  HRESULT StartAsyncTaskAndWaitForTasks(const KOSUuid& iId);
  HRESULT WaitAsyncTask(const KOSUuid& iId);
  HRESULT WaitAllAsyncTasks();
  // The task stays alive while it waits for tasks (life cycle 2).
  HRESULT WaitForTasks(const KOSUuid& iId);
  // The task stays alive until Terminate (life cycle 1).
  HRESULT KeepAliveUntilExplicitCallToTerminate(const KOSUuid& iId);
  // Terminate without force; in synchronous mode a success is then waited.
  HRESULT Terminate(const KOSUuid& iId);
  // Attaches task iChildId to logical task iLogicalId, then starts the
  // logical task again when the manager asks for it (that answer).
  HRESULT AddAsyncTask(const KOSUuid& iLogicalId, const KOSUuid& iChildId);
  HRESULT AddTaskListener(const KOSUuid& iId, KOSAsyncTaskListener* iListener);
  // Cancel without force, not by a platform.
  HRESULT CancelAsyncTask(const KOSUuid& iId);
  HRESULT FlushAllNonRunningTask(const KOSUuid& iLogicalId);
  HRESULT DeleteAsyncTask(const KOSUuid& iId);
  HRESULT SetNotifyProgression(const KOSUuid& iId, bool iNotify);
  HRESULT IsProgressionNotified(const KOSUuid& iId, bool& oNotified);
  KOSAsyncTaskStatus GetAsyncTaskStatus(const KOSUuid& iId);
  // E_FAIL, with the monitor warning "Cannot modify AsyncTaskContext struct
  // when already used", for a copy-locked ioContext (as handed to a
  // callback), which stays locked; else the task fills it.
  HRESULT GetAsyncTaskContext(const KOSUuid& iId, KOSAsyncTaskContextBase_NG& ioContext);
  // oId becomes the task in context: S_OK, or E_FAIL when that is the null
  // id (no task's code runs).
  HRESULT GetAsyncTaskInContext(KOSUuid& oId);
  HRESULT GetAsyncTasksBuilderSettings(const KOSUuid& iId, AsyncTasksBuilderSettings& oSettings);
  // oChildren must be empty on entry (fatal check "0 ==
  // oChildrenAsyncTasks.Size()", made first).
  HRESULT GetChildrenAsyncTasks(const KOSUuid& iLogicalId, KOSPlxArray<KOSUuid>& oChildrenAsyncTasks);
  HRESULT GetParentLogicalTask(const KOSUuid& iId, KOSUuid& oParentId, bool iRoot);
  HRESULT IsAsyncTaskExisting(const KOSUuid& iId, KOSAsyncTask_Type& oType);
  HRESULT IsAsyncTaskStarted(const KOSUuid& iId, bool& oStarted);
  HRESULT IsLogicalTask(const KOSUuid& iId);
  HRESULT IsPhysicalTask(const KOSUuid& iId);
};
