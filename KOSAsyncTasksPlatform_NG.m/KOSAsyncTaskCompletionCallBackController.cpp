#include "KOSAsyncTaskCompletionCallBackController.h"

#include <atomic>

#include "KOSAsyncTaskManagerLinks.h"

KOSAsyncTaskCompletionCallBackController::KOSAsyncTaskCompletionCallBackController(
    KOSIAsyncTaskCompletionCallBackBase* iCallBack, const KOSUuid& iTaskId)
    : _callBack(iCallBack), _taskId(iTaskId)
{
  if (_callBack != nullptr) _callBack->AddRef();
}

KOSAsyncTaskCompletionCallBackController::~KOSAsyncTaskCompletionCallBackController()
{
  if (_callBack != nullptr) _callBack->Release();
}

HRESULT KOSAsyncTaskCompletionCallBackController::OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext)
{
  return _callBack != nullptr ? _callBack->OnTaskCompleted(iContext) : S_OK;
}

HRESULT KOSAsyncTaskCompletionCallBackController::OnTaskProgressed(KOSAsyncTaskContextBase_NG& iContext)
{
  return _callBack != nullptr ? _callBack->OnTaskProgressed(iContext) : S_OK;
}

void KOSAsyncTaskCompletionCallBackController::EmitDeferredCallBacks() {}

namespace {
std::atomic<KOSIAsyncTaskManagerLinks*> g_manager{nullptr};
}

void KOSAsyncTaskManagerLinks::Set(KOSIAsyncTaskManagerLinks* iManager)
{
  g_manager.store(iManager, std::memory_order_release);
}

KOSIAsyncTaskManagerLinks* KOSAsyncTaskManagerLinks::Get()
{
  return g_manager.load(std::memory_order_acquire);
}
