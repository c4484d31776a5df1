/*
 * Saves streams to the vault and keeps them in the local cache. Prepare obtains cache files,
 * _CollectTransfers turns the registered contexts into matching source and destination lists, and
 * one of two Execute methods sends them: the first uploads within the call, the other launches an
 * asynchronous transfer and hands back a result object. Commit then enters the streams in the
 * cache index, and Abort gives them up. The state ties the steps together: Commit needs
 * eTransExecuted, and cancelling an asynchronous transfer returns the transaction to
 * eTransPrepared.
 */
#include "KOSQvxPowerIOSavingTransaction.h"

#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// The lock kind of a commit without lock identifiers.
constexpr eLockType kNoLockIds = static_cast<eLockType>(3);

// Archive URLs are recognised by the protocol string "AW" alone.
bool IsArchive(const KOSVVSUrl& iUrl) { return iUrl.GetProtocol().GetString().Compare("AW") == 0; }

}  // namespace

KOSQvxPowerIOSavingTransaction::KOSQvxPowerIOSavingTransaction(KOSVVSTransaction* iVaultTransaction,
                                                               bool iAsynchronous)
    : KOSQvxPowerIOSavingBaseTransaction("Trans_Saving", iVaultTransaction), _Asynchronous(iAsynchronous)
{
}

KOSQvxPowerIOSavingTransaction::~KOSQvxPowerIOSavingTransaction() = default;

HRESULT KOSQvxPowerIOSavingTransaction::Register(const KOSQvxCioUrlUsageCtx* iContext)
{
  // The ordered comparison closes registration at eTransExecuted and at whatever state ranks above
  // it.
  if (!iContext || !SavingLogic() || State() >= eTransExecuted) return E_FAIL;
  auto* context = dynamic_cast<KOSQvxCioUrlUsageSavingCtx*>(const_cast<KOSQvxCioUrlUsageCtx*>(iContext));
  if (!context) return E_FAIL;
  InstallConnection(*context, nullptr, true);
  SetContextUuid(*context, _uuid);
  const KOSQvxResourceReference& reference = context->GetSDRefToOpen();
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOSavingTransaction::Register : " << reference << KOSAsync::EoT();
  if (reference.GetVVSUrl().IsSet()) {
    // With a reference already in the map, emplace changes nothing, so the first context stays
    // unless the newcomer is to be updated.
    const auto [entry, inserted] = _Registered.emplace(reference, context);
    if (!inserted && context->SupposedToBeUpdated()) {
      KOSPlx::LogError(0, __FILE__, __LINE__, "QVS_SavingTrans_Register_Double",
                       "Two same context are registered on the same transaction...");
      if (!entry->second) KOSFatalCheckFailed("pRegisteredSavingContext != NULL", __FILE__, __LINE__);
      // The connection is cloned while the entry still points to the first context; the assignment
      // below drops that pointer. A context registered twice needs no copy of itself.
      if (entry->second.get() != context) CloneConnection(*entry->second, *context);
      entry->second = context;
    }
  } else {
    // The reference has no URL to be found by, so the context stays out of the map until Prepare
    // has a cache URL for it.
    _NewContexts.Append(context);
  }
  SetState(eTransCreated);  // the next preparation takes the new contexts
  return S_OK;
}

HRESULT KOSQvxPowerIOSavingTransaction::Prepare()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = SavingLogic();
  if (!logic || State() >= eTransExecuted) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOSavingTransaction::Prepare" << KOSAsync::EoT();
  long result = S_OK;
  for (const auto& [reference, context] : _Registered) {
    if (FAILED(result)) break;
    if (!context || context->IsPrepared()) continue;
    // A context that need not be cached gets no cache file but is still marked as prepared. The
    // synchronous Execute later sends it from its own URL.
    const bool toCache = context->NeedToBeCached();
    if (toCache) {
      KOSVVSUrl cacheUrl;
      result = logic->FindOrCreateUrlAndConnection(*context, cacheUrl);
    }
    // This context already has a URL in its reference, so neither a URL nor a ws is passed, unlike
    // for the new contexts below.
    SetSavingPrepared(*context, nullptr, nullptr);
    TraceLine(KOSAsync::TraceInfo) << context->GetSDRefToOpen() << " NeedToBeCache=" << (toCache ? "TRUE" : "FALSE")
                                   << KOSAsync::EoT();
  }
  for (const KOSPlxSR<KOSQvxCioUrlUsageSavingCtx>& context : _NewContexts) {
    if (!context || context->IsPrepared()) continue;
    KOSVVSUrl cacheUrl;
    result = logic->FindOrCreateUrlAndConnection(*context, cacheUrl);
    const int ws = context->GetWSOfSDToOpen();
    SetSavingPrepared(*context, &cacheUrl, &ws);
    // The map key is taken only now, after SetSavingPrepared was given the cache URL that the
    // reference lacked before.
    _Registered[context->GetSDRefToOpen()] = context.get();
    TraceLine(KOSAsync::TraceInfo) << context->GetSDRefToOpen() << " will be saved in cached URL " << cacheUrl
                                   << KOSAsync::EoT();
  }
  // The contexts now live in the map; a later Prepare must not go through them here again.
  _NewContexts.RemoveAll();
  if (!FAILED(result)) {
    SetState(eTransPrepared);
    NotifyState(KOSIQvxCioNotifier::TransPreparation);
  }
  return result;
}

// Fills two parallel lists: a context adds to both or to neither, so equal positions belong
// together. With iFromConnection the source is always the held connection's URL; otherwise
// contexts that bypass the cache supply their own. A missing connection does not end the loop, so
// each such context is logged, but the result is E_FAIL and both Execute methods then send
// nothing.
HRESULT KOSQvxPowerIOSavingTransaction::_CollectTransfers(bool iFromConnection, KOSPlxArray<KOSVVSUrl>& oSources,
                                                          KOSPlxArray<KOSVVSUrl>& oDestinations)
{
  HRESULT result = S_OK;
  for (const auto& [reference, context] : _Registered) {
    if (!context) KOSFatalCheckFailed("NULL != pContext", __FILE__, __LINE__);
    const bool update = context->SupposedToBeUpdated();
    // Must come before the vault URL is read below, so that the destination is that of the updated
    // context.
    if (update) UpdateSavingUrl(*context);
    const KOSVVSUrl vaultUrl = context->GetUrlOfSDToOpen();
    KOSVVSUrl cacheUrl;
    if (iFromConnection || context->NeedToBeCached()) {
      // A context whose cache file could not be made has no bytes to send.
      KOSVVSURLConnection* connection = HeldConnection(*context);
      if (!connection) {
        TraceLine(KOSAsync::TraceError) << context->GetSDRefToOpen() << " has no cached connection to save from"
                                        << KOSAsync::EoT();
        DumpSaveError(vaultUrl.ToUnicodeString());
        result = E_FAIL;
        continue;
      }
      cacheUrl = connection->GetUrl();
    } else {
      GetContextUrlToSave(*context, cacheUrl);
    }
    if (update)
      TraceLine(KOSAsync::TraceInfo) << vaultUrl << " will be saved in cached URL " << cacheUrl << KOSAsync::EoT();
    oSources.Append(cacheUrl);
    oDestinations.Append(vaultUrl);
  }
  return result;
}

HRESULT KOSQvxPowerIOSavingTransaction::Execute()
{
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOSavingTransaction::Execute" << KOSAsync::EoT();
  // Contexts that were not prepared have no source to send from. An empty transaction may pass in
  // any state.
  if (State() != eTransPrepared && (!_Registered.empty() || !_NewContexts.IsEmpty())) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("CommunicateWithVault called before PrepareInCache"));
    return E_FAIL;
  }
  KOSPlxArray<KOSVVSUrl> sources, destinations;
  if (FAILED(_CollectTransfers(false, sources, destinations))) return E_FAIL;
  // The vault checks the uploads only when every source is an archive
  // whose digest could be read.
  KOSPlxArray<KOSMD5> digests;
  // Positions run from 1, and the loop ends at the first source that is no archive or has no
  // readable digest.
  for (int i = 1; i <= sources.Size(); ++i) {
    KOSMD5 digest;
    if (!IsArchive(sources[i]) || FAILED(KOSVVSUrlAndStreamManager::GetStreamMD5(sources[i], digest))) break;
    digests.Append(digest);
  }
  // A partial list would not match the sources by position. With three sources and a plain file in
  // second place, one digest was read; 1 differs from 3, so the list is emptied.
  if (digests.Size() != sources.Size()) digests.RemoveAll();
  const HRESULT hr = KOSVVSUrlAndStreamManager::UploadUrls(sources, destinations, VaultTransaction(), digests);
  if (FAILED(hr)) {
    DumpSaveError(KOSUnicodeString("ALL_URLS_IN_TRANSACTION"));
    return hr;
  }
  // Reached only after a successful upload; a failed one leaves the state as it was, and Commit
  // keeps refusing.
  SetState(eTransExecuted);
  NotifyState(KOSIQvxCioNotifier::TransExecution);
  return hr;
}

// Launches the transfer and returns without waiting for its end. Once oResult is accepted, a
// failing call still leaves an object there, so the caller can query a result in either case.
HRESULT KOSQvxPowerIOSavingTransaction::Execute(KOSQvxVVSAsyncCallBackNotifier* iNotifier,
                                                KOSIQvxAsyncResult** oResult)
{
  if (!oResult) return E_FAIL;
  *oResult = nullptr;
  // Nothing was launched: the result is finished at once, as a failed launch
  // finishes it, which aborts and ends this transaction.
  const auto notLaunched = [&] {
    auto* failed = new KOSQvxVVSAsyncResult(_uuid, -1);
    failed->FinishTransaction(false);
    *oResult = failed;
    return E_FAIL;
  };
  if (State() != eTransPrepared && (!_Registered.empty() || !_NewContexts.IsEmpty())) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("CommunicateWithVault called before PrepareInCache"));
    return notLaunched();
  }
  KOSPlxArray<KOSVVSUrl> sources, destinations;
  KOSQvxPowerIOCachingBusinessLogic* logic = SavingLogic();
  // All sources come from held connections here, so a single context without one prevents the
  // launch.
  if (!logic || FAILED(_CollectTransfers(true, sources, destinations))) return notLaunched();
  KOSUnicodeString cachePath = logic->GetStreamCachePath();
  KOSQvxAsyncPrivateServices services;
  const HRESULT hr = services.ExecuteAsyncVVSTransaction(sources, destinations, cachePath, VaultTransaction(),
                                                         iNotifier, _uuid, _HelperTransactionId, false, oResult);
  if (FAILED(hr)) {
    // The service can fail without having made a result object, so one is supplied.
    if (!*oResult) *oResult = new KOSQvxVVSAsyncResult(_uuid, -1);
    return hr;
  }
  // Only S_OK marks the transaction as executed; another success code is returned with the state
  // unchanged, and Commit would then refuse.
  if (hr == S_OK) {
    SetState(eTransExecuted);
    NotifyState(KOSIQvxCioNotifier::TransExecution);
  }
  return hr;
}

HRESULT KOSQvxPowerIOSavingTransaction::Commit()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = SavingLogic();
  if (!logic || State() != eTransExecuted) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOSavingTransaction::Commit" << KOSAsync::EoT();
  // Chosen once before the loop, so the streams of one commit are all locked in the same way.
  const eLockType lock = KOSQvxServicesForSIM::IsSessionRecordingActive() ? eLockLSIds : kNoLockIds;
  HRESULT result = S_OK;
  for (const auto& [reference, context] : _Registered) {
    if (FAILED(result)) break;
    if (!context) continue;
    KOSVVSUrl cacheUrl;
    HRESULT reconnected = S_OK;
    const HRESULT committed = CommitHeldStream(*context, lock, cacheUrl, reconnected);
    // No connection is held, so there is no stream to commit and no closing to announce.
    if (committed == S_FALSE) continue;
    if (FAILED(committed)) {
      result = committed;  // the save stops at its first refused stream
      break;
    }
    NotifyContext(*context, KOSIQvxCioNotifier::CachedConnectionClosed);
  }
  // Set even if a stream was refused: the commit cannot be repeated, and Abort no longer accepts
  // the transaction.
  SetState(eTransCommitted);
  // The flushes run after a refused stream too, since earlier ones may already be in; a flush
  // failure replaces the stream's code with E_FAIL.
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
    monitor->OnCommit(_uuid, KOSUnicodeString("Save"), value);
    monitor->Release();
  }
  NotifyState(KOSIQvxCioNotifier::TransCommitment);
  return result;
}

HRESULT KOSQvxPowerIOSavingTransaction::Abort()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = SavingLogic();
  if (!logic || State() == eTransCommitted || State() == eTransAborted) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOSavingTransaction::Abort" << KOSAsync::EoT();
  // In this state the transaction ends by the state change alone, without notifications or a cache
  // flush.
  if (State() == eTransCreated) {
    SetState(eTransAborted);
    return S_OK;
  }
  // Bit 64 is the end of the context's cached connection, which an abort
  // ends too; it says nothing of the stream being saved.
  for (const auto& [reference, context] : _Registered)
    if (context && HeldConnection(*context)) NotifyContext(*context, KOSIQvxCioNotifier::CachedConnectionClosed);
  NotifyState(KOSIQvxCioNotifier::TransAbort);
  SetState(eTransAborted);
  // The state is already eTransAborted here, so a failed flush is reported once and a repeated
  // Abort is refused.
  if (FAILED(logic->FlushCache(0))) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("FlushCaches failed"));
    return E_FAIL;
  }
  return S_OK;
}

HRESULT KOSQvxPowerIOSavingTransaction::CancelAsynchronous()
{
  // There is a transfer to cancel only between a successful launch and the commit.
  if (State() != eTransExecuted) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOSavingTransaction::CancelAsynchronous" << KOSAsync::EoT();
  // A transaction created as synchronous has no background transfer, and says so with its own
  // code.
  if (!_Asynchronous) return E_NOTIMPL;
  const HRESULT hr = KOSQvxAsyncPrivateServices().AbortAsyncTransaction(_HelperTransactionId);
  // Back in the prepared state the transaction can be executed again without another Prepare,
  // while Commit refuses it until then.
  if (hr == S_OK) SetState(eTransPrepared);
  return hr;
}
