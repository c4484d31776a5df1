#pragma once

#include <mutex>

#include "KOSPlxList.h"
#include "KOSQvxCioTransferCtx.h"
#include "KOSQvxCuteIOTransaction.h"

class KOSQvxPowerIOCachingBusinessLogic;
class KOSQvxSharedFileDico;

// What both loading kinds share: the declaration of loading contexts, the
// transfers made at preparation (one per context found in or created in the
// cache), the opening of contexts straight from the vault, the commit of the
// transfers, the contexts whose checkout was cancelled, the abort that
// removes the prepared entries, the settling of cancelled checkouts and the
// digest check of downloaded archives. Lock kind: the download identifiers,
// the local-save ones with "QVX_NO_LVBYPASS" or once a context with
// local-vault caching is declared while local save is active.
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

  // Declares a loading context in state 0: caching disabled by its vault
  // site sends it to ioVault, else to ioCached. iFile names the kind's source
  // in the assertions. S_OK; 0x80004005 without logic, for a null or
  // non-loading context, a URL that no site serves or a wrong state.
  HRESULT RegisterLoadingContext(const KOSQvxCioUrlUsageCtx* iContext, KOSAsync::TracePriority iLevel,
                                 const char* iFile, KOSPlxList<KOSQvxCioUrlUsageCtx>& ioCached,
                                 KOSPlxList<KOSQvxCioUrlUsageCtx>& ioVault);
  // The preparation of both kinds, state 0 -> 1: each context of ioCached is
  // found in or created in the cache (iAsync: for an asynchronous download)
  // and its transfer kept; one whose stream another process is writing goes
  // to ioVault with caching disabled. With iOnePerUrl a later context of a URL
  // met before gets no entry: it waits in iShared when given, else it is
  // dropped. iKind names the step in its trace line. The last lookup's answer;
  // the first failure stops (state 0).
  HRESULT PrepareLoadingContexts(const char* iKind, const char* iFile, unsigned char iAsync, bool iOnePerUrl,
                                 KOSQvxSharedFileDico* iShared, KOSPlxList<KOSQvxCioUrlUsageCtx>& ioCached,
                                 KOSPlxList<KOSQvxCioUrlUsageCtx>& ioVault);
  // Opens each context of iVault straight from the vault into its holder
  // (owned), skipping cancelled ones when iSkipCanceled; with iShared, the
  // contexts waiting for the same URL get the connection too (a URL nobody
  // waits for is no failure). The first failure stops: 0x80004005 for a
  // context whose caching is not disabled, else the vault's code.
  HRESULT OpenVaultContexts(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iVault, KOSQvxSharedFileDico* iShared,
                            bool iSkipCanceled);
  // Commits each transfer that was not cancelled with the lock kind and
  // gives its context a connection (shared with iShared's waiters when
  // given). A stream that cannot be committed is reported and its failure
  // answered; the others still go in.
  HRESULT CommitTransfers(KOSQvxPowerIOCachingBusinessLogic& iLogic, KOSQvxSharedFileDico* iShared);
  // Sets each transfer's context status from the cancelled-checkout record
  // of its transaction; the cancelled ones are listed and their entries
  // removed. The record is forgotten. S_OK, or 0x80004005 when an entry
  // could not be removed.
  HRESULT ManageCanceledStreams();
  // A download that failed settles nothing, but its cancelled-checkout
  // record must not outlive it.
  void DropCanceledCheckoutRecord();
  // Compares the MD5 of each downloaded stream that was not cancelled with
  // the one its context expects: 0x80004005 on a difference or a context
  // without one.
  HRESULT CheckStreamsDonwloaded();
  // Whether iContext's checkout was cancelled (status 2 or 3).
  static bool IsCanceled(const KOSQvxCioUrlUsageCtx& iContext);

  KOSPlxList<KOSQvxCioTransferCtx> _Transfers;

 private:
  mutable std::mutex _canceledMutex;
  KOSPlxList<KOSQvxCioUrlUsageCtx> _CanceledContexts;  // guarded by _canceledMutex
  bool _KeepCanceledAtClosure = true;                  // guarded by _canceledMutex
};
