/*
 * Turns a stream of added elements into tasks. Elements collect in a splittable request; once
 * there are enough, or a flush is asked for, GetTasksToLaunch cuts it into sub-requests, makes a
 * task from each through the creator function and keeps the ids in _tasksBuiltArray. AddElements,
 * Flush and Complete do not build tasks themselves but ask the manager to schedule the builder,
 * and only while it is running. _bFlush and _bComplete remember wishes made earlier, which Start
 * picks up. With _WaitForBuiltTasks, completion is held back until OnListenedTaskCompleted has
 * counted the built tasks as finished.
 */
#include "KOSAsyncTasksBuilder.h"

#include "KOSAsyncLogicalTaskBase.h"
#include "KOSAsyncSplittableRequest.h"
#include "KOSAsyncTasksBuilderStatistics.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksPrivateServices.h"
#include "KOSFatalCheck.h"
#include "KOSQVXBinaryHelpers.h"
#include "KOSPlxVector.h"

AsyncTasksBuilderSettings::AsyncTasksBuilderSettings()
    : AsyncTasksBuilderSettings(AsyncBuilderDuplicateElements_Default, false, false, false, "No Name")
{
}

AsyncTasksBuilderSettings::AsyncTasksBuilderSettings(AsyncBuilderDuplicateElements iDuplicateElements,
                                                     bool iNotifyProgression, bool iWaitForBuiltTasks,
                                                     bool iCancelBuiltTasks, const KOSUnicodeString& iName)
    : _DuplicateElements(iDuplicateElements),
      _NotifyProgression(iNotifyProgression),
      _WaitForBuiltTasks(iWaitForBuiltTasks),
      _CancelBuiltTasks(iCancelBuiltTasks),
      _Name(iName)
{
}

// _Name is left out of the comparison: two settings that differ only by name are equal.
bool AsyncTasksBuilderSettings::operator==(const AsyncTasksBuilderSettings& iOther) const
{
  return _DuplicateElements == iOther._DuplicateElements && _NotifyProgression == iOther._NotifyProgression &&
         _WaitForBuiltTasks == iOther._WaitForBuiltTasks && _CancelBuiltTasks == iOther._CancelBuiltTasks;
}

namespace {

// The physical task's request argument: the splittable request, or the
// fatal check before the physical task's own on a null one.
KOSAsyncRequest* CheckedRequest(KOSAsyncSplittableRequest* iRequest)
{
  if (iRequest == nullptr) KOSFatalCheckFailed("!!_spSplittableRequest", __FILE__, __LINE__);
  return iRequest;
}

}  // namespace

KOSAsyncTasksBuilder::KOSAsyncTasksBuilder(const KOSUuid& iId, const AsyncTasksBuilderSettings& iSettings,
                                           TaskCreator iTaskCreator, KOSAsyncSplittableRequest* iRequest,
                                           KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                           const KOSUnicodeString& iName)
    : KOSAsyncPhysicalTask(iId, CheckedRequest(iRequest), iCallBack, iName, KOSUuid::Null()),
      _pTasksFactoryFct(iTaskCreator),
      _piAsyncTaskCompletionCallBack(iCallBack),
      _settings(iSettings),
      _spSplittableRequest(iRequest)
{
  if (iCallBack == nullptr) KOSFatalCheckFailed("NULL != _piAsyncTaskCompletionCallBack", __FILE__, __LINE__);
  if (iTaskCreator == nullptr) KOSFatalCheckFailed("NULL != _pTasksFactoryFct", __FILE__, __LINE__);
  const HRESULT RC = _spSplittableRequest->SetDuplicateElements(_settings._DuplicateElements);
  KOS_FATAL_CHECK(SUCCEEDED(RC));
}

KOSAsyncTasksBuilder::~KOSAsyncTasksBuilder() = default;

void KOSAsyncTasksBuilder::Line(KOSAsync::TracePriority iPriority, const char* iText)
{
  KOSAsync::Trace trace("ASYNC");
  trace.StartNewTrace(iPriority) << this << iText << KOSAsync::EoT();
}

HRESULT KOSAsyncTasksBuilder::AddElements(void* iElements)
{
  // _bComplete means completion was requested and is still pending; the builder refuses input from
  // then on, not only once completed.
  if (IsCompleted() || _bComplete) return E_FAIL;
  if (FAILED(_spSplittableRequest->AddElements(iElements))) return E_FAIL;
  // Before the builder runs, elements only pile up, and Start repeats this test after Launch. When
  // scheduling fails the elements stay in the request, so E_FAIL does not prove they were refused.
  if (GetState() == AsyncTask_Running && IsReadyToStart() &&
      FAILED(KOSAsyncTasksManager::GetInstance().TasksBuilderScheduler(*this)))
    return E_FAIL;
  return S_OK;
}

HRESULT KOSAsyncTasksBuilder::OverwriteWhereClause(void* iClause)
{
  if (IsCompleted() || _bComplete) return E_FAIL;
  if (FAILED(_spSplittableRequest->OverwriteWhereClause(iClause))) return E_FAIL;
  if (GetState() == AsyncTask_Running && IsReadyToStart() &&
      FAILED(KOSAsyncTasksManager::GetInstance().TasksBuilderScheduler(*this)))
    return E_FAIL;
  return S_OK;
}

HRESULT KOSAsyncTasksBuilder::Flush()
{
  if (IsCompleted()) {
    Line(KOSAsync::TraceWarning, " cannot be flushed when completed");
    return S_FALSE;
  }
  // Kept until GetTasksToLaunch consumes it, so a flush requested before the builder runs is not
  // lost.
  _bFlush = true;
  if (GetState() == AsyncTask_Running && IsReadyToStart())
    return KOSAsyncTasksManager::GetInstance().TasksBuilderScheduler(*this);
  return S_OK;
}

void KOSAsyncTasksBuilder::CompleteWithResult()
{
  if (!_spSplittableRequest) KOSFatalCheckFailed("NULL != pRequest", __FILE__, __LINE__);
  KOSAsyncTaskContextBase_NG context;
  _spSplittableRequest->GetResult(context);
  KOSAsyncTask::Complete(context);
  // Released last: GetTasksToLaunch needs the callback for the tasks it creates, and OnCompleting
  // can still schedule leftover elements.
  _piAsyncTaskCompletionCallBack.Reset();
}

// In waiting mode the first call marks the builder closed and flushes; a second call while that is
// pending gets E_FAIL. Without waiting, a running builder completes at once, whatever the built
// tasks are doing. A builder that is neither running nor canceled just stores the wish in
// _bComplete.
HRESULT KOSAsyncTasksBuilder::Complete()
{
  if (IsTerminated()) {
    Line(KOSAsync::TraceWarning, " has already been completed_3");
    return S_FALSE;
  }
  if (_settings._WaitForBuiltTasks) {
    if (_bComplete) {
      Line(KOSAsync::TraceWarning, " has already been completed_1");
      return E_FAIL;
    }
    _bComplete = true;
    HRESULT RC = S_OK;
    if (IsCompleted()) {
      Line(KOSAsync::TraceWarning, " cannot be flushed when completed");
      RC = S_FALSE;
    } else {
      _bFlush = true;
      if (GetState() == AsyncTask_Running && IsReadyToStart())
        RC = KOSAsyncTasksManager::GetInstance().TasksBuilderScheduler(*this);
    }
    // Compared after scheduling, so ids added by the flush count. With 3 built and 2 finished the
    // call returns here, and the third OnListenedTaskCompleted ends the builder; with 3 of 3 it
    // falls through and goes on to complete.
    if (_completedBuiltTasks < _tasksBuiltArray.Size()) return FAILED(RC) ? E_FAIL : S_OK;
  }
  if (!IsCompleted()) {
    if (GetState() != AsyncTask_Running && !IsCanceled()) {
      _bComplete = true;
      return S_OK;
    }
    _bFlush = true;
    // Cleared before completing because GetTasksToLaunch builds nothing in non-waiting mode while
    // _bComplete is set; together with _bFlush this lets OnCompleting turn the remaining elements
    // into tasks.
    _bComplete = false;
    CompleteWithResult();
    return S_OK;
  }
  Line(KOSAsync::TraceWarning, " has already been completed_2");
  return E_FAIL;
}

void KOSAsyncTasksBuilder::OnListenedTaskCompleted(const KOSUuid& iCompletedId)
{
  if (_tasksBuiltArray.Locate(iCompletedId) < 1)
    KOSFatalCheckFailed("_tasksBuiltArray.Locate(iCompletedTaskID) >= 1", __FILE__, __LINE__);
  ++_completedBuiltTasks;
  // With 3 ids the first two calls stop at 1 < 3 and 2 < 3. The third also stops if completion has
  // not been requested, since more elements may still arrive.
  if (_completedBuiltTasks < _tasksBuiltArray.Size() || !_bComplete) return;
  // The null id is the placeholder from Start and must not show up among the built ids.
  if (iCompletedId.IsNull()) _tasksBuiltArray.RemoveValue(iCompletedId);
  _bComplete = false;
  CompleteWithResult();
}

bool KOSAsyncTasksBuilder::IsReadyToStart()
{
  if (GetState() == AsyncTask_Created) return true;
  // Tested before _bFlush, so a pending flush does not make a canceled builder ready again.
  if (IsCanceled()) return false;
  if (_bFlush) return true;
  return _spSplittableRequest->IsEnoughElements();
}

bool KOSAsyncTasksBuilder::CanBeWaited()
{
  return GetLifeCycle() == AsyncTask_BasicLife && (IsCompleted() || _bComplete);
}

bool KOSAsyncTasksBuilder::IsOpenToNewTasks() { return !IsCompleted() && !_bComplete; }

HRESULT KOSAsyncTasksBuilder::GetStatistics(KOSAsyncStatistics*& oStatistics)
{
  // A non-null pointer is refused so that a reference the caller holds is not overwritten. On
  // success the caller owns the reference added below.
  if (oStatistics != nullptr) return E_INVALIDARG;
  if (!IsCompleted()) return E_FAIL;
  // Made once and kept, so that a context's pointer to it stays valid while
  // the builder lives.
  if (!_statistics) {
    const KOSUnicodeString name = KOSQVXBinaryHelpers::Convert(GetId(), 16, KOSUnicodeString());
    _statistics = KOSPlxSR<KOSAsyncTasksBuilderStatistics>(new KOSAsyncTasksBuilderStatistics(name, "Tasks Builder"));
    _statistics->SetCreatedRequestsCount(_createdRequests);
    _statistics->SetBuilderName(_settings._Name);
  }
  oStatistics = _statistics.get();
  oStatistics->AddRef();
  return S_OK;
}

void KOSAsyncTasksBuilder::Completing()
{
  SetEndStatus(S_TASK_OK);
  KOSAsyncPhysicalTask::Completing();
}

void KOSAsyncTasksBuilder::OnCompleting()
{
  if (!IsCanceled()) KOSAsyncTasksManager::GetInstance().TasksBuilderScheduler(*this);
  KOSAsyncPhysicalTask::OnCompleting();
}

HRESULT KOSAsyncTasksBuilder::GetTasksToLaunch(KOSAsyncTaskList& oTasks)
{
  if (GetState() == AsyncTask_Created) oTasks.emplace_back(this);
  if (_bComplete && !_settings._WaitForBuiltTasks) return S_OK;
  KOSAsyncTask* parent = GetParent();
  // The elements and _bFlush are left untouched, so a later call can still build from them.
  if (parent != nullptr && parent->GetMarkedChild() == this) return S_OK;
  if (!_bFlush && !_spSplittableRequest->IsEnoughElements()) return S_OK;

  KOSPlxVector<KOSAsyncRequest> subRequests;
  HRESULT RC = _spSplittableRequest->GetSubRequests(subRequests, _bFlush);
  // One flush covers one split, whether or not GetSubRequests succeeded.
  _bFlush = false;
  KOSPlxArray<KOSUuid> newIds;
  if (SUCCEEDED(RC)) {
    if (_pTasksFactoryFct == nullptr || !_piAsyncTaskCompletionCallBack)
      KOSFatalCheckFailed("NULL != _pTasksFactoryFct && NULL != _piAsyncTaskCompletionCallBack", __FILE__, __LINE__);
    KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
    auto* logicalParent = dynamic_cast<KOSAsyncLogicalTaskBase*>(parent);
    for (const KOSPlxSR<KOSAsyncRequest>& subRequest : subRequests) {
      KOSAsyncTasksFactory_NG factory;
      const KOSUuid newId = (factory.*_pTasksFactoryFct)(*subRequest, *_piAsyncTaskCompletionCallBack, GetId());
      if (newId.IsNull()) KOSFatalCheckFailed("KOSAsyncTaskID_Null != NewTaskID", __FILE__, __LINE__);
      KOSPlxSR<KOSAsyncTask> newTask;
      manager.GetAsyncTaskObject(newId, newTask);
      if (!newTask) KOSFatalCheckFailed("!!spNewTask", __FILE__, __LINE__);
      KOSAsyncTask_Type type = AsyncTaskType_None;
      if (manager.IsAsyncTaskExisting(newId, type) != S_OK)
        KOSFatalCheckFailed("S_OK == Manager.IsAsyncTaskExisting(NewTaskID, AsyncTaskType)", __FILE__, __LINE__);
      if (newTask->GetOwnerId() != GetId())
        KOSFatalCheckFailed("spNewTask->GetAsyncBuilderID() == GetId()", __FILE__, __LINE__);
      {
        KOSAsync::Trace trace("ASYNC");
        trace.StartNewTrace(KOSAsync::TraceInfo) << this << " has generated " << newTask.get() << " "
                                                 << subRequest.get() << KOSAsync::EoT();
      }
      HRESULT added = S_OK;
      if (logicalParent != nullptr) added = RC = logicalParent->AddChild(newTask.get(), this);
      if (SUCCEEDED(added) && _settings._WaitForBuiltTasks) {
        // Without this registration the task's end would not be counted in _completedBuiltTasks,
        // and a waiting builder would stay open.
        const HRESULT listened = manager.ListenTaskCompletion(GetId(), newId);
        KOS_FATAL_CHECK(SUCCEEDED(listened));
      }
      newIds.Append(newId);
      ++_createdRequests;
      // With a parent, the call on the root after the loop gathers the launchable tasks once for
      // all new tasks instead.
      if (parent == nullptr) RC = newTask->GetTasksToLaunch(oTasks, false);
      newTask->SetNotifyProgression(_settings._NotifyProgression);
    }
    if (parent != nullptr && !IsCompleted()) {
      KOSAsyncTask* root = GetRootTask();
      if (root == nullptr) KOSFatalCheckFailed("NULL != pLastParent", __FILE__, __LINE__);
      RC = root->GetTasksToLaunch(oTasks, false);
    }
  }
  _tasksBuiltArray.Append(newIds);
  if (IsProgressionNotified()) {
    KOSAsyncTaskContextBase_NG context;
    GetContext(context, false);
    // _TaskIds gets just this round's ids; FillContext supplies the full list in _BuiltTaskIds.
    context._TaskIds.Append(newIds);
    Progressed(context);
  }
  return RC;
}

HRESULT KOSAsyncTasksBuilder::CancelExecution(bool, KOSAsyncTask* iParent)
{
  if (iParent != nullptr && IsParentBusyElsewhere() && iParent->GetLifeCycle() == AsyncTask_BasicLife) {
    Line(KOSAsync::TraceWarning, " cannot be canceled by user");
    return E_FAIL;
  }
  // Tasks built under a logical parent are attached to that parent, so only a builder on its own
  // cancels them from here.
  if (_settings._CancelBuiltTasks && GetParent() == nullptr) {
    // The manager's cancel without force and not by the platform.
    KOSAsyncTasksPrivateServices services;
    for (const KOSUuid& id : _tasksBuiltArray)
      if (!id.IsNull()) services.CancelAsyncTask(id, false);
  }
  // Completion is already pending, and Complete would answer E_FAIL; OnListenedTaskCompleted ends
  // the builder.
  if (_settings._WaitForBuiltTasks && _bComplete) return S_OK;
  return Complete();
}

HRESULT KOSAsyncTasksBuilder::GetPlatforms(unsigned int& ioMask)
{
  // ioMask stays as given when built tasks are not waited for or the builder has a parent.
  // Otherwise the ids add to it in turn until one fails.
  if (!_settings._WaitForBuiltTasks || GetParent() != nullptr) return S_OK;
  KOSAsyncTasksManager& manager = KOSAsyncTasksManager::GetInstance();
  for (const KOSUuid& id : _tasksBuiltArray) {
    const HRESULT RC = manager.GetPlatformsUsed(id, ioMask);
    if (FAILED(RC)) return RC;
  }
  return S_OK;
}

KOSAsyncTaskContextBase_NG& KOSAsyncTasksBuilder::FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult)
{
  KOSAsyncPhysicalTask::FillContext(ioContext, iSkipResult);
  ioContext._IsTasksBuilder = true;
  // Set, not appended: the controller fills a progression's context again.
  ioContext._BuiltTaskIds = _tasksBuiltArray;
  ioContext._AllBuiltTasksCompleted = IsCompleted() && _completedBuiltTasks >= _tasksBuiltArray.Size();
  return ioContext;
}

HRESULT KOSAsyncTasksBuilder::Start()
{
  HRESULT RC = S_OK;
  Launch();
  if (GetState() == AsyncTask_Running && IsReadyToStart() &&
      FAILED(KOSAsyncTasksManager::GetInstance().TasksBuilderScheduler(*this)))
    RC = E_FAIL;
  if (!_settings._WaitForBuiltTasks && _bComplete) {
    if (FAILED(Complete())) RC = E_FAIL;
  } else if (_settings._WaitForBuiltTasks && _bComplete && _tasksBuiltArray.IsEmpty()) {
    // With nothing built, no task would ever report its end. The null id stands in for one: the
    // array size becomes 1, the counter goes from 0 to 1, and OnListenedTaskCompleted finds them
    // equal, removes the id and completes.
    _tasksBuiltArray.Append(KOSUuid::Null());
    OnListenedTaskCompleted(KOSUuid::Null());
  }
  return RC;
}
