/*
 * Wraps one piece of work, given as a method on a counted object, a plain function or a task
 * object, so that it can run in the calling thread or on a pool worker. The constructor settles
 * which of the three it is, and running and cancelling branch on that choice from then on. RunSync
 * does the work on the spot and reports through the callback, while a pool worker calls RunWork
 * itself and the pool reports later. Both paths turn the end value into a request status with
 * StatusOf before the completion callback is called.
 */
#include "KOSAsyncBackgroundRequest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "KOSAsyncBackgroundTaskContext.h"
#include "KOSAsyncThreadPoolFactory.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"

namespace {

constexpr int kDefaultWorkers = 2;
constexpr int kMaxWorkers = 64;

// Progress of a synchronous run reaches the callback at once, in the running
// thread.
class SyncNotifier : public KOSAsyncBGTaskNotifier {
 public:
  // Holds both without counting references, so it must not outlive the RunSync call whose stack it
  // lives on.
  SyncNotifier(KOSAsyncBackgroundRequest& iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack)
      : _request(iRequest), _callBack(iCallBack)
  {
  }
  void NotifyProgress() override
  {
    // RunSync accepts a null callback and passes it on unchecked, so progress is simply dropped
    // here.
    if (!_callBack) return;
    KOSAsyncBackgroundTaskContext context;
    _callBack->OnTaskProgressed(_request.GetResult(context));
  }

 private:
  KOSAsyncBackgroundRequest& _request;
  KOSIAsyncTaskCompletionCallBackBase* _callBack;
};

}  // namespace

KOSAsyncBackgroundRequest::Params::Params(const Params& iOther)
    : KOSAsyncRequest::Params(iOther),
      Object(iOther.Object),
      Run(iOther.Run),
      Cancel(iOther.Cancel),
      StaticRun(iOther.StaticRun),
      StaticCancel(iOther.StaticCancel),
      Task(iOther.Task)
{
  // The pointers were copied raw above, so this copy takes its own references, which its
  // destructor gives back.
  if (Object) Object->AddRef();
  if (Task) Task->AddRef();
}

KOSAsyncBackgroundRequest::Params& KOSAsyncBackgroundRequest::Params::operator=(const Params& iOther)
{
  // New references are taken before old ones are dropped, so assigning an object to itself is
  // harmless: a count of 1 goes to 2 and back to 1, without reaching 0.
  if (iOther.Object) iOther.Object->AddRef();
  if (iOther.Task) iOther.Task->AddRef();
  if (Task) Task->Release();
  if (Object) Object->Release();
  Object = iOther.Object;
  Task = iOther.Task;
  Run = iOther.Run;
  Cancel = iOther.Cancel;
  StaticRun = iOther.StaticRun;
  StaticCancel = iOther.StaticCancel;
  return *this;
}

// Gives back one reference per non-null pointer, so code that fills Object or Task directly must
// add that reference first.
KOSAsyncBackgroundRequest::Params::~Params()
{
  Run = nullptr;
  Cancel = nullptr;
  StaticRun = nullptr;
  StaticCancel = nullptr;
  if (Task) Task->Release();
  if (Object) Object->Release();
}

KOSAsyncBackgroundRequest::KOSAsyncBackgroundRequest(const Params& iParams)
    : KOSAsyncRequest(KOSAsyncRequest_Background, KOSAsyncAnswer_Default, iParams), _params(iParams)
{
  // Object wins over StaticRun, and StaticRun over Task: with both Object and Task set, the
  // request is kObject and the task is not run.
  if (_params.Object) {
    if (!_params.Run) KOSFatalCheckFailed("NULL != _params.Run", __FILE__, __LINE__);
    _kind = kObject;
  } else if (_params.StaticRun) {
    _kind = kStatic;
  } else {
    if (!_params.Task) KOSFatalCheckFailed("NULL != _params.Task", __FILE__, __LINE__);
    _kind = kTask;
  }
}

// Unset gives 2, "12abc" gives 12, "-3" gives 2 and "200" is cut to 64.
int KOSAsyncBackgroundRequest::GetWorkerCountSetting()
{
  const char* text = KOSGetEnv("QVX_BG_MAX_THREADS");
  if (!text) return kDefaultWorkers;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // The leading decimal number, as the C library reads it; none, or a
  // negative one, keeps the default rather than a pool that never runs.
  if (!std::isdigit(static_cast<unsigned char>(*text)) && !(*text == '+' && std::isdigit(static_cast<unsigned char>(text[1]))))
    return kDefaultWorkers;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would turn
  // "4" into 64.
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  // No minus sign gets this far, so ERANGE can only mean too large; the cap also makes the cast to
  // int lossless.
  if (errno == ERANGE || value > kMaxWorkers) return kMaxWorkers;
  return static_cast<int>(value);
}

KOSIAsyncRequestsPlatformStrategy* KOSAsyncBackgroundRequest::CreatePlatformInstance(
    KOSAsyncRequestsPlatform_Type iType)
{
  if (iType != KOSAsyncPlatform_ThreadPool) return nullptr;
  return KOSAsyncCreateThreadPoolPlatform(GetWorkerCountSetting());
}

// Runs in the calling thread, whichever that is. Only a task receives the notifier, so the other
// two kinds cannot report progress through it.
KOSAsyncBGTask_EndValue KOSAsyncBackgroundRequest::RunWork(KOSAsyncBGTaskNotifier& iNotifier) const
{
  switch (_kind) {
    case kObject:
      return (_params.Object->*_params.Run)();
    case kStatic:
      return _params.StaticRun();
    case kTask:
    default:
      return _params.Task->Run(iNotifier);
  }
}

KOSAsyncRequest::Status KOSAsyncBackgroundRequest::StatusOf(KOSAsyncBGTask_EndValue iEnd)
{
  switch (iEnd) {
    case KOSAsyncBGTask_Success:
      return ENDED_OK;
    case KOSAsyncBGTask_Cancelled:
      return CANCELED_BY_USER;
    case KOSAsyncBGTask_FunctionalError:
      return FUNCTIONAL_ERROR;
    // Any end value not listed above counts as a system error.
    default:
      return SYSTEM_ERROR;
  }
}

void KOSAsyncBackgroundRequest::RunSync(KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  SyncNotifier notifier(*this, iCallBack);
  // The status is set even without a callback, and before GetResult fills the context for the
  // completion.
  SetRequestStatus(StatusOf(RunWork(notifier)));
  if (!iCallBack) return;
  KOSAsyncBackgroundTaskContext context;
  iCallBack->OnTaskCompleted(GetResult(context));
}

// Reports completion with a fresh context that GetResult has not filled; no work is run and the
// status stays as it is.
void KOSAsyncBackgroundRequest::ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  if (!iCallBack) return;
  KOSAsyncBackgroundTaskContext context;
  iCallBack->OnTaskCompleted(context);
}

bool KOSAsyncBackgroundRequest::HasCancel() const
{
  switch (_kind) {
    case kObject:
      return _params.Cancel != nullptr;
    case kStatic:
      return _params.StaticCancel != nullptr;
    // A task can be asked to stop through its own interface, so it needs no separate cancel
    // function.
    default:
      return true;
  }
}

// Object is null for the other two kinds, so look at Kind() first, as StopRequest does.
IUnknown& KOSAsyncBackgroundRequest::GetObjectAsRef() const
{
  KOS_NULL_CHECK(_params.Object);
  return *_params.Object;
}

KOSIAsyncBGTask& KOSAsyncBackgroundRequest::GetTaskAsRef() const
{
  KOS_NULL_CHECK(_params.Task);
  return *_params.Task;
}

KOSAsyncBackgroundContextExtension* KOSAsyncBackgroundContextExtension::Create(KOSAsyncTaskContextBase_NG* iCtxBase)
{
  KOS_FATAL_CHECK(iCtxBase);
  return new KOSAsyncBackgroundContextExtension;
}

// Nothing is copied from this extension: the clone is a new one, and the owner is only checked for
// null.
KOSAsyncTaskContextExtension* KOSAsyncBackgroundContextExtension::Clone(KOSAsyncTaskContextBase_NG& iOwner) const
{
  return Create(&iOwner);
}
