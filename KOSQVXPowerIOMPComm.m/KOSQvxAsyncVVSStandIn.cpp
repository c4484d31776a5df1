// The transfers of the helper-process front (ExecuteAsyncVVSTransaction,
// AbortAsyncTransaction): through the multi-process manager, or, for tests
// that ask for it, in this process on the thread pool (a background task)
// with the end handled on the main thread as the host handles a helper's end
// message: finish the result, then tell the notifier.
#include <map>
#include <utility>
#include <vector>

#include "KOSAsyncBackgroundRequest.h"
#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSAsyncTasksFactory_NG.h"
#include "KOSAsyncTasksServices_NG.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncBGTask.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxVariables.h"
#include "KOSQvxAsyncVVSStandIn.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

class Copy final : public KOSIAsyncBGTask {
 public:
  Copy(std::vector<KOSVVSTransfer> iTransfers, bool iDownload) : _transfers(std::move(iTransfers)), _download(iDownload)
  {
  }
  // Worker thread; the main thread reads the result after the task's end.
  KOSAsyncBGTask_EndValue Run(KOSAsyncBGTaskNotifier&) override
  {
    _result = _download ? KOSVVSUrlAndStreamManager::DownloadUrls(_transfers)
                        : KOSVVSUrlAndStreamManager::UploadUrls(_transfers);
    return SUCCEEDED(_result) ? KOSAsyncBGTask_Success : KOSAsyncBGTask_FunctionalError;
  }
  HRESULT Result() const { return _result; }

 private:
  std::vector<KOSVVSTransfer> _transfers;
  bool _download;
  HRESULT _result = E_FAIL;
};

class End;
std::map<int, End*> gRunning;  // main thread; not owned
int gLastId = 0;
HRESULT gLaunchFailure = S_OK;
bool gInProcess = false;

class End final : public KOSIAsyncTaskCompletionCallBackBase {
 public:
  End(int iId, Copy* iCopy, KOSQvxVVSAsyncResult* iResult, KOSQvxVVSAsyncCallBackNotifier* iNotifier)
      : _id(iId), _copy(iCopy), _result(iResult), _notifier(iNotifier)
  {
    _copy->AddRef();
    _result->AddRef();
    if (_notifier) _notifier->AddRef();
  }
  HRESULT OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext) override
  {
    auto it = gRunning.find(_id);
    if (it == gRunning.end() || it->second != this) return S_OK;  // aborted
    gRunning.erase(it);
    _result->FinishTransaction(iContext._TaskStatus == S_TASK_OK && SUCCEEDED(_copy->Result()));
    if (_notifier) _notifier->TransactionIsCompleted(*_result);
    return S_OK;
  }
  HRESULT OnTaskProgressed(KOSAsyncTaskContextBase_NG&) override { return S_OK; }

 protected:
  ~End() override
  {
    auto it = gRunning.find(_id);
    if (it != gRunning.end() && it->second == this) gRunning.erase(it);
    _copy->Release();
    _result->Release();
    if (_notifier) _notifier->Release();
  }

 private:
  int _id;
  Copy* _copy;                                // one reference
  KOSQvxVVSAsyncResult* _result;              // one reference
  KOSQvxVVSAsyncCallBackNotifier* _notifier;  // one reference, or null
};

// A background task running iCopy whose end goes to iEnd.
HRESULT Launch(Copy* iCopy, End* iEnd)
{
  KOSAsyncBackgroundRequest::Params params;
  iCopy->AddRef();  // the parameters own one
  params.Task = iCopy;
  KOSPlxSR<KOSAsyncBackgroundRequest> request(new KOSAsyncBackgroundRequest(params));
  KOSUuid id;
  const KOSUnicodeString name("VVSTransfer");
  HRESULT rc = KOSAsyncTasksFactory_NG()._CreatePhysicalTask(id, request.get(), *iEnd, KOSUuid::Null(), &name);
  if (FAILED(rc)) return rc;
  KOSAsyncTasksServices_NG services;
  rc = services.StartAsyncTask(id);
  if (FAILED(rc)) services.DeleteAsyncTask(id);
  return rc;
}

}  // namespace

void KOSQvxAsyncVVSStandIn::SetLaunchFailure(HRESULT iCode) { gLaunchFailure = iCode; }

void KOSQvxAsyncVVSStandIn::SetInProcess(bool iInProcess) { gInProcess = iInProcess; }

int KOSQvxAsyncVVSStandIn::GetRunningCount() { return static_cast<int>(gRunning.size()); }

namespace {

// The give-up path: a finished, failed result on the context (which aborts
// and ends its stream transaction) in place of any other, the notifier told.
HRESULT GiveUp(HRESULT iCode, KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSUuid& iContextUuid,
               KOSIQvxAsyncResult** oResult, bool iDisable)
{
  if (iDisable) KOSQvxVariables::DisableAsyncTasks();
  if (*oResult) (*oResult)->Release();
  auto* failed = new KOSQvxVVSAsyncResult(iContextUuid, -1);
  failed->FinishTransaction(false);
  *oResult = failed;
  if (iNotifier) iNotifier->TransactionIsCompleted(*failed);
  return iCode;
}

HRESULT InProcess(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iDestinations,
                  KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSUuid& iContextUuid, int& oTransactionId,
                  bool iOnlyCheckOut, KOSIQvxAsyncResult** oResult)
{
  if (iSources.Size() != iDestinations.Size()) return GiveUp(E_INVALIDARG, iNotifier, iContextUuid, oResult, false);
  std::vector<KOSVVSTransfer> transfers;
  for (int i = 1; i <= iSources.Size(); ++i) transfers.push_back({iSources[i], iDestinations[i]});
  const int id = ++gLastId;
  auto* result = new KOSQvxVVSAsyncResult(iContextUuid, id);  // the caller's reference
  auto* copy = new Copy(std::move(transfers), iOnlyCheckOut);  // no reference yet: the end takes one
  auto* end = new End(id, copy, result, iNotifier);
  gRunning[id] = end;
  const HRESULT rc = Launch(copy, end);
  end->Release();  // the task holds it while it runs
  if (SUCCEEDED(rc)) {
    oTransactionId = id;
    *oResult = result;
    return S_OK;
  }
  gRunning.erase(id);
  result->Release();
  return GiveUp(rc, iNotifier, iContextUuid, oResult, false);
}

}  // namespace

HRESULT KOSQvxAsyncPrivateServices::ExecuteAsyncVVSTransaction(
    const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iDestinations, KOSUnicodeString& iCachePath,
    KOSVVSTransaction* iVaultTransaction, KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSUuid& iContextUuid,
    int& oTransactionId, bool iOnlyCheckOut, KOSIQvxAsyncResult** oResult)
{
  KOS_NULL_CHECK(oResult);
  *oResult = nullptr;
  if (FAILED(gLaunchFailure)) return GiveUp(gLaunchFailure, iNotifier, iContextUuid, oResult, !gInProcess);
  if (gInProcess)
    return InProcess(iSources, iDestinations, iNotifier, iContextUuid, oTransactionId, iOnlyCheckOut, oResult);
  HRESULT hr = E_FAIL;
  KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(true);
  if (manager && manager->IsPlatformOK()) {
    hr = manager->ExecuteAsyncVVSTransaction(iSources, iDestinations, iCachePath, iVaultTransaction, iNotifier,
                                             iContextUuid, oTransactionId, iOnlyCheckOut, oResult);
    if (SUCCEEDED(hr)) return hr;
  }
  return GiveUp(hr, iNotifier, iContextUuid, oResult, true);
}

HRESULT KOSQvxAsyncPrivateServices::AbortAsyncTransaction(int iTransactionId)
{
  if (gInProcess) return gRunning.erase(iTransactionId) ? S_OK : S_FALSE;
  KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(false);
  return manager ? manager->AbortAsyncTransaction(iTransactionId) : E_FAIL;
}
