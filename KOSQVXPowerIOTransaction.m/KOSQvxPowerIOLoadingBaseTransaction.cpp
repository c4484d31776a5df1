/*
 * Loads streams from a vault, through a local cache where possible. Contexts are registered into a
 * cached or a vault list; preparation turns the cached ones into transfers held in _Transfers,
 * which are later committed to the cache, while the vault ones are opened directly. Registration
 * and preparation require the eTransCreated state. ManageCanceledStreams has to mark cancelled
 * contexts before CheckStreamsDonwloaded and CommitTransfers run, since both skip a context by its
 * status. _canceledMutex guards the list and flag of cancelled contexts, not _Transfers.
 */
#include "KOSQvxPowerIOLoadingBaseTransaction.h"

#include <algorithm>
#include <new>
#include <set>
#include <unordered_set>

#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOCanceledOperations.h"
#include "KOSQvxPowerIOURLCachedConnection.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxSharedFileDico.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

bool Contains(const KOSPlxArray<KOSVVSUrl>& iUrls, const KOSVVSUrl& iUrl)
{
  return std::find(iUrls.begin(), iUrls.end(), iUrl) != iUrls.end();
}

bool HasProperty(int iSite, const char* iKey)
{
  KOSUnicodeString value;
  // Only the existence of the property matters; its value is read and thrown away. A result other
  // than S_OK, even a success code such as S_FALSE, counts as absent.
  return KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(iSite, KOSUnicodeString(iKey), value) == S_OK;
}

}  // namespace

KOSQvxPowerIOLoadingBaseTransaction::KOSQvxPowerIOLoadingBaseTransaction(const char* iKindName,
                                                                         KOSVVSTransaction* iVaultTransaction)
    : KOSQvxCuteIOTransaction(iKindName, iVaultTransaction)
{
  // Static, so the variable is read when the first transaction is built and the answer holds for
  // the whole process. Its presence alone selects eLockLSIds.
  static const bool sNoBypass = KOSGetEnv("QVX_NO_LVBYPASS") != nullptr;
  _LocalVaultCacheLock = sNoBypass ? eLockLSIds : eLockDLIds;
}

HRESULT KOSQvxPowerIOLoadingBaseTransaction::RegisterLoadingContext(const KOSQvxCioUrlUsageCtx* iContext,
                                                                    KOSAsync::TracePriority iLevel, const char* iFile,
                                                                    KOSPlxList<KOSQvxCioUrlUsageCtx>& ioCached,
                                                                    KOSPlxList<KOSQvxCioUrlUsageCtx>& ioVault)
{
  if (!Logic() || !iContext) return E_FAIL;
  if (State() != eTransCreated) {
    AssertInconsistentState(iFile, __LINE__);
    return E_FAIL;
  }
  auto* context = dynamic_cast<KOSQvxCioUrlUsageLoadingCtx*>(const_cast<KOSQvxCioUrlUsageCtx*>(iContext));
  if (!context) return E_FAIL;
  // The lock type belongs to the transaction, not to the context: one such context during a
  // recorded session makes CommitTransfers use eLockLSIds for each entry it commits.
  if (KOSQvxServicesForSIM::IsSessionRecordingActive() && context->IsLocalVaultCaching())
    _LocalVaultCacheLock = eLockLSIds;
  KOSAsync::Msg line;
  line << "Register " << context->GetSDRefToOpen() << " LocalVaultCaching? " << GetLocalVaultLockType();
  TraceAndKeepLine(iLevel, line);

  const KOSVVSUrl& url = context->GetUrlOfSDToOpen();
  int site = 0;
  if (!url.IsSet() || FAILED(KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteInChargeofUrl(url, site))) {
    __QvxAssertionFailed(iFile, __LINE__, KOSUnicodeString("Unable to process this Url"));
    return E_FAIL;
  }
  // LocalAccess alone does not bypass the cache; one of the other two properties is needed as
  // well. A site with LocalAccess and FVS.DisableCaching sends its context to ioVault below, while
  // one with only FVS.DisableCaching leaves the context's caching choice as it was.
  if (HasProperty(site, "LocalAccess") &&
      (HasProperty(site, "SupportConcurrentEngeneering") || HasProperty(site, "FVS.DisableCaching")))
    context->DisableCaching(true);
  SetContextUuid(*context, _uuid);
  // No connection exists yet. OpenVaultContexts installs one for the vault list, and
  // CommitTransfers has one created where the transfer asks for it.
  InstallConnection(*context, nullptr, true);
  (context->IsCachingDisable() ? ioVault : ioCached).Append(context);
  return S_OK;
}

HRESULT KOSQvxPowerIOLoadingBaseTransaction::PrepareLoadingContexts(const char* iKind, const char* iFile,
                                                                    unsigned char iAsync, bool iOnePerUrl,
                                                                    KOSQvxSharedFileDico* iShared,
                                                                    KOSPlxList<KOSQvxCioUrlUsageCtx>& ioCached,
                                                                    KOSPlxList<KOSQvxCioUrlUsageCtx>& ioVault)
{
  KOSQvxPowerIOCachingBusinessLogic* logic = Logic();
  if (!logic) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << iKind << "::Prepare " << ioCached.Size() << " urls (more details in "
                                 << GetTransactionName() << ")" << KOSAsync::EoT();
  FlushDetailsForDebug();
  if (State() != eTransCreated) {
    AssertInconsistentState(iFile, __LINE__);
    return E_FAIL;
  }
  // Nothing to do still counts as prepared, but sends no TransPreparation notification. With vault
  // contexts only, the loop below runs zero times and the notification is sent.
  if (ioCached.IsEmpty() && ioVault.IsEmpty()) {
    SetState(eTransPrepared);
    return S_OK;
  }
  KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
  contexts.Append(ioCached);
  ioCached.RemoveAll();
  std::unordered_set<KOSVVSUrl> met;
  long result = S_OK;
  for (int position = 1; position <= contexts.Size(); ++position) {
    auto* context = dynamic_cast<KOSQvxCioUrlUsageLoadingCtx*>(contexts.Get(position));
    if (!context) KOSFatalCheckFailed("NULL != pLoadingContext", iFile, __LINE__);
    if (iOnePerUrl) {
      KOSVVSUrl url;
      int ws = 0;
      context->GetUrlToBeOpened(url, ws);
      // With contexts A and B on one URL and C on another, A and C reach FindOrCreateUrl, while B
      // leaves ioCached and, when iShared is given, waits there for the connection opened for A.
      if (!met.insert(url).second) {
        // The first context of the URL brings its file into the cache.
        if (iShared) iShared->AddContext(url, context);
        continue;
      }
    }
    KOSQvxCioTransferCtx* made = nullptr;
    unsigned char underTransfer = 0;
    result = logic->FindOrCreateUrl(*context, made, iAsync, underTransfer);
    const KOSPlxSR<KOSQvxCioTransferCtx> transfer(made);  // ours in every outcome
    // If the third of five contexts fails, ioCached ends up with whichever of the first two were
    // kept there, followed by the third, fourth and fifth.
    if (FAILED(result)) {
      // The abort settles what it finds in the lists: give back the failing
      // context and every one not reached yet, in their order.
      for (int rest = position; rest <= contexts.Size(); ++rest) ioCached.Append(contexts.Get(rest));
      return result;
    }
    if (underTransfer) {
      // Another one is writing this stream: read it from the vault instead.
      context->DisableCaching(true);
      ioVault.Append(context);
      continue;
    }
    ioCached.Append(context);
    // A success can come without a transfer; the context then stays in ioCached, but
    // CommitTransfers has nothing to do for it.
    if (transfer) _Transfers.Append(transfer.get());
  }
  SetState(eTransPrepared);
  NotifyState(KOSIQvxCioNotifier::TransPreparation);
  return result;
}

// Opens the vault streams in list order and stops at the first failure; connections already
// installed on earlier contexts stay there. Each context must have caching disabled, which
// registration and preparation both ensure before they append to the vault list.
HRESULT KOSQvxPowerIOLoadingBaseTransaction::OpenVaultContexts(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iVault,
                                                               KOSQvxSharedFileDico* iShared, bool iSkipCanceled)
{
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& element : iVault) {
    auto* context = dynamic_cast<KOSQvxCioUrlUsageLoadingCtx*>(element.get());
    if (!context || !context->IsCachingDisable()) return E_FAIL;
    if (iSkipCanceled && IsCanceled(*context)) continue;
    auto* connection = new (std::nothrow) KOSQvxPowerIOURLCachedConnection(context->GetSDRefToOpen());
    if (!connection) return E_OUTOFMEMORY;
    const KOSVVSUrl& url = context->GetUrlOfSDToOpen();
    const HRESULT hr = KOSVVSUrlAndStreamManager::OpenConnection(url, *connection);
    if (FAILED(hr)) {
      // Still owned here, because InstallConnection has not been reached.
      delete connection;
      return hr;
    }
    InstallConnection(*context, connection, true);
    // A URL that no other context of the load shares has nobody to give
    // the connection to: nothing failed.
    if (iShared && iShared->HasWaiters(url)) {
      const HRESULT shared = iShared->ShareConnection(connection, url);
      if (FAILED(shared)) return shared;
    }
  }
  return S_OK;
}

// Commits the transfers to the cache one by one. A missing final URL, a failed commit or a failed
// connection is recorded and the loop goes on, so one bad stream does not hold back the others.
// Later successes do not reset the result; a later failure replaces its code.
HRESULT KOSQvxPowerIOLoadingBaseTransaction::CommitTransfers(KOSQvxPowerIOCachingBusinessLogic& iLogic,
                                                             KOSQvxSharedFileDico* iShared)
{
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
        iLogic.CommitUrlEntry(transfer->GetAskedUrl(), finalUrl, static_cast<eLockType>(_LocalVaultCacheLock));
    if (FAILED(committed)) {
      // This stream is not in the cache; the others still go in.
      DumpLoadError(finalUrl.ToUnicodeString());
      result = committed;
      continue;
    }
    const bool needConnection = transfer->NeedToCreateConnection();
    if (needConnection && FAILED(KOSQvxPowerIOCachingBusinessLogic::Get().CreateUrlConnection(*context, finalUrl)))
      result = E_FAIL;
    // Waiters get the connection whether it was made now or when the stream
    // was found in the cache.
    if (iShared) {
      auto* connection = dynamic_cast<KOSQvxPowerIOURLCachedConnection*>(context->GetConnection());
      const KOSVVSUrl& url = context->GetUrlOfSDToOpen();
      if (connection && iShared->HasWaiters(url)) iShared->ShareConnection(connection, url);
    }
    KOSAsync::Msg line;
    line << "Commit " << transfer->GetAskedUrl() << "cached URL :" << finalUrl << " LockType?:"
         << GetLocalVaultLockType() << " NeedToCreateConnection? " << (needConnection ? "TRUE" : "FALSE");
    TraceAndKeepLine(KOSAsync::TraceVerbose, line);
  }
  return result;
}

KOSQvxPowerIOLoadingBaseTransaction::~KOSQvxPowerIOLoadingBaseTransaction() = default;

// Both kinds of cancellation count, with or without fallback. The commit and the checksum check
// always skip such contexts; the vault opening does so only when iSkipCanceled is set.
bool KOSQvxPowerIOLoadingBaseTransaction::IsCanceled(const KOSQvxCioUrlUsageCtx& iContext)
{
  const auto status = iContext.GetTransactionStatus();
  return status == KOSQvxCioUrlUsageCtx::CanceledWithFallback || status == KOSQvxCioUrlUsageCtx::Canceled;
}

// A second abort is an error. From eTransCreated only the state changes; from other states the
// cache entries of the transfers are removed, listeners are notified and the cache is flushed. A
// failed removal does not stop the loop, so the remaining entries are still attempted.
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

// Test entry point: it ends in a fatal check unless the hook flag is on. A null context gives
// S_FALSE and leaves the list unchanged; otherwise the context is stamped with this transaction's
// identifier before it is listed.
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

// Matches each transfer against the cancelled checkouts recorded under its context's identifier,
// then sets the status that later steps test. A URL in neither list becomes Transferred. A
// cancelled context is added to _CanceledContexts and its cache entry is removed; if that removal
// fails, the result says so but the context stays cancelled.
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
    // Identifiers in the order A, A, B, A cause three look-ups, and the two lists describe the
    // current identifier only.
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
      // The lock covers just the append, so the cache removal and the logging below run without
      // it.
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
  // Records are dropped only after the loop, because an identifier can come back after a different
  // one and be looked up again. The set gives one removal per identifier.
  for (const KOSUuid& uuid : asked) KOSQvxPowerIOCanceledOperations::RemoveTransactionData(uuid);
  return result;
}

// Clears the cancellation records of the transfers' contexts without acting on them: no status,
// cache entry or list of cancelled contexts changes. Identifiers go through a set first, so
// several transfers sharing one lead to a single removal.
void KOSQvxPowerIOLoadingBaseTransaction::DropCanceledCheckoutRecord()
{
  std::set<KOSUuid> asked;
  for (const KOSPlxSR<KOSQvxCioTransferCtx>& transfer : _Transfers) {
    KOSQvxCioUrlUsageCtx* context = transfer ? transfer->GetAssociatedContext() : nullptr;
    if (!context) continue;
    KOSUuid uuid = KOSUuid::Null();
    context->GetUuid(uuid);
    asked.insert(uuid);
  }
  for (const KOSUuid& uuid : asked) KOSQvxPowerIOCanceledOperations::RemoveTransactionData(uuid);
}

// Compares downloaded files with the checksum their contexts expect and stops at the first
// mismatch. Transfers without a destination are skipped.
HRESULT KOSQvxPowerIOLoadingBaseTransaction::CheckStreamsDonwloaded()
{
  for (const KOSPlxSR<KOSQvxCioTransferCtx>& transfer : _Transfers) {
    KOSVVSUrl destination;
    if (!transfer || FAILED(transfer->GetDestinationUrl(destination)) || !destination.IsSet()) continue;
    KOSQvxCioUrlUsageCtx* pCtx = transfer->GetAssociatedContext();
    KOS_NULL_CHECK(pCtx);
    // Its entry is gone and its bytes are not committed: nothing to check.
    if (IsCanceled(*pCtx)) continue;
    KOSMD5 expected;
    pCtx->GetExpectedMD5(expected);
    // An expected checksum still at the default value fails the whole check at once, before the
    // digest of the file is asked for.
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
