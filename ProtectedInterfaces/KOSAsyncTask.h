#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTrace.h"
#include "KOSAsyncTypes.h"
#include "KOSHResult.h"
#include "KOSPlxAnyPool.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

class KOSAsyncStatistics;
class KOSAsyncTaskListener;
class KOSAsyncTaskCompletionCallBackController;
class KOSAsyncPhysicalTaskBase;
class KOSIAsyncTaskCompletionCallBackBase;

enum KOSAsyncTask_LifeCycle : std::int32_t {
  AsyncTask_BasicLife = 0,
  AsyncTask_KeepAliveUntilTerminate = 1,
  AsyncTask_KeepAliveWaitingTasks = 2,
};

enum KOSAsyncTask_State : std::int32_t {
  AsyncTask_Created = 0,
  AsyncTask_Scheduled = 1,
  AsyncTask_Running = 2,
  AsyncTask_Completing = 3,
  AsyncTask_Completed = 4,
  AsyncTask_CanceledOnStart = 7,
};

// The listener operation that _ExecuteTaskListeners calls.
enum KOSAsyncTask_Event : std::int32_t {
  AsyncTaskEvent_Scheduled = 1,
  AsyncTaskEvent_Running = 2,
  AsyncTaskEvent_Completing = 3,
  AsyncTaskEvent_Completed = 4,
  AsyncTaskEvent_Progressing = 5,
  AsyncTaskEvent_Progressed = 6,
};

// The settings a task is made with; the defaults are all false, BasicLife
// and the null owner.
struct KOSQVX_EXPORT KOSAsyncTaskSettings {
  bool _Locked = false;
  bool _NotifyProgression = false;
  KOSAsyncTask_LifeCycle _LifeCycle = AsyncTask_BasicLife;
  bool _WaitRequested = false;
  KOSUuid _OwnerId = KOSUuid::Null();

  static const KOSAsyncTaskSettings& GetDefault();
};

namespace KOSAsyncTaskStatusHelpers {
// The status's name ("S_TASK_OK", ...); "E_UNDEFINED" for any other value.
KOSQVX_EXPORT KOSUnicodeString Convert(KOSAsyncTaskStatus iStatus);
}  // namespace KOSAsyncTaskStatusHelpers

class KOSAsyncTask;
using KOSAsyncTaskList = std::vector<KOSPlxSR<KOSAsyncTask>>;

// Shared base of the physical task, the logical tasks and the tasks builder:
// identity and names, settings and lock, the life-cycle state machine with
// its fatal checks, the end status and its upward propagation, listeners,
// the completion controller and the wait loop. Every operation runs on the
// main thread and takes no lock; only the reference count is shared.
class KOSQVX_EXPORT KOSAsyncTask : public KOSPlxSharable {
 public:
  // Tasks are made and freed by the thousand: from the pool's per-thread
  // free lists rather than a general-purpose allocation each.
  static void* operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }
  static void operator delete(void* iBlock, std::size_t iSize) noexcept { KOSPlxAnyPool::Free(iBlock, iSize); }

  // The controller is made over iCallBack (which it holds one reference on)
  // and iId. The creation number is the next of a process-wide count.
  KOSAsyncTask(const KOSUuid& iId, KOSIAsyncTaskCompletionCallBackBase* iCallBack, const KOSUuid& iOwnerId,
               const KOSUnicodeString& iName, const KOSUnicodeString& iRepositoryName);

  // ---- Settings and lock.
  // Applies the life cycle (a non-basic one only while Created) and the
  // notify flag (through SetNotifyProgression, whose answer it returns); S_OK.
  HRESULT SetSettings(const KOSAsyncTaskSettings& iSettings);
  // E_FAIL when unchanged or when a non-basic life cycle is asked after
  // Created; S_OK once stored.
  HRESULT SetLifeCycle(KOSAsyncTask_LifeCycle iLifeCycle);
  KOSAsyncTask_LifeCycle GetLifeCycle() const { return _lifeCycle; }
  // S_FALSE when unchanged. Locking: S_OK while Created, else E_FAIL.
  // Unlocking: S_OK when the task is then ready to start, else E_FAIL and
  // the task stays locked.
  HRESULT SetLock(bool iLock);
  bool IsLocked() const { return _locked; }
  // Clears the lock in any state, without the readiness test of SetLock
  // (the manager's unlock of a task locked, then scheduled).
  void ClearLock() { _locked = false; }

  // ---- State machine; broken transitions end the process.
  void Schedule();
  void Launch();
  KOSAsyncTask_State GetState() const { return _asyncTaskState; }

  // ---- End status: the first one wins; -4, -3 and -2 end the not yet
  // ended BasicLife ancestors too.
  void SetEndStatus(KOSAsyncTaskStatus iStatus);
  KOSAsyncTaskStatus GetEndStatus() const { return _endStatus; }

  // Parent check, then CancelExecution: E_FAIL when the task's BasicLife
  // parent works on another child and iForce is false.
  HRESULT CancelChecked(bool iForce);
  // S_FALSE when not ready to start; E_FAIL under the parent check (with the
  // task's own life cycle); else the kind's GetTasksToLaunch.
  HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks, bool iForce);
  // E_FAIL (and a monitor warning) when the parent works on another child;
  // else GetPlatforms.
  HRESULT GetPlatformsUsed(unsigned int& oMask);
  // To the waited owner's platforms through the manager, else to the task's.
  void AddPlatformsWaited(unsigned int iMask);
  unsigned int GetPlatformsWaited() const { return _platformsWaited; }
  // Appends iListener (null ignored), holding one reference on it.
  void AddTaskListener(KOSAsyncTaskListener* iListener);
  // Fills ioContext with the task's ids, status, owner and (once completed)
  // statistics, then the kind's FillContext. The context gets the statistics'
  // pointer only: the reference GetStatistics hands over is dropped, so the
  // task must keep its own.
  KOSAsyncTaskContextBase_NG& GetContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult);
  // "Task [<n>];" + "_" + name (when not empty) + "_" + the kind's text.
  KOSUnicodeString GetDescription() const;
  // Numbers the task's traces once: iCounter when given, else the counter
  // of the repository's NRC logger, else the vault library's; the label
  // becomes that number's text + "_" + name.
  void InitTraceCounter(unsigned int* iCounter, bool iIncrement);
  const KOSUnicodeString& GetTraceLabel() const { return _traceLabel; }
  unsigned int GetTraceCounter() const { return _traceCounter; }
  // The topmost ancestor; null without parent.
  KOSAsyncTask* GetRootTask() const;
  bool IsDescendantOf(const KOSUuid& iId) const;
  bool IsCanceled() const;
  bool IsCompleted() const;
  bool IsTerminated() const;
  // The root (or this task) is being waited, or the manager waits the owner.
  bool IsWaited() const;
  // Pumps the waited platforms until the task is completed. S_OK when
  // completed (or canceled on start with the switch on), else E_FAIL. A
  // task that nobody waits ends the process.
  HRESULT WaitTask();
  // Set by the manager around a wait on this task.
  void SetBeingWaited(bool iWaited);
  bool IsBeingWaited() const { return _bWaited; }

  const KOSUuid& GetId() const { return _id; }
  const KOSUuid& GetOwnerId() const { return _ownerId; }
  const KOSUnicodeString& GetName() const { return _name; }
  const KOSUnicodeString& GetRepositoryName() const { return _repositoryName; }
  int GetCreationNumber() const { return _dbgNum; }
  KOSAsyncTask* GetParent() const { return _parent.get(); }
  bool AreCallbacksOpen() const { return _callbacksOpen; }

  // ---- Virtual operations.
  virtual bool IsReadyToStart() = 0;
  virtual bool CanBeWaited() { return _lifeCycle == AsyncTask_BasicLife; }
  virtual HRESULT RequestWait()
  {
    _waitRequested = true;
    return S_OK;
  }
  virtual bool IsWaitRequested() { return _waitRequested; }
  virtual bool HasWork() = 0;
  // The end status becomes -2 (iByPlatform) or 1 while not yet ended; a
  // platform cancel ends a BasicLife parent with -2. Always traced.
  virtual void Cancel(bool iByPlatform);
  // With the cancel-on-start switch on: state CanceledOnStart, true.
  virtual bool CancelOnStart();
  virtual HRESULT SetNotifyProgression(bool iNotify)
  {
    _notifyProgression = iNotify;
    return S_OK;
  }
  virtual bool IsProgressionNotified() { return _notifyProgression; }
  virtual void OnListenedTaskCompleted(const KOSUuid& iCompletedId);
  virtual void SetParent(KOSAsyncTask* iParent);
  virtual bool IsOpenToNewTasks() { return true; }
  // The trace label alone, or the parent's trace name, "\" and the label
  // (a display name, never a path).
  virtual KOSUnicodeString GetTraceName(bool iLeafOnly);
  virtual HRESULT GetStatistics(KOSAsyncStatistics*& oStatistics) = 0;
  // Sets the catalog text of a cancel in the context, then (while callbacks
  // are open) hands it to the controller.
  virtual void Complete(KOSAsyncTaskContextBase_NG& ioContext);
  virtual void Progressed(KOSAsyncTaskContextBase_NG& ioContext);
  virtual void NotifyProgressed();
  // Only with BasicLife.
  virtual void Completing();
  virtual void Completed();
  virtual void OnRunning();
  virtual void OnScheduled();
  virtual void OnProgressing();
  virtual void OnProgressed();
  virtual void OnCompleting();
  virtual void OnCompleted();
  virtual HRESULT GetTasksToLaunch(KOSAsyncTaskList& oTasks) = 0;
  virtual HRESULT CancelExecution(bool iForce, KOSAsyncTask* iParent) = 0;
  virtual HRESULT GetPlatforms(unsigned int& ioMask) = 0;
  virtual KOSAsyncTaskContextBase_NG& FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult) = 0;
  virtual const char* GetTaskKindName() = 0;
  // The kind's own part of GetDescription.
  virtual KOSUnicodeString GetSpecificDescription() const = 0;

  // Calls one listener operation on every listener, in the order added.
  void _ExecuteTaskListeners(KOSAsyncTask_Event iEvent);
  // The child a logical task works on now; null for other tasks.
  virtual KOSAsyncTask* GetMarkedChild() const { return nullptr; }
  // This task as a physical one (null for the other kinds): the launch path
  // asks it of every task it schedules, where a cast would search the
  // class tree.
  virtual KOSAsyncPhysicalTaskBase* AsPhysicalTask() { return nullptr; }

  // The completion controller (no reference for the caller); null once
  // dropped. Read ahead by the launch loop, which hands it to the platform.
  const void* GetControllerAddress() const { return _controller.get(); }

  // Which of the manager's id tables hold this task under its id, one bit
  // per table; kept by the tables themselves, so that a caller holding the
  // task can tell its registration without a look-up.
  bool IsInTable(std::uint8_t iMark) const { return (_tableMarks & iMark) != 0; }
  void MarkTable(std::uint8_t iMark, bool iIn)
  {
    _tableMarks = static_cast<std::uint8_t>(iIn ? _tableMarks | iMark : _tableMarks & ~iMark);
  }

 protected:
  ~KOSAsyncTask() override;

  // One wait pass of the requests executor over iMask.
  virtual HRESULT WaitForPlatforms(unsigned int iMask, bool& oSomethingRead);

  // Whether the parent works on another child (the parent check).
  bool IsParentBusyElsewhere() const;
  void WriteNotWaitableWarning() const;

  KOSPlxSR<KOSAsyncTask> _parent;
  bool _locked = false;
  bool _notifyProgression = false;
  KOSAsyncTask_LifeCycle _lifeCycle = AsyncTask_BasicLife;
  bool _waitRequested = false;
  KOSPlxSR<KOSAsyncTaskCompletionCallBackController> _controller;
  bool _callbacksOpen = true;
  bool _progressionSeen = false;
  bool _completionSeen = false;
  KOSUuid _id;
  KOSUuid _ownerId;
  KOSUnicodeString _name;
  KOSUnicodeString _traceLabel;
  int _dbgNum = 0;
  unsigned int _traceCounter = 0;
  KOSUnicodeString _repositoryName;
  KOSAsyncTask_State _asyncTaskState = AsyncTask_Created;
  KOSAsyncTaskStatus _endStatus = E_TASK_NOT_COMPLETED;
  bool _bWaited = false;
  unsigned int _platformsWaited = 0;
  std::vector<KOSPlxSR<KOSAsyncTaskListener>> _listeners;
  std::uint8_t _tableMarks = 0;
};

// "Null_KOSAsyncTask" for null; the trace label unless empty or "NO_NAME";
// else the description.
KOSQVX_EXPORT KOSAsync::Msg& operator<<(KOSAsync::Msg& ioMessage, const KOSAsyncTask* iTask);
