#include "KOSAsyncMTVVSTasksFactory.h"

#include <memory>
#include <string>
#include <utility>

#include "KOSAsyncTaskCompletionCallBackBase_NG.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncVVSDownloadEnd.h"
#include "KOSIAsyncRequestsPlatformStrategy.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvxCuteIOTransaction.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSVVSEnv.h"
#include "KOSVVSMTAsyncTraces.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// Read once per process.
const std::string& PlatformSetting()
{
  static const std::string sValue = [] {
    const char* value = KOSGetEnv("VORNA_VVS_PLATFORM");
    return std::string(value ? value : "");
  }();
  return sValue;
}

bool MultiStoreAllowed()
{
  static const bool sAllowed = KOSGetEnv("VORNA_MT_ON_MULTI_STORE") != nullptr;
  return sAllowed;
}

const char* Bool(bool iValue) { return iValue ? "TRUE" : "FALSE"; }

// The platform bit of in-process downloads: one the executor waits on that
// no other platform names.
constexpr auto kInProcessPlatform = static_cast<KOSAsyncRequestsPlatform_Type>(32);

// In-process downloads started by the platform and not yet handed on.
int sRunning = 0;

// The request of the task that stands for one in-process download. The
// download starts before the task does (the vault's end only comes through
// the main thread's queue): its end is held until the platform executes the
// request, then handed to the task's completion. A task cancelled before it
// ran is completed when the download has ended, so that its transaction is
// aborted only once the vault is done with it.
class InProcessVVSRequest : public KOSAsyncVVSRequest {
 public:
  explicit InProcessVVSRequest(const Params& iParams) : KOSAsyncVVSRequest(iParams, true) {}

  KOSAsyncRequestsPlatform_Type GetWorkablePlatform() override { return kInProcessPlatform; }
  KOSIAsyncRequestsPlatformStrategy* CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType) override;
  bool HandleSyncRun() override { return false; }

  void ExtendedContextCallBack(KOSIAsyncTaskCompletionCallBackBase* iCallBack) override
  {
    if (!iCallBack) return;
    if (_ended) {
      KOSAsyncVVSRequest::ExtendedContextCallBack(iCallBack);
      return;
    }
    Hold(iCallBack, Cancelled);
  }

  // The platform's execution (iDirect: no task, the callback is the end's own).
  void Execute(KOSIAsyncTaskCompletionCallBackBase* iCallBack, bool iDirect)
  {
    if (!iCallBack) return;
    ++sRunning;
    if (_ended) {
      iCallBack->AddRef();
      Complete(iCallBack, iDirect ? Direct : Executed);
      return;
    }
    Hold(iCallBack, iDirect ? Direct : Executed);
  }
  void Stop() { _stopped = true; }

  // The vault's end of the download.
  void Ended(const KOSAsyncTaskContextBase_NG& iContext)
  {
    if (_ended) return;
    _ended = true;
    _status = iContext._TaskStatus;
    if (const KOSAsyncVVSDownloadEnd* end = KOSAsyncVVSDownloadEnd::Of(iContext))
      _end = std::make_unique<KOSAsyncVVSDownloadEnd>(*end);
    if (_held) Complete(std::exchange(_held, nullptr), _mode);
  }

 protected:
  ~InProcessVVSRequest() override
  {
    if (_held) _held->Release();
  }

 private:
  enum Mode { Executed, Direct, Cancelled };

  void Hold(KOSIAsyncTaskCompletionCallBackBase* iCallBack, Mode iMode)
  {
    if (_held) return;  // one completion per request
    iCallBack->AddRef();
    _held = iCallBack;
    _mode = iMode;
  }

  // Takes the reference on iCallBack.
  void Complete(KOSIAsyncTaskCompletionCallBackBase* iCallBack, Mode iMode)
  {
    const KOSPlxSR<KOSAsyncRequest> self(this);
    if (iMode == Cancelled) {
      KOSAsyncVVSRequest::ExtendedContextCallBack(iCallBack);
    } else {
      --sRunning;
      KOSAsyncTaskStatus status = _status;
      if (iMode == Executed) {
        // A stop asked while the download ran cancels it: the transaction is
        // then aborted, nothing of it committed.
        SetRequestStatus(_stopped ? CANCELED_BY_USER : _status == S_TASK_OK ? ENDED_OK : FUNCTIONAL_ERROR);
        if (_stopped) status = S_E_TASK_CANCEL_BY_USER;
      }
      KOSAsyncTaskContextBase_NG context;
      context._TaskStatus = status;
      if (_end) context._CtxExtension = _end->Clone(context);
      GetResult(context);
      iCallBack->OnTaskCompleted(context);
    }
    iCallBack->Release();
  }

  bool _ended = false, _stopped = false;
  KOSAsyncTaskStatus _status = E_TASK_NOT_COMPLETED;
  std::unique_ptr<KOSAsyncVVSDownloadEnd> _end;
  KOSIAsyncTaskCompletionCallBackBase* _held = nullptr;  // one reference
  Mode _mode = Executed;
};

// Runs nothing itself: the download already runs on the vault's threads.
class InProcessPlatform : public KOSIAsyncRequestsPlatformStrategy {
 public:
  HRESULT IsPlatformWorking() override { return S_OK; }
  HRESULT IsHandled(KOSAsyncRequest* iRequest) override
  {
    return dynamic_cast<InProcessVVSRequest*>(iRequest) ? S_OK : S_FALSE;
  }
  HRESULT ExecuteRequest(KOSAsyncRequest* iRequest, KOSIAsyncTaskCompletionCallBackBase* iCallBack) override
  {
    auto* request = dynamic_cast<InProcessVVSRequest*>(iRequest);
    if (!request || !iCallBack) return E_INVALIDARG;
    request->Execute(iCallBack, false);
    return S_OK;
  }
  HRESULT ReservedPlatformHook() override { return S_OK; }
  HRESULT StopRequest(KOSAsyncRequest* iRequest) override
  {
    auto* request = dynamic_cast<InProcessVVSRequest*>(iRequest);
    if (!request) return E_NOTIMPL;
    request->Stop();
    return S_OK;
  }
  unsigned int GetWaitMode() override { return 2; }  // the vault's end comes through the main thread's queue
  bool HasAvailableExecutionUnits() override { return true; }
  bool IsIdle() override { return sRunning == 0; }
  const char* GetPlatformName() override { return "InProcessVVS"; }
};

KOSIAsyncRequestsPlatformStrategy* InProcessVVSRequest::CreatePlatformInstance(KOSAsyncRequestsPlatform_Type iType)
{
  return iType == kInProcessPlatform ? new InProcessPlatform : nullptr;
}

// What the vault calls at the download's end.
class DownloadEnd : public KOSAsyncTaskCompletionCallBackBase_NG {
 public:
  explicit DownloadEnd(InProcessVVSRequest* iRequest) : _request(iRequest) {}
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    _request->Ended(iContext);
    return S_OK;
  }

 private:
  KOSPlxSR<InProcessVVSRequest> _request;
};

// The answer as an event of the vault's trace source, when a listener takes it.
void TraceAnswer(bool iYes, const std::string& iReason)
{
  KOSVVSMTAsyncTraces& traces = KOSVVSMTAsyncTraces::get();
  if (!traces.IsEnabled(KOSVVSMTAsyncTraces::Event_Trace)) return;
  KOSPlxEventSource* source = traces.source();
  if (!source) return;
  const std::string text = iYes ? std::string("KOSAsyncMTPlatformAdapter::IsHandled - Request be handled")
                                : "KOSAsyncMTPlatformAdapter::IsHandled - WARNING : request cannot be handled. " +
                                      iReason;
  KOSPlxEventContext context = source->Emit(KOSVVSMTAsyncTraces::Event_Trace);
  context.Add(KOSPlxAny(0)).Add(KOSPlxAny(520)).Add(KOSPlxAny(text));
  context.Commit();
}

}  // namespace

KOSAsyncMTVVSTasksFactory::KOSAsyncMTVVSTasksFactory() : _trace("VVS", 1) {}

bool KOSAsyncMTVVSTasksFactory::IsMultiThreadable(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts)
{
  KOSPlxPerfProbe probe("KOSAsyncMTVVSTasksFactory::IsMultiThreadable");
  std::string reason;
  const auto answer = [&](bool iYes) {
    TraceAnswer(iYes, reason);
    return iYes;
  };
  if (iContexts.IsEmpty()) return answer(false);
  if (PlatformSetting() == "MP") return answer(false);
  KOSPlxKeyString firstStore;
  bool first = true;
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& urlCxt : iContexts) {
    if (!urlCxt) KOSFatalCheckFailed("NULL != urlCxt", __FILE__, __LINE__);
    KOSVVSUrl url;
    int ws = 0;
    urlCxt->GetUrlToBeOpened(url, ws);
    const std::string protocol = url.GetProtocol().GetUTF8();
    if (protocol != "wpt") {
      const KOSVVSEnv& env = KOSVVSEnv::env();
      const bool broda = env.IsBrodaProtocolActivated(), brodaAsync = env.IsBrodaAsyncModeActivated();
      if (!(broda && brodaAsync && protocol == "broda")) {
        reason = "protocol not supported : " + protocol + ". broda activated = " + Bool(broda) +
                 "broda async activated = " + Bool(brodaAsync);
        return answer(false);
      }
    }
    if (!FAILED(KOSVVSUrlAndStreamManager::SupportLargeFile(url))) {
      reason = "Large File present";
      return answer(false);
    }
    if (first) {
      firstStore = url.GetKey();
      first = false;
    } else if (!MultiStoreAllowed() && url.GetKey() != firstStore) {
      reason = "multi store : " + url.GetKey().GetUTF8() + " & " + firstStore.GetUTF8();
      return answer(false);
    }
  }
  return answer(true);
}

HRESULT KOSAsyncMTVVSTasksFactory::CreateMTVVSTask(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts,
                                                   KOSIAsyncTaskCompletionCallBackBase& iCallBack, KOSUuid& iTaskId)
{
  KOSPlxPerfProbe probe("KOSAsyncMTVVSTasksFactory::CreateMTVVSTask");
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  if (FAILED(KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager)) || !manager) return E_FAIL;
  KOSUuid transaction;
  HRESULT hr = manager->NewStreamMgtContext(KOSQvxCuteIOTransactionsManager::eAsyncLoading, transaction, nullptr);
  if (FAILED(hr)) return hr;

  const int count = iContexts.Size();
  KOSQvxTestHooksStruct* hooks = KOSQvxTestHooksStruct::Find();
  int canceled = hooks && hooks->ForceMissingFilesForCheckout2 ? hooks->ForceMissingFilesForCheckout2(count) : 0;
  // An answer outside the list would name contexts that are not there.
  if (canceled < 0) canceled = 0;
  if (canceled > count) canceled = count;

  for (int i = 1; i <= count - canceled; ++i) {
    hr = manager->DeclareStream(transaction, iContexts.Get(i));
    if (FAILED(hr)) {
      manager->EndStreamMgtContext(transaction);
      return hr;
    }
  }
  if (canceled > 0) {
    const KOSPlxSR<KOSQvxCuteIOTransaction> found = manager->_GetTransaction(transaction);
    for (int i = count - canceled + 1; i <= count; ++i) {
      KOSQvxCioUrlUsageCtx* ctx = iContexts.Get(i);
      if (!ctx) KOSFatalCheckFailed("ctx", __FILE__, __LINE__);
      int status = KOSQvxCioUrlUsageCtx::CanceledWithFallback;
      if (hooks->CanceledStatus) {
        hooks->CanceledStatus(ctx, &status);
        if (status != KOSQvxCioUrlUsageCtx::Canceled) status = KOSQvxCioUrlUsageCtx::CanceledWithFallback;
      }
      ctx->SetTransactionStatus(static_cast<KOSQvxCioUrlUsageCtx::TransactionStatus>(status));
      if (!found || found->HookAddCanceledContext(ctx) != S_OK)
        KOSFatalCheckFailed("S_OK == transaction->HookAddCanceledContext(ctx)", __FILE__, __LINE__);
    }
  }
  hr = manager->PrepareInCache(transaction);
  if (FAILED(hr)) {
    manager->EndStreamMgtContext(transaction);
    return hr;
  }

  KOSAsyncVVSRequest::Params params;
  params.ListOfUrlUsageCtx = iContexts;
  const KOSPlxSR<InProcessVVSRequest> request(new InProcessVVSRequest(params));
  request->SetIncrementTraceCounter(true);
  {
    auto* end = new DownloadEnd(request.get());
    hr = manager->CommunicateWithVault(transaction, end, iTaskId);
    end->Release();  // the transaction's download holds its own
  }
  if (hr == S_FALSE) {
    manager->FlushToPersistentCache(transaction);
    manager->EndStreamMgtContext(transaction);
  } else if (FAILED(hr)) {
    manager->AbortStreamMgtContext(transaction);
    manager->EndStreamMgtContext(transaction);
  } else {
    // The task under the id: the platform hands it the download's end, and
    // its completion runs CallBackMTVVS.
    auto* callBack = new CallBackMTVVS(transaction, &iCallBack);
    if (FAILED(KOSAsyncTasksFactory_NG()._CreatePhysicalTask(iTaskId, request.get(), *callBack, KOSUuid::Null(),
                                                             nullptr)))
      request->Execute(callBack, true);  // no task: the end still commits or aborts, once
    callBack->Release();
  }
  _trace.StartNewTrace(KOSAsync::TraceInfo) << iTaskId << " with " << count << " urls, HR=" << KOSAsync::HR2Trace(hr)
                                            << KOSAsync::EoT();
  for (int i = 1; i <= count; ++i)
    if (const KOSQvxCioUrlUsageCtx* ctx = iContexts.Get(i))
      _trace.StartNewTrace(KOSAsync::TraceVerbose) << "Url[" << i << "/" << count << "]=" << ctx->GetUrlOfSDToOpen()
                                                   << KOSAsync::EoT();
  return hr;
}

KOSAsyncMTVVSTasksFactory::CallBackMTVVS::CallBackMTVVS(const KOSUuid& iTransactionId,
                                                        KOSIAsyncTaskCompletionCallBackBase* iCallBack)
    : _transactionId(iTransactionId), _pCallBack(iCallBack)
{
  if (_pCallBack) _pCallBack->AddRef();
}

KOSAsyncMTVVSTasksFactory::CallBackMTVVS::~CallBackMTVVS()
{
  if (_pCallBack) _pCallBack->Release();
}

HRESULT KOSAsyncMTVVSTasksFactory::CallBackMTVVS::OnTaskCompleted(KOSAsyncTaskContext_NG<KOSAsyncVVSRequest>& iContext)
{
  KOSPlxPerfProbe probe("KOSAsyncMTVVSTasksFactory::CallBackMTVVS::OnTaskCompleted");
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  if (SUCCEEDED(KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager)) && manager) {
    if (iContext._TaskStatus == S_TASK_OK) {
      manager->FlushToPersistentCache(_transactionId);
    } else {
      if (!iContext._CtxExtension) KOSFatalCheckFailed("iContext._CtxExtension", __FILE__, __LINE__);
      // Every other end, a task cancelled before it ran included, aborts:
      // a transaction left open would stay listed, with its cache entries,
      // for the life of the process.
      manager->AbortStreamMgtContext(_transactionId);
    }
    manager->EndStreamMgtContext(_transactionId);
  }
  if (!_pCallBack) KOSFatalCheckFailed("NULL != _pCallBack", __FILE__, __LINE__);
  return _pCallBack->OnTaskCompleted(iContext);
}

HRESULT KOSAsyncMTVVSTasksFactory::CallBackMTVVS::OnTaskProgressed(KOSAsyncTaskContext_NG<KOSAsyncVVSRequest>& iContext)
{
  if (!_pCallBack) KOSFatalCheckFailed("NULL != _pCallBack", __FILE__, __LINE__);
  return _pCallBack->OnTaskProgressed(iContext);
}
