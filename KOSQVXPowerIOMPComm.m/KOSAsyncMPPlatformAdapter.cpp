/*
 * Runs asynchronous requests through KOSQvxAsyncServices, within a limited number of execution
 * units. ExecuteRequest takes a unit and passes the request on by its type; the chosen method
 * stores a completion in _pending and gives the service a notifier that shares it. The end is
 * reported either by that notifier or by _CompleteIfFinished, which looks at the result's state,
 * and whichever comes first wins. Complete then sets the request's status, has the platform drop
 * the completion and take the unit back, and tells the task's callback. The order matters, since
 * the service may finish inside the very call that starts it.
 */
#include "KOSAsyncMPPlatformAdapter.h"

#include "KOSAsyncStreamedRequest.h"
#include "KOSAsyncTaskCompletionCallBackAdapter.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncVVSRequestBase.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSIPLMTaskMP.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSNuxXmlElement.h"
#include "KOSPlxLogError.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxAsyncServices.h"
#include "KOSQvxPLMQLAsyncCallBackNotifier.h"
#include "KOSQvxPowerIOMPOrderMsgs.h"
#include "KOSQvxVariables.h"

namespace {

constexpr int kDevDebug = AsyncTraceLevel_Dev | AsyncTraceLevel_Debug;  // 0x208

void XmlError(const char* iTitle, const char* iText)
{
  if (!KOSQvsXmlTraces::IsActive().load()) return;
  KOSQvsXmlTraces::GetQvsXmlTracer(KOSUnicodeString(iTitle), KOSUnicodeString("Error"), InfoMessage(), 0,
                                   KOSUnicodeString("QRW"))
      << KOSUnicodeString(iText) << EndXmlMessage;
}

void Monitor(const char* iText)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevDebug, KOSQvxAsyncMonitorString("VORNA: ") + iText, 0);
}

// S_FALSE counts as success for SUCCEEDED, so the code is compared exactly: S_OK is a normal end,
// S_FALSE a cancellation, and anything else an error.
KOSAsyncRequest::Status StatusOf(KOSIQvxAsyncResult& iResult)
{
  const HRESULT success = iResult.IsSuccess();
  if (success == S_OK) return KOSAsyncRequest::ENDED_OK;
  if (success == S_FALSE) return KOSAsyncRequest::CANCELED_BY_USER;
  return KOSAsyncRequest::FUNCTIONAL_ERROR;
}

}  // namespace

// What both adapters share: the platform, the task's callback and the
// request, and whether the transaction was completed already.
class KOSAsyncMPCompletion : public KOSBaseUnknown {
 public:
  // Takes its own references on the callback and the request, so both last until a late end. The
  // platform is held without one, which is why its destructor has to call Forget.
  KOSAsyncMPCompletion(KOSAsyncMPPlatformAdapter* iPlatform, KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                       KOSAsyncRequest* iRequest)
      : _platform(iPlatform), _callBack(iCallBack), _request(iRequest)
  {
    KOS_NULL_CHECK(_platform);
    KOS_NULL_CHECK(_callBack);
    KOS_NULL_CHECK(_request);
    _callBack->AddRef();
    _request->AddRef();
  }

  KOSAsyncRequest* Request() const { return _request; }
  KOSIAsyncTaskCompletionCallBackBase* CallBack() const { return _callBack; }
  bool IsDone() const { return _done; }
  // After this a late end still sets the status and reaches the callback, but gives no unit back.
  void Forget() { _platform = nullptr; }

  // The status, the unit, then the task's completion (iVVS: with the
  // result's error text, through OnTaskCompleted).
  void Complete(KOSIQvxAsyncResult& iResult, bool iVVS)
  {
    // The notifier and _CompleteIfFinished can both report the same end. The flag is set before
    // any call out of here, so a nested call also finds it set.
    if (_done) return;
    _done = true;
    KOSPlxSR<KOSAsyncMPCompletion> self(this);  // the platform's reference goes below
    // The status comes first so that the callbacks below see the final one.
    _request->SetRequestStatus(StatusOf(iResult));
    // Frees the slot and the unit before the task is told, so a callback that starts another
    // request finds room for it.
    if (_platform) _platform->_Completed(this);
    if (!iVVS) {
      // Requests other than VVS deliver their outcome to the callback themselves.
      _request->ExtendedContextCallBack(_callBack);
      return;
    }
    KOSAsyncTaskContextBase_NG context;
    KOSUnicodeString text;
    // The error text stays unset when the result has none to give; GetResult then adds the
    // request's own part to the same context.
    if (SUCCEEDED(iResult.GetErrorMsg(text))) context._ErrorText = text;
    _request->GetResult(context);
    _callBack->OnTaskCompleted(context);
  }

 protected:
  ~KOSAsyncMPCompletion() override
  {
    _callBack->Release();
    _request->Release();
  }

 private:
  KOSAsyncMPPlatformAdapter* _platform;  // not owned; null once the platform is gone
  KOSIAsyncTaskCompletionCallBackBase* _callBack;  // one reference
  KOSAsyncRequest* _request;                       // one reference
  bool _done = false;
};

// --- completion adapters -----------------------------------------------------

KOSAsyncTaskCompletionCallBackAdapter::KOSAsyncTaskCompletionCallBackAdapter(KOSAsyncMPCompletion* iCompletion)
    : _completion(iCompletion)
{
  // Shares a completion that already exists, as the platform's methods do, and so needs a
  // reference of its own.
  KOS_NULL_CHECK(_completion);
  _completion->AddRef();
}

// Here the adapter creates the completion and keeps the creation reference, hence no AddRef. Such
// a completion is not in the platform's _pending.
KOSAsyncTaskCompletionCallBackAdapter::KOSAsyncTaskCompletionCallBackAdapter(
    KOSAsyncMPPlatformAdapter* iPlatform, KOSIAsyncTaskCompletionCallBackBase* iCallBack, KOSAsyncRequest* iRequest)
    : _completion(new KOSAsyncMPCompletion(iPlatform, iCallBack, iRequest))
{
}

KOSAsyncTaskCompletionCallBackAdapter::~KOSAsyncTaskCompletionCallBackAdapter() { _completion->Release(); }

HRESULT KOSAsyncTaskCompletionCallBackAdapter::TransactionIsCompleted(KOSIQvxAsyncResult* iResult)
{
  KOS_NULL_CHECK(iResult);
  _completion->Complete(*iResult, false);
  return S_OK;
}

KOSVVSAsyncCallBackNotifierAdapter::KOSVVSAsyncCallBackNotifierAdapter(KOSAsyncMPCompletion* iCompletion)
    : _completion(iCompletion)
{
  KOS_NULL_CHECK(_completion);
  _completion->AddRef();
}

KOSVVSAsyncCallBackNotifierAdapter::KOSVVSAsyncCallBackNotifierAdapter(KOSAsyncMPPlatformAdapter* iPlatform,
                                                                       KOSIAsyncTaskCompletionCallBackBase* iCallBack,
                                                                       KOSAsyncRequest* iRequest)
    : _completion(new KOSAsyncMPCompletion(iPlatform, iCallBack, iRequest))
{
}

KOSVVSAsyncCallBackNotifierAdapter::~KOSVVSAsyncCallBackNotifierAdapter() { _completion->Release(); }

// Refuses with E_FAIL when the request does not want progress. A VVS request first gets its
// counters, with 3 done of 10 giving 7 remaining; another type is notified without them.
HRESULT KOSVVSAsyncCallBackNotifierAdapter::UpdateProgressBar(int iDone, int iTotal)
{
  KOSAsyncRequest* request = _completion->Request();
  if (!request->IsNotifyingProgress()) return E_FAIL;
  if (auto* vvs = dynamic_cast<KOSAsyncVVSRequestBase*>(request)) {
    vvs->GetProgressData().Done() = iDone;
    vvs->GetProgressData().Remaining() = iTotal - iDone;
  }
  KOSAsyncTaskContextBase_NG context;
  request->GetResult(context);
  _completion->CallBack()->OnTaskProgressed(context);
  return S_OK;
}

HRESULT KOSVVSAsyncCallBackNotifierAdapter::TransactionIsCompleted(KOSIQvxAsyncResult& iResult)
{
  _completion->Complete(iResult, true);
  return S_OK;
}

// --- platform ------------------------------------------------------------------

KOSAsyncMPPlatformAdapter::~KOSAsyncMPPlatformAdapter()
{
  // The service's notifier may keep the completion alive longer than the platform, so the back
  // pointer is cleared before the reference is dropped.
  if (_pending) {
    _pending->Forget();
    _pending->Release();
  }
}

void KOSAsyncMPPlatformAdapter::GiveUnitBack()
{
  // Never goes above the total: with 2 units of 2 free, another return changes nothing.
  if (_free < _total) ++_free;
}

// Called from Complete, which holds a reference of its own, so the Release here cannot destroy the
// completion while it is still running. The unit goes back even for a completion that is not the
// pending one.
void KOSAsyncMPPlatformAdapter::_Completed(KOSAsyncMPCompletion* iCompletion)
{
  if (_pending == iCompletion) {
    _pending = nullptr;
    iCompletion->Release();
  }
  GiveUnitBack();
}

// Answers S_OK or S_FALSE, both of which pass SUCCEEDED, so callers must compare with S_OK. A null
// request is not handled.
HRESULT KOSAsyncMPPlatformAdapter::IsHandled(KOSAsyncRequest* iRequest)
{
  if (!iRequest) return S_FALSE;
  switch (iRequest->GetType()) {
    case KOSAsyncRequest_VVS: {
      auto* vvs = dynamic_cast<KOSAsyncVVSRequestBase*>(iRequest);
      // An empty list of URLs would leave OpenConnections nothing to open, so it is turned down
      // here along with requests of the wrong class.
      return KOSQvxVariables::CheckAsyncVVSIsAuthorizedForMP() && vvs && vvs->GetListOfUrlUsageCtx().Size() > 0
                 ? S_OK
                 : S_FALSE;
    }
    case KOSAsyncRequest_PLMQL:
    case KOSAsyncRequest_PLMQLPush: {
      auto* streamed = dynamic_cast<KOSAsyncStreamedRequest*>(iRequest);
      // A streamed request can opt out whatever the settings say. One that is not streamed passes
      // this test and fails later in _ExecutePLMQuery.
      const bool refused = streamed && streamed->ForceNoMultiProcess();
      return !refused && KOSQvxVariables::CheckAsyncPLMQLIsAuthorizedForMP() ? S_OK : S_FALSE;
    }
    case KOSAsyncRequest_Generic:
      return KOSQvxVariables::CheckAsyncGenericIsAuthorizedForMP() ? S_OK : S_FALSE;
    default:
      return S_OK;
  }
}

HRESULT KOSAsyncMPPlatformAdapter::ExecuteRequest(KOSAsyncRequest* iRequest,
                                                  KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  KOSPlx::LogError(0, __FILE__, __LINE__, "QVX_MP_002", "Impact KOSAsyncMPPlatformAdapter::ExecuteRequest");
  // Tested before anything is changed, so a refused request keeps its status and costs no unit.
  if (_free <= 0) {
    XmlError("KOSAsyncMPPlatformAdapter::ExecuteRequest", "_availableExecutionUnitsNumber==0 whereas it should be >0");
    return E_FAIL;
  }
  KOS_NULL_CHECK(iRequest);
  // Taken before the service is called, because a transaction that ends within the call gives it
  // back through _Completed.
  --_free;
  HRESULT hr = E_FAIL;
  switch (iRequest->GetType()) {
    case KOSAsyncRequest_VVS:
      hr = _ExecuteVVS(iRequest, iCallBack);
      break;
    case KOSAsyncRequest_PLMQL:
    case KOSAsyncRequest_PLMQLPush:
      hr = _ExecutePLMQuery(iRequest, iCallBack);
      break;
    case KOSAsyncRequest_Generic:
      hr = _ExecuteGeneric(iRequest, iCallBack);
      break;
    default:
      break;  // admitted by IsHandled, run by nothing here
  }
  // Catches a result that is already complete when the start returns. If the notifier has reported
  // it, _pending is null and nothing happens; if no result came back, the completion is dropped
  // and the test below sees a failed start.
  _CompleteIfFinished();
  // With one unit in total, _free went from 1 to 0. An end already reported brought it back to 1
  // and the test fails; a start that failed left it at 0 and the test holds.
  if (!_pending && _free < _total) {
    // No transaction is pending and none completed: the unit goes back, and
    // the task ends through the failure returned.
    GiveUnitBack();
    // A status already set by someone else is kept.
    if (iRequest->GetStatus() == KOSAsyncRequest::RUNNING) iRequest->SetRequestStatus(KOSAsyncRequest::FUNCTIONAL_ERROR);
    // A start can return success and still leave nothing pending, for example without a result.
    // That must reach the caller as a failure, since no callback will follow.
    return FAILED(hr) ? hr : E_FAIL;
  }
  // Completed through its adapter (its status tells how): the task has had
  // its end and must not get a second one from a failure code.
  return _pending ? hr : S_OK;
}

// Completes the pending request if its result says it has ended, and leaves it pending otherwise,
// for the notifier to report later.
void KOSAsyncMPPlatformAdapter::_CompleteIfFinished()
{
  if (!_pending) return;
  KOSAsyncRequest* request = _pending->Request();
  KOSIQvxAsyncResult* result = nullptr;
  if (auto* vvs = dynamic_cast<KOSAsyncVVSRequestBase*>(request)) result = vvs->GetAsyncResult();
  else if (auto* streamed = dynamic_cast<KOSAsyncStreamedRequest*>(request)) result = streamed->GetAsyncResult();
  if (!result) {
    // No result: nothing will ever complete it.
    _pending->Forget();
    _pending->Release();
    _pending = nullptr;
    return;
  }
  if (result->IsCompleted() == S_OK)
    _pending->Complete(*result, request->GetType() == KOSAsyncRequest_VVS);
}

HRESULT KOSAsyncMPPlatformAdapter::_ExecuteVVS(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  Monitor("Async Platform executes a VVS Request");
  auto* vvs = dynamic_cast<KOSAsyncVVSRequestBase*>(iRequest);
  // A request that already has a result was started before and is refused. Nothing is pending yet
  // at this point, so ExecuteRequest gives the unit back.
  if (!vvs || !iCallBack || vvs->GetAsyncResult()) return E_FAIL;
  // Must be stored before OpenConnections, which may report the end during the call. _pending
  // keeps the creation reference and the notifier takes another.
  _pending = new KOSAsyncMPCompletion(this, iCallBack, iRequest);
  auto* notifier = new KOSVVSAsyncCallBackNotifierAdapter(_pending);
  KOSIQvxAsyncResult* result = nullptr;
  const HRESULT hr = KOSQvxAsyncServices().OpenConnections(vvs->GetListOfUrlUsageCtx(), notifier, &result);
  notifier->Release();
  // The pointer is handed over without AddRef or Release; _CompleteIfFinished and StopRequest
  // later find it through the request.
  if (result) vvs->GetAsyncResultAsPtrRef() = result;
  // Without a result nothing could be polled or cancelled, so even a success code becomes E_FAIL.
  return result ? hr : E_FAIL;
}

HRESULT KOSAsyncMPPlatformAdapter::_ExecutePLMQuery(KOSAsyncRequest* iRequest,
                                                    KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  Monitor("Async Platform executes a PLMQL Request");
  auto* streamed = dynamic_cast<KOSAsyncStreamedRequest*>(iRequest);
  if (!streamed || !iCallBack) return E_FAIL;
  KOSUnicodeString query;
  // Fetched before any object is created, so a failure here has nothing to undo.
  HRESULT hr = streamed->GetStreamedQuery(query);
  if (FAILED(hr)) {
    XmlError("KOSAsyncMPPlatformAdapter::_ExecutePLMQueryRequest()", "KOSAsyncStreamedRequest::GetStreamedQuery() has failed.");
    return hr;
  }
  auto* completion = new KOSAsyncMPCompletion(this, iCallBack, iRequest);
  auto* adapter = new KOSAsyncTaskCompletionCallBackAdapter(completion);
  IUnknown* wrapped = nullptr;
  // The request puts its own notifier around the adapter, and the service needs it to be a
  // KOSQvxPLMQLAsyncCallBackNotifier. The chain runs from that notifier to the adapter and on to
  // the completion.
  hr = streamed->WrapCallBack(adapter, wrapped);
  adapter->Release();
  auto* notifier = dynamic_cast<KOSQvxPLMQLAsyncCallBackNotifier*>(wrapped);
  if (FAILED(hr) || !notifier) {
    // WrapCallBack may have produced an object of another class, which has to be released as well.
    if (wrapped) wrapped->Release();
    completion->Release();
    XmlError("KOSAsyncMPPlatformAdapter::_ExecutePLMQueryRequest()", "KOSAsyncStreamedRequest::WrapCallBack() has failed.");
    return FAILED(hr) ? hr : E_FAIL;
  }
  // Already started once. Both references are dropped while _pending is still unset, so no end is
  // reported for this attempt.
  if (streamed->GetAsyncResult()) {
    notifier->Release();
    completion->Release();
    return E_FAIL;
  }
  // From here the creation reference belongs to _pending. The local pointer is not used again,
  // since an end during the call below may destroy the object.
  _pending = completion;
  KOSIQvxAsyncResult* result = nullptr;
  hr = KOSQvxAsyncServices().ExecuteAsyncPLMQLTransaction(query, notifier, &result);
  notifier->Release();
  if (result) streamed->GetAsyncResultAsPtrRef() = result;
  // A failure code that comes with a result is traced and returned, but the request stays pending
  // because the result can still end.
  if (!result || FAILED(hr))
    XmlError("KOSAsyncMPPlatformAdapter::_ExecutePLMQueryRequest()",
             "KOSQvxAsyncServices::ExecuteAsyncPLMQLTransaction() has failed.");
  if (!result) return E_FAIL;
  return FAILED(hr) ? hr : S_OK;
}

HRESULT KOSAsyncMPPlatformAdapter::_ExecuteGeneric(KOSAsyncRequest* iRequest,
                                                   KOSIAsyncTaskCompletionCallBackBase* iCallBack)
{
  auto* streamed = dynamic_cast<KOSAsyncStreamedRequest*>(iRequest);
  if (!streamed || !iCallBack) return E_FAIL;
  KOSIPLMTaskMP* task = nullptr;
  // The task arrives with a reference for the caller, dropped as soon as the message has been
  // built from it.
  if (FAILED(streamed->GetGenericImplementation(task)) || !task) return E_FAIL;
  auto* message = new KOSQvxPowerIOMPGenericTransactionMsg(task);
  task->Release();
  auto* completion = new KOSAsyncMPCompletion(this, iCallBack, iRequest);
  auto* adapter = new KOSAsyncTaskCompletionCallBackAdapter(completion);
  IUnknown* wrapped = nullptr;
  HRESULT hr = streamed->WrapCallBack(adapter, wrapped);
  adapter->Release();
  auto* notifier = dynamic_cast<KOSQvxPLMQLAsyncCallBackNotifier*>(wrapped);
  // The same refusals as for a query, put together; the message has to be released here too.
  if (FAILED(hr) || !notifier || streamed->GetAsyncResult()) {
    if (wrapped) wrapped->Release();
    completion->Release();
    message->Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  _pending = completion;
  KOSIQvxAsyncResult* result = nullptr;
  hr = KOSQvxAsyncServices().ExecuteAsyncGenericTransaction(message, notifier, result);
  notifier->Release();
  message->Release();
  if (result) streamed->GetAsyncResultAsPtrRef() = result;
  // A missing result is not tested here: _CompleteIfFinished drops the completion and
  // ExecuteRequest then returns a failure.
  return hr;
}

// A request without a result has not been started, and gives E_FAIL.
HRESULT KOSAsyncMPPlatformAdapter::StopRequest(KOSAsyncRequest* iRequest)
{
  KOSIQvxAsyncResult* result = nullptr;
  if (auto* vvs = dynamic_cast<KOSAsyncVVSRequestBase*>(iRequest)) result = vvs->GetAsyncResult();
  else if (auto* streamed = dynamic_cast<KOSAsyncStreamedRequest*>(iRequest)) result = streamed->GetAsyncResult();
  if (!result) return E_FAIL;
  // The code of the cancellation is what the caller gets, whatever the completion below does. That
  // completion is limited to the pending request; for another one the cancellation is just passed
  // on.
  const HRESULT hr = result->CancelAsync();
  // A cancelled transaction tells nobody: its end is completed here.
  if (_pending && _pending->Request() == iRequest) _CompleteIfFinished();
  return hr;
}
