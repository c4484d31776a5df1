#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "KOSAsyncLogicalTaskBase.h"
#include "KOSAsyncPhysicalTaskBase.h"
#include "KOSAsyncReadyTasks.h"
#include "KOSAsyncTask.h"
#include "KOSAsyncTaskManagerLinks.h"
#include "KOSAsyncTaskTable.h"
#include "KOSAsyncTrace.h"
#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSPlxSR.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

class KOSAsyncTaskListener;
class KOSIAsyncTaskCompletionCallBackBase;
struct AsyncTasksBuilderSettings;
struct KOSAsyncTaskContextBase_NG;

// What IsAsyncTaskExisting finds under an id.
enum KOSAsyncTask_Type : std::int32_t {
  AsyncTaskType_None = 0,
  AsyncTaskType_Empty = 1,
  AsyncTaskType_Logical = 2,
  AsyncTaskType_Physical = 3,
  AsyncTaskType_Completing = 4,
};

// The process's one registry of tasks and the engine that starts them: the
// registered tasks and reserved ids, the ready and deferred lists of
// physical tasks, the launch loop, the notifications of the completion
// controllers, the task-in-context stack and the launcher counters.
//
// Threads and locks: main thread only, no lock. Re-entrance (a start inside
// a start, a notification inside a notification) is held by the starting
// flags, the launcher counters and the task-in-context stack.
class KOSAsyncTasksManager : public KOSIAsyncTaskManagerLinks {
 public:
  // The manager, made on first call; once deleted at exit the fatal check
  // "!_bInstanceDestroyed" ends the process.
  static KOSAsyncTasksManager& GetInstance() { return _pInstance != nullptr ? *_pInstance : MakeInstance(); }
  static bool IsInstanceDestroyed() { return _bInstanceDestroyed; }

  KOSAsyncTasksManager(const KOSAsyncTasksManager&) = delete;
  KOSAsyncTasksManager& operator=(const KOSAsyncTasksManager&) = delete;

  // ---- Registration and structure.
  // E_FAIL when iId is already reserved; else keeps the settings, S_OK.
  HRESULT AddAsyncEmptyTask(const KOSUuid& iId, const KOSAsyncTaskSettings& iSettings);
  // S_OK with the reserved settings; E_FAIL when iId is not reserved.
  HRESULT GetSettingsFromEmptyTask(const KOSUuid& iId, KOSAsyncTaskSettings& oSettings);
  // Registers the task (one reference) and ends the reservation of its id.
  // A null task is a fatal check. S_OK.
  HRESULT AddAsyncTask(KOSAsyncLogicalTaskBase* iAsyncTask);
  HRESULT AddAsyncTask(KOSAsyncPhysicalTaskBase* iAsyncTask);
  // Reads where the registration of a physical task under iId will go into
  // the cache, while the task is being made. Changes nothing.
  void PrefetchPhysicalRegistration(const KOSUuid& iId) const { _physicalTasks.Prefetch(iId); }
  // Attaches task iChildId at the end of logical task iLogicalId after the
  // context and cycle checks (each refusal traced, E_FAIL). oStartLogicalTask
  // tells whether the logical task must be started again; a call that fails
  // before the attachment leaves it untouched.
  HRESULT AddAsyncTaskToLogicalTask(const KOSUuid& iLogicalId, const KOSUuid& iChildId, bool& oStartLogicalTask);
  // The same for a physical child only; E_FAIL for any other id.
  HRESULT AddPhysicalTaskToLogicalTask(const KOSUuid& iLogicalId, const KOSUuid& iChildId, bool& oStartLogicalTask);
  // Both must be logical tasks (else an assertion report and E_UNEXPECTED).
  HRESULT AddVirtualLogicalTaskToLogicalTask(const KOSUuid& iParentId, const KOSUuid& iVirtualId);
  // Task iListenerId hears once of the completion of iListenedId. S_OK.
  HRESULT ListenTaskCompletion(const KOSUuid& iListenerId, const KOSUuid& iListenedId);
  // S_OK once the task holds the listener; E_FAIL when no such task.
  HRESULT AddTaskListener(const KOSUuid& iId, KOSAsyncTaskListener* iListener);

  // ---- Launching.
  // Schedules the task's tasks to launch and runs the launch loop. E_FAIL
  // for an unknown or reserved id, an already started BasicLife task or a
  // failed last start; a failure of GetTasksToLaunch as it is; else S_OK.
  HRESULT ScheduleAsyncTask(const KOSUuid& iId);
  // Schedules what the builder task gives with the force flag, then as
  // ScheduleAsyncTask.
  HRESULT TasksBuilderScheduler(KOSAsyncTask& iBuilder);
  // The launch loop, then the deferred callbacks when it started a task.
  // E_FAIL when the last start failed, else S_OK.
  HRESULT LaunchTasksAndEmitCallBacks();
  // The launcher counters; unbalanced calls are fatal checks. The end of the
  // outermost transaction of a context runs the launch loop.
  void StartTrans_TaskLauncher();
  void EndTrans_TaskLauncher();
  void StartNewContext_TaskLauncher();
  void EndNewContext_TaskLauncher();
  // An asynchronous or a synchronous start is under way.
  bool IsTaskStarting() const { return _bAsyncTaskIsStarting || _bSyncTaskIsStarting; }

  // ---- Notifications of the completion controllers. E_FAIL when iId names
  // no registered task (the controller ignores the answers).
  HRESULT InformAsyncTaskIsCompleting(const KOSUuid& iId);
  HRESULT InformAsyncTaskIsCompleted(const KOSUuid& iId);
  // The same with the task the caller holds (null when it has none): the
  // tables' marks on it answer in place of a look-up by id.
  HRESULT InformAsyncTaskIsCompleting(const KOSUuid& iId, KOSAsyncTask* iKnown);
  HRESULT InformAsyncTaskIsCompleted(const KOSUuid& iId, KOSAsyncTask* iKnown);
  HRESULT InformAsyncTaskIsProgressing(const KOSUuid& iId);
  HRESULT InformAsyncTaskIsProgressed(const KOSUuid& iId);
  // The callback's OnTaskCompleted answer.
  HRESULT CallApplicativeCallBack(const KOSUuid& iId, KOSIAsyncTaskCompletionCallBackBase& iCallBack,
                                  KOSAsyncTaskContextBase_NG& ioContext);

  // ---- Task in context (see KOSAsyncTaskInContext). Unset pops, and the
  // top must be iAsyncTaskIDContext (fatal check).
  void SetAsyncTaskInContext(const KOSUuid& iAsyncTaskIDContext);
  void UnsetAsyncTaskInContext(const KOSUuid& iAsyncTaskIDContext);
  // The top of the stack; the null id when no task is in context.
  const KOSUuid& GetAsyncTaskInContext() const { return _taskInContextStack.back(); }

  // ---- Queries; each looks in the logical map, then the physical map.
  // S_OK when found, S_FALSE with AsyncTaskType_None otherwise.
  HRESULT IsAsyncTaskExisting(const KOSUuid& iId, KOSAsyncTask_Type& oType);
  HRESULT IsLogicalTask(const KOSUuid& iId);
  HRESULT IsPhysicalTask(const KOSUuid& iId);
  // S_OK with whether the task has left Created; E_FAIL for no task.
  HRESULT IsAsyncTaskStarted(const KOSUuid& iId, bool& oStarted);
  // The end status (also completing); E_TASK_NOT_EXISTING for no task.
  KOSAsyncTaskStatus GetAsyncTaskStatus(const KOSUuid& iId);
  // The task (also completing) fills ioContext, S_OK; E_FAIL for no task.
  HRESULT GetAsyncTaskContext(const KOSUuid& iId, KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult);
  HRESULT GetAsyncTaskContext(const KOSUuid& iId, KOSAsyncTask* iKnown, KOSAsyncTaskContextBase_NG& ioContext,
                              bool iSkipResult);
  // oAsyncTask (null on entry, fatal check) gets the task or stays null.
  HRESULT GetAsyncTaskObject(const KOSUuid& iId, KOSPlxSR<KOSAsyncTask>& oAsyncTask);
  // Appends the ids of the direct children; E_FAIL for no logical task.
  HRESULT GetChildrenAsyncTasks(const KOSUuid& iLogicalId, KOSPlxArray<KOSUuid>& oChildren);
  // Physical tasks only: S_OK with the parent's (or root's) id, S_FALSE
  // without parent, E_FAIL otherwise; oParentId is null first.
  HRESULT GetParentLogicalTask(const KOSUuid& iId, KOSUuid& oParentId, bool iRoot);
  // The parent's trace name; empty for no task or no parent.
  KOSUnicodeString GetParentTaskUserName(const KOSUuid& iId);
  bool HasParent(const KOSUuid& iId);
  // Adds the task's platforms to ioMask; S_OK and nothing added for no task.
  HRESULT GetPlatformsUsed(const KOSUuid& iId, unsigned int& ioMask);
  // The task waits the platforms of iMask too, S_OK (a completing task: no
  // change, S_OK); E_FAIL for no task.
  HRESULT UpdatePlatformsWaited(const KOSUuid& iId, unsigned int iMask) override;
  // The task (logical or physical) exists and is waited.
  bool IsWaitedTask(const KOSUuid& iId) override;
  // The task's flag or a reserved id's setting, S_OK; E_FAIL otherwise.
  HRESULT IsProgressionNotified(const KOSUuid& iId, bool& oNotified);
  HRESULT SetNotifyProgression(const KOSUuid& iId, bool iNotify);
  // The task (also completing) is a physical task whose request has ended
  // or is gone.
  bool HasTheTaskReceivedServerAnswer(const KOSUuid& iId);
  // Appends the task, or "NullT_" and the id.
  void DumpAsyncTask(const KOSUuid& iId, KOSAsync::Msg& ioMessage);

  // ---- Tasks builders (the builder of the physical task of the id).
  // S_OK always; oSettings is left as it is when the id is no builder.
  HRESULT GetAsyncTasksBuilderSettings(const KOSUuid& iId, AsyncTasksBuilderSettings& oSettings);
  // E_FAIL when the id is no builder; S_OK and nothing added once the
  // builder task is completed; else the builder's answer.
  HRESULT AddElements(const KOSUuid& iId, void* iElements);
  HRESULT OverwriteWhereClause(const KOSUuid& iId, void* iClause);
  // E_FAIL for no physical task, S_OK for a task that is no builder, else
  // the builder's Flush.
  HRESULT FlushAsyncTasksBuilder(const KOSUuid& iId);

  // ---- Lookups; every out reference must be null on entry (fatal check).
  HRESULT _FindAsyncLogicalTask(const KOSUuid& iId, KOSPlxSR<KOSAsyncLogicalTaskBase>& oAsyncTask);
  HRESULT _FindAsyncPhysicalTask(const KOSUuid& iId, KOSPlxSR<KOSAsyncPhysicalTaskBase>& oAsyncTask);
  HRESULT _FindAsyncTask(const KOSUuid& iId, KOSPlxSR<KOSAsyncTask>& oAsyncTask, bool iAlsoCompleting);
  // The same answer, with iKnown (may be null) the task the caller holds:
  // a table that marks it holds it under iId, so only the tables before it
  // in the look-up order that may hold another task are asked.
  HRESULT _FindAsyncTask(const KOSUuid& iId, KOSAsyncTask* iKnown, KOSPlxSR<KOSAsyncTask>& oAsyncTask,
                         bool iAlsoCompleting);
  HRESULT _FindCompletedAsyncTask(const KOSUuid& iId, KOSPlxSR<KOSAsyncTask>& oAsyncTask);
  // S_OK with the builder of the physical task (null when it is none; the
  // registered task keeps it alive); E_FAIL for no physical task.
  HRESULT _FindAsyncBuilderTask(const KOSUuid& iId, KOSIAsyncTasksBuilder*& oBuilder);
  // Passes iInput to iFeed of the physical task's builder: E_FAIL for no
  // physical task or one that is no builder, S_OK (a warning, nothing passed)
  // for a completed one, else iFeed's answer.
  HRESULT _FeedAsyncBuilderTask(const KOSUuid& iId, HRESULT (KOSIAsyncTasksBuilder::*iFeed)(void*), void* iInput);

  // ---- Waits, cancels and ends (KOSAsyncTasksManagerWaits.cpp). A wait
  // pumps the platforms' messages, so callbacks run inside it and may start,
  // cancel, delete and wait for other tasks.
  // Waits for one task: S_FALSE for a task with a parent (nothing waited);
  // 0x8004A071 (KOS_E_TASK_START_RUNNING), after cancelling it, for a task not
  // started yet when asked inside an asynchronous start; E_FAIL when the
  // launch loop or the wait failed (logged "QVX_ASYNC_WAIT"); else S_OK. A
  // null task, or a task already being waited, is a fatal check.
  HRESULT WaitTask(KOSAsyncTask* iTask);
  // WaitTask for the task of iId; E_FAIL for a reserved id, S_FALSE for an
  // id that names nothing (each with its monitor line).
  HRESULT WaitTaskId(const KOSUuid& iId);
  // Waits every task under way, those started by the waits' callbacks
  // included. E_FAIL when a wait failed, else S_OK.
  HRESULT WaitAllTasks();
  // Asks that the task be waited when possible (a reserved id keeps it in its
  // settings); S_OK, or the failure (E_FAIL for an unknown id).
  HRESULT RequestTaskWait(const KOSUuid& iId);
  // S_OK when the task can be waited; S_FALSE when not, for a reserved id or
  // a completing one; E_FAIL for an unknown id.
  HRESULT IsTaskCanBeWaited(const KOSUuid& iId);
  // The synchronous mode is on, the id is a task and no asynchronous start
  // is under way.
  bool IsTasksCompletionToBeForced(const KOSUuid& iId);
  // The wait of a wait-requested task (its root's when it has a parent);
  // S_OK when there is nothing to wait, or when it cannot be waited now.
  HRESULT _WaitIfNeeded(KOSAsyncTask* iTask);
  // One wait pass of the requests executor over iMask.
  HRESULT ReadMessagesFromPlatforms(unsigned int iMask, bool& oSomethingRead);
  // E_FAIL for no task; else _CancelAsyncTask.
  HRESULT CancelAsyncTask(const KOSUuid& iId, bool iForce, bool iByPlatform);
  // Cancels the task unless a refusal reason holds (traced after
  // " NumInval:"): reasons 1 to 4 answer E_FAIL, 5 S_FALSE; reason 0
  // answers the task's cancel.
  HRESULT _CancelAsyncTask(KOSAsyncTask& iTask, bool iForce, bool iByPlatform);
  // Cancels every BasicLife task, terminates the kept-alive ones and empties
  // the ready and deferred lists. S_OK.
  HRESULT CancelAllAsyncTasks();
  // Cancels the children of the logical task that have not started: the
  // last cancel's answer (S_OK when none), E_FAIL for no logical task or an
  // unknown child.
  HRESULT FlushAllNonRunningTask(const KOSUuid& iLogicalId);
  // Keeps a Created logical task (or a reserved id) alive with
  // iNewLifeCycle, which must not be BasicLife (fatal check). S_OK, also
  // unchanged for a started task; E_FAIL otherwise.
  HRESULT KeepAliveUntilNewOrder(const KOSUuid& iId, KOSAsyncTask_LifeCycle iNewLifeCycle);
  // Ends a started kept-alive logical task: cancels it and waits its
  // children (forced, or life cycle 1), or completes it once it has no work.
  // E_FAIL for any other id.
  HRESULT Terminate(const KOSUuid& iId, bool iForce);
  // Whether every direct child is completed; E_FAIL for no logical task or
  // an unknown child.
  HRESULT _AreAllTasksTerminated(const KOSUuid& iLogicalId, bool& oAllTerminated);
  // Removes a task not started or ended, or a reserved id: S_OK; E_FAIL for
  // a started, attached or parent task and an unknown id.
  HRESULT DeleteAsyncTask(const KOSUuid& iId);
  // Locks a Created task (S_FALSE when unchanged; E_FAIL once started), or
  // unlocks a task in any state and launches what can start. A reserved id
  // keeps the lock in its settings.
  HRESULT SetAsyncTaskLock(const KOSUuid& iId, bool iLock);
  // Declares the builder of iId complete, then waits it when asked. E_FAIL
  // for no physical task; S_OK for a task that is no builder.
  HRESULT CompleteAsyncTasksBuilder(const KOSUuid& iId);
  // Takes the task out of the tables as its completion does. A null task is
  // a fatal check.
  HRESULT _RemoveAsyncTask(KOSAsyncTask* iAsyncTask);
  // Turns the synchronous mode on from the process's mode switches (both
  // set is a fatal check); never turns it off.
  void _CheckForceTasksCompletion();

  // The deferred callbacks' drain: E_FAIL when it answered a failure, else
  // S_OK.
  HRESULT _EmitSynchronousCallBacks();

  // Receives every monitor warning and information line the manager writes ("VORNA: ...")
  // beside the monitor trace; null by default (tests read them here).
  using WarningLineHook = void (*)(const std::string& iLine);
  static std::atomic<WarningLineHook> WarningLineObserver;

 private:
  KOSAsyncTasksManager();
  // Empties the children of every logical task, then every table.
  ~KOSAsyncTasksManager() override;
  // The exit callback (priority 1): deletes the manager for good.
  static int DeleteInstance(int);

  // Schedules every task of the list and appends it to the deferred list
  // during a synchronous start, else to the ready list.
  void _ScheduleAsyncTasks(const KOSAsyncTaskList& iTasks);
  // The tasks to launch that iTask gives now, scheduled; its answer.
  HRESULT _ScheduleTasksOf(KOSAsyncTask& iTask, bool iForce);
  // Steps 3 to 5 of ScheduleAsyncTask.
  HRESULT _ScheduleAndLaunch(KOSAsyncTask& iTask, bool iForce);
  // The launch loop: S_FALSE when it launched nothing, else the outcome of
  // the last start (E_FAIL or S_OK).
  HRESULT _TryToLaunchTasks();
  // Completes with E_TASK_NOT_HANDLED a ready task whose request can run
  // nowhere.
  void _CompleteNotHandledTask(KOSAsyncPhysicalTaskBase& iTask);
  // A monitor warning "VORNA: Async Task <id>" + iText for a reserved id.
  void _EmptyTaskWarning(const KOSUuid& iId, const char* iText);
  bool _IsEmptyTask(const KOSUuid& iId) const { return _emptyTasks.count(iId) != 0; }
  // Writes one ASYNC line made of iTask and iText at iPriority.
  void _TraceTask(KOSAsync::TracePriority iPriority, const KOSAsyncTask* iTask, const char* iText);
  // The attachment checks of AddAsyncTaskToLogicalTask on iLogical; false
  // when one refused.
  bool _CheckLogicalTaskCanAttach(KOSAsyncLogicalTaskBase& iLogical);
  bool _CheckChildCanBeAttached(KOSAsyncTask& iChild, bool iIsPhysical);

  // Whether a wait asked inside an asynchronous start must be refused: the
  // task (for a logical task, one of its physical descendants) is Created or
  // Scheduled.
  bool _IsNotStartedForWait(KOSAsyncTask& iTask);
  // The direct children of iLogical that are not completed.
  int _CountChildrenNotCompleted(KOSAsyncLogicalTaskBase& iLogical);
  // A monitor information line "VORNA: " + iText.
  void _MonitorInformation(const char* iText);

  // GetInstance's first call, or a call after the deletion.
  static KOSAsyncTasksManager& MakeInstance();
  static KOSAsyncTasksManager* _pInstance;
  static bool _bInstanceDestroyed;

  // Tables, lists, flags and counters; the waits, cancels and ends of the
  // manager (its other source files) work on them too.
  static constexpr std::uint8_t kInLogicalTasks = 1;
  static constexpr std::uint8_t kInPhysicalTasks = 2;
  static constexpr std::uint8_t kInCompletingTasks = 4;
  KOSAsyncTaskTable<KOSAsyncLogicalTaskBase> _logicalTasks{kInLogicalTasks};
  KOSAsyncTaskTable<KOSAsyncPhysicalTaskBase> _physicalTasks{kInPhysicalTasks};
  std::unordered_map<KOSUuid, KOSAsyncTaskSettings> _emptyTasks;
  KOSAsyncTaskTable<KOSAsyncTask> _completingTasks{kInCompletingTasks};
  std::unordered_map<KOSUuid, std::vector<KOSUuid>> _completionListeners;
  // Scheduled tasks waiting for launch, in order; _deferredTasks holds those
  // scheduled during a synchronous start.
  KOSAsyncReadyTasks _readyTasks;
  KOSAsyncReadyTasks _deferredTasks;
  // The list the outermost _ScheduleTasksOf fills, kept with its capacity
  // (a schedule inside a schedule uses a list of its own).
  KOSAsyncTaskList _tasksToSchedule;
  bool _bTasksToScheduleInUse = false;
  std::vector<KOSUuid> _taskInContextStack;
  bool _bTasksCompletionToBeForced = false;
  bool _bAsyncTaskIsStarting = false;
  bool _bSyncTaskIsStarting = false;
  std::vector<std::uint32_t> _cRef_TaskLauncher;
  KOSAsync::Trace _trace;
};

// Counts one launcher transaction for its scope; the end of the outermost
// one of the context runs the launch loop. Main thread.
class KOSAsyncTaskLauncherTransaction {
 public:
  // A null manager is the fatal check "_pMng".
  explicit KOSAsyncTaskLauncherTransaction(KOSAsyncTasksManager* iManager);
  ~KOSAsyncTaskLauncherTransaction();
  KOSAsyncTaskLauncherTransaction(const KOSAsyncTaskLauncherTransaction&) = delete;
  KOSAsyncTaskLauncherTransaction& operator=(const KOSAsyncTaskLauncherTransaction&) = delete;

 private:
  KOSAsyncTasksManager* _pMng;
};

// A new launcher context for its scope (a wait): the transactions opened in
// it launch tasks when they end, whatever the transactions around. Main
// thread.
class KOSAsyncTaskLauncherNewContext {
 public:
  // A null manager is the fatal check "_pMng".
  explicit KOSAsyncTaskLauncherNewContext(KOSAsyncTasksManager* iManager);
  ~KOSAsyncTaskLauncherNewContext();
  KOSAsyncTaskLauncherNewContext(const KOSAsyncTaskLauncherNewContext&) = delete;
  KOSAsyncTaskLauncherNewContext& operator=(const KOSAsyncTaskLauncherNewContext&) = delete;

 private:
  KOSAsyncTasksManager* _pMng;
};
