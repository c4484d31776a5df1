#include "KOSQvxPowerIOLoadingBaseTransaction.h"

#include <algorithm>
#include <set>

#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSPlxLogError.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOCanceledOperations.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

bool Contains(const KOSPlxArray<KOSVVSUrl>& iUrls, const KOSVVSUrl& iUrl)
{
  return std::find(iUrls.begin(), iUrls.end(), iUrl) != iUrls.end();
}

}  // namespace

KOSQvxPowerIOLoadingBaseTransaction::KOSQvxPowerIOLoadingBaseTransaction(const char* iKindName,
                                                                         KOSVVSTransaction* iVaultTransaction)
    : KOSQvxCuteIOTransaction(iKindName, iVaultTransaction)
{
}

KOSQvxPowerIOLoadingBaseTransaction::~KOSQvxPowerIOLoadingBaseTransaction() = default;

bool KOSQvxPowerIOLoadingBaseTransaction::IsCanceled(const KOSQvxCioUrlUsageCtx& iContext)
{
  const auto status = iContext.GetTransactionStatus();
  return status == KOSQvxCioUrlUsageCtx::CanceledWithFallback || status == KOSQvxCioUrlUsageCtx::Canceled;
}

HRESULT KOSQvxPowerIOLoadingBaseTransaction::Abort()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLoadingBaseTransaction::Abort" << KOSAsync::EoT();
  if (State() == eTransAborted) {
    AssertInconsistentState(__FILE__, __LINE__);
    return E_FAIL;
  }
  if (State() == eTransCreated) {
    SetState(eTransAborted);
    return S_OK;
  }
  DumpLoadError(KOSUnicodeString("Whole Transaction is aborted"));
  HRESULT result = S_OK;
  for (const KOSPlxSR<KOSQvxCioTransferCtx>& transfer : _Transfers) {
    KOSVVSUrl finalUrl;
    transfer->GetFinalURL(finalUrl);
    if (FAILED(logic->TryToRemoveUrlFromCache(transfer->GetAskedUrl(), finalUrl))) result = E_FAIL;
  }
  SetState(eTransAborted);
  NotifyState(KOSIQvxCioNotifier::TransAbort);
  logic->FlushCache(0);
  return result;
}

HRESULT KOSQvxPowerIOLoadingBaseTransaction::GetCanceledStreams(KOSPlxList<KOSQvxCioUrlUsageCtx>& oList) const
{
  std::lock_guard lock(_canceledMutex);
  oList = _CanceledContexts;
  return S_OK;
}

void KOSQvxPowerIOLoadingBaseTransaction::ForgetCanceledStreams()
{
  std::lock_guard lock(_canceledMutex);
  _CanceledContexts.RemoveAll();
  _KeepCanceledAtClosure = false;
}

bool KOSQvxPowerIOLoadingBaseTransaction::ShouldCanceledContextBeTransferedAtClosure()
{
  std::lock_guard lock(_canceledMutex);
  return _KeepCanceledAtClosure;
}

HRESULT KOSQvxPowerIOLoadingBaseTransaction::HookAddCanceledContext(KOSQvxCioUrlUsageCtx* iContext)
{
  if (!KOSQvxTestHooksStruct::Get().ForceMissingFilesForCheckout2)
    KOSFatalCheckFailed("KOSQvxTestHooks.ForceMissingFilesForCheckout2", __FILE__, __LINE__);
  if (!iContext) return S_FALSE;
  SetContextUuid(*iContext, _uuid);
  std::lock_guard lock(_canceledMutex);
  _CanceledContexts.Append(iContext);
  return S_OK;
}

HRESULT KOSQvxPowerIOLoadingBaseTransaction::ManageCanceledStreams()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  HRESULT result = S_OK;
  // One look-up per run of contexts of one transaction.
  KOSUuid current = KOSUuid::Null();
  std::set<KOSUuid> asked;
  KOSPlxArray<KOSVVSUrl> fullyCanceled, canceledWithFallback;
  for (const KOSPlxSR<KOSQvxCioTransferCtx>& transfer : _Transfers) {
    KOSQvxCioUrlUsageCtx* context = transfer ? transfer->GetAssociatedContext() : nullptr;
    if (!context) continue;
    KOSUuid uuid = KOSUuid::Null();
    context->GetUuid(uuid);
    if (uuid != current) {
      current = uuid;
      fullyCanceled.RemoveAll();
      canceledWithFallback.RemoveAll();
      KOSQvxPowerIOCanceledOperations::GetCanceledCheckout(uuid, fullyCanceled, canceledWithFallback);
      asked.insert(uuid);
    }
    const KOSVVSUrl& vaultUrl = context->GetUrlOfSDToOpen();
    const bool full = Contains(fullyCanceled, vaultUrl), fallback = Contains(canceledWithFallback, vaultUrl);
    if (full && fallback)
      KOSPlx::LogError(1, __FILE__, __LINE__, "QVX",
                       "Canceled stream registered with and without fallback. Forcing without fallback");
    if (!full && !fallback) {
      SetContextStatus(*context, KOSQvxCioUrlUsageCtx::Transferred);
      continue;
    }
    SetContextStatus(*context, full ? KOSQvxCioUrlUsageCtx::Canceled : KOSQvxCioUrlUsageCtx::CanceledWithFallback);
    {
      std::lock_guard lock(_canceledMutex);
      _CanceledContexts.Append(context);
    }
    KOSVVSUrl finalUrl;
    transfer->GetFinalURL(finalUrl);
    if (!logic || FAILED(logic->TryToRemoveUrlFromCache(transfer->GetAskedUrl(), finalUrl))) {
      KOSPlx::LogError(1, __FILE__, __LINE__, "PowerIO", [&] {
        return "checkout canceled from url " + vaultUrl.ToUnicodeString().ConvertToUTF8() + " to " +
               finalUrl.ToUnicodeString().ConvertToUTF8() + ". Cache Url cannot be removed from cache";
      });
      result = E_FAIL;
    }
  }
  for (const KOSUuid& uuid : asked) KOSQvxPowerIOCanceledOperations::RemoveTransactionData(uuid);
  return result;
}

HRESULT KOSQvxPowerIOLoadingBaseTransaction::CheckStreamsDonwloaded()
{
  for (const KOSPlxSR<KOSQvxCioTransferCtx>& transfer : _Transfers) {
    KOSVVSUrl destination;
    if (!transfer || FAILED(transfer->GetDestinationUrl(destination)) || !destination.IsSet()) continue;
    KOSQvxCioUrlUsageCtx* pCtx = transfer->GetAssociatedContext();
    KOS_NULL_CHECK(pCtx);
    KOSMD5 expected;
    pCtx->GetExpectedMD5(expected);
    if (expected == KOSMD5::DEFAULT_KOSMD5) return E_FAIL;
    KOSMD5 digest;
    if (SUCCEEDED(KOSVVSUrlAndStreamManager::GetStreamMD5(destination, digest)) && !(digest == expected)) {
      TraceLine(KOSAsync::TraceError) << " Source Url = " << destination
                                      << " Downloaded streams is not the expected one... Please contact your vault "
                                         "administrator"
                                      << KOSAsync::EoT();
      return E_FAIL;
    }
  }
  return S_OK;
}
