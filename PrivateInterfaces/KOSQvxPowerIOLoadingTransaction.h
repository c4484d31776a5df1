#pragma once

#include "KOSPlxList.h"
#include "KOSQvxPowerIOLoadingBaseTransaction.h"

// The synchronous load: the declared contexts are found in or created in the
// cache, the missing streams downloaded from the vault on the caller's
// thread, committed with the transaction's lock kind, and every context given
// a connection. Contexts whose caching is disabled (by their vault site or
// because their stream is being transferred) are opened straight from the
// vault. Lock kind: the loading base's.
class KOSQVX_EXPORT KOSQvxPowerIOLoadingTransaction : public KOSQvxPowerIOLoadingBaseTransaction {
 public:
  explicit KOSQvxPowerIOLoadingTransaction(KOSVVSTransaction* iVaultTransaction);
  ~KOSQvxPowerIOLoadingTransaction() override;

  // iContext must be a loading context. State 0 only.
  HRESULT Register(const KOSQvxCioUrlUsageCtx* iContext) override;
  // State 0 -> 1; the first failure of a lookup is returned (state 0).
  HRESULT Prepare() override;
  // State 1 -> 2: opens the contexts straight from the vault, downloads the
  // missing streams and settles cancelled checkouts. A failed download keeps
  // state 1.
  HRESULT Execute() override;
  using KOSQvxCuteIOTransaction::Execute;
  // State 2 -> 3: commits each stream that was not cancelled and gives its
  // context a connection; the failure of one stream is the answer, the others
  // are still committed.
  HRESULT Commit() override;

 private:
  HRESULT _ExecuteTransferts();

  KOSPlxList<KOSQvxCioUrlUsageCtx> _CachedContexts;  // through the cache
  KOSPlxList<KOSQvxCioUrlUsageCtx> _VaultContexts;   // straight from the vault
};
