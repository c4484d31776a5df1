/*
 * Holds asynchronous tasks in tables keyed by id and drives them from registration through
 * scheduling and launch to completion. Scheduling asks a task for the physical tasks it can launch
 * and puts them on the ready list, or on the deferred list while a synchronous start is under way;
 * _TryToLaunchTasks then walks one of these lists and starts what can start. Completion notices
 * update the tables and schedule more tasks from the root, inside a transaction whose outermost
 * end launches them. The starting flags, the counter stack and the context stack are shared by
 * nested calls, so begin and end calls must pair up in reverse order.
 */
#include "KOSAsyncTasksManager.h"

#include <algorithm>
#include <cstring>

#include "KOSAsyncRequest.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncMonitorString.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxVariables.h"

// The fatal checks name the condition as the callers know it.
#define KOS_MANAGER_CHECK(iCondition, iText) \
  ((iCondition) ? static_cast<void>(0) : KOSFatalCheckFailed(iText, __FILE__, __LINE__))

KOSAsyncTasksManager* KOSAsyncTasksManager::_pInstance = nullptr;
// Raised once by DeleteInstance and not lowered here, so the singleton cannot come back to life
// during exit.
bool KOSAsyncTasksManager::_bInstanceDestroyed = false;
// Null means that nobody observes. The hook receives the same text as the process monitor and can
// be swapped at any time, hence the atomic.
std::atomic<KOSAsyncTasksManager::WarningLineHook> KOSAsyncTasksManager::WarningLineObserver{nullptr};

// ---------------------------------------------------------------- singleton

KOSAsyncTasksManager& KOSAsyncTasksManager::MakeInstance()
{
  // A call after DeleteInstance stops on this check instead of quietly building a second manager
  // late in the exit.
  KOS_MANAGER_CHECK(!_bInstanceDestroyed, "!_bInstanceDestroyed");
  if (_pInstance == nullptr) {
    _pInstance = new KOSAsyncTasksManager;
    KOS_NULL_CHECK(_pInstance);
    // Registered in the branch that creates the instance, so repeated calls to MakeInstance do not
    // pile up exit callbacks.
    hlm::internal::v1::exit_callback(&KOSAsyncTasksManager::DeleteInstance, 1);
  }
  return *_pInstance;
}

// While the destructor cancels and waits, MakeInstance still answers this same instance, because
// the pointer is cleared and the flag raised only after the delete. With no instance the delete
// does nothing, but the flag is raised all the same and later calls to MakeInstance fail their
// check.
int KOSAsyncTasksManager::DeleteInstance(int)
{
  delete _pInstance;
  _pInstance = nullptr;
  _bInstanceDestroyed = true;
  return 0;
}

// Both stacks start with one bottom entry that stays until destruction: a null id, meaning no task
// in context, and a launcher counter of 0. Other methods read back() on them without a special
// case for an empty stack.
KOSAsyncTasksManager::KOSAsyncTasksManager()
    : _taskInContextStack{KOSUuid::Null()}, _cRef_TaskLauncher{0}, _trace("ASYNC")
{
  // Set before _CheckForceTasksCompletion, so the links already lead to this manager when that
  // call runs.
  KOSAsyncTaskManagerLinks::Set(this);
  _CheckForceTasksCompletion();
}

KOSAsyncTasksManager::~KOSAsyncTasksManager()
{
  // Canceling and waiting come before any table is emptied, because a task that completes
  // meanwhile is looked up by id in those tables.
  CancelAllAsyncTasks();
  WaitAllTasks();
  // Children and parents hold each other: break the links first.
  for (const KOSPlxSR<KOSAsyncLogicalTaskBase>& logical : _logicalTasks.Tasks()) logical->RemoveAllChildren();
  _readyTasks.Clear();
  _deferredTasks.Clear();
  _completionListeners.clear();
  _completingTasks.Clear();
  _emptyTasks.clear();
  _physicalTasks.Clear();
  _logicalTasks.Clear();
  // The two stacks go after the task tables: releasing tasks may run code that opens a launcher
  // transaction, and that fails its fatal check on an empty counter stack.
  _taskInContextStack.clear();
  _cRef_TaskLauncher.clear();
  // Reset only when the links still point here, so that another manager set in the meantime is
  // left in place.
  if (KOSAsyncTaskManagerLinks::Get() == this) KOSAsyncTaskManagerLinks::Set(nullptr);
}

// ---------------------------------------------------------------- helpers

void KOSAsyncTasksManager::_EmptyTaskWarning(const KOSUuid& iId, const char* iText)
{
  const std::string line = std::string("VORNA: ") + "Async Task " + iId.ToString() + iText;
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(AsyncTraceLevel_Dev | AsyncTraceLevel_Debug,
                                                      KOSQvxAsyncMonitorString(line.c_str()), -1,
                                                      AsyncTraceNoTransaction, false);
  // Loaded once into a local: the pointer tested is the pointer called, even if another thread
  // changes the observer in between.
  if (WarningLineHook hook = WarningLineObserver.load(std::memory_order_acquire)) hook(line);
}

void KOSAsyncTasksManager::_TraceTask(KOSAsync::TracePriority iPriority, const KOSAsyncTask* iTask,
                                      const char* iText)
{
  _trace.StartNewTrace(iPriority) << iTask << iText << KOSAsync::EoT();
}

// ---------------------------------------------------------------- lookups

HRESULT KOSAsyncTasksManager::_FindAsyncLogicalTask(const KOSUuid& iId, KOSPlxSR<KOSAsyncLogicalTaskBase>& oAsyncTask)
{
  // The output must come in empty. The check precedes the search, so a reused reference is caught
  // even when the id is unknown.
  KOS_MANAGER_CHECK(!oAsyncTask, "!oAsyncTask");
  KOSAsyncLogicalTaskBase* found = _logicalTasks.Find(iId);
  if (found == nullptr) return E_FAIL;
  oAsyncTask = found;
  return S_OK;
}

HRESULT KOSAsyncTasksManager::_FindAsyncPhysicalTask(const KOSUuid& iId,
                                                     KOSPlxSR<KOSAsyncPhysicalTaskBase>& oAsyncTask)
{
  KOS_MANAGER_CHECK(!oAsyncTask, "!oAsyncTask");
  KOSAsyncPhysicalTaskBase* found = _physicalTasks.Find(iId);
  if (found == nullptr) return E_FAIL;
  oAsyncTask = found;
  return S_OK;
}

// Looks in the logical table first, then the physical one, and in the completing table only when
// iAlsoCompleting is set. A failure leaves oAsyncTask empty.
HRESULT KOSAsyncTasksManager::_FindAsyncTask(const KOSUuid& iId, KOSPlxSR<KOSAsyncTask>& oAsyncTask,
                                             bool iAlsoCompleting)
{
  KOS_MANAGER_CHECK(!oAsyncTask, "NULL == oAsyncTask");
  if (KOSAsyncLogicalTaskBase* found = _logicalTasks.Find(iId)) {
    oAsyncTask = found;
    return S_OK;
  }
  if (KOSAsyncPhysicalTaskBase* found = _physicalTasks.Find(iId)) {
    oAsyncTask = found;
    return S_OK;
  }
  if (iAlsoCompleting) return _FindCompletedAsyncTask(iId, oAsyncTask);
  return E_FAIL;
}

// Gives the same answer as the search by id alone, but uses the table marks on iKnown to skip hash
// or tree lookups where it can. A null iKnown, or one with a different id, falls back to the plain
// search.
HRESULT KOSAsyncTasksManager::_FindAsyncTask(const KOSUuid& iId, KOSAsyncTask* iKnown,
                                             KOSPlxSR<KOSAsyncTask>& oAsyncTask, bool iAlsoCompleting)
{
  if (iKnown == nullptr || !(iKnown->GetId() == iId)) return _FindAsyncTask(iId, oAsyncTask, iAlsoCompleting);
  KOS_MANAGER_CHECK(!oAsyncTask, "NULL == oAsyncTask");
  // Each table holds one task per id: one that marks iKnown answers iKnown.
  const auto found = [&](KOSAsyncTask* iTask) {
    oAsyncTask = iTask;
    return S_OK;
  };
  if (iKnown->IsInTable(kInLogicalTasks)) return found(iKnown);
  // The order of the plain search is kept: if iKnown is marked only as physical, a logical task
  // registered under the same id must still win, so this lookup cannot be skipped.
  if (KOSAsyncLogicalTaskBase* logical = _logicalTasks.Find(iId)) return found(logical);
  if (iKnown->IsInTable(kInPhysicalTasks)) return found(iKnown);
  if (KOSAsyncPhysicalTaskBase* physical = _physicalTasks.Find(iId)) return found(physical);
  if (!iAlsoCompleting) return E_FAIL;
  if (iKnown->IsInTable(kInCompletingTasks)) return found(iKnown);
  return _FindCompletedAsyncTask(iId, oAsyncTask);
}

HRESULT KOSAsyncTasksManager::_FindCompletedAsyncTask(const KOSUuid& iId, KOSPlxSR<KOSAsyncTask>& oAsyncTask)
{
  KOSAsyncTask* found = _completingTasks.Find(iId);
  if (found == nullptr) return E_FAIL;
  oAsyncTask = found;
  return S_OK;
}

// Success does not mean that a builder was found: a physical task that builds nothing gives S_OK
// with a null oBuilder. The raw pointer holds no reference, so it is good only as long as the task
// lives.
HRESULT KOSAsyncTasksManager::_FindAsyncBuilderTask(const KOSUuid& iId, KOSIAsyncTasksBuilder*& oBuilder)
{
  oBuilder = nullptr;
  KOSAsyncPhysicalTaskBase* found = _physicalTasks.Find(iId);
  if (found == nullptr) return E_FAIL;
  oBuilder = found->AsTasksBuilder();
  return S_OK;
}

// ---------------------------------------------------------------- registration

HRESULT KOSAsyncTasksManager::AddAsyncEmptyTask(const KOSUuid& iId, const KOSAsyncTaskSettings& iSettings)
{
  // emplace does not overwrite: reserving the same id twice answers E_FAIL and keeps the settings
  // of the first reservation.
  return _emptyTasks.emplace(iId, iSettings).second ? S_OK : E_FAIL;
}

HRESULT KOSAsyncTasksManager::GetSettingsFromEmptyTask(const KOSUuid& iId, KOSAsyncTaskSettings& oSettings)
{
  // An unknown id leaves oSettings as the caller passed it.
  auto found = _emptyTasks.find(iId);
  if (found == _emptyTasks.end()) return E_FAIL;
  oSettings = found->second;
  return S_OK;
}

HRESULT KOSAsyncTasksManager::AddAsyncTask(KOSAsyncLogicalTaskBase* iAsyncTask)
{
  KOS_MANAGER_CHECK(iAsyncTask != nullptr, "NULL != iAsyncTask");
  // The real task replaces its reservation. From here on GetSettingsFromEmptyTask fails for this
  // id, so the reserved settings have to be read before the task is added.
  _emptyTasks.erase(iAsyncTask->GetId());
  _logicalTasks.Put(iAsyncTask->GetId(), iAsyncTask);
  return S_OK;
}

HRESULT KOSAsyncTasksManager::AddAsyncTask(KOSAsyncPhysicalTaskBase* iAsyncTask)
{
  KOS_MANAGER_CHECK(iAsyncTask != nullptr, "NULL != iAsyncTask");
  // The test spares reading the id and searching the map in the case where nothing is reserved.
  if (!_emptyTasks.empty()) _emptyTasks.erase(iAsyncTask->GetId());
  _physicalTasks.Put(iAsyncTask->GetId(), iAsyncTask);
  return S_OK;
}

// Decides whether a logical task may take one more child. Before its start the state of the root
// and the lock decide; after it, a basic-life task accepts children only from its own context,
// from that of a descendant, or when it is open to new tasks. A refusal leaves a warning in the
// trace.
bool KOSAsyncTasksManager::_CheckLogicalTaskCanAttach(KOSAsyncLogicalTaskBase& iLogical)
{
  if (iLogical.GetState() == AsyncTask_Created) {
    KOSAsyncTask* root = iLogical.GetRootTask();
    // Not started itself but under a root that is: the root may schedule it at any moment, so only
    // the lock makes room for another child.
    if (root != nullptr && root->GetState() != AsyncTask_Created && !iLogical.IsLocked()) {
      _TraceTask(KOSAsync::TraceWarning, &iLogical,
                 " is not locked and has a started parent task, it cannot attached a task");
      return false;
    }
    return true;
  }
  // A kept-alive task takes new tasks in any state.
  if (iLogical.GetLifeCycle() != AsyncTask_BasicLife) return true;
  if (iLogical.IsCanceled()) {
    _TraceTask(KOSAsync::TraceWarning, &iLogical, " has been canceled, it cannot attach an async task");
    return false;
  }
  const KOSUuid inContext = GetAsyncTaskInContext();
  // Past this point the caller must be running inside some task; a null id is the bottom of the
  // context stack, meaning code outside all of them.
  if (inContext.IsNull()) {
    _TraceTask(KOSAsync::TraceWarning, &iLogical, " is running, it cannot attach an async task outside its context");
    return false;
  }
  if (inContext == iLogical.GetId()) {
    if (!iLogical.IsCompleted()) return true;
    _TraceTask(KOSAsync::TraceWarning, &iLogical, " is completed, it cannot attach an async task");
    return false;
  }
  KOSPlxSR<KOSAsyncTask> current;
  // The completing table is searched too, so a task in context that is left only there still
  // counts. A child running under this logical task can thus add siblings or deeper tasks to it.
  if (SUCCEEDED(_FindAsyncTask(inContext, current, true)) && current->IsDescendantOf(iLogical.GetId())) return true;
  if (iLogical.IsOpenToNewTasks()) return true;
  _TraceTask(KOSAsync::TraceWarning, &iLogical, " cannot attach an async task because it is not in the right context");
  return false;
}

// The tests do not return early, so a child with several problems gets one warning for each. For
// instance a running child that already has a parent is traced twice before the refusal.
bool KOSAsyncTasksManager::_CheckChildCanBeAttached(KOSAsyncTask& iChild, bool iIsPhysical)
{
  bool ok = true;
  if (iChild.GetState() != AsyncTask_Created) {
    _TraceTask(KOSAsync::TraceWarning, &iChild, " is running, it cannot be attached to a logical task");
    ok = false;
  }
  if (iChild.GetParent() != nullptr) {
    _TraceTask(KOSAsync::TraceWarning, &iChild, " is already attached to a logical task");
    ok = false;
  }
  // Refuses a logical task that has no work, a basic life and no lock. A physical child is exempt,
  // and a lock or a longer life lets an empty logical task through, since work can still be added
  // to it later.
  if (!iIsPhysical && !iChild.HasWork() && iChild.GetLifeCycle() == AsyncTask_BasicLife && !iChild.IsLocked()) {
    _TraceTask(KOSAsync::TraceWarning, &iChild,
               " is neither a physical task or a non empty logical task or locked task, it cannot be attached to a "
               "logical task");
    ok = false;
  }
  return ok;
}

HRESULT KOSAsyncTasksManager::AddAsyncTaskToLogicalTask(const KOSUuid& iLogicalId, const KOSUuid& iChildId,
                                                        bool& oStartLogicalTask)
{
  KOSPlxSR<KOSAsyncLogicalTaskBase> logical;
  if (FAILED(_FindAsyncLogicalTask(iLogicalId, logical))) return E_FAIL;
  KOSPlxSR<KOSAsyncTask> child;
  if (FAILED(_FindAsyncTask(iChildId, child, false))) return E_FAIL;
  const bool childIsPhysical = _physicalTasks.Contains(iChildId);

  bool ok = _CheckLogicalTaskCanAttach(*logical);
  // The call stands on the left of && so that it runs even when the logical task was refused: the
  // trace then shows the warnings for both sides.
  ok = _CheckChildCanBeAttached(*child, childIsPhysical) && ok;
  // A task under itself is a cycle too.
  if (iLogicalId == iChildId || logical->IsDescendantOf(iChildId)) {
    _trace.StartNewTrace(KOSAsync::TraceWarning) << static_cast<const KOSAsyncTask*>(logical.get())
                                                 << " is a descendant of " << child.get()
                                                 << ", cyclicality is forbidden" << KOSAsync::EoT();
    return E_FAIL;
  }
  if (!ok) return E_FAIL;

  const HRESULT hr = logical->AddChild(child.get(), nullptr);
  const KOSAsyncTask_State state = logical->GetState();
  // Tells the caller to schedule the logical task again, as a kept-alive task already under way
  // would otherwise not pick up the new child by itself. Example: kept alive, Running and not
  // waited gives true; the same task in Created gives false, since its own start is still to come.
  // The early returns above do not write this output.
  oStartLogicalTask = SUCCEEDED(hr) && logical->GetLifeCycle() != AsyncTask_BasicLife &&
                      (state == AsyncTask_Scheduled || state == AsyncTask_Running) && !logical->IsWaited();
  return hr;
}

HRESULT KOSAsyncTasksManager::AddPhysicalTaskToLogicalTask(const KOSUuid& iLogicalId, const KOSUuid& iChildId,
                                                           bool& oStartLogicalTask)
{
  // Same attachment as above, restricted to ids in the physical table; a logical child is refused
  // before any check is traced.
  if (!_physicalTasks.Contains(iChildId)) return E_FAIL;
  return AddAsyncTaskToLogicalTask(iLogicalId, iChildId, oStartLogicalTask);
}

HRESULT KOSAsyncTasksManager::AddVirtualLogicalTaskToLogicalTask(const KOSUuid& iParentId, const KOSUuid& iVirtualId)
{
  KOSPlxSR<KOSAsyncLogicalTaskBase> parent;
  KOSPlxSR<KOSAsyncLogicalTaskBase> virtualTask;
  if (FAILED(_FindAsyncLogicalTask(iParentId, parent)) || FAILED(_FindAsyncLogicalTask(iVirtualId, virtualTask))) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  // Only the virtual parent link is set. The child list of the parent is not touched here, and
  // neither the attachment checks nor the cycle test apply.
  virtualTask->SetVirtualParent(parent.get());
  return S_OK;
}

// Neither id is looked up, so a listener can be recorded before the tasks are registered. The same
// pair recorded twice is notified twice, and the whole entry is dropped when the listened task
// completes.
HRESULT KOSAsyncTasksManager::ListenTaskCompletion(const KOSUuid& iListenerId, const KOSUuid& iListenedId)
{
  _completionListeners[iListenedId].push_back(iListenerId);
  return S_OK;
}

HRESULT KOSAsyncTasksManager::AddTaskListener(const KOSUuid& iId, KOSAsyncTaskListener* iListener)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (FAILED(_FindAsyncTask(iId, task, false))) return E_FAIL;
  task->AddTaskListener(iListener);
  return S_OK;
}

// ---------------------------------------------------------------- launching

void KOSAsyncTasksManager::_ScheduleAsyncTasks(const KOSAsyncTaskList& iTasks)
{
  for (const KOSPlxSR<KOSAsyncTask>& task : iTasks) {
    if (!task) continue;
    // The lists hold physical tasks only, so GetTasksToLaunch must not hand back a logical one: it
    // would meet the null check.
    KOSAsyncPhysicalTaskBase* physical = task->AsPhysicalTask();
    KOS_NULL_CHECK(physical);
    // The state changes before the task joins a list. While a synchronous start runs, the task
    // goes to the deferred list, which a nested launch walks; _TryToLaunchTasks moves what remains
    // to the ready list after the start.
    physical->Schedule();
    (_bSyncTaskIsStarting ? _deferredTasks : _readyTasks).Append(KOSPlxSR<KOSAsyncPhysicalTaskBase>(physical));
  }
}

HRESULT KOSAsyncTasksManager::_ScheduleTasksOf(KOSAsyncTask& iTask, bool iForce)
{
  // A nested call must not touch the kept list, which the outer call may still be filling or
  // walking, so it pays for a list of its own.
  if (_bTasksToScheduleInUse) {
    KOSAsyncTaskList tasks;
    const HRESULT hr = iTask.GetTasksToLaunch(tasks, iForce);
    if (SUCCEEDED(hr)) _ScheduleAsyncTasks(tasks);
    return hr;
  }
  // Every schedule and completion comes here: the kept list spares an
  // allocation each time. The tasks' references go when it is emptied.
  _bTasksToScheduleInUse = true;
  // A destructor does the reset so that the flag falls on every way out, failures included.
  struct Reset {
    KOSAsyncTasksManager& manager;
    ~Reset()
    {
      // The references are released from a local list after the flag is down. Letting a task go
      // may destroy it and lead back into scheduling, which then finds the kept list empty and
      // free for use. The last swap gives the emptied storage back for the next call.
      KOSAsyncTaskList tasks;
      tasks.swap(manager._tasksToSchedule);
      manager._bTasksToScheduleInUse = false;
      tasks.clear();
      manager._tasksToSchedule.swap(tasks);
    }
  } reset{*this};
  const HRESULT hr = iTask.GetTasksToLaunch(_tasksToSchedule, iForce);
  if (SUCCEEDED(hr)) _ScheduleAsyncTasks(_tasksToSchedule);
  return hr;
}

HRESULT KOSAsyncTasksManager::_ScheduleAndLaunch(KOSAsyncTask& iTask, bool iForce)
{
  const HRESULT hr = _ScheduleTasksOf(iTask, iForce);
  if (FAILED(hr)) return hr;
  return LaunchTasksAndEmitCallBacks();
}

// Starts a task by id. One with a basic life can be started once, from Created; a kept-alive task
// may be scheduled again in any state, to launch children added since.
HRESULT KOSAsyncTasksManager::ScheduleAsyncTask(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (FAILED(_FindAsyncTask(iId, task, false))) {
    if (_IsEmptyTask(iId)) _EmptyTaskWarning(iId, " is an empty task, it cannot be started");
    return E_FAIL;
  }
  if (task->GetLifeCycle() == AsyncTask_BasicLife && task->GetState() != AsyncTask_Created) {
    _TraceTask(KOSAsync::TraceWarning, task.get(), " is already started");
    return E_FAIL;
  }
  return _ScheduleAndLaunch(*task, false);
}

HRESULT KOSAsyncTasksManager::TasksBuilderScheduler(KOSAsyncTask& iBuilder)
{
  // Works from the object without a lookup, so it takes its own reference: the launch may complete
  // the builder and drop it from the tables.
  KOSPlxSR<KOSAsyncTask> hold(&iBuilder);
  return _ScheduleAndLaunch(iBuilder, true);
}

// S_FALSE from the launch loop means that nothing was started; the deferred callbacks are then not
// emitted and the caller gets S_OK. After a start they are emitted even if it failed.
HRESULT KOSAsyncTasksManager::LaunchTasksAndEmitCallBacks()
{
  const HRESULT hr = _TryToLaunchTasks();
  if (hr != S_FALSE) KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks();
  return FAILED(hr) ? E_FAIL : S_OK;
}

HRESULT KOSAsyncTasksManager::_EmitSynchronousCallBacks()
{
  return FAILED(KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks()) ? E_FAIL : S_OK;
}

void KOSAsyncTasksManager::_CompleteNotHandledTask(KOSAsyncPhysicalTaskBase& iTask)
{
  _trace.StartNewTrace(KOSAsync::TraceError) << "Cannot Launch task because no platform can run its request. "
                                             << iTask.GetDescription() << KOSAsync::EoT();
  // The status is set first, so it is already in place when the request fills the context and the
  // task completes with it.
  iTask.SetEndStatus(E_TASK_NOT_HANDLED);
  KOSAsyncTaskContextBase_NG context;
  if (KOSAsyncRequest* request = iTask.GetRequest()) request->GetResult(context);
  iTask.Complete(context);
}

// Runs passes over the ready list, or over the deferred list when called from inside a synchronous
// start, until a pass can launch nothing more. Answers S_FALSE if no task was started, otherwise
// the outcome of the last start alone: a failed start followed by a good one gives S_OK.
HRESULT KOSAsyncTasksManager::_TryToLaunchTasks()
{
  const bool traceOn = _trace.StartNewTrace(KOSAsync::TraceInfo).IsActive();
  _trace << "TryToLaunchTasks" << KOSAsync::EoT();
  HRESULT answer = S_FALSE;
  // Built only while the channel has a sink; kept from pass to pass.
  KOSUnicodeString waiting;
  // A start refused because its platform does not work leaves the task
  // Scheduled and off every list: it goes back on the ready list when this
  // call returns, so a later loop tries it again (never this one: no spin).
  struct Requeue {
    KOSAsyncReadyTasks& ready;
    std::vector<KOSPlxSR<KOSAsyncPhysicalTaskBase>> refused;
    ~Requeue()
    {
      // Runs on each return from the function, the early one in the loop included. The state and
      // list tests drop tasks that were canceled, completed or scheduled again meanwhile, so none
      // is queued twice.
      for (const KOSPlxSR<KOSAsyncPhysicalTaskBase>& task : refused)
        if (task->GetState() == AsyncTask_Scheduled && !ready.Contains(task.get())) ready.Append(task);
    }
  } requeue{_readyTasks, {}};
  bool launchedInPass = true;
  while (launchedInPass) {
    launchedInPass = false;
    // Reached from inside an asynchronous start: nothing is launched at this depth. What was
    // appended stays on the ready list for the outer loop, which compares the stamps when its pass
    // ends.
    if (_bAsyncTaskIsStarting) return answer;
    // The pass walks the list itself, from stamp to stamp: what a start
    // changes in it is seen, what it appends waits for the next pass. Tasks
    // that wait for a full platform are grouped under it; once one of them
    // is refused a unit, the rest of its group is passed over until code
    // runs that may free one (a start, a completion). With a sink every
    // waiting task is visited, for the waiting text.
    const bool syncStarting = _bSyncTaskIsStarting;
    // Both stamps are read before the pass begins; a difference at its end shows that a start or a
    // completion appended tasks which this pass did not visit.
    const std::uint64_t readyAppended = _readyTasks.Appended();
    const std::uint64_t deferredAppended = _deferredTasks.Appended();
    KOSAsyncReadyTasks::Pass pass(syncStarting ? _deferredTasks : _readyTasks);
    // Whether a task left waiting was tested before the last code that may
    // change the answers ran (a start, a completion, a task released): only
    // then can a further pass launch what this one did not.
    bool keptSinceChange = false;
    bool keptBeforeChange = false;
    // Called whenever other code had a chance to run. Example: task A is kept, then B starts, so
    // keptBeforeChange becomes true and A deserves another pass. If B starts first and A is tested
    // afterwards, the answer for A is still current and the flag stays false.
    const auto codeRan = [&] {
      keptBeforeChange = keptBeforeChange || keptSinceChange;
      keptSinceChange = false;
    };
    while (KOSAsyncPhysicalTaskBase* task = pass.Next()) {
      if (task->IsCanceled()) {
        if (traceOn)
          _trace.StartNewTrace(KOSAsync::TraceInfo) << "Cannot Launch task because it is canceled. "
                                                    << task->GetDescription() << KOSAsync::EoT();
        // A canceled task leaves the list without being started. The reference dropped here may be
        // the last one, and the destruction that follows is code that can change earlier answers,
        // hence the call to codeRan.
        pass.Take();
        codeRan();
        continue;
      }
      // A locked task keeps its place in the list and is tested again by later passes.
      if (task->IsLocked()) {
        if (traceOn)
          _trace.StartNewTrace(KOSAsync::TraceInfo) << "Cannot Launch task because it is locked. "
                                                    << task->GetDescription() << KOSAsync::EoT();
        keptSinceChange = true;
        continue;
      }
      if (_bSyncTaskIsStarting) {
        if (traceOn)
          _trace.StartNewTrace(KOSAsync::TraceInfo) << "_bSyncTaskIsStarting = TRUE. " << task->GetDescription()
                                                    << KOSAsync::EoT();
        // Inside a synchronous start, a task goes on only if somebody waits for it and IsAsync
        // does not answer S_OK. A second synchronous start is thus not nested in the first.
        if (!task->IsWaited() || task->IsAsync() == S_OK) {
          keptSinceChange = true;
          continue;
        }
      }
      if (!task->CanStart()) {
        if (FAILED(task->IsAsync())) {
          // Its request can run nowhere: it would wait here for ever.
          const KOSPlxSR<KOSAsyncPhysicalTaskBase> nowhere = pass.Take();
          // The local reference keeps the task alive through its own completion, which may remove
          // it from the tables.
          _CompleteNotHandledTask(*nowhere);
          // That completion may have freed units, so groups passed over until now are asked again.
          pass.ReleaseHolds();
          codeRan();
          continue;
        }
        keptSinceChange = true;
        if (traceOn) waiting += task->GetDescription() + "  ###  ";
        KOSAsyncReadyTasks::Owner owner = pass.CurrentOwner();
        // A null owner means that the task has not been grouped yet. It joins the group of the
        // platform that refused it, so later passes can skip it along with the others.
        if (owner == nullptr) {
          owner = task->GetUnitsOwner();
          pass.JoinGroup(owner);
        }
        // Example: three tasks are already grouped under one full owner. The first is refused, the
        // group is held, and the other two are passed over without a call to CanStart until
        // ReleaseHolds.
        if (!traceOn) pass.Hold(owner);
        continue;
      }
      const KOSPlxSR<KOSAsyncPhysicalTaskBase> launched = pass.Take();
      // In this function S_OK from IsAsync marks the synchronous case, a failure marks a request
      // that can run nowhere, and other success codes stand for the asynchronous case.
      const bool synchronous = launched->IsAsync() == S_OK;
      bool& startingFlag = synchronous ? _bSyncTaskIsStarting : _bAsyncTaskIsStarting;
      // Raised before Start because Start may come back into this class: the flag sends newly
      // scheduled tasks to the right list and limits what a nested launch may do.
      startingFlag = true;
      const HRESULT started = launched->Start();
      // Its completion, a little later, takes it out of the physical table.
      _physicalTasks.Prefetch(launched->GetId());
      pass.ReleaseHolds();
      answer = FAILED(started) ? E_FAIL : S_OK;
      // A failed start counts as refused only if the task is still Scheduled; one that moved on to
      // another state, for instance by completing with an error, must not be tried again.
      if (FAILED(started) && launched->GetState() == AsyncTask_Scheduled) requeue.refused.push_back(launched);
      _trace.StartNewTrace(KOSAsync::TraceInfo)
          << "Task Launched : " << static_cast<const KOSAsyncTask*>(launched.get()) << " : "
          << static_cast<const KOSAsyncRequest*>(launched->GetRequest()) << " , Rc=" << KOSAsync::HR2Trace(answer)
          << KOSAsync::EoT();
      // Tasks deferred during a synchronous start become ordinary ready tasks. When an
      // asynchronous start is also in progress around this one, they stay deferred and are left to
      // a later start.
      if (_bSyncTaskIsStarting && !_bAsyncTaskIsStarting) _readyTasks.AppendAll(_deferredTasks);
      // The first branch lowers the very flag raised before the start. The second asks IsAsync
      // again, so the two differ if the start changed that answer.
      if (KOSQvxVariables::CancelOnStartReentranceAndWait())
        startingFlag = false;
      else
        (launched->IsAsync() == S_OK ? _bSyncTaskIsStarting : _bAsyncTaskIsStarting) = false;
      launchedInPass = true;
      codeRan();
    }
    // Without a sink the loop may end one pass early. With one, it goes on until a pass launches
    // nothing, so that the waiting and filtering texts get written.
    if (!traceOn) {
      // Every task left was asked after the last start and nothing was put
      // on the list since: a further pass would get the same answers from
      // the same state and launch nothing.
      if (launchedInPass && !keptBeforeChange && _bSyncTaskIsStarting == syncStarting &&
          _readyTasks.Appended() == readyAppended && _deferredTasks.Appended() == deferredAppended)
        break;
      continue;
    }
    if (!waiting.IsEmpty())
      _trace.StartNewTrace(KOSAsync::TraceInfo) << "Tasks waiting for an executor : " << waiting << KOSAsync::EoT();
    if (!launchedInPass && pass.Size() != 0)
      _trace.StartNewTrace(KOSAsync::TraceVerbose) << "Filtering of " << static_cast<int>(pass.Size()) << " tasks"
                                                   << KOSAsync::EoT();
  }
  return answer;
}

// ---------------------------------------------------------------- launcher counters

void KOSAsyncTasksManager::StartNewContext_TaskLauncher()
{
  // A fresh counter isolates the transactions opened inside. With the stack at {2}, the new
  // context makes it {2, 0}; a transaction inside goes to {2, 1} and back to {2, 0}, and launches
  // at that point although the two outer ones are still open.
  KOS_MANAGER_CHECK(!_cRef_TaskLauncher.empty(), "NbCounter>0 && _cRef_TaskLauncher[NbCounter]>=0");
  _cRef_TaskLauncher.push_back(0);
}

void KOSAsyncTasksManager::EndNewContext_TaskLauncher()
{
  // A context may close only when its own transactions have ended, and the bottom counter is not
  // allowed to go.
  KOS_MANAGER_CHECK(_cRef_TaskLauncher.size() > 1 && _cRef_TaskLauncher.back() == 0,
                    "NbCounter>1 && _cRef_TaskLauncher[NbCounter]==0");
  _cRef_TaskLauncher.pop_back();
}

void KOSAsyncTasksManager::StartTrans_TaskLauncher()
{
  KOS_MANAGER_CHECK(!_cRef_TaskLauncher.empty(), "NbCounter>0 && _cRef_TaskLauncher[NbCounter]>=0");
  ++_cRef_TaskLauncher.back();
}

void KOSAsyncTasksManager::EndTrans_TaskLauncher()
{
  KOS_MANAGER_CHECK(!_cRef_TaskLauncher.empty() && _cRef_TaskLauncher.back() > 0,
                    "NbCounter>0 && _cRef_TaskLauncher[NbCounter]>0");
  // Only the outermost end launches. Two nested transactions count 1, 2, then 1 without a launch,
  // then 0 with one, so tasks scheduled in between are started together.
  if (--_cRef_TaskLauncher.back() == 0) LaunchTasksAndEmitCallBacks();
}

// Scope guard for a launcher transaction. It keeps a bare pointer to the manager, which must
// therefore outlive it.
KOSAsyncTaskLauncherTransaction::KOSAsyncTaskLauncherTransaction(KOSAsyncTasksManager* iManager) : _pMng(iManager)
{
  KOS_FATAL_CHECK(_pMng);
  _pMng->StartTrans_TaskLauncher();
}

// The end of the scope may start tasks and emit callbacks, so locals declared after the guard are
// already gone by then and code around it must expect reentrance.
KOSAsyncTaskLauncherTransaction::~KOSAsyncTaskLauncherTransaction() { _pMng->EndTrans_TaskLauncher(); }

// Scope guard for a separate counter. Transactions opened inside have to end before it does, or
// the check on closing the context fails.
KOSAsyncTaskLauncherNewContext::KOSAsyncTaskLauncherNewContext(KOSAsyncTasksManager* iManager) : _pMng(iManager)
{
  KOS_FATAL_CHECK(_pMng);
  _pMng->StartNewContext_TaskLauncher();
}

KOSAsyncTaskLauncherNewContext::~KOSAsyncTaskLauncherNewContext() { _pMng->EndNewContext_TaskLauncher(); }

// ---------------------------------------------------------------- notifications

HRESULT KOSAsyncTasksManager::InformAsyncTaskIsCompleting(const KOSUuid& iId)
{
  return InformAsyncTaskIsCompleting(iId, nullptr);
}

// The transaction is declared first and so destroyed last: the reference to the task is released
// before the launch that its end may trigger.
HRESULT KOSAsyncTasksManager::InformAsyncTaskIsCompleting(const KOSUuid& iId, KOSAsyncTask* iKnown)
{
  KOSAsyncTaskLauncherTransaction transaction(this);
  KOSPlxSR<KOSAsyncTask> task;
  if (FAILED(_FindAsyncTask(iId, iKnown, task, false))) return E_FAIL;
  task->Completing();
  // The task is now in two tables: it stays in its logical or physical one until
  // InformAsyncTaskIsCompleted, so ordinary lookups still find it.
  _completingTasks.Put(iId, task.get());
  KOSAsyncTask* root = task->GetRootTask();
  // No root, or a canceled one, leaves nothing to schedule, and that is not an error.
  if (root == nullptr || root->IsCanceled()) return S_OK;
  return _ScheduleTasksOf(*root, false);
}

HRESULT KOSAsyncTasksManager::InformAsyncTaskIsCompleted(const KOSUuid& iId)
{
  return InformAsyncTaskIsCompleted(iId, nullptr);
}

// Second half of a completion: takes the task out of the tables, detaches it from its parent,
// completes a parent left without work, schedules what the root can launch next and notifies the
// listeners. The launch itself waits for the end of the transaction.
HRESULT KOSAsyncTasksManager::InformAsyncTaskIsCompleted(const KOSUuid& iId, KOSAsyncTask* iKnown)
{
  KOSAsyncTaskLauncherTransaction transaction(this);
  KOSPlxSR<KOSAsyncTask> task;
  HRESULT hr = _FindAsyncTask(iId, iKnown, task, false);
  if (FAILED(hr)) return E_FAIL;
  task->Completed();
  // A kept-alive logical task stays registered after completing, so that it can take children and
  // be scheduled again. The local reference keeps the task alive through these erasures.
  if (task->GetLifeCycle() == AsyncTask_BasicLife) _logicalTasks.Erase(iId);
  _physicalTasks.Erase(iId);
  _completingTasks.Erase(iId);

  if (auto* parent = dynamic_cast<KOSAsyncLogicalTaskBase*>(task->GetParent())) {
    // Held because completing the parent below may remove the last other reference to it.
    KOSPlxSR<KOSAsyncTask> holdParent(parent);
    parent->RemoveChild(task.get());
    // A basic-life parent ends with its last piece of work. Example: of two children, the first to
    // complete leaves the parent with work and nothing happens; the second empties it, and it
    // completes with S_TASK_OK.
    if (!parent->HasWork() && parent->GetLifeCycle() == AsyncTask_BasicLife) {
      parent->SetEndStatus(S_TASK_OK);
      KOSAsyncTaskContextBase_NG context;
      parent->Complete(context);
    }
  }

  if (KOSAsyncTask* root = task->GetRootTask(); root != nullptr && !root->IsCanceled())
    hr = _ScheduleTasksOf(*root, false);

  if (auto entry = _completionListeners.empty() ? _completionListeners.end() : _completionListeners.find(iId);
      entry != _completionListeners.end()) {
    // The list is moved out and its entry erased before any listener runs, since a listener may
    // register new ones or complete other tasks and so change the map under an iterator.
    const std::vector<KOSUuid> listeners = std::move(entry->second);
    _completionListeners.erase(entry);
    for (const KOSUuid& listenerId : listeners) {
      KOSPlxSR<KOSAsyncTask> listener;
      hr = _FindAsyncTask(listenerId, listener, false);
      // A listener that has left the tables meanwhile is simply passed over.
      if (SUCCEEDED(hr)) listener->OnListenedTaskCompleted(iId);
    }
  }
  return hr;
}

HRESULT KOSAsyncTasksManager::InformAsyncTaskIsProgressing(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncPhysicalTaskBase> task;
  if (FAILED(_FindAsyncPhysicalTask(iId, task))) return E_FAIL;
  // Needs no transaction, as nothing is scheduled here; the matching InformAsyncTaskIsProgressed
  // does that.
  task->OnProgressing();
  return S_OK;
}

HRESULT KOSAsyncTasksManager::InformAsyncTaskIsProgressed(const KOSUuid& iId)
{
  KOSAsyncTaskLauncherTransaction transaction(this);
  KOSPlxSR<KOSAsyncPhysicalTaskBase> task;
  if (FAILED(_FindAsyncPhysicalTask(iId, task))) return E_FAIL;
  task->OnProgressed();
  KOSAsyncTask* parent = task->GetParent();
  if (parent == nullptr || parent->IsCanceled()) return S_OK;
  // Progress schedules from the direct parent, whereas a completion goes up to the root.
  return _ScheduleTasksOf(*parent, false);
}

HRESULT KOSAsyncTasksManager::CallApplicativeCallBack(const KOSUuid&, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                                      KOSAsyncTaskContextBase_NG& ioContext)
{
  return iCallBack.OnTaskCompleted(ioContext);
}

// ---------------------------------------------------------------- task in context

void KOSAsyncTasksManager::SetAsyncTaskInContext(const KOSUuid& iAsyncTaskIDContext)
{
  // The top of this stack is the task whose code is running; _CheckLogicalTaskCanAttach relies on
  // it to judge who is adding a child. Each push needs an UnsetAsyncTaskInContext with the same
  // id, innermost first.
  _taskInContextStack.push_back(iAsyncTaskIDContext);
}

void KOSAsyncTasksManager::UnsetAsyncTaskInContext(const KOSUuid& iAsyncTaskIDContext)
{
  // The bottom null id is never popped.
  KOS_MANAGER_CHECK(_taskInContextStack.size() > 1 && GetAsyncTaskInContext() == iAsyncTaskIDContext,
                    "GetAsyncTaskInContext() == iAsyncTaskIDContext");
  _taskInContextStack.pop_back();
}

// ---------------------------------------------------------------- queries

HRESULT KOSAsyncTasksManager::IsAsyncTaskExisting(const KOSUuid& iId, KOSAsyncTask_Type& oType)
{
  // The order matters, as an id can be in several tables. A completing task still in its own table
  // answers Logical or Physical; Completing comes out only when the tables tested before do not
  // hold the id.
  if (_emptyTasks.count(iId) != 0)
    oType = AsyncTaskType_Empty;
  else if (_logicalTasks.Contains(iId))
    oType = AsyncTaskType_Logical;
  else if (_physicalTasks.Contains(iId))
    oType = AsyncTaskType_Physical;
  else if (_completingTasks.Contains(iId))
    oType = AsyncTaskType_Completing;
  else
    oType = AsyncTaskType_None;
  return oType == AsyncTaskType_None ? S_FALSE : S_OK;
}

// S_FALSE is a success code, so callers have to compare with S_OK; SUCCEEDED would be true for
// both answers. The same goes for IsPhysicalTask and IsAsyncTaskExisting.
HRESULT KOSAsyncTasksManager::IsLogicalTask(const KOSUuid& iId) { return _logicalTasks.Contains(iId) ? S_OK : S_FALSE; }

HRESULT KOSAsyncTasksManager::IsPhysicalTask(const KOSUuid& iId)
{
  return _physicalTasks.Contains(iId) ? S_OK : S_FALSE;
}

HRESULT KOSAsyncTasksManager::IsAsyncTaskStarted(const KOSUuid& iId, bool& oStarted)
{
  oStarted = false;
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, false))) {
    oStarted = task->GetState() != AsyncTask_Created;
    return S_OK;
  }
  // A reserved id has no task behind it yet: it fails like an unknown one, but leaves a warning
  // that tells the two cases apart.
  if (_IsEmptyTask(iId)) _EmptyTaskWarning(iId, " is an empty task, it cannot be started");
  return E_FAIL;
}

KOSAsyncTaskStatus KOSAsyncTasksManager::GetAsyncTaskStatus(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncTask> task;
  // The completing table counts as well, so the status can be read while the task is on its way
  // out. Reserved and unknown ids both end in E_TASK_NOT_EXISTING.
  if (SUCCEEDED(_FindAsyncTask(iId, task, true))) return task->GetEndStatus();
  if (_IsEmptyTask(iId)) _EmptyTaskWarning(iId, " is an empty task, it has not Status");
  return E_TASK_NOT_EXISTING;
}

HRESULT KOSAsyncTasksManager::GetAsyncTaskContext(const KOSUuid& iId, KOSAsyncTaskContextBase_NG& ioContext,
                                                  bool iSkipResult)
{
  return GetAsyncTaskContext(iId, nullptr, ioContext, iSkipResult);
}

// A caller that already has the task passes it as iKnown to spare the table searches; null gives
// the plain search by id.
HRESULT KOSAsyncTasksManager::GetAsyncTaskContext(const KOSUuid& iId, KOSAsyncTask* iKnown,
                                                  KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, iKnown, task, true))) {
    task->GetContext(ioContext, iSkipResult);
    return S_OK;
  }
  if (_IsEmptyTask(iId)) _EmptyTaskWarning(iId, " is an empty task, it has not Context");
  return E_FAIL;
}

HRESULT KOSAsyncTasksManager::GetAsyncTaskObject(const KOSUuid& iId, KOSPlxSR<KOSAsyncTask>& oAsyncTask)
{
  KOS_MANAGER_CHECK(!oAsyncTask, "NULL == oAsyncTask");
  return _FindAsyncTask(iId, oAsyncTask, false);
}

HRESULT KOSAsyncTasksManager::GetChildrenAsyncTasks(const KOSUuid& iLogicalId, KOSPlxArray<KOSUuid>& oChildren)
{
  KOSPlxSR<KOSAsyncLogicalTaskBase> logical;
  if (FAILED(_FindAsyncLogicalTask(iLogicalId, logical))) return E_FAIL;
  return logical->GetChildrenIds(oChildren);
}

// Works for physical tasks only. A task without a parent gives S_FALSE and a null id, while an id
// not in the physical table gives E_FAIL, also with a null id.
HRESULT KOSAsyncTasksManager::GetParentLogicalTask(const KOSUuid& iId, KOSUuid& oParentId, bool iRoot)
{
  oParentId = KOSUuid::Null();
  KOSPlxSR<KOSAsyncPhysicalTaskBase> task;
  if (FAILED(_FindAsyncPhysicalTask(iId, task))) return E_FAIL;
  KOSAsyncTask* parent = iRoot ? task->GetRootTask() : task->GetParent();
  if (parent == nullptr) return S_FALSE;
  oParentId = parent->GetId();
  return S_OK;
}

KOSUnicodeString KOSAsyncTasksManager::GetParentTaskUserName(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (FAILED(_FindAsyncTask(iId, task, false)) || task->GetParent() == nullptr) return KOSUnicodeString();
  return task->GetParent()->GetTraceName(false);
}

bool KOSAsyncTasksManager::HasParent(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncTask> task;
  return SUCCEEDED(_FindAsyncTask(iId, task, false)) && task->GetParent() != nullptr;
}

HRESULT KOSAsyncTasksManager::GetPlatformsUsed(const KOSUuid& iId, unsigned int& ioMask)
{
  KOSPlxSR<KOSAsyncTask> task;
  // An unknown id is no error here: it uses no platform, so the mask stays as the caller passed
  // it.
  if (FAILED(_FindAsyncTask(iId, task, false))) return S_OK;
  return task->GetPlatformsUsed(ioMask);
}

HRESULT KOSAsyncTasksManager::UpdatePlatformsWaited(const KOSUuid& iId, unsigned int iMask)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, false))) {
    task->AddPlatformsWaited(iMask);
    return S_OK;
  }
  // A task left only in the completing table has no use for the mask, so the call succeeds without
  // recording it.
  return _completingTasks.Contains(iId) ? S_OK : E_FAIL;
}

bool KOSAsyncTasksManager::IsWaitedTask(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncTask> task;
  return SUCCEEDED(_FindAsyncTask(iId, task, false)) && task->IsWaited();
}

HRESULT KOSAsyncTasksManager::IsProgressionNotified(const KOSUuid& iId, bool& oNotified)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, false))) {
    oNotified = task->IsProgressionNotified();
    return S_OK;
  }
  // A reserved id answers from its stored settings, so the choice can be read before the task
  // exists.
  if (auto reserved = _emptyTasks.find(iId); reserved != _emptyTasks.end()) {
    oNotified = reserved->second._NotifyProgression;
    return S_OK;
  }
  return E_FAIL;
}

HRESULT KOSAsyncTasksManager::SetNotifyProgression(const KOSUuid& iId, bool iNotify)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, false))) return task->SetNotifyProgression(iNotify);
  if (auto reserved = _emptyTasks.find(iId); reserved != _emptyTasks.end()) {
    // Written into the reservation, from where GetSettingsFromEmptyTask hands it on to whoever
    // creates the task.
    reserved->second._NotifyProgression = iNotify;
    return S_OK;
  }
  return E_FAIL;
}

bool KOSAsyncTasksManager::HasTheTaskReceivedServerAnswer(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (FAILED(_FindAsyncTask(iId, task, true))) return false;
  // The kind name is tested before the cast, which shuts out classes derived from the physical
  // task that report another kind.
  if (std::strcmp(task->GetTaskKindName(), "Physical Task") != 0) return false;
  auto* physical = dynamic_cast<KOSAsyncPhysicalTaskBase*>(task.get());
  if (physical == nullptr) return false;
  const KOSAsyncRequest* request = physical->GetRequest();
  // Relies on the order of the status values: whatever comes after RUNNING counts as answered. A
  // physical task without a request counts as answered too, since no answer is pending.
  return request == nullptr || request->GetStatus() > KOSAsyncRequest::RUNNING;
}

void KOSAsyncTasksManager::DumpAsyncTask(const KOSUuid& iId, KOSAsync::Msg& ioMessage)
{
  KOSPlxSR<KOSAsyncTask> task;
  if (SUCCEEDED(_FindAsyncTask(iId, task, true)))
    ioMessage << static_cast<const KOSAsyncTask*>(task.get());
  else
    ioMessage << "NullT_" << iId;
}

// ---------------------------------------------------------------- tasks builders

HRESULT KOSAsyncTasksManager::GetAsyncTasksBuilderSettings(const KOSUuid& iId, AsyncTasksBuilderSettings& oSettings)
{
  KOSIAsyncTasksBuilder* builder = nullptr;
  // An unknown id or a task that is not a builder leaves oSettings untouched and still gives S_OK,
  // so callers should fill in their defaults first.
  if (SUCCEEDED(_FindAsyncBuilderTask(iId, builder)) && builder != nullptr) builder->GetBuilderSettings(oSettings);
  return S_OK;
}

// Common path of AddElements and OverwriteWhereClause, which differ only in the builder method
// passed as iFeed. The reference to the task keeps its builder valid during the call.
HRESULT KOSAsyncTasksManager::_FeedAsyncBuilderTask(const KOSUuid& iId, HRESULT (KOSIAsyncTasksBuilder::*iFeed)(void*),
                                                    void* iInput)
{
  KOSPlxSR<KOSAsyncPhysicalTaskBase> task;
  if (FAILED(_FindAsyncPhysicalTask(iId, task))) return E_FAIL;
  KOSIAsyncTasksBuilder* builder = task->AsTasksBuilder();
  if (builder == nullptr) return E_FAIL;
  // Input that arrives after completion is dropped with a warning and reported as S_OK, so a late
  // feeder does not see a failure.
  if (task->IsCompleted()) {
    _TraceTask(KOSAsync::TraceWarning, task.get(), " is completed, it cannot add new elements");
    return S_OK;
  }
  return (builder->*iFeed)(iInput);
}

HRESULT KOSAsyncTasksManager::AddElements(const KOSUuid& iId, void* iElements)
{
  return _FeedAsyncBuilderTask(iId, &KOSIAsyncTasksBuilder::AddElements, iElements);
}

HRESULT KOSAsyncTasksManager::OverwriteWhereClause(const KOSUuid& iId, void* iClause)
{
  return _FeedAsyncBuilderTask(iId, &KOSIAsyncTasksBuilder::OverwriteWhereClause, iClause);
}

HRESULT KOSAsyncTasksManager::FlushAsyncTasksBuilder(const KOSUuid& iId)
{
  KOSPlxSR<KOSAsyncPhysicalTaskBase> task;
  if (FAILED(_FindAsyncPhysicalTask(iId, task))) return E_FAIL;
  KOSIAsyncTasksBuilder* builder = task->AsTasksBuilder();
  // A physical task that builds nothing has nothing to flush and succeeds, unlike the feeding
  // calls above, which fail for it.
  return builder == nullptr ? S_OK : builder->Flush();
}
