/*
 * Collects, per URL, the contexts waiting for a connection that another context owns, then gives
 * them all that same connection. AddContext has to come first, as sharing a URL without waiters
 * answers E_FAIL.
 */
#include "KOSQvxSharedFileDico.h"

#include <memory>

#include "KOSFatalCheck.h"
#include "KOSQvxPowerIOURLCachedConnection.h"

HRESULT KOSQvxSharedFileDico::AddContext(const KOSVVSUrl& iUrl, KOSQvxCioUrlUsageCtx* iContext)
{
  KOSQvxCioUrlUsageCtx* pLoadingContext = iContext;
  KOS_FATAL_CHECK(pLoadingContext);
  _waiters[iUrl].push_back(KOSPlxSR<KOSQvxCioUrlUsageCtx>(iContext));
  return S_OK;
}

HRESULT KOSQvxSharedFileDico::ShareConnection(KOSQvxPowerIOURLCachedConnection* iConnection, const KOSVVSUrl& iUrl)
{
  KOSQvxPowerIOURLCachedConnection* pConnection = iConnection;
  KOS_FATAL_CHECK(pConnection);
  const auto found = _waiters.find(iUrl);
  if (found == _waiters.end()) return E_FAIL;
  // The owning context's holder has the connection's reference; the waiters
  // share it instead of naming it without one.
  const std::shared_ptr<KOSQvxPowerIOURLCachedConnection> shared = iConnection->weak_from_this().lock();
  // The lock is empty when no shared_ptr owns the connection; the call then stops before touching
  // a waiter.
  if (!shared) return E_INVALIDARG;
  HRESULT hr = E_FAIL;
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& context : found->second)
    hr = context->InitializeSharedConnectionHolder(shared);
  return hr;
}
