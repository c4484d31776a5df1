/*
 * Streams generated files into the cache under new "SFCP" URLs, inside one process-wide
 * transaction. The caller starts the transaction, makes its streaming calls and then stops it; a
 * streaming call gives a file a fresh saving context, declares it to the transaction manager,
 * prepares the cache and lets the streamer write. A failed mark shared by these methods decides
 * whether the stop commits or aborts. The checks stand apart from the transaction and ask the
 * cache whether a given "SFCP" stream is there.
 */
#include "KOSQvxCioGenerator.h"

#include <vector>

#include "KOSFatalCheck.h"
#include "KOSILockBytes2.h"
#include "KOSPlxSR.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxPowerIOURLCachedConnection.h"
#include "KOSQvxVVSURLConnectionHolder.h"
#include "KOSUuid.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// The process's generator state. No lock: one thread at a time.
struct GeneratorState {
  KOSUuid transaction{KOSUuid::Null()};  // null: no transaction open
  // A failed start or stop sets it too. Only a streaming call that ends in success clears it, so
  // it can outlast the transaction it was set in.
  bool failed = false;                   // the last streaming call failed
};

GeneratorState& State()
{
  static GeneratorState* sState = new GeneratorState;  // never destroyed: usable at exit
  return *sState;
}

const KOSPlxKeyString& Protocol()
{
  static const KOSPlxKeyString sProtocol("SFCP");
  return sProtocol;
}

// Fewer than three streamers are refused unless forced.
bool Refused(const KOSPlxIter<KOSQvxFileStreamer>& iStreamers, bool iForce)
{
  return !iForce && iStreamers.Size() < 3;
}

// A saving context over a new "SFCP" URL: the store and name of a new
// unique URL of the temporary cache.
HRESULT NewStream(const KOSUnicodeString& iLateType, KOSPlxSR<KOSQvxCioUrlUsageSavingCtx>& oContext)
{
  KOSVVSUrl unique;
  const HRESULT hr = KOSQvxExposedCacheServices::RetrieveAnUniqueUrlKey(unique);
  if (FAILED(hr)) return hr;
  const KOSVVSUrl url(Protocol(), unique.GetKey(), unique.GetPath());
  auto* holder = new KOSQvxVVSURLConnectionHolder;
  oContext = new KOSQvxCioUrlUsageSavingCtx(url, 0, iLateType, holder);
  holder->Release();
  return S_OK;
}

HRESULT CheckReference(const KOSQvxResourceReference& iReference)
{
  // The two failures differ: E_INVALIDARG means the URL is not an "SFCP" one and the cache was not
  // asked, E_FAIL that the cache does not have the stream.
  if (!(iReference.GetVVSUrl().GetProtocol() == Protocol())) return E_INVALIDARG;
  return KOSQvxExposedCacheServices::HasThisURLBeenStreamed(iReference) ? S_OK : E_FAIL;
}

HRESULT CheckCacheConnection(const KOSVVSURLConnection* iConnection)
{
  // The cast gives null both for a null pointer and for another kind of connection, so both end in
  // E_INVALIDARG.
  const auto* cached = dynamic_cast<const KOSQvxPowerIOURLCachedConnection*>(iConnection);
  return cached ? CheckReference(cached->GetResourceReference()) : E_INVALIDARG;
}

}  // namespace

HRESULT KOSQvxCioGenerator::StartTransaction()
{
  GeneratorState& state = State();
  // One generator transaction at a time: a second start is the caller's error.
  if (!state.transaction.IsNull())
    KOSFatalCheckFailed("TransactionUuid == START_TRANSACTION_UUID", __FILE__, __LINE__);
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  HRESULT hr = KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager);
  KOSUuid id;
  if (SUCCEEDED(hr)) hr = manager->NewStreamMgtContext(KOSQvxCuteIOTransactionsManager::eSaving, id, nullptr);
  if (FAILED(hr)) {
    state.failed = true;
    return hr;
  }
  // Recorded on success only, so a failed start leaves no transaction open and can be tried again.
  // The failed mark is not cleared here.
  state.transaction = id;
  return S_OK;
}

HRESULT KOSQvxCioGenerator::StopTransaction(bool iAbort)
{
  GeneratorState& state = State();
  if (state.transaction.IsNull()) return E_FAIL;
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  HRESULT hr = KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager);
  if (FAILED(hr)) return hr;
  HRESULT committed = S_OK;
  if (!iAbort && !state.failed) {
    // The vault goes first: the persistent cache is flushed only once the vault call has
    // succeeded.
    committed = manager->CommunicateWithVault(state.transaction);
    if (SUCCEEDED(committed)) committed = manager->FlushToPersistentCache(state.transaction);
  }
  // A commit that did not go through is abandoned too: nothing half-saved stays.
  if (iAbort || state.failed || FAILED(committed)) hr = manager->AbortStreamMgtContext(state.transaction);
  // The commit's code replaces that of the abort it led to, so the caller learns why nothing was
  // saved.
  if (FAILED(committed)) hr = committed;
  // Runs after a commit and after an abort alike; its own failure is reported only when nothing
  // failed before it.
  const HRESULT ended = manager->EndStreamMgtContext(state.transaction);
  if (SUCCEEDED(hr)) hr = ended;
  state.transaction = KOSUuid::Null();
  if (FAILED(hr)) {
    state.failed = true;
    return hr;
  }
  return S_OK;
}

HRESULT KOSQvxCioGenerator::StreamsFilesInCache(KOSPlxIter<KOSQvxFileStreamer>& iStreamers, bool iForce,
                                                KOSPlxIter<KOSQvxCioUrlUsageCtx>& oContexts)
{
  // Comes before the state is touched, so a refusal leaves the mark of an earlier call as it was.
  if (Refused(iStreamers, iForce)) return E_INVALIDARG;
  GeneratorState& state = State();
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  HRESULT hr = KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager);
  if (FAILED(hr)) {
    state.failed = true;
    return hr;
  }
  std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> streamed;
  HRESULT failure = S_OK;
  for (const KOSPlxSR<KOSQvxFileStreamer>& streamer : iStreamers) {
    KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> context;
    hr = NewStream(streamer->ExtensionGenerated(), context);
    if (SUCCEEDED(hr)) hr = manager->DeclareStream(state.transaction, context.get());
    if (SUCCEEDED(hr)) hr = manager->PrepareInCache(state.transaction);
    if (FAILED(hr)) {
      // A stream that cannot be set up ends the call at once, whereas a file that cannot be
      // generated still lets the other streamers run.
      state.failed = true;
      return hr;
    }
    KOSVVSURLConnection* connection = context->GetConnection();
    if (!connection) {
      failure = E_FAIL;
      continue;
    }
    if (KOSILockBytes2* bytes = connection->GetILockBytes2()) {
      const HRESULT generated = streamer->GenerateFile(*bytes);
      bytes->Release();
      if (FAILED(generated)) {
        // With several failing streamers, the code of the last one is returned.
        failure = generated;
        continue;
      }
    }
    streamed.emplace_back(context.get());
  }
  if (FAILED(failure)) {
    state.failed = true;
    return failure;
  }
  state.failed = false;
  // Reached only when no step failed; until then oContexts keeps what the caller had in it.
  oContexts = KOSPlxIter<KOSQvxCioUrlUsageCtx>(std::move(streamed));
  return S_OK;
}

HRESULT KOSQvxCioGenerator::StreamsFilesInCache(KOSPlxIter<KOSQvxFileStreamer>&, bool,
                                                KOSPlxIter<KOSVVSURLConnectionSharable>&)
{
  return E_NOTIMPL;
}

HRESULT KOSQvxCioGenerator::StreamsMultipleFilesInCache(KOSPlxIter<KOSQvxFileStreamer>& iStreamers, bool iForce)
{
  if (Refused(iStreamers, iForce)) return E_INVALIDARG;
  GeneratorState& state = State();
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  HRESULT hr = KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager);
  // A success code that survives only when there is no streamer; otherwise the steps below
  // overwrite it.
  if (SUCCEEDED(hr)) hr = 1;
  for (auto streamer = iStreamers.begin(); streamer != iStreamers.end() && SUCCEEDED(hr); ++streamer) {
    KOSPlxList<KOSQvxStreamHandle>& handles = (*streamer)->GetStreamHandles();
    for (int i = 1; i <= handles.Size() && SUCCEEDED(hr); ++i) {
      KOSQvxStreamHandle* handle = handles.Get(i);
      KOSPlxSR<KOSQvxCioUrlUsageSavingCtx> context;
      hr = NewStream(handle->GetOutputFormat(), context);
      if (FAILED(hr)) break;
      handle->SetUsageContext(context.get());
      hr = manager->DeclareStream(state.transaction, context.get());
    }
    // The handles of one streamer are all declared before the cache is prepared, once for all of
    // them; lock-bytes and writing come after.
    if (SUCCEEDED(hr)) hr = manager->PrepareInCache(state.transaction);
    for (int i = 1; i <= handles.Size() && SUCCEEDED(hr); ++i) hr = handles.Get(i)->SetILockBytes();
    if (SUCCEEDED(hr)) hr = (*streamer)->GenerateFiles(handles);
  }
  // A success clears the mark left by an earlier call, so the stop judges by the latest call that
  // was not refused.
  state.failed = FAILED(hr);
  return hr;
}

HRESULT KOSQvxCioGenerator::CheckUrlHasBeenCorrectlyStreamedInCache(const KOSQvxCioUrlUsageCtx& iContext)
{
  return CheckReference(iContext.GetSDRefToOpen());
}

HRESULT KOSQvxCioGenerator::CheckUrlHasBeenCorrectlyStreamedInCache(const KOSVVSURLConnection& iConnection)
{
  return CheckCacheConnection(&iConnection);
}

HRESULT KOSQvxCioGenerator::CheckUrlHasBeenCorrectlyStreamedInCache(const KOSVVSURLConnectionSharable& iConnection)
{
  return CheckCacheConnection(iConnection.asCacheConnection());
}
