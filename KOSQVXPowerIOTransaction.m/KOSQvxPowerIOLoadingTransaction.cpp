/*
 * Brings streams from the vault into the local cache as a staged transaction: contexts are
 * registered, prepared, executed and committed in that order. Registration and preparation hand
 * the two context lists to the base class, and both later stages treat two empty lists as no work.
 * Execution opens the vault contexts and then downloads the URL pairs held in _Transfers. The
 * commit passes the outcome to the cache logic and flushes it. State() enforces the order, since
 * Execute demands a prepared transaction and Commit an executed one.
 */
#include "KOSQvxPowerIOLoadingTransaction.h"

#include <vector>

#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSVVSUrlAndStreamManager.h"

KOSQvxPowerIOLoadingTransaction::KOSQvxPowerIOLoadingTransaction(KOSVVSTransaction* iVaultTransaction)
    : KOSQvxPowerIOLoadingBaseTransaction("Trans_Loading", iVaultTransaction)
{
}

KOSQvxPowerIOLoadingTransaction::~KOSQvxPowerIOLoadingTransaction() = default;

HRESULT KOSQvxPowerIOLoadingTransaction::Register(const KOSQvxCioUrlUsageCtx* iContext)
{
  return RegisterLoadingContext(iContext, KOSAsync::TraceInfo, __FILE__, _CachedContexts, _VaultContexts);
}

HRESULT KOSQvxPowerIOLoadingTransaction::Prepare()
{
  return PrepareLoadingContexts("KOSQvxPowerIOLoadingTransaction", __FILE__, 0, false, nullptr, _CachedContexts,
                                _VaultContexts);
}

HRESULT KOSQvxPowerIOLoadingTransaction::Execute()
{
  if (State() != eTransPrepared) {
    AssertInconsistentState(__FILE__, __LINE__);
    return E_FAIL;
  }
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLoadingTransaction::Execute" << KOSAsync::EoT();
  // Without contexts there is nothing to open or download, but the state still moves on, because
  // Commit accepts only eTransExecuted.
  if (_CachedContexts.IsEmpty() && _VaultContexts.IsEmpty()) {
    SetState(eTransExecuted);
    return S_OK;
  }
  // The contexts are opened before the transfers run; a failure returns ahead of SetState, so
  // Execute does not mark the transaction as executed.
  if (const HRESULT opened = OpenVaultContexts(_VaultContexts, nullptr, false); FAILED(opened)) return opened;
  const HRESULT hr = _ExecuteTransferts();
  if (SUCCEEDED(hr)) {
    SetState(eTransExecuted);
    NotifyState(KOSIQvxCioNotifier::TransExecution);
  }
  return hr;
}

HRESULT KOSQvxPowerIOLoadingTransaction::_ExecuteTransferts()
{
  if (_Transfers.IsEmpty()) return S_OK;
  KOSPlxArray<KOSVVSUrl> sources, destinations;
  KOSQvxCioTransferCtx::GetSourceAndDestinationUrls(_Transfers, sources, destinations);
  // Sources and destinations are paired by position, so lists of different lengths have no usable
  // pairing.
  if (sources.Size() != destinations.Size()) return E_FAIL;
  // Decides whether the download's own result is enough or CheckStreamsDonwloaded has the last
  // word.
  const bool check = KOSQvxCioTransferCtx::AreAllDestinationsArchivesWithMD5(_Transfers);
  std::vector<KOSVVSTransfer> transfers;
  transfers.reserve(static_cast<std::size_t>(sources.Size()));
  // KOSPlxArray counts from 1 and the vector from 0: three sources are read at 1, 2 and 3 and land
  // at 0, 1 and 2.
  for (int i = 1; i <= sources.Size(); ++i) transfers.push_back({sources[i], destinations[i]});
  const HRESULT hr = KOSVVSUrlAndStreamManager::DownloadUrls(transfers);
  if (FAILED(hr)) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "VVS", "Virtual Vault could not transfer the Streams for this transaction");
    KOSPlx::LogError(1, __FILE__, __LINE__, "VVS",
                     "Data could not have been opened from Vault. Please activate your server traces. Set the "
                     "environment variables NetRecordCapture and NUX_XML_TRACE to a valid directory");
    DropCanceledCheckoutRecord();
    return hr;
  }
  ManageCanceledStreams();
  return check ? CheckStreamsDonwloaded() : hr;
}

HRESULT KOSQvxPowerIOLoadingTransaction::Commit()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic) return E_FAIL;
  if (State() != eTransExecuted) {
    AssertInconsistentState(__FILE__, __LINE__);
    return E_FAIL;
  }
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLoadingTransaction::Commit" << KOSAsync::EoT();
  // The state changes before the work, so a second Commit is refused even when this one ends in an
  // error.
  SetState(eTransCommitted);
  if (_CachedContexts.IsEmpty() && _VaultContexts.IsEmpty()) return S_OK;
  HRESULT result = CommitTransfers(*logic, nullptr);
  FlushDetailsForDebug();
  // Both flushes run even after failed transfers, and a failed flush replaces the earlier result
  // with E_FAIL.
  if (FAILED(logic->FlushCacheTransaction())) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("FlushCacheTransaction failed"));
    result = E_FAIL;
  }
  if (FAILED(logic->FlushCache(0))) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("FlushCache failed"));
    result = E_FAIL;
  }
  KOSIQvxCuteIOMonitor* monitor = nullptr;
  // The monitor is optional: without one the commit goes on, and with one the reference obtained
  // here is released after use.
  if (SUCCEEDED(GetMonitor(monitor))) {
    int value = 0;
    monitor->OnCommit(_uuid, KOSUnicodeString("Open"), value);
    monitor->Release();
  }
  NotifyState(KOSIQvxCioNotifier::TransCommitment);
  return result;
}
