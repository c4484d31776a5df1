/*
 * Holds what the saving transactions share: the map of registered contexts, the handling of their
 * cached connections and the commit of one stream. CommitHeldStream takes the cache URL from the
 * connection a context holds, checks that the stream can be found and passes it to
 * CommitSavedStream. That method commits the file under one reference, or under two when the
 * context was updated. The outcome of reopening the connection travels apart from the commit's
 * result, so that callers can tell a lost stream from a lost connection.
 */
#include "KOSQvxPowerIOSavingBaseTransaction.h"

#include "KOSFatalCheck.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSILockBytes2.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOURLCachedConnection.h"
#include "KOSVVSUrlAndStreamManager.h"

KOSQvxPowerIOSavingBaseTransaction::KOSQvxPowerIOSavingBaseTransaction(const char* iKindName,
                                                                       KOSVVSTransaction* iVaultTransaction)
    : KOSQvxCuteIOTransaction(iKindName, iVaultTransaction)
{
}

KOSQvxPowerIOSavingBaseTransaction::~KOSQvxPowerIOSavingBaseTransaction() = default;

// Orders the map through the reference manager. Two references for which Compare gives 0 are the
// same key, which is how a second registration finds the first.
bool KOSQvxPowerIOSavingBaseTransaction::RefLess::operator()(const KOSQvxResourceReference& a,
                                                             const KOSQvxResourceReference& b) const
{
  return KOSQvxResourceReferenceManager::Get().Compare(&a, &b) < 0;
}

// A failed lookup becomes null, so callers have a single test for a context without a connection.
KOSVVSURLConnection* KOSQvxPowerIOSavingBaseTransaction::HeldConnection(const KOSQvxCioUrlUsageCtx& iContext)
{
  KOSVVSURLConnection* connection = nullptr;
  return SUCCEEDED(iContext.GetConnection(connection)) ? connection : nullptr;
}

// Gives the new context its own copy of the old one's connection, so the two do not share one
// object. Nothing is installed if the old context holds none.
void KOSQvxPowerIOSavingBaseTransaction::CloneConnection(const KOSQvxCioUrlUsageCtx& iOld,
                                                         const KOSQvxCioUrlUsageCtx& iNew)
{
  KOSVVSURLConnection* held = HeldConnection(iOld);
  if (!held) return;
  KOSVVSURLConnection* copy = held->Clone();
  auto* cached = dynamic_cast<KOSQvxPowerIOURLCachedConnection*>(copy);
  if (!cached) {
    // A copy of another connection class cannot be installed and is destroyed here. If Clone gave
    // null, the cast gives null too, and deleting null does nothing.
    delete copy;
    return;
  }
  InstallConnection(iNew, cached, true);
}

void KOSQvxPowerIOSavingBaseTransaction::NotifyContext(const KOSQvxCioUrlUsageCtx& iContext, int iBit, HRESULT iCode)
{
  KOSIQvxCioNotifier* notifier = nullptr;
  GetNotifier(notifier);
  if (!notifier) return;
  // The mode is a bit mask: with iBit 64, a mode of 65 gives 64 and the notification is sent,
  // while a mode of 3 gives 0 and it is not.
  if (notifier->GetContextNotificationMode() & iBit) {
    const auto bit = static_cast<KOSIQvxCioNotifier::KOSQvxCioContextNotifications>(iBit);
    // Success is S_OK exactly; another code, even a non-failing one such as S_FALSE, goes out
    // through CtxError.
    if (iCode == S_OK) notifier->CtxSuccessful(&iContext, bit);
    else notifier->CtxError(&iContext, bit, static_cast<int>(iCode));
  }
  notifier->Release();
}

HRESULT KOSQvxPowerIOSavingBaseTransaction::GetSizeOfStreamsToTransfer(unsigned int& oSizeInKB) const
{
  // The output is zero until the whole sum is known, so a failure half way does not leave a
  // partial size behind.
  oSizeInKB = 0;
  unsigned int total = 0;
  for (const auto& [reference, context] : _Registered) {
    if (!context) KOSFatalCheckFailed("NULL != pContext", __FILE__, __LINE__);
    // Contexts that bypass the cache add nothing to the sum.
    if (!context->NeedToBeCached()) continue;
    KOSILockBytes2* bytes = nullptr;
    if (FAILED(context->GetILockBytes2(bytes)) || !bytes) return E_FAIL;
    std::uint64_t size = 0;
    bytes->Open(0, 0, 0, 0);
    bytes->Stat(size);
    bytes->Close(0);
    bytes->Release();
    // Counts whole kilobytes plus one, so a stream is never underestimated: 0 bytes count as 1,
    // 1024 as 2 and 2500 as 3.
    total += static_cast<unsigned int>(size / 1024) + 1;
  }
  oSizeInKB = total;
  return S_OK;
}

HRESULT KOSQvxPowerIOSavingBaseTransaction::UpdatePreparedLnkUrl(const KOSVVSUrl& iOldUrl, int iOldWS,
                                                                 const KOSVVSUrl& iNewUrl, int iNewWS)
{
  const KOSUnicodeString link("KOSLnk");
  const KOSQvxResourceReference old(iOldUrl, iOldWS, link);
  // Only a prepared link can be repointed. As the map key does not change, a later call for the
  // same entry has to search with the first URL again.
  const auto found = _Registered.find(old);
  if (found == _Registered.end() || !found->second || !found->second->IsPrepared()) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("pContext pb"));
    return E_FAIL;
  }
  const KOSQvxResourceReference now(iNewUrl, iNewWS, link);
  // The entry stays under the old key; the commit re-indexes the stream.
  RepointContext(*found->second, now);
  TraceLine(KOSAsync::TraceInfo) << " Reindexation FOR PBV ! - Url = " << old << " will now be indexed by URL" << now
                                 << KOSAsync::EoT();
  return S_OK;
}

// Returns S_OK only when the stream is committed under the context's own reference. oConnection
// tells separately whether an updated context could be reconnected.
HRESULT KOSQvxPowerIOSavingBaseTransaction::CommitSavedStream(KOSQvxCioUrlUsageSavingCtx& iContext,
                                                              const KOSVVSUrl& iCachedUrl, eLockType iLock,
                                                              HRESULT& oConnection)
{
  oConnection = S_OK;
  KOSQvxPowerIOCachingBusinessLogic* logic = SavingLogic();
  if (!logic) return E_FAIL;
  // Read once, so the choice of branch and the reconnection at the end rest on the same answer
  // although the context is handed to the logic in between.
  const bool updated = IsContextUpdated(iContext);
  auto* connection = dynamic_cast<KOSQvxPowerIOURLCachedConnection*>(HeldConnection(iContext));
  if (updated) {
    // The file was made for the reference its connection was opened for: it
    // is committed under that one, then indexed under the context's own.
    if (!connection) return E_FAIL;
    const KOSQvxResourceReference source = connection->GetResourceReference();
    TraceLine(KOSAsync::TraceInfo) << "Commit WITH REINDEXATION 1/2 MASTER - Url= : " << iContext.GetSDRefToOpen()
                                   << " is commited in cache, cached URL :" << iCachedUrl << KOSAsync::EoT();
    TraceLine(KOSAsync::TraceInfo) << "Commit WITH REINDEXATION 2/2 WEAK - Url= : " << source
                                   << " is commited in cache, cached URL :" << iCachedUrl << KOSAsync::EoT();
    const long committed = logic->CommitUrlEntry(source, iCachedUrl, iLock);
    if (FAILED(committed)) return committed;
    const long reindexed = logic->InjectUrlIntoCacheAndReindex(iContext, iCachedUrl, source);
    // A success code other than S_OK means the reindexing was not done as asked. It is turned into
    // E_FAIL because callers test with FAILED, which would let S_FALSE through.
    if (reindexed != S_OK) return FAILED(reindexed) ? reindexed : E_FAIL;
  } else {
    TraceLine(KOSAsync::TraceInfo) << "Commit - Url= : " << iContext.GetSDRefToOpen()
                                   << " is commited in cache, cached URL :" << iCachedUrl << KOSAsync::EoT();
  }
  const long committed = logic->CommitUrlEntry(iContext.GetSDRefToOpen(), iCachedUrl, iLock);
  // S_FALSE must not leave this method: callers of CommitHeldStream read it as a context without a
  // connection and would skip the stream silently.
  if (committed != S_OK) return FAILED(committed) ? committed : E_FAIL;
  // The held connection was opened for the source reference, so an updated context gets a new one
  // for its own. A failure here does not undo the commit.
  if (updated) oConnection = logic->CreateUrlConnection(iContext, iCachedUrl);
  return S_OK;
}

// Has three kinds of answer: S_FALSE when no connection is held, with oCachedUrl left untouched,
// S_OK when the stream is in the cache, and a failure code otherwise.
HRESULT KOSQvxPowerIOSavingBaseTransaction::CommitHeldStream(KOSQvxCioUrlUsageSavingCtx& iContext, eLockType iLock,
                                                             KOSVVSUrl& oCachedUrl, HRESULT& oConnection)
{
  oConnection = S_OK;
  KOSVVSURLConnection* connection = HeldConnection(iContext);
  if (!connection) return S_FALSE;
  oCachedUrl = connection->GetUrl();
  // The stream must be found before its entry is committed, otherwise the cache would index a file
  // that is not there.
  if (KOSVVSUrlAndStreamManager::QueryUrl(oCachedUrl) != S_OK) {
    DumpSaveError(oCachedUrl.ToUnicodeString());
    return E_FAIL;
  }
  const HRESULT committed = CommitSavedStream(iContext, oCachedUrl, iLock, oConnection);
  if (FAILED(committed)) {
    // This stream is not in the cache: the commit's answer, not the
    // process's end.
    DumpSaveError(oCachedUrl.ToUnicodeString());
    NotifyContext(iContext, KOSIQvxCioNotifier::CachedConnectionClosed, committed);
  }
  return committed;
}
