#pragma once

#include <mutex>

#include "KOSPlxList.h"
#include "KOSQvxCioTransferCtx.h"
#include "KOSQvxCuteIOTransaction.h"

// What both loading kinds share: the transfers made at preparation (one per
// context found in or created in the cache), the contexts whose checkout was
// cancelled, the abort that removes the prepared entries, the settling of
// cancelled checkouts and the digest check of downloaded archives.
//
// Threads: as every transaction; the cancelled contexts sit under a mutex of
// their own since the manager reads them from the caller's threads.
class KOSQVX_EXPORT KOSQvxPowerIOLoadingBaseTransaction : public KOSQvxCuteIOTransaction {
 public:
  // Removes the cache entries of the transfers (unless nothing was prepared)
  // and reports the whole abort as one incident; state 4. A second abort
  // asserts and answers 0x80004005.
  HRESULT Abort() override;
  // A copy of the cancelled contexts. S_OK.
  HRESULT GetCanceledStreams(KOSPlxList<KOSQvxCioUrlUsageCtx>& oList) const override;
  // Empties them; the manager will keep nothing at the end.
  void ForgetCanceledStreams() override;
  bool ShouldCanceledContextBeTransferedAtClosure() override;
  // Test runs only (the test hook "ForceMissingFilesForCheckout2" must be
  // installed, else the process ends): adds iContext to the cancelled ones.
  // S_OK; 1 for null.
  HRESULT HookAddCanceledContext(KOSQvxCioUrlUsageCtx* iContext) override;

 protected:
  KOSQvxPowerIOLoadingBaseTransaction(const char* iKindName, KOSVVSTransaction* iVaultTransaction);
  ~KOSQvxPowerIOLoadingBaseTransaction() override;

  // Sets each transfer's context status from the cancelled-checkout record
  // of its transaction; the cancelled ones are listed and their entries
  // removed. The record is forgotten. S_OK, or 0x80004005 when an entry
  // could not be removed.
  HRESULT ManageCanceledStreams();
  // Compares the MD5 of each downloaded stream with the one its context
  // expects: 0x80004005 on a difference or a context without one.
  HRESULT CheckStreamsDonwloaded();
  // Whether iContext's checkout was cancelled (status 2 or 3).
  static bool IsCanceled(const KOSQvxCioUrlUsageCtx& iContext);

  KOSPlxList<KOSQvxCioTransferCtx> _Transfers;

 private:
  mutable std::mutex _canceledMutex;
  KOSPlxList<KOSQvxCioUrlUsageCtx> _CanceledContexts;  // guarded by _canceledMutex
  bool _KeepCanceledAtClosure = true;                  // guarded by _canceledMutex
};
