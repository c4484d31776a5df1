/*
 * Stands between an asynchronous loading task and its caller's callback. Progress is passed
 * straight on; completion first settles the loading transaction, looked up by its id, and then
 * goes to the caller with a status that the settlement may have changed.
 */
#include "KOSQvxAsyncLoadingCallBack.h"

#include "KOSAsyncTaskContextBase_NG.h"
#include "KOSFatalCheck.h"
#include "KOSQvxCuteIOTransaction.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxPowerIOAsyncLoadingTransaction.h"

KOSQvxAsyncLoadingCallBack::KOSQvxAsyncLoadingCallBack(KOSIAsyncTaskCompletionCallBackBase* iCaller,
                                                       const KOSUuid& iTransaction)
    : _pCaller(iCaller), _transaction(iTransaction)
{
  // Checked before the AddRef, whose reference the destructor gives back.
  KOS_NULL_CHECK(_pCaller);
  _pCaller->AddRef();
}

KOSQvxAsyncLoadingCallBack::~KOSQvxAsyncLoadingCallBack() { _pCaller->Release(); }

HRESULT KOSQvxAsyncLoadingCallBack::OnTaskCompleted(KOSAsyncTaskContextBase_NG& iAsyncTaskContext)
{
  if (!iAsyncTaskContext.IsExtended()) KOSFatalCheckFailed("iAsyncTaskContext.IsExtended()", __FILE__, __LINE__);
  return _OnTaskCompleted(iAsyncTaskContext);
}

HRESULT KOSQvxAsyncLoadingCallBack::OnTaskProgressed(KOSAsyncTaskContextBase_NG& iAsyncTaskContext)
{
  if (!iAsyncTaskContext.IsExtended()) KOSFatalCheckFailed("iAsyncTaskContext.IsExtended()", __FILE__, __LINE__);
  return _pCaller->OnTaskProgressed(iAsyncTaskContext);
}

HRESULT KOSQvxAsyncLoadingCallBack::_OnTaskCompleted(KOSAsyncTaskContextBase_NG& iContext)
{
  {
    // A reference for the settlement: the caller's completion may end it.
    const KOSPlxSR<KOSQvxCuteIOTransaction> found =
        KOSQvxCuteIOTransactionsManager::GetInstance()._GetTransaction(_transaction);
    // A transaction that is gone or of another type yields null here. Nothing is settled then, but
    // the caller still hears of the completion.
    if (auto* transaction = dynamic_cast<KOSQvxPowerIOAsyncLoadingTransaction*>(found.get())) {
      if (iContext._TaskStatus != S_TASK_OK)
        transaction->OnDownloadFailed();
      else if (FAILED(transaction->OnDownloadEnded()))
        iContext._TaskStatus = E_TASK_FUNC_ERROR;
    }
  }
  // Runs after the block has dropped its reference, so this callback does not keep the transaction
  // alive meanwhile.
  return _pCaller->OnTaskCompleted(iContext);
}
