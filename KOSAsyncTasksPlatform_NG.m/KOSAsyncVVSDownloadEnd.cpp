// Binds the vault's asynchronous downloads to the task platform: their ends
// travel through the main-thread executor and reach the download object's
// callback as a task completion.
#include <utility>

#include "KOSAsyncLibrary.h"
#include "KOSAsyncVVSDownloadEnd.h"
#include "KOSIAsyncTaskCompletionCallBackBase.h"
#include "KOSVVSAsyncObject.h"

namespace {

void Post(std::function<void()> iWork)
{
  // Looked up at each end: the executor is installed when the library loads.
  KOSAsyncLibrary::Schedule(KOSAsyncLibrary::GetMainThreadExecutor(), "VVSDownloadEnd", 0, std::move(iWork));
}

void Deliver(KOSVVSAsyncObject& iObject, std::vector<KOSVVSTransfer>& ioTransfers, HRESULT iResult)
{
  auto* callBack = dynamic_cast<KOSIAsyncTaskCompletionCallBackBase*>(iObject.GetCallBack());
  if (!callBack) return;
  KOSAsyncTaskContextBase_NG context;
  context._TaskId = iObject.GetTaskId();
  context._RequestType = KOSAsyncRequest_VVS;
  context._TaskStatus = SUCCEEDED(iResult) ? S_TASK_OK : E_TASK_FUNC_ERROR;
  context._CtxExtension = new KOSAsyncVVSDownloadEnd(iObject.GetTransactionId(), std::move(ioTransfers));
  context.LockCopy();
  callBack->OnTaskCompleted(context);
}

const bool kInstalled = [] {
  KOSVVSUrlAndStreamManager::SetPoster(&Post);
  KOSVVSAsyncObject::SetDelivery(&Deliver);
  return true;
}();

}  // namespace
