// The tasks manager's waits, cancels, flushes, terminations, deletions and
// locks, and its synchronous mode. Waits pump the platforms' messages on the
// main thread, so completion callbacks run inside them and start, cancel and
// wait for other tasks: every walk over a table goes over a snapshot of ids
// and looks each id up again.

#include <string>
#include <unordered_set>

#include "KOSAsyncEnv.h"
#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncMonitorString.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxVariables.h"

// The check is one expression, so it stands as a single statement even in an unbraced branch. The
// condition is evaluated once, and the failure reports the text given by hand, which may differ
// from the condition: WaitTask tests IsBeingWaited() but reports _bWaited.
#define KOS_WAITS_CHECK(iCondition, iText) \
  ((iCondition) ? static_cast<void>(0) : KOSFatalCheckFailed(iText, __FILE__, __LINE__))

namespace {

const char* Bool(bool iValue) { return iValue ? "TRUE" : "FALSE"; }

// A Scheduled task still counts as not started here; the state has to go past Scheduled before
// this answers false. Flushes and the reentrant wait test rely on that.
bool IsNotStarted(const KOSAsyncTask& iTask)
{
  return iTask.GetState() == AsyncTask_Created || iTask.GetState() == AsyncTask_Scheduled;
}

// Scheduled belongs to both state tests: such a task can be flushed as not started and also waited
// by WaitAllTasks. Created is left out here, so WaitAllTasks skips tasks nobody has scheduled.
bool IsScheduledOrRunning(const KOSAsyncTask& iTask)
{
  return iTask.GetState() == AsyncTask_Scheduled || iTask.GetState() == AsyncTask_Running;
}

}  // namespace

// ---------------------------------------------------------------- synchronous mode

void KOSAsyncTasksManager::_CheckForceTasksCompletion()
{
  // This method can only switch forcing on; no branch clears the flag. _AsyncSync is enough by
  // itself, while the synchronous bit of the environment's mode counts only when _FullAsyncUQT is
  // off.
  const KOSAsyncEnv& AsyncEnv = KOSAsyncEnv::env();
  // The two settings contradict each other, one forcing completion and the other ruling it out, so
  // having both set is fatal.
  KOS_WAITS_CHECK(!AsyncEnv._AsyncSync || !AsyncEnv._FullAsyncUQT, "!AsyncEnv._AsyncSync || !AsyncEnv._FullAsyncUQT");
  if (AsyncEnv._AsyncSync)
    _bTasksCompletionToBeForced = true;
  else if (!AsyncEnv._FullAsyncUQT && (plx_env().mode & KOSPlxEnv::kModeSynchronous) != 0)
    _bTasksCompletionToBeForced = true;
}

bool KOSAsyncTasksManager::IsTasksCompletionToBeForced(const KOSUuid& iId)
{
  // The tables are asked only where the answer depends on them.
  const auto known = [&] { return _logicalTasks.Contains(iId) || _physicalTasks.Contains(iId); };
  // A reserved id with no task behind it gets a warning and false; if a table already knows the
  // id, the normal answer below applies.
  if (_IsEmptyTask(iId) && !known()) {
    _EmptyTaskWarning(iId, " is an empty task, it cannot be started and waited");
    return false;
  }
  // While a start is under way the answer is false, so a nested StartAsyncTask does not go on to a
  // forced wait. The table lookup comes last and is skipped when either flag already decides.
  return !_bAsyncTaskIsStarting && _bTasksCompletionToBeForced && known();
}

// ---------------------------------------------------------------- waits

HRESULT KOSAsyncTasksManager::WaitTask(KOSAsyncTask* iTask)
{
  // Success means the task is terminated or its own wait succeeded, S_FALSE that a child was
  // refused, KOS_E_TASK_START_RUNNING that the task was cancelled instead of waited. The task must
  // not be null.
  KOS_WAITS_CHECK(iTask, "iTask");
  // The wait's callbacks may remove the task from every table.
  KOSPlxSR<KOSAsyncTask> hold(iTask);
  _trace.StartNewTrace(KOSAsync::TraceInfo) << "WaitStart of " << static_cast<const KOSAsyncTask*>(iTask)
                                            << KOSAsync::EoT();
  HRESULT RC = S_OK;
  // Only a task without a parent is waited directly. Callers holding a child must go to its root
  // first, as _WaitIfNeeded does; S_FALSE is not a failure, so the error log at the end stays
  // quiet.
  if (iTask->GetParent() != nullptr) {
    _TraceTask(KOSAsync::TraceWarning, iTask, ", it has a parent, it cannot be directly waited");
    RC = S_FALSE;
  } else {
    // For a logical task this looks at the physical descendants, so one that is already running is
    // cancelled as well when a single descendant has not started.
    if (_bAsyncTaskIsStarting && KOSQvxVariables::CancelOnStartReentranceAndWait() && _IsNotStartedForWait(*iTask)) {
      // The wait cannot pump what the start under way holds back.
      _CancelAsyncTask(*iTask, true, true);
      const std::string name = iTask->GetTraceName(false).ConvertToUTF8();
      KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_ASYNC_WAIT", [&name] {
        return "Wait asked on a non started task in reentrant starting stack. This cannot be handled by the Async "
               "Platform. Task " +
               name + " has been canceled";
      });
      // Leaving here skips the WaitEnd trace and the final error log, and needs no cleanup because
      // the waited flag has not been set yet.
      return KOS_E_TASK_START_RUNNING;
    }
    KOSAsyncTaskLauncherNewContext context(this);
    // Waits on one task do not nest: a callback that runs inside the wait and waits for the same
    // task again fails this check. Waiting for a different task is allowed.
    KOS_WAITS_CHECK(!iTask->IsBeingWaited(), "!_bWaited");
    // The flag goes up before the launch, because the launch treats a waited task differently. The
    // launch itself may already terminate the task; the answer is then S_OK and the task's own
    // wait is not called.
    iTask->SetBeingWaited(true);
    // A task held back in the ready or deferred list is launched as a waited one.
    if (FAILED(LaunchTasksAndEmitCallBacks()))
      RC = E_FAIL;
    else if (iTask->IsTerminated())
      RC = S_OK;
    else
      RC = iTask->WaitTask();
    // The callbacks run in between must leave the flag alone, since this call owns it from the set
    // above to the reset below.
    KOS_WAITS_CHECK(iTask->IsBeingWaited(), "_bWaited");
    iTask->SetBeingWaited(false);
  }
  _trace.StartNewTrace(KOSAsync::TraceInfo) << "WaitEnd of " << static_cast<const KOSAsyncTask*>(iTask)
                                            << "(RC=" << KOSAsync::HR2Trace(RC) << ")" << KOSAsync::EoT();
  if (FAILED(RC)) {
    const std::string name = iTask->GetTraceName(false).ConvertToUTF8();
    // Name and state are read before logging, so the message shows the state the task had when the
    // wait failed.
    const int state = iTask->GetState();
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_ASYNC_WAIT", [&name, state] {
      return "Wait on Task " + name + " failed, State of the task:" + std::to_string(state);
    });
  }
  return RC;
}

bool KOSAsyncTasksManager::_IsNotStartedForWait(KOSAsyncTask& iTask)
{
  // A physical task is judged by its own state, a logical one by its physical descendants. With
  // descendants Completed, Running and Scheduled the answer is true because of the third; with no
  // descendants it is false.
  auto* logical = dynamic_cast<KOSAsyncLogicalTaskBase*>(&iTask);
  if (logical == nullptr) return IsNotStarted(iTask);
  KOSPlxArray<KOSUuid> descendants;
  logical->GetPhysicalDescendantIds(descendants);
  for (const KOSUuid& id : descendants) {
    KOSPlxSR<KOSAsyncTask> descendant;
    if (SUCCEEDED(_FindAsyncTask(id, descendant, true)) && IsNotStarted(*descendant)) return true;
  }
  return false;
}

HRESULT KOSAsyncTasksManager::WaitTaskId(const KOSUuid& iId)
{
  // An id found nowhere answers S_FALSE and not a failure, whereas a reserved id without a task is
  // E_FAIL. Callers that test only SUCCEEDED therefore take an unknown id as a wait with nothing
  // to do.
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, false))) return WaitTask(task.get());
  if (_IsEmptyTask(iId)) {
    _EmptyTaskWarning(iId, " is an empty task, it cannot be started and waited");
    return E_FAIL;
  }
  _MonitorInformation("Can't wait on task because not found, return S_FALSE");
  return S_FALSE;
}

HRESULT KOSAsyncTasksManager::WaitAllTasks()
{
  // This set outlives the passes. Each id is taken once, which is what ends the loops below even
  // though callbacks keep adding tasks and every pass restarts from a new list of ids.
  std::unordered_set<KOSUuid> considered;
  bool failed = false;
  // One pass over a table: waits every task not yet considered that is
  // under way; true when it waited one.
  auto pass = [&](auto& iTable) {
    bool waited = false;
    for (const KOSUuid& id : iTable.Ids()) {
      KOSAsyncTask* found = iTable.Find(id);
      if (found == nullptr) continue;  // left the table during an earlier wait of the pass
      if (!considered.insert(id).second) continue;
      KOSPlxSR<KOSAsyncTask> task(found);
      if (!IsScheduledOrRunning(*task)) continue;
      // A failed wait is remembered and the walk goes on, so one bad task does not leave the
      // others unwaited. A child gets S_FALSE from WaitTask and does not count as a failure.
      if (FAILED(WaitTask(task.get()))) failed = true;
      waited = true;
    }
    return waited;
  };
  // Logical tasks are drained before physical ones, and a physical pass that waited something
  // sends control back to the logical table, since its callbacks may have started more. With
  // logical A and physical P: the logical pass waits A, the next finds nothing, the physical pass
  // waits P, then one empty pass over each table ends it.
  do {
    while (pass(_logicalTasks)) {
    }
  } while (pass(_physicalTasks));
  return failed ? E_FAIL : S_OK;
}

HRESULT KOSAsyncTasksManager::RequestTaskWait(const KOSUuid& iId)
{
  // The id is looked for among live tasks, then reserved ids, then completing tasks. If a live
  // task refuses the request, the other two are still tried, and its error is returned when
  // neither knows the id.
  HRESULT RC = E_FAIL;
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, false))) {
    RC = task->RequestWait();
    if (SUCCEEDED(RC)) {
      _TraceTask(KOSAsync::TraceWarning, task.get(), " will be waited when possible");
      return RC;
    }
  }
  if (auto reserved = _emptyTasks.find(iId); reserved != _emptyTasks.end()) {
    // No task object has taken the request, so it is kept in the reserved entry, as the life cycle
    // and the lock are.
    reserved->second._WaitRequested = true;
    return S_OK;
  }
  KOSPlxSR<KOSAsyncTask> completing;
  if (SUCCEEDED(_FindCompletedAsyncTask(iId, completing))) {
    _TraceTask(KOSAsync::TraceWarning, completing.get(), " will be waited but it is already completed");
    return S_OK;
  }
  return RC;
}

HRESULT KOSAsyncTasksManager::IsTaskCanBeWaited(const KOSUuid& iId)
{
  // Three answers matter to callers: S_OK for a task that can be waited now, S_FALSE for an id
  // that is known but cannot be waited, E_FAIL for an unknown one. StartAsyncTask and
  // _WaitIfNeeded compare with S_FALSE exactly, so SUCCEEDED would not do.
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, false))) return task->CanBeWaited() ? S_OK : S_FALSE;
  if (_IsEmptyTask(iId)) {
    _EmptyTaskWarning(iId, " is an empty task, it cannot be waited");
    return S_FALSE;
  }
  KOSPlxSR<KOSAsyncTask> completing;
  if (SUCCEEDED(_FindCompletedAsyncTask(iId, completing))) {
    _TraceTask(KOSAsync::TraceWarning, completing.get(), " is already completed");
    return S_FALSE;
  }
  return E_FAIL;
}

HRESULT KOSAsyncTasksManager::_WaitIfNeeded(KOSAsyncTask* iTask)
{
  // Having nothing to wait is success, a null task included, so callers can return this result
  // directly.
  if (iTask == nullptr || !iTask->IsWaitRequested() || !iTask->CanBeWaited()) return S_OK;
  KOSUuid id = iTask->GetId();
  // WaitTask refuses a task that has a parent, so the request of a child is served by waiting for
  // its root. A missing root gives a null id, and the method ends with S_OK.
  if (iTask->GetParent() != nullptr) {
    KOSAsyncTask* root = iTask->GetRootTask();
    id = root != nullptr ? root->GetId() : KOSUuid::Null();
  }
  if (id.IsNull()) return S_OK;
  HRESULT RC = WaitTaskId(id);
  // A failed wait is forgiven when the task is known but cannot be waited now: E_FAIL from the
  // wait with S_FALSE from the query becomes S_OK. With an unknown id the query gives E_FAIL and
  // the error stays.
  if (FAILED(RC) && IsTaskCanBeWaited(id) == S_FALSE) RC = S_OK;
  return RC;
}

HRESULT KOSAsyncTasksManager::ReadMessagesFromPlatforms(unsigned int iMask, bool& oSomethingRead)
{
  KOSAsyncRequestsExecutor* executor = KOSAsyncRequestsExecutor::GetInstance();
  // oSomethingRead is not written on this path, so the caller must initialise it.
  if (executor == nullptr) return S_FALSE;  // gone at exit
  return executor->Wait(iMask, oSomethingRead);
}

// ---------------------------------------------------------------- cancels

HRESULT KOSAsyncTasksManager::CancelAsyncTask(const KOSUuid& iId, bool iForce, bool iByPlatform)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (FAILED(_FindAsyncTask(iId, task, false))) return E_FAIL;
  return _CancelAsyncTask(*task, iForce, iByPlatform);
}

HRESULT KOSAsyncTasksManager::_CancelAsyncTask(KOSAsyncTask& iTask, bool iForce, bool iByPlatform)
{
  // The cancel may complete the task and take it out of every table.
  KOSPlxSR<KOSAsyncTask> hold(&iTask);
  KOSAsyncTask* parent = iTask.GetParent();
  // False only for a physical task whose parent is kept alive. Such a child escapes reasons 1 and
  // 2 below: it can be cancelled without force, and even while still Created.
  const bool parentTest = !(dynamic_cast<KOSAsyncPhysicalTaskBase*>(&iTask) != nullptr && parent != nullptr &&
                            parent->GetLifeCycle() != AsyncTask_BasicLife);
  // The first matching reason wins and its number goes to the trace as NumInval: 1 a child
  // cancelled without force, 2 not yet scheduled, 3 kept alive, 4 already cancelled, 5 completing
  // or completed. Force lifts reason 1 alone, so a forced cancel can still be refused.
  int reason = 0;
  if (!iForce && parent != nullptr && parentTest)
    reason = 1;
  else if (iTask.GetState() == AsyncTask_Created && parentTest)
    reason = 2;
  else if (iTask.GetLifeCycle() != AsyncTask_BasicLife)
    reason = 3;
  else if (iTask.IsCanceled())
    reason = 4;
  else if (KOSQvxVariables::CancelOnStartReentranceAndWait() &&
           (iTask.GetState() == AsyncTask_Completing || iTask.GetState() == AsyncTask_Completed))
    reason = 5;
  _trace.StartNewTrace(KOSAsync::TraceWarning)
      << "TaskMangt CancelAsyncTask : " << static_cast<const KOSAsyncTask*>(&iTask) << " ibForce=" << Bool(iForce)
      << " iCancelByPlatform=" << Bool(iByPlatform) << " NumInval:" << reason << KOSAsync::EoT();
  // Too late to cancel is not an error, unlike the other refusals.
  if (reason == 5) return S_FALSE;
  if (reason != 0) return E_FAIL;
  iTask.Cancel(iByPlatform);
  // The result is that of CancelChecked alone; CancelOnStart runs after it even when it failed.
  const HRESULT RC = iTask.CancelChecked(iForce);
  iTask.CancelOnStart();
  return RC;
}

HRESULT KOSAsyncTasksManager::CancelAllAsyncTasks()
{
  for (const KOSUuid& id : _logicalTasks.Ids()) {
    KOSAsyncLogicalTaskBase* found = _logicalTasks.Find(id);
    if (found == nullptr) continue;
    // A plain cancel would refuse a kept-alive task with reason 3. The forced Terminate puts it
    // back to the basic life cycle first and then cancels it.
    if (found->GetLifeCycle() == AsyncTask_BasicLife)
      CancelAsyncTask(id, false, true);
    else
      Terminate(id, true);
  }
  // The ids were listed before the first cancel, and cancelling one task may take others out of
  // the table, so each is checked again.
  for (const KOSUuid& id : _physicalTasks.Ids())
    if (_physicalTasks.Contains(id)) CancelAsyncTask(id, false, true);
  // The waiting lists are emptied after the cancels, so a later launch does not start what was
  // held back in them. The method answers S_OK whatever the single cancels returned.
  _readyTasks.Clear();
  _deferredTasks.Clear();
  return S_OK;
}

HRESULT KOSAsyncTasksManager::FlushAllNonRunningTask(const KOSUuid& iLogicalId)
{
  KOSPlxSR<KOSAsyncLogicalTaskBase> logical;
  if (FAILED(_FindAsyncLogicalTask(iLogicalId, logical))) return E_FAIL;
  KOSPlxArray<KOSUuid> children;
  logical->GetChildrenIds(children);
  HRESULT RC = S_OK;
  for (const KOSUuid& id : children) {
    KOSPlxSR<KOSAsyncTask> child;
    if (FAILED(_FindAsyncTask(id, child, false))) return E_FAIL;
    // Only direct children are considered. As force is off, _CancelAsyncTask accepts a physical
    // child when this logical task is kept alive, and refuses it with reason 1 when the life cycle
    // is basic.
    if (IsNotStarted(*child)) RC = CancelAsyncTask(id, false, true);
  }
  return RC;
}

// ---------------------------------------------------------------- kept-alive tasks

HRESULT KOSAsyncTasksManager::KeepAliveUntilNewOrder(const KOSUuid& iId, KOSAsyncTask_LifeCycle iNewLifeCycle)
{
  // The way back to the basic life cycle goes through Terminate, not through here.
  KOS_WAITS_CHECK(iNewLifeCycle != AsyncTask_BasicLife, "iNewLifeCycle != AsyncTask_BasicLife");
  HRESULT RC = E_FAIL;
  KOSPlxSR<KOSAsyncLogicalTaskBase> logical;
  if (SUCCEEDED(_FindAsyncLogicalTask(iId, logical))) {
    // A started task keeps its life cycle, yet the answer is S_OK, so the caller learns of the
    // unchanged state only from the trace.
    if (logical->GetState() != AsyncTask_Created) {
      _TraceTask(KOSAsync::TraceWarning, logical.get(), " has been started, life cycle cannot be changed");
      return S_OK;
    }
    RC = logical->SetLifeCycle(iNewLifeCycle);
    if (SUCCEEDED(RC)) return S_OK;
  }
  if (auto reserved = _emptyTasks.find(iId); reserved != _emptyTasks.end()) {
    reserved->second._LifeCycle = iNewLifeCycle;
    return S_OK;
  }
  return RC;
}

int KOSAsyncTasksManager::_CountChildrenNotCompleted(KOSAsyncLogicalTaskBase& iLogical)
{
  KOSPlxArray<KOSUuid> children;
  iLogical.GetChildrenIds(children);
  int pending = 0;
  for (const KOSUuid& id : children) {
    KOSPlxSR<KOSAsyncTask> child;
    // A child that is no longer found counts as pending. Terminate uses this number only to see
    // whether a round of waiting made progress.
    if (FAILED(_FindAsyncTask(id, child, true)) || !child->IsCompleted()) ++pending;
  }
  return pending;
}

HRESULT KOSAsyncTasksManager::Terminate(const KOSUuid& iId, bool iForce)
{
  KOSPlxSR<KOSAsyncLogicalTaskBase> task;
  // Accepts only a logical task that is kept alive, has been scheduled and is not completed yet. A
  // second Terminate fails, because the first one has already restored the basic life cycle.
  if (FAILED(_FindAsyncLogicalTask(iId, task)) || task->GetLifeCycle() == AsyncTask_BasicLife ||
      task->GetState() == AsyncTask_Created || task->IsCompleted())
    return E_FAIL;
  // Must be read before SetLifeCycle below overwrites the life cycle it depends on.
  const bool cancelling = iForce || task->GetLifeCycle() == AsyncTask_KeepAliveUntilTerminate;
  // The basic life cycle has to be back before the cancel, which refuses any other with reason 3,
  // and before the removal, which otherwise leaves the task in the logical table.
  HRESULT RC = task->SetLifeCycle(AsyncTask_BasicLife);
  if (FAILED(RC)) return RC;
  if (cancelling) {
    RC = CancelAsyncTask(iId, false, false);
    if (SUCCEEDED(RC)) {
      // A wait that answers without pumping (a failed wait, or a task that
      // its cancel made CanceledOnStart and so terminated) would make this
      // loop spin for ever: stop after a round in which no child completed.
      int pending = _CountChildrenNotCompleted(*task);
      bool allTerminated = false;
      while (true) {
        // The result is ignored on purpose of the loop: progress is judged from the children,
        // since S_OK or S_FALSE may come back without any message pumped.
        WaitTaskId(iId);
        RC = _AreAllTasksTerminated(iId, allTerminated);
        if (FAILED(RC) || allTerminated) break;
        const int stillPending = _CountChildrenNotCompleted(*task);
        // With 3 children pending, a round that leaves 2 goes on; if the next also leaves 2, the
        // loop stops and the task is completed below with those children unfinished.
        if (stillPending >= pending) break;
        pending = stillPending;
      }
    }
    KOSAsyncTaskContextBase_NG context;
    task->Complete(context);
  } else if (!task->HasWork()) {
    task->SetEndStatus(S_TASK_OK);  // unless already set: the first status wins
    KOSAsyncTaskContextBase_NG context;
    task->Complete(context);
  } else {
    // Work remains, so the task is not completed here. It is waited only if a wait was requested,
    // and the outcome of that wait does not change the value returned.
    _WaitIfNeeded(task.get());
  }
  return RC;
}

HRESULT KOSAsyncTasksManager::_AreAllTasksTerminated(const KOSUuid& iLogicalId, bool& oAllTerminated)
{
  KOSPlxSR<KOSAsyncLogicalTaskBase> logical;
  if (FAILED(_FindAsyncLogicalTask(iLogicalId, logical))) return E_FAIL;
  KOSPlxArray<KOSUuid> children;
  logical->GetChildrenIds(children);
  // No children means all terminated. The output is written only once the logical task is found,
  // and a child missing from the tables is an error here, where _CountChildrenNotCompleted counts
  // it as pending.
  oAllTerminated = true;
  for (const KOSUuid& id : children) {
    KOSPlxSR<KOSAsyncTask> child;
    if (FAILED(_FindAsyncTask(id, child, true))) return E_FAIL;
    if (!child->IsCompleted()) {
      oAllTerminated = false;
      break;
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------- deletion and lock

HRESULT KOSAsyncTasksManager::DeleteAsyncTask(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, true))) {
    auto* logical = dynamic_cast<KOSAsyncLogicalTaskBase*>(task.get());
    KOSPlxArray<KOSUuid> children;
    if (logical != nullptr) logical->GetChildrenIds(children);
    // Deletable tasks are those never scheduled or already completed, with no parent and no
    // children, so no other task is left pointing at the erased one through the tree.
    if (task->GetState() != AsyncTask_Created && !task->IsCompleted()) {
      _TraceTask(KOSAsync::TraceWarning, task.get(), " cannot be deleted because it has started");
    } else if (task->GetParent() != nullptr) {
      _TraceTask(KOSAsync::TraceWarning, task.get(), " cannot be deleted because it is attached to a logical task");
    } else if (!children.IsEmpty()) {
      _TraceTask(KOSAsync::TraceWarning, task.get(), " cannot be deleted because it has children");
    } else {
      // The lookup does not tell which table held the task, so it is erased from all three; the
      // local reference keeps the object alive until the return.
      _completingTasks.Erase(iId);
      _logicalTasks.Erase(iId);
      _physicalTasks.Erase(iId);
      return S_OK;
    }
  }
  // A refused task also arrives here and ends in E_FAIL unless its id is reserved as well.
  if (_emptyTasks.erase(iId) != 0) return S_OK;
  return E_FAIL;
}

HRESULT KOSAsyncTasksManager::SetAsyncTaskLock(const KOSUuid& iId, bool iLock)
{
  HRESULT RC = E_FAIL;
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, false))) {
    bool unlocked = false;
    if (task->GetState() == AsyncTask_Created) {
      RC = task->SetLock(iLock);
      // S_FALSE goes back unchanged and launches nothing, unlike a successful unlock.
      if (RC == S_FALSE) return RC;
      if (SUCCEEDED(RC)) {
        if (iLock) return S_OK;
        unlocked = true;
      }
    } else if (iLock) {
      _TraceTask(KOSAsync::TraceWarning, task.get(), " is started, it cannot be locked");
      RC = E_FAIL;
    } else {
      // A task locked, then scheduled, waits in the ready list while its
      // flag is set: clearing it is what lets the launch below start it.
      task->ClearLock();
      unlocked = true;
    }
    if (unlocked) {
      // Unlocking works from the root, so the whole tree is asked which tasks can now be
      // scheduled. A cancelled root schedules nothing, but the launch below still runs for tasks
      // already in the ready list.
      KOSAsyncTask* root = task->GetRootTask();
      if (root != nullptr && !root->IsCanceled()) {
        KOSAsyncTaskList tasks;
        if (SUCCEEDED(root->GetTasksToLaunch(tasks, false))) _ScheduleAsyncTasks(tasks);
      }
      return LaunchTasksAndEmitCallBacks();
    }
  }
  if (auto reserved = _emptyTasks.find(iId); reserved != _emptyTasks.end()) {
    reserved->second._Locked = iLock;
    return S_OK;
  }
  return RC;
}

HRESULT KOSAsyncTasksManager::CompleteAsyncTasksBuilder(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncPhysicalTaskBase> task;
  if (FAILED(_FindAsyncPhysicalTask(iId, task))) return E_FAIL;
  KOSIAsyncTasksBuilder* builder = task->AsTasksBuilder();
  // A physical task that is no builder has nothing to complete, which counts as success.
  if (builder == nullptr) return S_OK;
  const HRESULT RC = builder->Complete();
  if (FAILED(RC)) return RC;
  // The wait comes after the builder is complete, and only if one was requested earlier; for a
  // child it is the root that is waited.
  return _WaitIfNeeded(task.get());
}

HRESULT KOSAsyncTasksManager::_RemoveAsyncTask(KOSAsyncTask* iAsyncTask)
{
  KOS_WAITS_CHECK(iAsyncTask != nullptr, "NULL != iAsyncTask");
  // The tables may own the last references, so the object is held until all the erasing is done.
  KOSPlxSR<KOSAsyncTask> hold(iAsyncTask);
  const KOSUuid id = iAsyncTask->GetId();
  // A kept-alive logical task stays in its table, so that a later call can still find it by id.
  if (iAsyncTask->GetLifeCycle() == AsyncTask_BasicLife) _logicalTasks.Erase(id);
  _physicalTasks.Erase(id);
  _completingTasks.Erase(id);
  return S_OK;
}

void KOSAsyncTasksManager::_MonitorInformation(const char* iText)
{
  const std::string line = std::string("VORNA: ") + iText;
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(AsyncTraceLevel_Dev | AsyncTraceLevel_Debug,
                                               KOSQvxAsyncMonitorString(line.c_str()), -1, AsyncTraceNoTransaction,
                                               false);
  // The hook is loaded once into a local, so it cannot turn null between the test and the call.
  // The acquire load makes what was written before a matching release store visible here.
  if (WarningLineHook hook = WarningLineObserver.load(std::memory_order_acquire)) hook(line);
}
