/*
 * Loads streams into the cache without waiting for their bytes, as a transaction that is
 * registered, prepared, executed and then committed or aborted. Executing turns the pending
 * transfers into source and destination lists and launches them in one of two ways. The callback
 * launch leaves cancellations and digests to OnDownloadEnded, while the notifier launch sets
 * _SettleAtEnd and leaves cancellations to Commit or Abort. The state guards the order: executing
 * needs a prepared transaction and committing an executed one.
 */
#include "KOSQvxPowerIOAsyncLoadingTransaction.h"

#include <new>

#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncLoadingCallBack.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxTimeDump.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSQvxVariables.h"
#include "KOSVVSAsyncObject.h"
#include "KOSVVSUrlAndStreamManager.h"

KOSQvxPowerIOAsyncLoadingTransaction::KOSQvxPowerIOAsyncLoadingTransaction()
    : KOSQvxPowerIOLoadingBaseTransaction("Trans_AsyncLoading", nullptr)
{
}

KOSQvxPowerIOAsyncLoadingTransaction::~KOSQvxPowerIOAsyncLoadingTransaction() = default;

HRESULT KOSQvxPowerIOAsyncLoadingTransaction::Register(const KOSQvxCioUrlUsageCtx* iContext)
{
  return RegisterLoadingContext(iContext, KOSAsync::TraceVerbose, __FILE__, _CachedContexts, _VaultContexts);
}

HRESULT KOSQvxPowerIOAsyncLoadingTransaction::Prepare()
{
  // Null when SharedFileInCache is off. Execute and Commit make the same choice again, so a change
  // here belongs there too.
  KOSQvxSharedFileDico* shared = KOSQvxVariables::SharedFileInCache() ? &_SharedFiles : nullptr;
  return PrepareLoadingContexts("KOSQvxPowerIOAsyncLoadingTransaction", __FILE__, 1, true, shared, _CachedContexts,
                                _VaultContexts);
}

HRESULT KOSQvxPowerIOAsyncLoadingTransaction::Execute(KOSIAsyncTaskCompletionCallBackBase* iCallback,
                                                      KOSUuid& iTaskUuid)
{
  // The old state is read before it is overwritten, so a second Execute finds eTransExecuted
  // instead of eTransPrepared and fails.
  const eTransactionState was = State();
  SetState(eTransExecuted);
  if (was != eTransPrepared) {
    AssertInconsistentState(__FILE__, __LINE__);
    return E_FAIL;
  }
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOAsyncLoadingTransaction::Execute" << KOSAsync::EoT();
  // S_FALSE passes a FAILED test, yet no download was started and iCallback was handed to nobody.
  if (_CachedContexts.IsEmpty() && _VaultContexts.IsEmpty()) return S_FALSE;
  KOSQvxSharedFileDico* shared = KOSQvxVariables::SharedFileInCache() ? &_SharedFiles : nullptr;
  if (const HRESULT opened = OpenVaultContexts(_VaultContexts, shared, false); FAILED(opened)) return opened;
  KOSPlxArray<KOSVVSUrl> sources, destinations;
  KOSQvxCioTransferCtx::GetSourceAndDestinationUrls(_Transfers, sources, destinations);
  if (sources.Size() != destinations.Size()) return E_FAIL;
  if (destinations.Size() == 0) return S_FALSE;
  // One answer serves twice: inverted, it goes into the download's object as the no-digest-check
  // flag, and it is kept so that OnDownloadEnded knows whether to run CheckStreamsDonwloaded.
  _CheckDigests = KOSQvxCioTransferCtx::AreAllDestinationsArchivesWithMD5(_Transfers);

  KOSIAsyncTaskCompletionCallBackBase* callBack = new (std::nothrow) KOSQvxAsyncLoadingCallBack(iCallback, _uuid);
  if (!callBack) return E_OUTOFMEMORY;
  KOSVVSAsyncObject object;
  object.SetTaskId(iTaskUuid);
  object.SetTransactionId(_uuid);
  object.SetCallBack(callBack);
  object.SetNoDigestCheck(!_CheckDigests);
  const HRESULT hr = KOSVVSUrlAndStreamManager::DownloadUrlsAsync(sources, destinations, object);
  callBack->Release();  // the download keeps its own
  if (FAILED(hr)) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "VVS",
                     "Data could not have been opened from Vault. Please activate your server traces. Set the "
                     "environment variables NetRecordCapture and NUX_XML_TRACE to a valid directory");
    return hr;
  }
  // Cancellations and digests wait for the bytes: the download's end.
  NotifyState(KOSIQvxCioNotifier::TransExecution);
  return hr;
}

HRESULT KOSQvxPowerIOAsyncLoadingTransaction::OnDownloadEnded()
{
  // Canceled streams are dealt with before the digests are looked at.
  ManageCanceledStreams();
  return _CheckDigests ? CheckStreamsDonwloaded() : S_OK;
}

void KOSQvxPowerIOAsyncLoadingTransaction::OnDownloadFailed() { DropCanceledCheckoutRecord(); }

// Launches through the asynchronous services and leaves a result object in *oResult on each
// return, also when nothing was started. To keep that promise, a new return below the lambda has
// to go through answer.
HRESULT KOSQvxPowerIOAsyncLoadingTransaction::Execute(KOSQvxVVSAsyncCallBackNotifier* iNotifier,
                                                      KOSIQvxAsyncResult** oResult)
{
  KOSIQvxAsyncResult** oAsyncResult = oResult;
  KOS_FATAL_CHECK(oAsyncResult);
  *oResult = nullptr;
  // Held to the end: finishing a result ends the transaction.
  const KOSPlxSR<KOSQvxCuteIOTransaction> self(this);
  const KOSUuid uuid = _uuid;
  // The sign of the code decides how the result finishes: S_FALSE is 1, so an empty transaction
  // finishes as a success, while E_FAIL is negative and finishes as a failure. A result already in
  // *oResult is left alone.
  const auto answer = [&](HRESULT iCode) {
    if (*oResult) return iCode;
    // Nothing was launched: finish at once (commit or abort, then end).
    auto* _pResult = new (std::nothrow) KOSQvxVVSAsyncResult(uuid, -1);
    if (!_pResult) KOSFatalCheckFailed("*_pResult", __FILE__, __LINE__);
    _pResult->FinishTransaction(iCode >= 0);
    *oResult = _pResult;
    return iCode;
  };
  const eTransactionState was = State();
  SetState(eTransExecuted);
  if (was != eTransPrepared) {
    AssertInconsistentState(__FILE__, __LINE__);
    return answer(E_FAIL);
  }
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOAsyncLoadingTransaction::Execute" << KOSAsync::EoT();
  if (_CachedContexts.IsEmpty() && _VaultContexts.IsEmpty()) return answer(S_FALSE);
  KOSQvxSharedFileDico* shared = KOSQvxVariables::SharedFileInCache() ? &_SharedFiles : nullptr;
  if (const HRESULT opened = OpenVaultContexts(_VaultContexts, shared, false); FAILED(opened)) return answer(opened);
  KOSPlxArray<KOSVVSUrl> sources, destinations;
  KOSQvxCioTransferCtx::GetSourceAndDestinationUrls(_Transfers, sources, destinations);
  if (sources.Size() != destinations.Size()) return answer(E_FAIL);
  if (destinations.Size() == 0) return answer(S_FALSE);
  // The logic is needed only for the cache path, so the empty cases above are answered without it.
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic) return answer(E_FAIL);

  KOSUnicodeString cachePath = logic->GetStreamCachePath();
  KOSUuid context = _uuid;
  HRESULT hr = S_OK;
  {
    KOSQvxTimeDump timer(KOSUnicodeString("L6I Streaming VVS urls and sending to backbone"));
    hr = KOSQvxAsyncPrivateServices().ExecuteAsyncVVSTransaction(sources, destinations, cachePath, VaultTransaction(),
                                                                 iNotifier, context, _HelperTransactionId, true,
                                                                 oResult);
  }
  if (FAILED(hr)) {
    // The platform has finished a failed result: aborted and ended.
    TraceLine(KOSAsync::TraceError) << "Problem while loading asynchronous transaction" << KOSAsync::EoT();
    DropCanceledCheckoutRecord();
    // A result is built here only if the failed call left *oResult null.
    return answer(hr);
  }
  // Cancellations are settled when the result finishes (commit or abort).
  _SettleAtEnd = true;
  NotifyState(KOSIQvxCioNotifier::TransExecution);
  return answer(hr);
}

HRESULT KOSQvxPowerIOAsyncLoadingTransaction::Commit()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOAsyncLoadingTransaction::Commit" << KOSAsync::EoT();
  if (State() != eTransExecuted) {
    AssertInconsistentState(__FILE__, __LINE__);
    return E_FAIL;
  }
  // The flag is cleared before the call, so cancellations are settled once, by Commit or by Abort.
  // After the callback launch it was not set and this step is skipped.
  if (_SettleAtEnd) {
    _SettleAtEnd = false;
    ManageCanceledStreams();
  }
  // The state changes before the work, so a commit that fails below cannot be run again: the next
  // call no longer finds eTransExecuted.
  SetState(eTransCommitted);
  if (_CachedContexts.IsEmpty() && _VaultContexts.IsEmpty()) return S_OK;
  KOSQvxSharedFileDico* shared = KOSQvxVariables::SharedFileInCache() ? &_SharedFiles : nullptr;
  if (const HRESULT opened = OpenVaultContexts(_VaultContexts, shared, true); FAILED(opened)) return opened;
  // The result is held back so that the flush, the monitor and the notice follow whether or not
  // the transfers were committed.
  const HRESULT result = CommitTransfers(*logic, shared);
  FlushDetailsForDebug();
  logic->FlushCache(0);
  KOSIQvxCuteIOMonitor* monitor = nullptr;
  if (SUCCEEDED(GetMonitor(monitor))) {
    int value = 0;
    monitor->OnCommit(_uuid, KOSUnicodeString("Open"), value);
    monitor->Release();
  }
  NotifyState(KOSIQvxCioNotifier::TransCommitment);
  return result;
}

HRESULT KOSQvxPowerIOAsyncLoadingTransaction::Abort()
{
  // Cancellations are settled before the base class aborts, and only if the logic can be reached;
  // the base Abort runs either way.
  if (_SettleAtEnd && Logic()) {
    _SettleAtEnd = false;
    ManageCanceledStreams();
  }
  return KOSQvxPowerIOLoadingBaseTransaction::Abort();
}
