/*
 * Saves streams into the local cache alone; the base class is given no vault transaction. Register
 * files a context under its reference when that has a URL, and otherwise parks it in _NewContexts
 * until Prepare has found a cache URL for it. Prepare moves the parked contexts into _Registered,
 * the map that the later stages walk. Execute only updates saving URLs, while Commit puts the held
 * streams into the cache, writes their paths to the journal if there is one, and flushes. Abort
 * reports the held connections as closed and flushes too.
 */
#include "KOSQvxPowerIOLocalSavingTransaction.h"

#include <string>

#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSVvsCacheUtil.h"

namespace {

// The full path of the file behind a cache URL: the archive the cache
// utility names, else the stream cache path joined with the URL's path.
std::string CacheFilePath(const KOSUnicodeString& iStreamCachePath, const KOSVVSUrl& iUrl)
{
  KOSUnicodeString directory, name, path;
  KOSFVSArchiveEntryId entry;
  // Both lookups must succeed for the archive path to be used. The fallback is a plain
  // concatenation that adds no separator: "/cache" and "/f1" give "/cache/f1", so one of the two
  // parts has to bring the slash.
  if (SUCCEEDED(KOSVvsCacheUtil::FromUrlToAWInfos(iUrl, directory, name, entry)) &&
      SUCCEEDED(KOSVvsCacheUtil::GetArchivePath(directory, name, path)))
    return path.ConvertToUTF8();
  return iStreamCachePath.ConvertToUTF8() + iUrl.GetPath().ConvertToUTF8();
}

}  // namespace

KOSQvxPowerIOLocalSavingTransaction::KOSQvxPowerIOLocalSavingTransaction()
    : KOSQvxPowerIOSavingBaseTransaction("Trans_LocalSaving", nullptr)
{
}

KOSQvxPowerIOLocalSavingTransaction::~KOSQvxPowerIOLocalSavingTransaction() = default;

HRESULT KOSQvxPowerIOLocalSavingTransaction::Register(const KOSQvxCioUrlUsageCtx* iContext)
{
  if (!SavingLogic() || !iContext) return E_FAIL;
  // The interface passes a const context, but saving changes it, hence the const_cast. The
  // dynamic_cast refuses a context that is not a saving one.
  auto* context = dynamic_cast<KOSQvxCioUrlUsageSavingCtx*>(const_cast<KOSQvxCioUrlUsageCtx*>(iContext));
  if (!context) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLocalSavingTransaction::Register : " << context->GetSDRefToOpen()
                                 << KOSAsync::EoT();
  // The states are compared by order, so eTransExecuted and whatever ranks above it close the
  // transaction to new contexts.
  if (State() >= eTransExecuted) return E_FAIL;
  InstallConnection(*context, nullptr, true);
  SetContextUuid(*context, _uuid);
  const KOSQvxResourceReference& reference = context->GetSDRefToOpen();
  // Without a URL the reference cannot serve as a key yet, so the context waits outside the map.
  if (!reference.GetVVSUrl().IsSet()) {
    _NewContexts.Append(context);
    SetState(eTransCreated);
    return S_OK;
  }
  const auto found = _Registered.find(reference);
  // An updated context takes over a clone of the connection held by the earlier one. This has to
  // happen before the assignment below replaces that entry.
  if (found != _Registered.end() && context->SupposedToBeUpdated()) {
    if (!found->second) KOSFatalCheckFailed("pCastedRegisteredSavingContext != NULL", __FILE__, __LINE__);
    if (found->second.get() != context) CloneConnection(*found->second, *context);
  }
  // A context registered again under the same reference replaces the first.
  _Registered[reference] = context;
  // Registering after a preparation takes the state back, so Prepare must run again before
  // Execute; it skips the contexts already prepared.
  SetState(eTransCreated);
  return S_OK;
}

HRESULT KOSQvxPowerIOLocalSavingTransaction::Prepare()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = SavingLogic();
  if (!logic) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLocalSavingTransaction::Prepare" << KOSAsync::EoT();
  if (State() >= eTransExecuted) return E_FAIL;
  long result = S_OK;
  for (const auto& [reference, context] : _Registered) {
    if (!context) KOSFatalCheckFailed("pUsageSavingContext != NULL", __FILE__, __LINE__);
    // A repeated Prepare must not request a second cache file for a context that already went
    // through.
    if (context->IsPrepared()) continue;
    KOSVVSUrl cacheUrl;
    result = logic->FindOrCreateUrlAndConnection(*context, cacheUrl);
    SetSavingPrepared(*context, nullptr, nullptr);
    TraceLine(KOSAsync::TraceInfo) << context->GetSDRefToOpen() << " will be saved in cached URL " << cacheUrl
                                   << " hr=" << result << KOSAsync::EoT();
  }
  for (const KOSPlxSR<KOSQvxCioUrlUsageSavingCtx>& context : _NewContexts) {
    if (!context || context->IsPrepared()) continue;
    KOSVVSUrl cacheUrl;
    result = logic->FindOrCreateUrlAndConnection(*context, cacheUrl);
    const int ws = context->GetWSOfSDToOpen();
    SetSavingPrepared(*context, &cacheUrl, &ws);
    // The key is read after SetSavingPrepared has received the cache URL, because this context
    // arrived without a URL in its reference.
    _Registered[context->GetSDRefToOpen()] = context.get();
    TraceLine(KOSAsync::TraceInfo) << context->GetSDRefToOpen() << " will be saved in cached URL " << cacheUrl
                                   << " hr=" << result << KOSAsync::EoT();
  }
  // The contexts handled above are in the map by now; leaving them here as well would keep them in
  // both collections.
  _NewContexts.RemoveAll();
  if (!FAILED(result)) {
    SetState(eTransPrepared);
    NotifyState(KOSIQvxCioNotifier::TransPreparation);
  }
  return result;
}

HRESULT KOSQvxPowerIOLocalSavingTransaction::Execute()
{
  if (!SavingLogic()) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLocalSavingTransaction::Execute" << KOSAsync::EoT();
  // An unprepared transaction is refused only if it holds contexts. An empty one passes and
  // becomes executed without any Prepare.
  if (State() != eTransPrepared && (!_Registered.empty() || !_NewContexts.IsEmpty())) return E_FAIL;
  for (const auto& [reference, context] : _Registered)
    if (context && context->SupposedToBeUpdated()) UpdateSavingUrl(*context);
  SetState(eTransExecuted);
  NotifyState(KOSIQvxCioNotifier::TransExecution);
  return S_OK;
}

HRESULT KOSQvxPowerIOLocalSavingTransaction::Commit()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = SavingLogic();
  if (!logic) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLocalSavingTransaction::Commit" << KOSAsync::EoT();
  // A prepared transaction may be committed without Execute. In other states, such as after an
  // earlier commit, the call does nothing and answers S_OK.
  if (State() != eTransPrepared && State() != eTransExecuted) return S_OK;
  // The journal may be null, so both the writes and the final fclose test it.
  std::FILE* journal = GetJournalFile();
  const KOSUnicodeString streamCachePath = logic->GetStreamCachePath();
  HRESULT result = S_OK;
  for (const auto& [reference, context] : _Registered) {
    if (!context) continue;
    KOSVVSUrl cacheUrl;
    HRESULT reconnected = S_OK;
    const HRESULT committed = CommitHeldStream(*context, eLockLSIds, cacheUrl, reconnected);
    // S_FALSE means that the context holds no connection: there is no stream to commit, nothing to
    // notify and no path to write.
    if (committed == S_FALSE) continue;
    if (FAILED(committed)) {
      result = committed;  // the others still go in
      continue;
    }
    // The stream is already in the cache at this point. A failed reconnection is therefore
    // reported to the context's notifier but leaves the commit's result alone, and the path still
    // goes into the journal.
    if (FAILED(reconnected)) {
      TraceLine(KOSAsync::TraceInfo) << context->GetSDRefToOpen() << " has failed to CreateUrlConnection"
                                     << KOSAsync::EoT();
      NotifyContext(*context, KOSIQvxCioNotifier::CachedConnectionClosed, reconnected);
    } else {
      NotifyContext(*context, KOSIQvxCioNotifier::CachedConnectionClosed);
    }
    if (journal) std::fprintf(journal, "%s\n", CacheFilePath(streamCachePath, cacheUrl).c_str());
  }
  SetState(eTransCommitted);
  if (FAILED(logic->FlushCacheTransaction()))
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("FlushCacheTransaction failed"));
  if (FAILED(logic->FlushCache(0))) __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("FlushCaches failed"));
  KOSIQvxCuteIOMonitor* monitor = nullptr;
  if (SUCCEEDED(GetMonitor(monitor))) {
    int value = 0;
    monitor->OnCommit(_uuid, KOSUnicodeString("Local Save"), value);
    monitor->Release();
  }
  NotifyState(KOSIQvxCioNotifier::TransCommitment);
  if (journal) std::fclose(journal);
  return result;
}

HRESULT KOSQvxPowerIOLocalSavingTransaction::Abort()
{
  KOSQvxPowerIOCachingBusinessLogic* logic = SavingLogic();
  if (!logic) return E_FAIL;
  TraceLine(KOSAsync::TraceInfo) << "KOSQvxPowerIOLocalSavingTransaction::Abort" << KOSAsync::EoT();
  // Only a prepared or executed transaction has something to give up, so a second Abort returns
  // S_OK without notifying again.
  if (State() != eTransPrepared && State() != eTransExecuted) return S_OK;
  for (const auto& [reference, context] : _Registered)
    if (context && HeldConnection(*context)) NotifyContext(*context, KOSIQvxCioNotifier::CachedConnectionClosed);
  // A failed flush is the abort's answer, not the process's end.
  HRESULT result = S_OK;
  if (FAILED(logic->FlushCache(0))) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("FlushCaches failed"));
    result = E_FAIL;
  }
  SetState(eTransAborted);
  NotifyState(KOSIQvxCioNotifier::TransAbort);
  return result;
}
