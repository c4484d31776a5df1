#include "KOSQvxPowerIOLoadingTransaction.h"

#include <new>
#include <vector>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOURLCachedConnection.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

bool HasProperty(int iSite, const char* iKey)
{
  KOSUnicodeString value;
  return KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(iSite, KOSUnicodeString(iKey), value) == S_OK;
}

}  // namespace

KOSQvxPowerIOLoadingTransaction::KOSQvxPowerIOLoadingTransaction(KOSVVSTransaction* iVaultTransaction)
    : KOSQvxPowerIOLoadingBaseTransaction("Trans_Loading", iVaultTransaction)
{
  static const bool sNoBypass = KOSGetEnv("QVX_NO_LVBYPASS") != nullptr;
  _LocalVaultCacheLock = sNoBypass ? eLockLSIds : eLockDLIds;
}

KOSQvxPowerIOLoadingTransaction::~KOSQvxPowerIOLoadingTransaction() = default;

HRESULT KOSQvxPowerIOLoadingTransaction::Register(const KOSQvxCioUrlUsageCtx* iContext)
{
  if (!Logic() || !iContext) return E_FAIL;
  if (State() != eTransCreated) {
    AssertInconsistentState(__FILE__, __LINE__);
    return E_FAIL;
  }
  auto* context = dynamic_cast<KOSQvxCioUrlUsageLoadingCtx*>(const_cast<KOSQvxCioUrlUsageCtx*>(iContext));
  if (!context) return E_FAIL;
  if (KOSQvxServicesForSIM::IsSessionRecordingActive() && context->IsLocalVaultCaching())
    _LocalVaultCacheLock = eLockLSIds;
  KOSAsync::Msg line;
  line << "Register " << context->GetSDRefToOpen() << " LocalVaultCaching? " << GetLocalVaultLockType();
  TraceAndKeepLine(KOSAsync::TraceInfo, line);

  const KOSVVSUrl& url = context->GetUrlOfSDToOpen();
  int site = 0;
  if (!url.IsSet() || FAILED(KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteInChargeofUrl(url, site))) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("Unable to process this Url"));
    return E_FAIL;
  }
  if (HasProperty(site, "LocalAccess") &&
      (HasProperty(site, "SupportConcurrentEngeneering") || HasProperty(site, "FVS.DisableCaching")))
    context->DisableCaching(true);
  SetContextUuid(*context, _uuid);
  InstallConnection(*context, nullptr, true);
  (context->IsCachingDisable() ? _VaultContexts : _CachedContexts).Append(context);
  return S_OK;
}

HRESULT KOSQvxPowerIOLoadingTransaction::Prepare()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLoadingTransaction::Prepare " << _CachedContexts.Size()
                                 << " urls (more details in " << GetTransactionName() << ")" << KOSAsync::EoT();
  FlushDetailsForDebug();
  if (State() != eTransCreated) {
    AssertInconsistentState(__FILE__, __LINE__);
    return E_FAIL;
  }
  if (_CachedContexts.IsEmpty() && _VaultContexts.IsEmpty()) {
    SetState(eTransPrepared);
    return S_OK;
  }
  KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
  contexts.Append(_CachedContexts);
  _CachedContexts.RemoveAll();
  long result = S_OK;
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& element : contexts) {
    auto* context = dynamic_cast<KOSQvxCioUrlUsageLoadingCtx*>(element.get());
    if (!context) KOSFatalCheckFailed("NULL != pLoadingContext", __FILE__, __LINE__);
    KOSQvxCioTransferCtx* made = nullptr;
    unsigned char underTransfer = 0;
    result = logic->FindOrCreateUrl(*context, made, 0, underTransfer);
    const KOSPlxSR<KOSQvxCioTransferCtx> transfer(made);  // ours in every outcome
    if (FAILED(result)) return result;
    if (underTransfer) {
      // Another one is writing this stream: read it from the vault instead.
      context->DisableCaching(true);
      _VaultContexts.Append(context);
      continue;
    }
    _CachedContexts.Append(context);
    if (transfer) _Transfers.Append(transfer.get());
  }
  SetState(eTransPrepared);
  NotifyState(KOSIQvxCioNotifier::TransPreparation);
  return result;
}

HRESULT KOSQvxPowerIOLoadingTransaction::Execute()
{
  if (State() != eTransPrepared) {
    AssertInconsistentState(__FILE__, __LINE__);
    return E_FAIL;
  }
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLoadingTransaction::Execute" << KOSAsync::EoT();
  if (_CachedContexts.IsEmpty() && _VaultContexts.IsEmpty()) {
    SetState(eTransExecuted);
    return S_OK;
  }
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& element : _VaultContexts) {
    auto* context = dynamic_cast<KOSQvxCioUrlUsageLoadingCtx*>(element.get());
    if (!context || !context->IsCachingDisable()) return E_FAIL;
    auto* connection = new (std::nothrow) KOSQvxPowerIOURLCachedConnection(context->GetSDRefToOpen());
    if (!connection) return E_OUTOFMEMORY;
    const HRESULT hr = KOSVVSUrlAndStreamManager::OpenConnection(context->GetUrlOfSDToOpen(), *connection);
    if (FAILED(hr)) {
      delete connection;
      return hr;
    }
    InstallConnection(*context, connection, true);
  }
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
  if (sources.Size() != destinations.Size()) return E_FAIL;
  const bool check = KOSQvxCioTransferCtx::AreAllDestinationsArchivesWithMD5(_Transfers);
  std::vector<KOSVVSTransfer> transfers;
  transfers.reserve(static_cast<std::size_t>(sources.Size()));
  for (int i = 1; i <= sources.Size(); ++i) transfers.push_back({sources[i], destinations[i]});
  const HRESULT hr = KOSVVSUrlAndStreamManager::DownloadUrls(transfers);
  if (FAILED(hr)) {
    KOSPlx::LogError(1, __FILE__, __LINE__, "VVS", "Virtual Vault could not transfer the Streams for this transaction");
    KOSPlx::LogError(1, __FILE__, __LINE__, "VVS",
                     "Data could not have been opened from Vault. Please activate your server traces. Set the "
                     "environment variables NetRecordCapture and NUX_XML_TRACE to a valid directory");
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
  SetState(eTransCommitted);
  if (_CachedContexts.IsEmpty() && _VaultContexts.IsEmpty()) return S_OK;
  HRESULT result = S_OK;
  for (const KOSPlxSR<KOSQvxCioTransferCtx>& transfer : _Transfers) {
    if (!transfer) KOSFatalCheckFailed("pHeadList", __FILE__, __LINE__);
    KOSQvxCioUrlUsageCtx* context = transfer->GetAssociatedContext();
    if (!context) KOSFatalCheckFailed("NULL != pCtx", __FILE__, __LINE__);
    // A cancelled checkout's entry is gone and its file partial at best.
    if (IsCanceled(*context)) continue;
    KOSVVSUrl finalUrl;
    if (transfer->GetFinalURL(finalUrl) != S_OK) {
      DumpLoadError(finalUrl.ToUnicodeString());
      result = E_FAIL;
      continue;
    }
    const long committed =
        logic->CommitUrlEntry(transfer->GetAskedUrl(), finalUrl, static_cast<eLockType>(_LocalVaultCacheLock));
    if (FAILED(committed)) {
      // This stream is not in the cache; the others still go in.
      DumpLoadError(finalUrl.ToUnicodeString());
      result = committed;
      continue;
    }
    const bool needConnection = transfer->NeedToCreateConnection();
    if (needConnection && FAILED(KOSQvxPowerIOCachingBusinessLogic::Get().CreateUrlConnection(*context, finalUrl)))
      result = E_FAIL;
    KOSAsync::Msg line;
    line << "Commit " << transfer->GetAskedUrl() << "cached URL :" << finalUrl << " LockType?:"
         << GetLocalVaultLockType() << " NeedToCreateConnection? " << (needConnection ? "TRUE" : "FALSE");
    TraceAndKeepLine(KOSAsync::TraceVerbose, line);
  }
  FlushDetailsForDebug();
  if (FAILED(logic->FlushCacheTransaction())) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("FlushCacheTransaction failed"));
    result = E_FAIL;
  }
  if (FAILED(logic->FlushCache(0))) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("FlushCache failed"));
    result = E_FAIL;
  }
  KOSIQvxCuteIOMonitor* monitor = nullptr;
  if (SUCCEEDED(GetMonitor(monitor))) {
    int value = 0;
    monitor->OnCommit(_uuid, KOSUnicodeString("Open"), value);
    monitor->Release();
  }
  NotifyState(KOSIQvxCioNotifier::TransCommitment);
  return result;
}
