/*
 * Drives a task from Created through Scheduled, Running and Completing to Completed, tells its
 * listeners at these steps, and passes progression and completion to the caller's callback through
 * a controller. State and end status are separate: Cancel sets the status, while the state moves
 * on by its own calls. Parents still behind are scheduled and launched along with a child, and
 * errors climb to them. WaitTask alternates between emitting deferred callbacks and polling the
 * platforms until the task completes.
 */
#include "KOSAsyncTask.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncStatistics.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTaskListener.h"
#include "KOSAsyncTaskManagerLinks.h"
#include "KOSFatalCheck.h"
#include "KOSIPLMNRCLoggerFactory.h"
#include "KOSMsgCatalog.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncMonitorString.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxVariables.h"
#include "KOSVVSUtils.h"

namespace {

// Tasks live on the main thread, so the count is a plain integer.
int g_creationCounter = 0;

// Read once at load.
const bool g_noCompletedOnCanceled = std::getenv("NO_QVX_COMPLETED_ON_CANCELED") != nullptr;

constexpr const char* kCatalog = "KOSQvxAsyncProcessErrors";

KOSUnicodeString Number(long long iValue)
{
  return KOSUnicodeString(std::to_string(iValue));
}

// A channel's sinks are chosen once per process (the trace configuration
// never changes them), so the lines every task writes ask only once rather
// than looking the channel up at each launch and completion.
bool AsyncChannelHasSinks()
{
  static const bool hasSinks = KOSAsync::Trace("ASYNC").StartNewTrace(KOSAsync::TraceInfo).IsActive();
  return hasSinks;
}

}  // namespace

const KOSAsyncTaskSettings& KOSAsyncTaskSettings::GetDefault()
{
  static const KOSAsyncTaskSettings defaults;
  return defaults;
}

KOSUnicodeString KOSAsyncTaskStatusHelpers::Convert(KOSAsyncTaskStatus iStatus)
{
  // A value that matches no label ends as "E_UNDEFINED" below.
  switch (static_cast<int>(iStatus)) {
    case E_TASK_NOT_EXISTING: return "E_TASK_NOT_EXISTING";
    case E_TASK_SERVER_DISCONNECTED: return "E_TASK_SERVER_DISCONNECTED";
    case E_TASK_NOT_HANDLED: return "E_TASK_NOT_HANDLED";
    case E_TASK_SYST_ERROR: return "E_TASK_SYST_ERROR";
    case E_TASK_FUNC_ERROR: return "E_TASK_FUNC_ERROR";
    case E_TASK_CANCEL_BY_PLATFORM: return "E_TASK_CANCEL_BY_PLATFORM";
    case E_TASK_NOT_COMPLETED: return "E_TASK_NOT_COMPLETED";
    case S_TASK_OK: return "S_TASK_OK";
    case S_E_TASK_CANCEL_BY_USER: return "S_E_TASK_CANCEL_BY_USER";
  }
  return "E_UNDEFINED";
}

KOSAsyncTask::KOSAsyncTask(const KOSUuid& iId, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                           const KOSUuid& iOwnerId, const KOSUnicodeString& iName,
                           const KOSUnicodeString& iRepositoryName)
    : _controller(KOSPlxSR<KOSAsyncTaskCompletionCallBackController>::Adopt(
          new KOSAsyncTaskCompletionCallBackController(iCallBack, iId))),
      _id(iId),
      _ownerId(iOwnerId),
      _name(iName),
      _dbgNum(++g_creationCounter),
      _repositoryName(iRepositoryName)
{
  _controller->SetTask(this);
}

KOSAsyncTask::~KOSAsyncTask()
{
  // Others may still hold the controller after the task goes; with the pointer left in place, a
  // late notification would hand the manager a destroyed task.
  _controller->SetTask(nullptr);
  // Only a task that ends with a negative status is reported, once for each kind of callback it
  // never saw.
  if (_endStatus < 0) {
    // The lambdas capture this copy, so they hold no pointer to the task being destroyed.
    const int number = _dbgNum;
    if (!_progressionSeen)
      KOSPlx::LogError(0, __FILE__, __LINE__, "QVX_NO_CALLBACK_PROGRESSION", [number] {
        return "Task Launched and deleted, but no callback received for progression on task with _dbgNum=" +
               std::to_string(number);
      });
    if (!_completionSeen)
      KOSPlx::LogError(0, __FILE__, __LINE__, "QVX_NO_CALLBACK_COMPLETION", [number] {
        return "Task Launched and deleted, but no callback received for completion on task with _dbgNum=" +
               std::to_string(number);
      });
  }
}

HRESULT KOSAsyncTask::SetSettings(const KOSAsyncTaskSettings& iSettings)
{
  // A task may switch to the basic life in any state, but to another life cycle only while
  // Created. A refused switch is skipped silently here, whereas SetLifeCycle answers E_FAIL for
  // it.
  if (iSettings._LifeCycle != _lifeCycle &&
      (iSettings._LifeCycle == AsyncTask_BasicLife || _asyncTaskState == AsyncTask_Created))
    _lifeCycle = iSettings._LifeCycle;
  if (iSettings._NotifyProgression != _notifyProgression) return SetNotifyProgression(iSettings._NotifyProgression);
  return S_OK;
}

HRESULT KOSAsyncTask::SetLifeCycle(KOSAsyncTask_LifeCycle iLifeCycle)
{
  // Asking for the life cycle already in force counts as a failure, not as a no-op.
  if (iLifeCycle == _lifeCycle) return E_FAIL;
  if (iLifeCycle != AsyncTask_BasicLife && _asyncTaskState != AsyncTask_Created) return E_FAIL;
  _lifeCycle = iLifeCycle;
  return S_OK;
}

HRESULT KOSAsyncTask::SetLock(bool iLock)
{
  if (iLock == _locked) return S_FALSE;
  // Unlocking is tentative: IsReadyToStart is asked with the lock off, and if it says no the lock
  // is put back and the caller gets E_FAIL.
  if (!iLock) {
    _locked = false;
    if (IsReadyToStart()) return S_OK;
    _locked = true;
    return E_FAIL;
  }
  if (_asyncTaskState != AsyncTask_Created) return E_FAIL;
  _locked = true;
  return S_OK;
}

void KOSAsyncTask::Schedule()
{
  // Outside the basic life a task may be scheduled again from any state.
  if (_lifeCycle == AsyncTask_BasicLife) KOS_FATAL_CHECK(AsyncTask_Created == _asyncTaskState);
  // The parent goes first, and recursively its own parent: with grandparent, parent and child all
  // Created, their listeners hear of it in that order.
  if (_parent && _parent->_asyncTaskState == AsyncTask_Created) _parent->Schedule();
  _asyncTaskState = AsyncTask_Scheduled;
  OnScheduled();
}

void KOSAsyncTask::Launch()
{
  KOS_FATAL_CHECK(AsyncTask_Scheduled == _asyncTaskState);
  // Listeners are told while the state is still Scheduled, and before the parent is launched, so
  // the child's hear of it ahead of the parent's: the reverse of Schedule.
  OnRunning();
  if (_parent && _parent->_asyncTaskState == AsyncTask_Scheduled) _parent->Launch();
  _asyncTaskState = AsyncTask_Running;
  // The description is built only for a sink.
  if (!AsyncChannelHasSinks()) return;
  KOSAsync::Trace trace("ASYNC");
  if (trace.StartNewTrace(KOSAsync::TraceInfo).IsActive()) trace << "Launching " << GetDescription() << KOSAsync::EoT();
}

void KOSAsyncTask::Completing()
{
  // Outside the basic life neither this call nor Completed changes the state or tells the
  // listeners.
  if (_lifeCycle != AsyncTask_BasicLife) return;
  // A canceled task may complete from any state, even if it was never launched.
  KOS_FATAL_CHECK(IsCanceled() || AsyncTask_Running == _asyncTaskState || AsyncTask_Scheduled == _asyncTaskState);
  _asyncTaskState = AsyncTask_Completing;
  OnCompleting();
}

void KOSAsyncTask::Completed()
{
  if (_lifeCycle != AsyncTask_BasicLife) return;
  KOS_FATAL_CHECK(AsyncTask_Completing == _asyncTaskState);
  _asyncTaskState = AsyncTask_Completed;
  OnCompleted();
  // Closed after the listeners have run, so a notification that one of them raises still reaches
  // the controller. From here on Complete and Progressed forward nothing.
  _callbacksOpen = false;
}

void KOSAsyncTask::SetEndStatus(KOSAsyncTaskStatus iStatus)
{
  // The first end status wins; later ones are ignored.
  if (_endStatus != E_TASK_NOT_COMPLETED) return;
  _endStatus = iStatus;
  // Only errors and platform cancels climb to the parents. Success or a cancel by the user stays
  // with this task.
  if (iStatus != E_TASK_SYST_ERROR && iStatus != E_TASK_FUNC_ERROR && iStatus != E_TASK_CANCEL_BY_PLATFORM) return;
  // The climb stops at the first ancestor that has another life cycle or already has a status. If
  // a child fails with E_TASK_FUNC_ERROR, its unfinished parent takes that status, but a
  // grandparent already at S_TASK_OK keeps its own and shields those above it.
  for (KOSAsyncTask* up = _parent.get();
       up != nullptr && up->_lifeCycle == AsyncTask_BasicLife && up->_endStatus == E_TASK_NOT_COMPLETED;
       up = up->_parent.get())
    up->_endStatus = iStatus;
}

void KOSAsyncTask::Cancel(bool iByPlatform)
{
  // A task that already has its end status keeps it; the call then leaves just the trace. The
  // state is not touched in either case, so completion must still follow.
  if (_endStatus == E_TASK_NOT_COMPLETED) {
    _endStatus = iByPlatform ? E_TASK_CANCEL_BY_PLATFORM : S_E_TASK_CANCEL_BY_USER;
    // SetEndStatus carries the cancel further up, under the same stopping rule as an error.
    if (iByPlatform && _parent && _parent->_lifeCycle == AsyncTask_BasicLife)
      _parent->SetEndStatus(E_TASK_CANCEL_BY_PLATFORM);
  }
  KOSAsync::Trace trace("ASYNC");
  trace.StartNewTrace(KOSAsync::TraceWarning) << "Canceled " << GetDescription() << " canceledByPlatform:"
                                              << static_cast<unsigned char>(iByPlatform) << KOSAsync::EoT();
}

bool KOSAsyncTask::CancelOnStart()
{
  // Without this setting nothing changes and the caller must go on with a normal start.
  if (!KOSQvxVariables::CancelOnStartReentranceAndWait()) return false;
  _asyncTaskState = AsyncTask_CanceledOnStart;
  return true;
}

bool KOSAsyncTask::IsCanceled() const
{
  // The state counts as a cancel only while the setting is on; the end status is checked in any
  // case.
  if (_asyncTaskState == AsyncTask_CanceledOnStart && KOSQvxVariables::CancelOnStartReentranceAndWait()) return true;
  return _endStatus == S_E_TASK_CANCEL_BY_USER || _endStatus == E_TASK_CANCEL_BY_PLATFORM;
}

bool KOSAsyncTask::IsCompleted() const
{
  if (_asyncTaskState == AsyncTask_Completing || _asyncTaskState == AsyncTask_Completed) return true;
  // By default a task canceled on start counts as completed, which ends a wait on it. Defining
  // NO_QVX_COMPLETED_ON_CANCELED, whatever its value, turns that off.
  return !g_noCompletedOnCanceled && _asyncTaskState == AsyncTask_CanceledOnStart;
}

bool KOSAsyncTask::IsTerminated() const
{
  // Stricter than IsCompleted: a task that is still Completing has not terminated.
  if (_asyncTaskState == AsyncTask_Completed) return true;
  return !g_noCompletedOnCanceled && _asyncTaskState == AsyncTask_CanceledOnStart;
}

bool KOSAsyncTask::IsParentBusyElsewhere() const
{
  // True only when the parent has marked a child other than this one; no parent or no mark gives
  // false.
  if (!_parent) return false;
  KOSAsyncTask* marked = _parent->GetMarkedChild();
  return marked != nullptr && marked != this;
}

void KOSAsyncTask::WriteNotWaitableWarning() const
{
  const KOSUnicodeString text =
      KOSUnicodeString("VORNA: ") + "Async Physical Task " + _id.ConvertToString() + " cannot be waited by user";
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(520, KOSQvxAsyncMonitorString(text), 0, 0, false);
}

HRESULT KOSAsyncTask::CancelChecked(bool iForce)
{
  // The life cycle tested here is the parent's, whereas GetTasksToLaunch tests the task's own.
  if (!iForce && IsParentBusyElsewhere() && _parent->_lifeCycle == AsyncTask_BasicLife) return E_FAIL;
  return CancelExecution(iForce, _parent.get());
}

HRESULT KOSAsyncTask::GetTasksToLaunch(KOSAsyncTaskList& oTasks, bool iForce)
{
  // Readiness is tested first, so a task that cannot start answers S_FALSE even if its parent is
  // busy with another child.
  if (!IsReadyToStart()) return S_FALSE;
  if (!iForce && IsParentBusyElsewhere() && _lifeCycle == AsyncTask_BasicLife) return E_FAIL;
  return GetTasksToLaunch(oTasks);
}

HRESULT KOSAsyncTask::GetPlatformsUsed(unsigned int& oMask)
{
  if (IsParentBusyElsewhere()) {
    WriteNotWaitableWarning();
    return E_FAIL;
  }
  return GetPlatforms(oMask);
}

void KOSAsyncTask::AddPlatformsWaited(unsigned int iMask)
{
  KOSIAsyncTaskManagerLinks* manager = KOSAsyncTaskManagerLinks::Get();
  // While the owner is being waited for, the platforms are reported for the owner, since a wait
  // polls the mask of the task it was called on. Otherwise they add up in this task's mask.
  if (!_ownerId.IsNull() && manager != nullptr && manager->IsWaitedTask(_ownerId)) {
    manager->UpdatePlatformsWaited(_ownerId, iMask);
    return;
  }
  _platformsWaited |= iMask;
}

void KOSAsyncTask::AddTaskListener(KOSAsyncTaskListener* iListener)
{
  // Null is ignored. Duplicates are not filtered, so a listener added twice is called twice for
  // each event.
  if (iListener != nullptr) _listeners.emplace_back(iListener);
}

KOSAsyncTaskContextBase_NG& KOSAsyncTask::GetContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult)
{
  ioContext._TaskId = _id;
  // Without a parent the parent fields keep what the caller put in them.
  if (_parent) {
    ioContext._HasParent = true;
    ioContext._ParentTaskId = _parent->_id;
  }
  ioContext._TaskStatus = _endStatus;
  ioContext._HasOwner = !_ownerId.IsNull();
  ioContext._OwnerId = _ownerId;
  // Statistics are fetched only once the task is completing or later; before that the field is
  // left as it came.
  if (IsCompleted()) {
    KOSAsyncStatistics* statistics = nullptr;
    if (SUCCEEDED(GetStatistics(statistics)) && statistics != nullptr) {
      // The context keeps no reference: the task's own keeps the record
      // alive while the task lives.
      ioContext._Statistics = statistics;
      statistics->Release();
    }
  }
  return FillContext(ioContext, iSkipResult);
}

KOSUnicodeString KOSAsyncTask::GetDescription() const
{
  // Number 7 with the name Load gives "Task [7];_Load_" and then the specific description; without
  // a name it gives "Task [7];_" and the description.
  KOSUnicodeString text = KOSUnicodeString("Task [") + Number(_dbgNum) + "];";
  if (!_name.IsEmpty()) text += KOSUnicodeString("_") + _name;
  return text + "_" + GetSpecificDescription();
}

void KOSAsyncTask::InitTraceCounter(unsigned int* iCounter, bool iIncrement)
{
  // Zero means not numbered yet, so later calls keep the counter and label of the first one.
  if (_traceCounter != 0) return;
  unsigned int counter = 0;
  if (iCounter != nullptr) {
    // A counter supplied by the caller is used as it is, and iIncrement plays no part.
    counter = *iCounter;
  } else {
    // The repository's NRC logger numbers the traces when there is one and
    // it keeps a counter; otherwise the vault library does. An empty
    // repository name has no logger (no lookup, no report).
    bool fromLogger = false;
    if (!_repositoryName.IsEmpty()) {
      if (KOSIPLMNRCLogger* logger = KOSIPLMNRCLoggerFactory::Create(_repositoryName)) {
        std::uint32_t value = 0;
        fromLogger = SUCCEEDED(logger->GetTraceCounter(iIncrement, value));
        if (fromLogger) counter = value;
        logger->Release();
      }
    }
    if (!fromLogger) counter = KOSVVSUtils::GetTraceCounterAsUInt32(iIncrement);
  }
  _traceCounter = counter;
  _traceLabel = KOSVVSUtils::StreamCounter(counter);
  if (!_name.IsEmpty()) _traceLabel += KOSUnicodeString("_") + _name;
}

KOSAsyncTask* KOSAsyncTask::GetRootTask() const
{
  // Null for a task without a parent: the answer is never the task itself, and IsWaited relies on
  // that to fall back to this.
  KOSAsyncTask* root = _parent.get();
  while (root != nullptr && root->_parent) root = root->_parent.get();
  return root;
}

bool KOSAsyncTask::IsDescendantOf(const KOSUuid& iId) const
{
  // Starts at the parent, so a task is not its own descendant.
  for (KOSAsyncTask* up = _parent.get(); up != nullptr; up = up->_parent.get())
    if (up->_id == iId) return true;
  return false;
}

bool KOSAsyncTask::IsWaited() const
{
  const KOSAsyncTask* root = GetRootTask();
  // The mark is read on the root, so a wait on the root covers the whole tree. Failing that, a
  // waited owner makes this task count as waited too.
  if ((root != nullptr ? root : this)->_bWaited) return true;
  KOSIAsyncTaskManagerLinks* manager = KOSAsyncTaskManagerLinks::Get();
  return !_ownerId.IsNull() && manager != nullptr && manager->IsWaitedTask(_ownerId);
}

void KOSAsyncTask::SetBeingWaited(bool iWaited)
{
  // The mark is a flag, not a count: setting it twice, or clearing it when it is not set, is
  // reported.
  if (iWaited)
    KOS_CHECK_REPORT(!_bWaited);
  else
    KOS_CHECK_REPORT(_bWaited);
  _bWaited = iWaited;
}

HRESULT KOSAsyncTask::WaitForPlatforms(unsigned int iMask, bool& oSomethingRead)
{
  KOSAsyncRequestsExecutor* executor = KOSAsyncRequestsExecutor::GetInstance();
  // Without an executor there is nothing to poll; any answer but S_OK makes WaitTask leave its
  // loop.
  if (executor == nullptr) {
    oSomethingRead = false;
    return S_FALSE;
  }
  return executor->Wait(iMask, oSomethingRead);
}

HRESULT KOSAsyncTask::WaitTask()
{
  // The task, its root or its owner must already be marked as waited, since the loop below counts
  // on the controller emitting callbacks of waited tasks even inside another callback.
  KOS_FATAL_CHECK(IsWaited());
  KOSPlxPerfProbe probe("long __cdecl KOSAsyncTask::WaitTask(void)", GetTraceName(false));
  HRESULT RC = S_OK;
  if (IsParentBusyElsewhere()) {
    WriteNotWaitableWarning();
    // The failure is kept until the check below so that the warning is written first.
    RC = E_FAIL;
  }
  KOS_FATAL_CHECK(SUCCEEDED(RC));
  // Fills the mask that each pass of the loop polls. It is a member so that AddPlatformsWaited can
  // widen it during the wait.
  RC = GetPlatforms(_platformsWaited);
  KOS_FATAL_CHECK(SUCCEEDED(RC));
  if (RC == S_OK) {
    while (!IsCompleted()) {
      // Queued callbacks go first: this loop holds the main thread, so a task that depends on one
      // of them could not advance otherwise.
      KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks();
      bool somethingRead = false;
      const HRESULT pass = WaitForPlatforms(_platformsWaited, somethingRead);
      if (pass != S_OK) {
        KOSAsync::Trace trace("ASYNC");
        trace.StartNewTrace(KOSAsync::TraceWarning)
            << "Task WaitForPlatforms (platforms asked = " << _platformsWaited
            << ") returned S_FALSE and bSomethingRead=" << static_cast<unsigned char>(somethingRead)
            << KOSAsync::EoT();
        break;
      }
      // Sleeps only after a pass that read nothing; while data keeps coming the next pass starts
      // at once.
      if (!IsCompleted() && !somethingRead) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  _platformsWaited = 0;
  // Tested again because the loop may have been skipped or left early. A canceled task also counts
  // as success when the cancel-on-start setting is on.
  if (IsCompleted() || (KOSQvxVariables::CancelOnStartReentranceAndWait() && IsCanceled())) return S_OK;
  KOSAsync::Trace trace("ASYNC");
  trace.StartNewTrace(KOSAsync::TraceError) << "Task " << _id << " - " << GetDescription()
                                            << " is not completed but cannot be waited" << KOSAsync::EoT();
  return E_FAIL;
}

void KOSAsyncTask::OnListenedTaskCompleted(const KOSUuid&) {}

void KOSAsyncTask::SetParent(KOSAsyncTask* iParent)
{
  _parent = KOSPlxSR<KOSAsyncTask>(iParent);
}

KOSUnicodeString KOSAsyncTask::GetTraceName(bool iLeafOnly)
{
  // Labels are joined from the root down: Load under Session under Main gives Main\Session\Load.
  if (iLeafOnly || !_parent) return _traceLabel;
  return _parent->GetTraceName(false) + "\\" + _traceLabel;
}

void KOSAsyncTask::Complete(KOSAsyncTaskContextBase_NG& ioContext)
{
  // The text is set even when the callbacks are closed, so the caller's context still explains the
  // cancel.
  if (_endStatus == S_E_TASK_CANCEL_BY_USER)
    ioContext._ErrorText = KOSMsgCatalog::BuildMessage(kCatalog, "ASYNC_Task_End_CanceledByUser");
  else if (_endStatus == E_TASK_CANCEL_BY_PLATFORM)
    ioContext._ErrorText = KOSMsgCatalog::BuildMessage(kCatalog, "ASYNC_Task_End_AsyncPlatformError");
  if (_callbacksOpen) {
    _controller->OnTaskCompleted(ioContext);
    _completionSeen = true;
  }
}

void KOSAsyncTask::Progressed(KOSAsyncTaskContextBase_NG& ioContext)
{
  // Noted even when the callbacks are closed, so the destructor does not report a missing
  // progression.
  _progressionSeen = true;
  if (_callbacksOpen) _controller->OnTaskProgressed(ioContext);
}

void KOSAsyncTask::NotifyProgressed()
{
  KOSAsyncTaskContextBase_NG context;
  Progressed(context);
}

void KOSAsyncTask::OnRunning() { _ExecuteTaskListeners(AsyncTaskEvent_Running); }
void KOSAsyncTask::OnScheduled() { _ExecuteTaskListeners(AsyncTaskEvent_Scheduled); }
void KOSAsyncTask::OnProgressing() { _ExecuteTaskListeners(AsyncTaskEvent_Progressing); }
void KOSAsyncTask::OnProgressed() { _ExecuteTaskListeners(AsyncTaskEvent_Progressed); }
void KOSAsyncTask::OnCompleting() { _ExecuteTaskListeners(AsyncTaskEvent_Completing); }

void KOSAsyncTask::OnCompleted()
{
  if (AsyncChannelHasSinks()) {
    KOSAsync::Trace trace("ASYNC");
    if (trace.StartNewTrace(KOSAsync::TraceInfo).IsActive())
      trace << "Completed " << GetDescription() << " with status " << KOSAsyncTaskStatusHelpers::Convert(_endStatus)
            << KOSAsync::EoT();
  }
  _ExecuteTaskListeners(AsyncTaskEvent_Completed);
}

void KOSAsyncTask::_ExecuteTaskListeners(KOSAsyncTask_Event iEvent)
{
  // Leaves before building the context, which may fetch statistics and the result.
  if (_listeners.empty()) return;
  KOSAsyncTaskContextBase_NG context;
  GetContext(context, false);
  // A listener may be added while the others run: iterate over a copy.
  const std::vector<KOSPlxSR<KOSAsyncTaskListener>> listeners = _listeners;
  for (const KOSPlxSR<KOSAsyncTaskListener>& listener : listeners) {
    HRESULT hr = S_OK;
    switch (iEvent) {
      case AsyncTaskEvent_Scheduled: hr = listener->HandleTaskScheduled(context); break;
      case AsyncTaskEvent_Running: hr = listener->HandleTaskRunning(context); break;
      case AsyncTaskEvent_Completing: hr = listener->HandleTaskCompleting(context); break;
      case AsyncTaskEvent_Completed: hr = listener->HandleTaskCompleted(context); break;
      case AsyncTaskEvent_Progressing: hr = listener->HandleTaskProgressing(context); break;
      case AsyncTaskEvent_Progressed: hr = listener->HandleTaskProgressed(context); break;
    }
    // A failing listener is traced at most: the remaining ones still run and the task carries on.
    if (FAILED(hr) && KOSQvsXmlTraces::IsActive())
      KOSQvsXmlTraces::GetQvsErrorXmlTracer("KOSAsyncTask::_ExecuteTaskListeners", "QRW")
          << KOSUnicodeString("Listener execution failed") << EndXmlMessage;
  }
}

KOSAsync::Msg& operator<<(KOSAsync::Msg& ioMessage, const KOSAsyncTask* iTask)
{
  if (iTask == nullptr) return ioMessage << "Null_KOSAsyncTask";
  const KOSUnicodeString& label = iTask->GetTraceLabel();
  // An empty label or "NO_NAME" would not identify the task, so the description takes its place.
  if (!label.IsEmpty() && label.Compare(KOSUnicodeString("NO_NAME")) != 0) return ioMessage << label;
  return ioMessage << iTask->GetDescription();
}
