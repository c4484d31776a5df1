// The first two stages of a load: the load-once registry and the cache pass,
// with the lock kind of commits.
//
// Lock order: the registry's mutex may be held while the caching business
// logic is called (making a loading context opens a transaction level), never
// the reverse, and neither is held while a context is resolved: resolving
// runs continuations inline, which may start new loads.
#include <mutex>
#include <unordered_map>

#include "KOSAsyncLibrary.h"
#include "KOSEnv.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSStreamsLoader.h"
#include "KOSStreamsLoaderUtils.h"

namespace {

using Contexts = KOSStreamsLoaderStages::Contexts;
using UrlContexts = KOSStreamsLoaderStages::UrlContexts;

// Stream identifier -> the contexts waiting for the load of that stream that
// is on its way. An identifier is there exactly while such a load runs.
struct Registry {
  std::mutex lock;  // plain: nothing called under it takes it again
  std::unordered_map<KOSQvxStreamId, Contexts> waiting;  // lock
};

Registry& TheRegistry()
{
  static Registry* registry = new Registry;  // never destroyed: loads may end late
  return *registry;
}

std::string UrlText(const KOSQvxCioUrlUsageCtx& iUrlCtx) { return iUrlCtx.GetUrlOfSDToOpen().ToUnicodeString().ConvertToUTF8(); }

// Takes the waiting list of iUrlCtx's stream off the table; false when the
// stream is not there.
bool TakeWaiting(const KOSQvxCioUrlUsageCtx& iUrlCtx, Contexts& oWaiting)
{
  const KOSQvxResourceReference& ref = iUrlCtx.GetSDRefToOpen();
  if (FAILED(ref.GetStreamIdStatus())) return false;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  const auto entry = registry.waiting.find(ref.GetStreamId());
  if (entry == registry.waiting.end()) return false;
  oWaiting = std::move(entry->second);
  registry.waiting.erase(entry);
  return true;
}

// Connects iUrlCtx on the cached URL and commits it: true when both worked.
// A holder that is missing or connected already needs neither.
bool ConnectOnCachedEntry(const KOSQvxCioUrlUsageCtx& iUrlCtx, const KOSVVSUrl& iCachedUrl)
{
  KOSQvxVVSURLConnectionHolder* holder = nullptr;
  iUrlCtx.GetURLConnectionHolder(holder);
  const KOSPlxSR<KOSQvxVVSURLConnectionHolder> held = KOSPlxSR<KOSQvxVVSURLConnectionHolder>::Adopt(holder);
  KOSVVSURLConnection* connection = nullptr;
  if (!held || (SUCCEEDED(held->GetConnection(connection)) && connection != nullptr)) return true;
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  if (logic.CreateUrlConnection(iUrlCtx, iCachedUrl) < 0) return false;
  return logic.CommitUrlEntry(iUrlCtx.GetSDRefToOpen(), iCachedUrl, KOSStreamsLoader::GetCommitLockType(iUrlCtx)) >= 0;
}

}  // namespace

Contexts KOSStreamsLoader::_PrepareAndMakeSureStreamsAreLoadedOnlyOnce(const UrlContexts& iList,
                                                                       std::vector<KOSStreamLoadingFuture>& oFutures)
{
  KOSPlxPerfProbe probe("KOSStreamsLoader::_PrepareAndMakeSureStreamsAreLoadedOnlyOnce");
  const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace();
  Contexts toLoad;
  toLoad.Reserve(iList.Size());
  oFutures.reserve(oFutures.size() + static_cast<std::size_t>(iList.Size()));
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (int i = 1; i <= iList.Size(); ++i) {
    KOSQvxCioUrlUsageCtx* urlCtx = iList.Get(i);
    KOSPlxSR<KOSAsyncStreamLoadingCtx> loading(new KOSAsyncStreamLoadingCtx(urlCtx, KOSUnicodeString("Stream Loading")));
    KOSStreamLoadingFuture future = loading->GetFuture();
    const KOSQvxResourceReference& ref = urlCtx->GetSDRefToOpen();
    // A reference without identifier would share the zero key with every
    // other such stream: it is loaded, never waited for.
    if (FAILED(ref.GetStreamIdStatus())) {
      toLoad.Append(loading.get());
      oFutures.push_back(std::move(future));
      continue;
    }
    const auto [entry, first] = registry.waiting.try_emplace(ref.GetStreamId());
    if (!first) {
      entry->second.Append(loading.get());
      oFutures.push_back(std::move(future));
      if (trace)
        trace->Info(__FILE__, __LINE__,
                    "[KOSStreamsLoader] URL: %s is already being loaded. It will not be loaded again, ongoing "
                    "loading will notify once finished...",
                    UrlText(*urlCtx).c_str());
      continue;
    }
    toLoad.Append(loading.get());
    // Not resolved yet, so attaching runs nothing under the mutex.
    oFutures.push_back(future
                           .Then("Notify similar streams", KOSAsyncLibrary::GetInlineExecutor(),
                                 [](KOSStreamLoaded&& iLoaded) { return NotifySimilarStreamsOnSuccess(std::move(iLoaded)); })
                           .OnError("Notify similar streams", KOSAsyncLibrary::GetInlineExecutor(),
                                    [](KOSStreamLoadingError&& iError) {
                                      return NotifySimilarStreamsOnFailure(std::move(iError));
                                    }));
  }
  return toLoad;
}

KOSStreamLoadingResult KOSStreamsLoader::NotifySimilarStreamsOnSuccess(KOSStreamLoaded&& iLoaded)
{
  Contexts waiting;
  if (!iLoaded.urlCtx || !TakeWaiting(*iLoaded.urlCtx, waiting)) return KOSStreamLoadingResult::Value(std::move(iLoaded));
  const KOSQvxCioUrlUsageCtx& loaded = *iLoaded.urlCtx;
  const KOSVVSURLConnection* connection = loaded.GetConnection();
  const KOSVVSUrl cachedUrl = connection ? connection->GetUrl() : KOSVVSUrl();
  const KOSQvxCioUrlUsageCtx::TransactionStatus status = loaded.GetTransactionStatus();
  const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace();
  for (int i = 1; i <= waiting.Size(); ++i) {
    KOSAsyncStreamLoadingCtx& similar = *waiting.Get(i);
    if (trace)
      trace->Info(__FILE__, __LINE__,
                  "[KOSStreamsLoader] URL loaded successfuly, updating a similar URL waiting to be loaded: %s",
                  UrlText(loaded).c_str());
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = similar.GetUrlCtx();
    KOS_NULL_CHECK(urlCtx.get());
    urlCtx->SetTransactionStatus(status);
    if (status == KOSQvxCioUrlUsageCtx::CanceledWithFallback || status == KOSQvxCioUrlUsageCtx::Canceled)
      similar.ResolveToSuccess();
    else if (!connection)
      similar.ResolveToFailure(KOSUnicodeString(kNoConnectionForSameUrl));
    else if (ConnectOnCachedEntry(*urlCtx, cachedUrl))
      similar.ResolveToSuccess();
    else
      similar.ResolveToFailure(KOSUnicodeString(kFailedToLoadFromCache));
  }
  return KOSStreamLoadingResult::Value(std::move(iLoaded));
}

KOSStreamLoadingResult KOSStreamsLoader::NotifySimilarStreamsOnFailure(KOSStreamLoadingError&& iError)
{
  Contexts waiting;
  if (!iError.urlCtx || !TakeWaiting(*iError.urlCtx, waiting)) return KOSStreamLoadingResult::Error(std::move(iError));
  const KOSQvxCioUrlUsageCtx::TransactionStatus status = iError.urlCtx->GetTransactionStatus();
  const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace();
  for (int i = 1; i <= waiting.Size(); ++i) {
    KOSAsyncStreamLoadingCtx& similar = *waiting.Get(i);
    if (trace)
      trace->Info(__FILE__, __LINE__,
                  "[KOSStreamsLoader] URL failed to load, updating a similar URL waiting to be loaded: %s",
                  UrlText(*iError.urlCtx).c_str());
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = similar.GetUrlCtx();
    KOS_NULL_CHECK(urlCtx.get());
    urlCtx->SetTransactionStatus(status);
    similar.ResolveToFailure(iError.error);
  }
  return KOSStreamLoadingResult::Error(std::move(iError));
}

Contexts KOSStreamsLoader::LoadStreamsFromCache(const Contexts& iContexts)
{
  KOSPlxPerfProbe probe("KOSStreamsLoader::LoadStreamsFromCache");
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  logic.StartTransaction();
  Contexts notFound;
  for (int i = 1; i <= iContexts.Size(); ++i) {
    KOSAsyncStreamLoadingCtx& loading = *iContexts.Get(i);
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = loading.GetUrlCtx();
    KOS_NULL_CHECK(urlCtx.get());
    KOSVVSUrl cachedUrl;
    unsigned char underTransfer = 0;
    const long found = logic.FindInCache(urlCtx->GetSDRefToOpen(), cachedUrl, underTransfer);
    if (found < 0 || found == 1) {
      notFound.Append(&loading);
      continue;
    }
    if (ConnectOnCachedEntry(*urlCtx, cachedUrl))
      loading.ResolveToSuccess();
    else
      loading.ResolveToFailure(KOSUnicodeString(kFailedToLoadFromCache));
  }
  logic.FlushCacheTransaction();
  logic.FlushCache(false);
  logic.EndTransaction();
  return notFound;
}

eLockType KOSStreamsLoader::GetCommitLockType(const KOSQvxCioUrlUsageCtx& iUrlCtx)
{
  static const bool sNoBypass = KOSGetEnv("QVX_NO_LVBYPASS") != nullptr;
  if (sNoBypass) return eLockLSIds;
  const auto* loading = dynamic_cast<const KOSQvxCioUrlUsageLoadingCtx*>(&iUrlCtx);
  if (loading && loading->IsLocalVaultCaching() && KOSQvxServicesForSIM::IsSessionRecordingActive())
    return eLockLSIds;
  return eLockDLIds;
}
