#include "KOSAsyncMTVVSTasksFactory.h"

#include <string>

#include "KOSAsyncTasksManager.h"
#include "KOSAsyncTasksServices_NG.h"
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

  auto* callBack = new CallBackMTVVS(transaction, &iCallBack);
  hr = manager->CommunicateWithVault(transaction, callBack, iTaskId);
  callBack->Release();  // the transaction's download holds its own
  if (hr == S_FALSE) {
    manager->FlushToPersistentCache(transaction);
    manager->EndStreamMgtContext(transaction);
  } else if (FAILED(hr)) {
    manager->AbortStreamMgtContext(transaction);
    manager->EndStreamMgtContext(transaction);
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
  const HRESULT hr = _pCallBack->OnTaskCompleted(iContext);
  // Nothing completes a reserved id on these task services: the
  // reservation of an ended download is dropped, unless a task was made
  // under it meanwhile.
  KOSAsyncTasksServices_NG services;
  KOSAsyncTask_Type type = AsyncTaskType_None;
  if (!iContext._TaskId.IsNull() && services.IsAsyncTaskExisting(iContext._TaskId, type) == S_OK &&
      type == AsyncTaskType_Empty)
    services.DeleteAsyncTask(iContext._TaskId);
  return hr;
}

HRESULT KOSAsyncMTVVSTasksFactory::CallBackMTVVS::OnTaskProgressed(KOSAsyncTaskContext_NG<KOSAsyncVVSRequest>& iContext)
{
  if (!_pCallBack) KOSFatalCheckFailed("NULL != _pCallBack", __FILE__, __LINE__);
  return _pCallBack->OnTaskProgressed(iContext);
}
