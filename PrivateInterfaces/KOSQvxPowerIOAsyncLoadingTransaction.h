#pragma once

#include <cstdint>

#include "KOSPlxList.h"
#include "KOSQvxPowerIOLoadingBaseTransaction.h"
#include "KOSQvxSharedFileDico.h"

// The load that does not block its caller: the declared contexts are found in
// or created in the cache like the synchronous load's, then the missing
// streams are downloaded either by the vault library's own threads, whose end
// reaches the caller's task-completion callback on the main thread
// (Execute(callback, task)), or by a helper process whose finished result
// commits or aborts and ends the transaction (Execute(notifier, result)).
// Several contexts of one vault URL share the first one's cache file: with
// "QVX_LISTOFSHAREDFILE" the later ones get its connection, without it they
// get none.
//
// Cancelled checkouts are settled once the bytes are there: in the callback
// form when the download's end reaches the main thread, before the caller's
// completion (which also checks the digests), in the notifier form when the
// result finishes, before the commit or the abort.
//
// Threads: every step and both ends run on the main thread; no step may run
// while a download is in flight.
class KOSQVX_EXPORT KOSQvxPowerIOAsyncLoadingTransaction : public KOSQvxPowerIOLoadingBaseTransaction {
 public:
  KOSQvxPowerIOAsyncLoadingTransaction();
  ~KOSQvxPowerIOAsyncLoadingTransaction() override;

  // iContext must be a loading context. State 0 only.
  HRESULT Register(const KOSQvxCioUrlUsageCtx* iContext) override;
  // State 0 -> 1. A second context of a URL met before gets no entry of its
  // own. The first failure of a lookup is returned (state 0).
  HRESULT Prepare() override;
  // State -> 2 at once (0x80004005 unless it was 1). Starts the download and
  // returns: S_OK, then iCallback's OnTaskCompleted on the main thread (with
  // a failing status when a digest differs); 1 when there is nothing to
  // download and a failure code when nothing started: the caller commits or
  // aborts at once.
  HRESULT Execute(KOSIAsyncTaskCompletionCallBackBase* iCallback, KOSUuid& iTaskUuid) override;
  // State -> 2 at once. Starts the transfer in a helper process; *oResult
  // (null: fatal check "oAsyncResult") always gets a result with one
  // reference for the caller. S_OK: the transfer runs and its result
  // finishes later. 1 or a failure: the result is finished already, the
  // transaction committed (1) or aborted, and ended.
  HRESULT Execute(KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult** oResult) override;
  using KOSQvxCuteIOTransaction::Execute;
  // State 2 -> 3: commits each stream that was not cancelled and gives its
  // context a connection. The flush's answer is not used.
  HRESULT Commit() override;
  // The loading base's, after settling a helper transfer's cancellations.
  HRESULT Abort() override;

  // The end of a download started by Execute(callback, task): settles the
  // cancelled checkouts, then checks the digests when all destinations are
  // archives with one. S_OK, or 0x80004005 on a digest that differs.
  HRESULT OnDownloadEnded();
  // The failed end of that download: its cancellation record is dropped.
  void OnDownloadFailed();

 private:
  KOSPlxList<KOSQvxCioUrlUsageCtx> _CachedContexts;  // through the cache
  KOSPlxList<KOSQvxCioUrlUsageCtx> _VaultContexts;   // straight from the vault
  std::int32_t _HelperTransactionId = -1;            // written by the helper platform
  KOSQvxSharedFileDico _SharedFiles;
  bool _CheckDigests = false;   // the download's end checks them
  bool _SettleAtEnd = false;    // a helper transfer ran: settle before commit or abort
};
