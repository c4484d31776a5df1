/*
 * Records for one stream where it was found in the cache, where it has to go, and whether it needs
 * a transfer or a connection. Each object holds on to a usage context and takes its reference
 * once, at construction. The lookup and the choice of destination are then reported through two
 * setters, in either order. Two static functions work on whole lists: one builds the source and
 * destination arrays and opens connections for cached streams on the way, the other tests the
 * destinations.
 */
#include "KOSQvxCioTransferCtx.h"

#include "KOSFatalCheck.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSVVSUrlAndStreamManager.h"

// The check has to come before the first use of the context. The reference is copied, so a later
// change of the context's URL is not seen here.
KOSQvxCioTransferCtx::KOSQvxCioTransferCtx(KOSQvxCioUrlUsageCtx* iCtx) : _spAssociatedUrlContext(iCtx)
{
  if (!_spAssociatedUrlContext) KOSFatalCheckFailed("!!_spAssociatedUrlContext", __FILE__, __LINE__);
  _askedReference = _spAssociatedUrlContext->GetSDRefToOpen();
  _ComputeUrlConnectionStatus();
}

// Both copies share one usage context and so its connection holder, but the flags are snapshots: a
// connection made through one copy does not update the other's flag.
KOSQvxCioTransferCtx::KOSQvxCioTransferCtx(const KOSQvxCioTransferCtx& iOther)
    : KOSPlxSharable(iOther),
      _spAssociatedUrlContext(iOther._spAssociatedUrlContext),
      _askedReference(iOther._askedReference),
      _needsATransfer(iOther._needsATransfer),
      _needToCreateConnection(iOther._needToCreateConnection),
      _relativeUrlFoundInCache(iOther._relativeUrlFoundInCache),
      _destinationUrl(iOther._destinationUrl)
{
}

KOSQvxCioTransferCtx::~KOSQvxCioTransferCtx() = default;

// The transfer flag is raised once both URLs are known and differ. SetDestinationUrl makes the
// mirrored test, so the order of the two calls does not matter; neither lowers the flag again.
void KOSQvxCioTransferCtx::SetRelativeUrlFoundInCache(const KOSVVSUrl& iUrl)
{
  _relativeUrlFoundInCache = iUrl;
  if (_destinationUrl.IsSet() && _destinationUrl != iUrl) _needsATransfer = true;
}

void KOSQvxCioTransferCtx::SetDestinationUrl(const KOSVVSUrl* iUrl)
{
  // A null or unset URL is ignored and keeps an earlier destination.
  if (!iUrl || !iUrl->IsSet()) return;
  _destinationUrl = *iUrl;
  if (_relativeUrlFoundInCache.IsSet() && _relativeUrlFoundInCache != *iUrl) _needsATransfer = true;
}

HRESULT KOSQvxCioTransferCtx::GetRelativeUrlFoundInCache(KOSVVSUrl& oUrl) const
{
  oUrl = _relativeUrlFoundInCache;
  return oUrl.IsSet() ? S_OK : E_FAIL;
}

HRESULT KOSQvxCioTransferCtx::GetDestinationUrl(KOSVVSUrl& oUrl) const
{
  oUrl = _destinationUrl;
  return oUrl.IsSet() ? S_OK : E_FAIL;
}

// The destination wins over the cached URL. Only a stream that was not found in the cache is
// queried, and that answer is returned; otherwise the result is S_OK without a query.
HRESULT KOSQvxCioTransferCtx::GetFinalURL(KOSVVSUrl& oUrl) const
{
  oUrl = _destinationUrl;
  if (!oUrl.IsSet()) oUrl = _relativeUrlFoundInCache;
  if (!_relativeUrlFoundInCache.IsSet()) return KOSVVSUrlAndStreamManager::QueryUrl(oUrl, nullptr);
  return S_OK;
}

void KOSQvxCioTransferCtx::_ComputeUrlConnectionStatus()
{
  KOS_NULL_CHECK(_spAssociatedUrlContext.get());
  KOSQvxVVSURLConnectionHolder* holder = nullptr;
  _spAssociatedUrlContext->GetURLConnectionHolder(holder);
  // The context added a reference for its caller; Adopt takes it over, so it is released on
  // return.
  const KOSPlxSR<KOSQvxVVSURLConnectionHolder> held = KOSPlxSR<KOSQvxVVSURLConnectionHolder>::Adopt(holder);
  KOSVVSURLConnection* connection = nullptr;
  // Without a holder the flag is false, since there is no place to put a connection.
  _needToCreateConnection = held && FAILED(held->GetConnection(connection));
}

// Entries with the same index belong together. With asked URL A, cached C and destination D the
// pair is C to D; with nothing cached it is A to D; with C equal to D there is none.
void KOSQvxCioTransferCtx::GetSourceAndDestinationUrls(const KOSPlxList<KOSQvxCioTransferCtx>& iTransfers,
                                                       KOSPlxArray<KOSVVSUrl>& oSources,
                                                       KOSPlxArray<KOSVVSUrl>& oDestinations)
{
  oSources.RemoveAll();
  oDestinations.RemoveAll();
  for (const KOSPlxSR<KOSQvxCioTransferCtx>& element : iTransfers) {
    KOSQvxCioTransferCtx* curElem = element.get();
    if (!curElem || !curElem->_spAssociatedUrlContext)
      KOSFatalCheckFailed("!!curElem._spAssociatedUrlContext", __FILE__, __LINE__);
    const KOSVVSUrl& cached = curElem->_relativeUrlFoundInCache;
    if (cached.IsSet() && curElem->_needToCreateConnection) {
      // Its result is not needed here: a stream that still has no connection
      // is opened again by the transaction.
      KOSQvxPowerIOCachingBusinessLogic::Get().CreateUrlConnection(*curElem->_spAssociatedUrlContext, cached);
      // The call above may have filled the holder, so the flag is worked out anew.
      curElem->_ComputeUrlConnectionStatus();
    }
    const KOSVVSUrl& asked = curElem->_askedReference.GetVVSUrl();
    const KOSVVSUrl& destination = curElem->_destinationUrl;
    if (!asked.IsSet() || !destination.IsSet()) continue;
    if (cached.IsSet() && cached == destination) continue;
    oSources.Append(cached.IsSet() ? cached : asked);
    oDestinations.Append(destination);
  }
}

// An empty list answers true. The default MD5 counts as none known and makes the answer false.
bool KOSQvxCioTransferCtx::AreAllDestinationsArchivesWithMD5(const KOSPlxList<KOSQvxCioTransferCtx>& iTransfers)
{
  for (const KOSPlxSR<KOSQvxCioTransferCtx>& element : iTransfers) {
    const KOSQvxCioUrlUsageCtx* pCtx = element ? element->_spAssociatedUrlContext.get() : nullptr;
    KOS_NULL_CHECK(pCtx);
    if (element->_destinationUrl.GetProtocol() != KOSPlxKeyString("AW")) return false;
    KOSMD5 md5;
    pCtx->GetExpectedMD5(md5);
    if (md5 == KOSMD5::DEFAULT_KOSMD5) return false;
  }
  return true;
}
