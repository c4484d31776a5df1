/*
 * Runs a single asynchronous request as a task. Start hands the request to the executor; at the
 * end Completing turns the request's status into the task's end status, and Completed takes the
 * statistics and drops the request. Since the task outlives its request, methods that may be
 * called late test _spAsyncRequest first. A task without a parent handles its own trace directory
 * and listener, while a child writes its traces under its parent's name.
 */
#include "KOSAsyncPhysicalTask.h"

#include <string>

#include <unistd.h>

#include "KOSAsyncRequestsExecutor.h"
#include "KOSAsyncStatistics.h"
#include "KOSAsyncTaskCompletionCallBackController.h"
#include "KOSAsyncTaskInContext.h"
#include "KOSAsyncTaskListener.h"
#include "KOSAsyncTraceDirectory.h"
#include "KOSFatalCheck.h"
#include "KOSPlxLogError.h"
#include "KOSQVXBinaryHelpers.h"
#include "KOSQVXComponentServicesTB.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"
#include "KOSVVSUtils.h"
#include "KOSZipWriter.h"

namespace {

// The flag set a start passes to the operation recorder.
constexpr std::uint64_t kStartRecorderFlags = 0x2000000000000ULL;

KOSUnicodeString Decimal(unsigned long long iValue)
{
  return KOSUnicodeString(std::to_string(iValue));
}

}  // namespace

KOSAsyncPhysicalTask::KOSAsyncPhysicalTask(const KOSUuid& iId, KOSAsyncRequest* ipAsyncRequest,
                                           KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                           const KOSUnicodeString& iName, const KOSUuid& iOwnerId)
    : KOSAsyncPhysicalTaskBase(iId, iCallBack, iOwnerId, iName, KOSUnicodeString()), _spAsyncRequest(ipAsyncRequest)
{
  KOS_NULL_CHECK(ipAsyncRequest);
  // A task name is passed on to the request, which must not have been named before. If it was, the
  // constructor asserts and returns early, so the request's listener is not attached either.
  if (!iName.IsEmpty()) {
    if (ipAsyncRequest->IsSetRequestNameCalled()) {
      __QvxAssertionFailed(__FILE__, __LINE__,
                           KOSUnicodeString("Physical task ") + iName + " made over a request already named " +
                               ipAsyncRequest->GetRequestName());
      return;
    }
    ipAsyncRequest->SetRequestName(iName);
  }
  // The request keeps its own reference on its listener; the task takes one.
  if (KOSAsyncTaskListener* listener = ipAsyncRequest->GetTaskListener()) {
    _requestListener = KOSPlxSR<KOSAsyncTaskListener>(listener);
    AddTaskListener(listener);
  }
}

KOSAsyncPhysicalTask::~KOSAsyncPhysicalTask() = default;

// A request status without a case of its own ends the task as E_TASK_SYST_ERROR.
KOSAsyncTaskStatus KOSAsyncPhysicalTask::EndStatusOf(KOSAsyncRequest::Status iStatus)
{
  switch (iStatus) {
    case KOSAsyncRequest::ENDED_OK: return S_TASK_OK;
    case KOSAsyncRequest::CANCELED_BY_USER: return S_E_TASK_CANCEL_BY_USER;
    case KOSAsyncRequest::FUNCTIONAL_ERROR: return E_TASK_FUNC_ERROR;
    case KOSAsyncRequest::SERVER_DISCONNECTED: return E_TASK_SERVER_DISCONNECTED;
    default: return E_TASK_SYST_ERROR;
  }
}

KOSAsyncRequestsExecutor& KOSAsyncPhysicalTask::GetExecutor()
{
  return *KOSAsyncRequestsExecutor::GetInstance();
}

bool KOSAsyncPhysicalTask::IsReadyToStart()
{
  return _asyncTaskState == AsyncTask_Created;
}

// Sets the flag on the task and on its request so that the two agree. It needs the request, so it
// belongs before Completed.
HRESULT KOSAsyncPhysicalTask::SetNotifyProgression(bool iNotify)
{
  KOSAsyncRequest& request = Request();
  KOSAsyncPhysicalTaskBase::SetNotifyProgression(iNotify);
  request.SetNotifyProgress(iNotify);
  return S_OK;
}

// Tells two refusals apart: E_FAIL while the task is not completed, E_NOT_FOUND when it completed
// without statistics. On success the caller owns one reference.
HRESULT KOSAsyncPhysicalTask::GetStatistics(KOSAsyncStatistics*& oStatistics)
{
  if (oStatistics != nullptr) return E_INVALIDARG;
  if (!IsCompleted()) return E_FAIL;
  if (!_statistics) return E_NOT_FOUND;
  oStatistics = _statistics.get();
  oStatistics->AddRef();
  return S_OK;
}

void KOSAsyncPhysicalTask::Completing()
{
  // Only a running task takes its end status from the request; one that ends from another state,
  // such as a cancel before the start, keeps the status it already has. This comes before the base
  // class call so that the status is in place by then.
  if (_asyncTaskState == AsyncTask_Running && _spAsyncRequest)
    SetEndStatus(EndStatusOf(_spAsyncRequest->GetStatus()));
  KOSAsyncPhysicalTaskBase::Completing();
  // A child's traces lie under its parent's name, so the rest is for tasks without a parent.
  // OnRunning starts the listener under the same condition.
  if (_parent) return;
  PackTraceDirectory();
  if (_requestListener) {
    _requestListener->EndTracing();
    _requestListener.Reset();
  }
}

void KOSAsyncPhysicalTask::PackTraceDirectory()
{
  // A request without a trace directory of its own has nothing to pack: its
  // directory would be the whole trace root. Asked first: most have none,
  // and the root costs a look at the settings.
  if (!_spAsyncRequest || _spAsyncRequest->GetTraceDirectory().IsEmpty()) return;
  const std::string root = KOSAsyncTraceDirectory::GetRoot();
  if (root.empty()) return;
  // The order matters: the trace directory comes first and the parent task id, if there is one,
  // after it. The last name is also the one given to the zip below.
  std::vector<KOSUnicodeString> names{_spAsyncRequest->GetTraceDirectory()};
  if (!_spAsyncRequest->GetParentTaskId().IsEmpty()) names.push_back(_spAsyncRequest->GetParentTaskId());
  std::string directory;
  if (FAILED(KOSAsyncTraceDirectory::Build(root, names, "", directory))) return;
  int fd = -1;
  if (FAILED(KOSAsyncTraceDirectory::OpenDirectory(root, directory, fd))) return;
  // A task that did not succeed leaves its directory as it is, unpacked.
  if (_endStatus == S_TASK_OK) {
    bool packed = false;
    {
      // The inner block ends the writer's life before the descriptor is closed and the directory
      // removed.
      KOSZipWriter zip;
      packed = SUCCEEDED(zip.Create(directory + ".zip")) &&
               SUCCEEDED(zip.AddDirectory(fd, KOSAsyncTraceDirectory::Component(names.back()))) &&
               SUCCEEDED(zip.Close());
      // A writer dropped unclosed leaves no zip file behind.
    }
    ::close(fd);
    if (packed) KOSAsyncTraceDirectory::Remove(root, directory);
    return;
  }
  ::close(fd);
}

void KOSAsyncPhysicalTask::Completed()
{
  KOSAsyncPhysicalTaskBase::Completed();
  if (_spAsyncRequest && !_statistics) {
    // The request hands over one reference, as tasks do.
    KOSAsyncStatistics* statistics = nullptr;
    // Adopt takes over the reference received here without adding another.
    if (SUCCEEDED(_spAsyncRequest->GetStatistics(statistics)) && statistics != nullptr)
      _statistics = KOSPlxSR<KOSAsyncStatistics>::Adopt(statistics);
  }
  // The request goes last, as its statistics can no longer be reached after this.
  _spAsyncRequest.Reset();
}

// Settles where the request writes its traces before the base class goes on. Under a parent it
// gets the parent's trace name and id. Without a parent but with a listener it gets the task's own
// trace name and an empty parent id, so PackTraceDirectory adds no second name. With neither, no
// directory is set here.
void KOSAsyncPhysicalTask::OnRunning()
{
  KOSAsyncRequest& request = Request();
  if (_parent) {
    request.SetTraceDirectory(_parent->GetTraceName(false),
                              KOSQVXBinaryHelpers::Convert(_parent->GetId(), 16, KOSUnicodeString("invalig logical task")));
  } else if (_requestListener) {
    unsigned int counter = KOSVVSUtils::GetTraceCounterAsUInt32(request.IsTraceCounterIncremented());
    _requestListener->StartTracing();
    InitTraceCounter(&counter, false);
    request.SetTraceDirectory(GetTraceName(false), KOSUnicodeString());
    const std::string root = KOSAsyncTraceDirectory::GetRoot();
    std::string stackFile;
    // The stack is dumped only if there is a trace root and the file's slot passes its check;
    // otherwise the dump is skipped and the task runs on.
    if (!root.empty() &&
        SUCCEEDED(KOSAsyncTraceDirectory::Build(root, {request.GetTraceDirectory()}, ".stacktrace", stackFile)) &&
        SUCCEEDED(KOSAsyncTraceDirectory::CheckFileSlot(root, stackFile)))
      KOSQvsXmlTraces::DumpStack(KOSUnicodeString(stackFile), -1);
  }
  KOSAsyncPhysicalTaskBase::OnRunning();
}

// A physical task offers just itself and checks nothing; a logical parent has already passed over
// completed children before it asks.
HRESULT KOSAsyncPhysicalTask::GetTasksToLaunch(KOSAsyncTaskList& oTasks)
{
  oTasks.emplace_back(this);
  return S_OK;
}

// What happens depends on how far the task has come. When running, the executor is asked to stop
// the request and its result is returned. Before that, with callbacks still open, a cancel by the
// platform is at most logged, while another kind of cancel calls the request's completion
// callback. In the remaining cases the answer is S_OK while the request is held and E_FAIL once it
// is gone.
HRESULT KOSAsyncPhysicalTask::CancelExecution(bool, KOSAsyncTask*)
{
  if (_asyncTaskState == AsyncTask_Running) {
    const HRESULT rc = GetExecutor().Stop(Request());
    if (FAILED(rc)) {
      KOSAsync::Trace trace("ASYNC");
      trace.StartNewTrace(KOSAsync::TraceWarning) << static_cast<const KOSAsyncTask*>(this) << "  has failed to cancel"
                                                  << KOSAsync::EoT();
    }
    return rc;
  }
  if (_spAsyncRequest && _callbacksOpen) {
    if (_endStatus == E_TASK_CANCEL_BY_PLATFORM) {
      if (_controller) {
        // The type is copied into a local so that the lambda captures a plain value and not the
        // request.
        const KOSAsyncRequest_Type type = _spAsyncRequest->GetType();
        KOSPlx::LogError(0, __FILE__, __LINE__, "ASYNC_CANCEL_CALLBACK", [type] {
          return "Task cancelled by platform and completion callback called on async request of type = " +
                 KOSAsyncTaskStatusHelpers::Type2String(type).ConvertToUTF8();
        });
      }
    } else {
      // Keeps the request while the caller's completion runs.
      const KOSPlxSR<KOSAsyncRequest> request = _spAsyncRequest;
      request->ExtendedContextCallBack(_controller.get());
    }
    return S_OK;
  }
  return _spAsyncRequest ? S_OK : E_FAIL;
}

HRESULT KOSAsyncPhysicalTask::GetPlatforms(unsigned int& ioMask)
{
  KOSAsyncRequest& request = Request();
  // The platform type is read again after this check, so a platform that the check sets on the
  // request gets into the mask.
  if (request.GetPlatormType() == KOSAsyncPlatform_None) GetExecutor().IsPlatformWorking(request);
  ioMask |= static_cast<unsigned int>(request.GetPlatormType());
  return S_OK;
}

KOSAsyncTaskContextBase_NG& KOSAsyncPhysicalTask::FillContext(KOSAsyncTaskContextBase_NG& ioContext, bool iSkipResult)
{
  // The flags are set after GetResult, so they hold whatever the request wrote into the context.
  if (!iSkipResult && _spAsyncRequest) _spAsyncRequest->GetResult(ioContext);
  ioContext._IsPhysicalTask = true;
  ioContext._IsTasksBuilder = false;
  return ioContext;
}

KOSUnicodeString KOSAsyncPhysicalTask::GetSpecificDescription() const
{
  KOSUnicodeString text("PhysicalTask - requestId: ");
  // The description can still be asked for once Completed has dropped the request.
  if (!_spAsyncRequest) return text + "NotDefined";
  KOSAsyncRequest& request = *_spAsyncRequest;
  return text + Decimal(request.GetId()) + " name:" + request.GetRequestName() + " reqType: " +
         KOSUnicodeString(std::to_string(static_cast<int>(request.GetType()))) + " platform: " +
         KOSUnicodeString(std::to_string(static_cast<int>(request.GetWorkablePlatform())));
}

bool KOSAsyncPhysicalTask::CanStart()
{
  return GetExecutor().HasAvailableExecutionUnits(Request());
}

const void* KOSAsyncPhysicalTask::GetUnitsOwner()
{
  return GetExecutor().GetPlatform(Request());
}

HRESULT KOSAsyncPhysicalTask::IsAsync()
{
  return GetExecutor().IsSynchronous(Request());
}

// Checks the platform, launches the task and executes the request. A platform that is not working
// gives E_FAIL before Launch is reached. If Execute fails, the task is already launched, so it is
// completed here with an error status.
HRESULT KOSAsyncPhysicalTask::Start()
{
  // A synchronous run completes the task inside Execute, which drops the
  // request and may drop the manager's reference on the task.
  const KOSPlxSR<KOSAsyncPhysicalTask> self(this);
  const KOSPlxSR<KOSAsyncRequest> request(&Request());

  // Recording is optional: without a tools factory, or when creation fails, the pointer stays null
  // and the steps that use it are skipped.
  KOSIQvxOperationRecorder* recorder = nullptr;
  if (KOSIQvxComponentServices* tools = KOSQVXComponentServicesTB::GetToolsFactory()) {
    if (FAILED(tools->CreateOperationRecorder(recorder))) recorder = nullptr;
  }
  KOSAsyncTaskInContext inContext(_id);
  HRESULT rc = S_OK;
  if (FAILED(GetExecutor().IsPlatformWorking(*request))) {
    KOSAsync::Trace trace("ASYNC");
    trace.StartNewTrace(KOSAsync::TraceError) << "KOSAsyncPhysicalTask::Start platform not working for current request "
                                              << GetDescription() << KOSAsync::EoT();
    rc = E_FAIL;
  } else {
    // Launch must come first, because Execute may complete the task before it returns.
    Launch();
    rc = GetExecutor().Execute(*request, _controller.get());
    if (FAILED(rc)) {
      KOSAsync::Trace trace("ASYNC");
      trace.StartNewTrace(KOSAsync::TraceError)
          << "KOSAsyncPhysicalTask::Start Failure AsyncRequestsExecutor to execute request. " << GetDescription()
          << KOSAsync::EoT();
      // The status is set before Complete so that the task ends as failed. The result is read
      // through the local reference, which stays valid even if the task has dropped its own.
      SetEndStatus(E_TASK_SYST_ERROR);
      KOSAsyncTaskContextBase_NG context;
      request->GetResult(context);
      Complete(context);
    }
    if (recorder != nullptr) recorder->SetOperationFlags(kStartRecorderFlags);
  }
  if (recorder != nullptr) {
    // The result is recorded for a refused platform too, whereas the flags above are set only when
    // Execute was called.
    recorder->SetOperationResult(rc);
    recorder->Release();
  }
  inContext.UnsetTaskId();
  return rc;
}
