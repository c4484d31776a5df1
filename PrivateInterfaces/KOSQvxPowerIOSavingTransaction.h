#pragma once

#include "KOSPlxList.h"
#include "KOSQvxPowerIOSavingBaseTransaction.h"

// The save to the vault: written streams are given cache files (new ones,
// registered without a vault URL, under a cache URL of their own), uploaded
// from those files and committed into the cache, re-indexed when their URL
// changed during the save. Kind 2 uploads on the caller's thread; kind 5
// (the asynchronous flag) may also upload in a helper process and be
// cancelled there. Commits lock with the local-save identifiers while local
// save is active, with none otherwise.
class KOSQVX_EXPORT KOSQvxPowerIOSavingTransaction : public KOSQvxPowerIOSavingBaseTransaction {
 public:
  KOSQvxPowerIOSavingTransaction(KOSVVSTransaction* iVaultTransaction, bool iAsynchronous);
  ~KOSQvxPowerIOSavingTransaction() override;

  // iContext must be a saving context; states 0 and 1 (back to 0). A second
  // context of a registered reference replaces the first only when it is to
  // be updated, taking a copy of its connection.
  HRESULT Register(const KOSQvxCioUrlUsageCtx* iContext) override;
  // Finds or creates the cache files of the new contexts; states 0 and 1,
  // 1 unless the answer is a failure.
  HRESULT Prepare() override;
  // Uploads every registered stream from its cache file: state 1 -> 2. A
  // context to cache that holds no connection is reported and fails the
  // step before anything is sent. A failed upload keeps state 1.
  HRESULT Execute() override;
  // The same in a helper process: S_OK when launched (state 2); the
  // transfer's end commits or aborts, then ends, the transaction. A step
  // that fails before the launch gives a finished, failed result (which
  // aborts and ends the transaction) and answers 0x80004005.
  HRESULT Execute(KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult** oResult) override;
  using KOSQvxCuteIOTransaction::Execute;
  // State 2 -> 3: commits each stream; the first failure stops the loop and
  // is the answer.
  HRESULT Commit() override;
  // States 0 to 2 -> 4; nothing is removed from the cache.
  HRESULT Abort() override;
  // State 2 of kind 5: abandons the helper's upload, back to state 1.
  // 0x80004001 for kind 2.
  HRESULT CancelAsynchronous() override;

 private:
  // The sources (cache files) and destinations (vault URLs) of the upload,
  // after applying the URL updates; iFromConnection takes each source from
  // the held connection, else from the context's URL to save. 0x80004005
  // (each such context reported) when a context to cache holds no
  // connection.
  HRESULT _CollectTransfers(bool iFromConnection, KOSPlxArray<KOSVVSUrl>& oSources,
                            KOSPlxArray<KOSVVSUrl>& oDestinations);

  KOSPlxList<KOSQvxCioUrlUsageSavingCtx> _NewContexts;  // registered without a vault URL
  bool _Asynchronous;
  int _HelperTransactionId = -1;  // written by the helper-process platform at launch
};
