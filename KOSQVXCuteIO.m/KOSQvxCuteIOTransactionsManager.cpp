/*
 * Keeps the live stream transactions in a list, finds them by uuid and passes each request on to
 * the one named. NewStreamMgtContext creates an entry, the other calls drive it, and
 * EndStreamMgtContext closes and removes it, after a commit or abort if there is one. One
 * reader-writer lock guards the list, the canceled streams kept from ended transactions, and the
 * monitor. Requests run on a counted reference taken under that lock but used after it is freed,
 * so a transaction may call back into the manager. Objects are likewise released outside the lock
 * wherever their end could do real work.
 */
#include "KOSQvxCuteIOTransactionsManager.h"

#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "KOSFatalCheck.h"
#include "KOSIQvxAsyncResult.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxCuteIOAnalysersManager.h"
#include "KOSQvxCuteIOTransaction.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPowerIOAsyncLoadingTransaction.h"
#include "KOSQvxPowerIOLoadingTransaction.h"
#include "KOSQvxPowerIOLocalSavingTransaction.h"
#include "KOSQvxPowerIOSavingTransaction.h"
#include "KOSQvxPowerIOUnloadingTransaction.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVVSAsyncResult.h"

namespace {

// The kinds this library makes; null for the others.
KOSQvxCuteIOTransaction* MakeTransaction(KOSQvxCuteIOTransactionsManager::eContextType iType,
                                         KOSVVSTransaction* iVaultTransaction, bool& oKnown)
{
  // Tells the two causes of a null return apart: with oKnown true memory ran out, with oKnown
  // false the type has no transaction here. The caller treats the first as fatal and the second as
  // an ordinary failure.
  oKnown = true;
  switch (iType) {
    case KOSQvxCuteIOTransactionsManager::eLoading:
      return new (std::nothrow) KOSQvxPowerIOLoadingTransaction(iVaultTransaction);
    case KOSQvxCuteIOTransactionsManager::eAsyncLoading:
      return new (std::nothrow) KOSQvxPowerIOAsyncLoadingTransaction();
    case KOSQvxCuteIOTransactionsManager::eUnloading:
      return new (std::nothrow) KOSQvxPowerIOUnloadingTransaction(iVaultTransaction);
    case KOSQvxCuteIOTransactionsManager::eSaving:
      // Plain and asynchronous saving share one class; the flag alone, false here and true for
      // eAsyncSaving, separates them.
      return new (std::nothrow) KOSQvxPowerIOSavingTransaction(iVaultTransaction, false);
    case KOSQvxCuteIOTransactionsManager::eLocalSaving:
      return new (std::nothrow) KOSQvxPowerIOLocalSavingTransaction;
    case KOSQvxCuteIOTransactionsManager::eAsyncSaving:
      return new (std::nothrow) KOSQvxPowerIOSavingTransaction(iVaultTransaction, true);
    default: oKnown = false; return nullptr;
  }
}

// How a finished helper transfer commits or aborts, then ends, its context.
class StreamContexts final : public KOSQvxStreamContextEnd {
 public:
  HRESULT FlushToPersistentCache(const KOSUuid& iContext) override
  {
    // The manager is looked up at each call rather than stored. This object is created inside the
    // manager's constructor, itself run by GetInstance, and asking for the instance there would
    // re-enter its unfinished initialisation.
    return KOSQvxCuteIOTransactionsManager::GetInstance().FlushToPersistentCache(iContext);
  }
  HRESULT AbortStreamMgtContext(const KOSUuid& iContext) override
  {
    return KOSQvxCuteIOTransactionsManager::GetInstance().AbortStreamMgtContext(iContext);
  }
  HRESULT EndStreamMgtContext(const KOSUuid& iContext) override
  {
    return KOSQvxCuteIOTransactionsManager::GetInstance().EndStreamMgtContext(iContext);
  }
};

const KOSUuid& UuidOf(KOSQvxCuteIOTransaction& iTransaction)
{
  // The reference returned lies inside the transaction, so the caller must hold that transaction
  // for as long as it uses the uuid.
  KOSUuid* uuid = nullptr;
  iTransaction.GetUuid(uuid);
  return *uuid;
}

}  // namespace

KOSQvxCuteIOTransactionsManager::KOSQvxCuteIOTransactionsManager()
{
  KOSQvsXmlTraces::StartTrace();
  // Never destroyed: results may finish from exit callbacks.
  static StreamContexts* const sContexts = new StreamContexts;
  KOSQvxVVSAsyncResult::SetStreamContexts(sContexts);
}

// Members are moved into locals under the lock and let go after it, so whatever the released
// objects do cannot meet a held lock. The shared instance from GetInstance does not come through
// here.
KOSQvxCuteIOTransactionsManager::~KOSQvxCuteIOTransactionsManager()
{
  std::vector<KOSPlxSR<KOSQvxCuteIOTransaction>> transactions;
  std::map<KOSUuid, KOSPlxList<KOSQvxCioUrlUsageCtx>> kept;
  KOSIQvxCuteIOMonitor* monitor = nullptr;
  {
    std::unique_lock lock(_lock);
    monitor = std::exchange(_pMonitor, nullptr);
    transactions.swap(_transactions);
    kept.swap(_keptCanceledStreams);
  }
  if (monitor) monitor->Release();
  if (KOSQvsXmlTraces::IsActive().load()) KOSQvsXmlTraces::StopTrace();
}

HRESULT KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(KOSQvxCuteIOTransactionsManager*& oManager)
{
  oManager = &GetInstance();
  return S_OK;
}

KOSQvxCuteIOTransactionsManager& KOSQvxCuteIOTransactionsManager::GetInstance()
{
  // Never destroyed: transactions may still be driven from exit callbacks.
  static KOSQvxCuteIOTransactionsManager* const sManager = new KOSQvxCuteIOTransactionsManager;
  return *sManager;
}

// Searches the list from the front and gives null for an unknown uuid. The result is a counted
// copy, so the transaction survives even if another thread ends it right after the lock is freed.
// Lookups share the lock and do not hold each other up.
KOSPlxSR<KOSQvxCuteIOTransaction> KOSQvxCuteIOTransactionsManager::_GetTransaction(const KOSUuid& iUuid) const
{
  std::shared_lock lock(_lock);
  for (const KOSPlxSR<KOSQvxCuteIOTransaction>& transaction : _transactions)
    if (UuidOf(*transaction) == iUuid) return transaction;
  return nullptr;
}

// Creates the transaction, equips it and puts it in the list; oUuid is written only on success.
HRESULT KOSQvxCuteIOTransactionsManager::NewStreamMgtContext(eContextType iType, KOSUuid& oUuid,
                                                             KOSVVSTransaction* iVaultTransaction)
{
  const KOSIQvxIncidentCollector_var collector = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  bool known = false;
  // Built before the lock is taken, so the constructor's work does not hold up other users of the
  // manager.
  KOSPlxSR<KOSQvxCuteIOTransaction> made(MakeTransaction(iType, iVaultTransaction, known));
  std::unique_lock lock(_lock);
  if (known && !made) KOSFatalCheckFailed("!!spNewTransaction", __FILE__, __LINE__);
  if (made) {
    // The monitor current at this moment is handed over and stays with the transaction; a later
    // SetMonitor on the manager reaches only transactions created afterwards.
    if (_pMonitor) made->SetMonitor(_pMonitor);
    if (collector) made->SetIncidentCollector(collector.get());
    _transactions.push_back(made);
  }
  // Also told when the type was unknown and nothing was made. The call happens with the lock held,
  // and that lock is not recursive, so the monitor must not call this manager from here.
  if (_pMonitor) _pMonitor->OnTransactionCreated();
  if (made) oUuid = UuidOf(*made);
  return made ? S_OK : E_FAIL;
}

// The pattern of the forwarding calls: an unknown uuid gives E_FAIL, otherwise the transaction's
// own answer comes back. E_FAIL alone therefore does not say whether the transaction exists.
HRESULT KOSQvxCuteIOTransactionsManager::DeclareStream(const KOSUuid& iUuid, const KOSQvxCioUrlUsageCtx* iContext)
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->Register(iContext) : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::PrepareInCache(const KOSUuid& iUuid)
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->Prepare() : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::CommunicateWithVault(const KOSUuid& iUuid)
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  // The kind must provide this form of Execute; the base version stops in a fatal check instead of
  // returning an error. The same goes for the two forms below.
  return transaction ? transaction->Execute() : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::CommunicateWithVault(const KOSUuid& iUuid,
                                                              KOSIAsyncTaskCompletionCallBackBase* ipAsyncCallback,
                                                              KOSUuid& iTaskUuid)
{
  // A missing callback is fatal here, whereas the notifier form below answers E_FAIL for a null
  // argument.
  if (!ipAsyncCallback) KOSFatalCheckFailed("ipAsyncCallback", __FILE__, __LINE__);
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->Execute(ipAsyncCallback, iTaskUuid) : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::CommunicateWithVault(const KOSUuid& iUuid,
                                                              KOSQvxVVSAsyncCallBackNotifier* iNotifier,
                                                              KOSIQvxAsyncResult** oResult)
{
  if (!oResult || !iNotifier) return E_FAIL;
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  if (!transaction) return E_FAIL;
  // Held for the whole call, since the notifier is still needed after Execute returns. Both ways
  // out below give this reference back exactly once.
  iNotifier->AddRef();
  const HRESULT hr = transaction->Execute(iNotifier, oResult);
  KOSIQvxAsyncResult* result = *oResult;
  // Execute has to store a result even when it fails or has nothing to do, because the completion
  // path below hands that result to the notifier.
  if (!result) KOSFatalCheckFailed("pResult", __FILE__, __LINE__);
  KOSQvxAsyncProcessMonitor::SetCallerInfo(__FILE__, __LINE__);
  // S_FALSE means there was nothing to transfer and E_FAIL that the launch failed; both go on to
  // the completion below. With S_OK, for example, the function returns at once and does not call
  // the notifier itself.
  if (hr != S_FALSE && hr != E_FAIL) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(258, KOSQvxAsyncMonitorString("Execution successfuly launched"), 0);
    iNotifier->Release();
    return hr;
  }
  if (hr == S_FALSE)
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
        258, KOSQvxAsyncMonitorString("Execution was not launched because nothing was to be downloaded"), 0);
  else
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(258, KOSQvxAsyncMonitorString("Execution failed to be launched"),
                                                      -1, AsyncTraceNoTransaction, true);
  // Nothing runs that would complete the result: it is finished already and
  // goes to the notifier as it is, even when finishing it failed after an
  // answer of 1 (the commit that finishing triggers may fail).
  if (FAILED(result->IsCompleted())) KOSFatalCheckFailed("SUCCEEDED(pResult->IsCompleted())", __FILE__, __LINE__);
  // Runs on the caller's thread, before this function returns. The caller must be ready for its
  // completion callback before it has seen the returned code.
  iNotifier->TransactionIsCompleted(*result);
  iNotifier->Release();
  return hr;
}

// A separate step because the lookup that follows takes the same lock, which must be free again by
// then. As it comes before the lookup, the monitor is told even for a uuid that turns out to be
// unknown, and it must not call back into the manager.
void KOSQvxCuteIOTransactionsManager::_TellEnding()
{
  std::unique_lock lock(_lock);
  if (_pMonitor) _pMonitor->OnTransactionEnding();
}

HRESULT KOSQvxCuteIOTransactionsManager::FlushToPersistentCache(const KOSUuid& iUuid)
{
  _TellEnding();
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  // Committing does not remove the transaction: it stays in the list, and can still be asked for
  // its state, until EndStreamMgtContext.
  return transaction ? transaction->Commit() : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::AbortStreamMgtContext(const KOSUuid& iUuid)
{
  _TellEnding();
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->Abort() : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::EndStreamMgtContext(const KOSUuid& iUuid)
{
  KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  if (!transaction) return E_FAIL;
  KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
  // Collected before Close, while the transaction still has its contexts in their final state.
  // Only a plain S_OK counts: with S_FALSE or an error nothing is kept.
  const bool keep =
      transaction->ShouldCanceledContextBeTransferedAtClosure() && transaction->GetCanceledStreams(canceled) == S_OK;
  // Called without the lock because it informs the notifier, which may well ask the manager about
  // this transaction; the uuid can still be found at that point.
  transaction->Close();
  {
    // Storing the kept list and removing the transaction happen under one lock. A thread in
    // GetCanceledStreams that no longer finds the transaction is thus sure to find its list, if
    // one was kept.
    std::unique_lock lock(_lock);
    if (keep) _keptCanceledStreams[iUuid] = canceled;
    // Compared by address. If another thread ended the same transaction first, the loop finds
    // nothing and the rest still runs.
    for (auto it = _transactions.begin(); it != _transactions.end(); ++it)
      if (it->get() == transaction.get()) {
        _transactions.erase(it);  // our own reference keeps it alive past the lock
        break;
      }
  }
  transaction.Reset();  // normally the last reference: the end of its cache transaction
  return S_OK;
}

HRESULT KOSQvxCuteIOTransactionsManager::AttachTransactionNotifier(const KOSUuid& iUuid,
                                                                   const KOSIQvxCioNotifier* iNotifier)
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->SetNotifier(iNotifier) : E_FAIL;
}

// S_OK does not prove that a notifier exists: without one, oNotifier is left as it was, so it
// should be null on entry. A notifier obtained here must be released by the caller.
HRESULT KOSQvxCuteIOTransactionsManager::GetAttachedNotifier(const KOSUuid& iUuid, KOSIQvxCioNotifier*& oNotifier)
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->GetNotifier(oNotifier) : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::CancelAsynchronousTransaction(const KOSUuid& iUuid)
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->CancelAsynchronous() : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::GetTransactionState(const KOSUuid& iUuid, eTransactionState& oState,
                                                             long& oResult)
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  // An ended transaction is no longer in the list, so its state can't be asked for; both outputs
  // then stay unchanged.
  if (!transaction) return E_FAIL;
  transaction->GetStatus(oState, oResult);
  return S_OK;
}

HRESULT KOSQvxCuteIOTransactionsManager::GetSizeOfStreamsToTransfer(const KOSUuid& iUuid,
                                                                    unsigned int& oSizeInKB) const
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->GetSizeOfStreamsToTransfer(oSizeInKB) : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::UpdatePreparedLnkUrl(const KOSUuid& iUuid, const KOSVVSUrl& iOldUrl,
                                                              int iOldWS, const KOSVVSUrl& iNewUrl, int iNewWS)
{
  const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid);
  return transaction ? transaction->UpdatePreparedLnkUrl(iOldUrl, iOldWS, iNewUrl, iNewWS) : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::UpdatePreparedUrl(const KOSUuid& iUuid, const KOSVVSUrl& iOldUrl, int iOldWS,
                                                           const KOSVVSUrl& iNewUrl, int iNewWS)
{
  return UpdatePreparedLnkUrl(iUuid, iOldUrl, iOldWS, iNewUrl, iNewWS);
}

// Works for a live transaction and, once it has ended, for the list kept at its end. With iForget
// the streams can be fetched this way only once.
HRESULT KOSQvxCuteIOTransactionsManager::GetCanceledStreams(const KOSUuid& iUuid,
                                                            KOSPlxList<KOSQvxCioUrlUsageCtx>& oList, bool iForget)
{
  if (const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid)) {
    eTransactionState state = eTransCreated;
    long result = S_OK;
    transaction->GetStatus(state, result);
    // Nothing has been executed yet, so there is no canceled stream to report. oList is left
    // alone, and S_FALSE still passes a SUCCEEDED test.
    if (state == eTransCreated || state == eTransPrepared) return S_FALSE;
    const HRESULT hr = transaction->GetCanceledStreams(oList);
    if (iForget) transaction->ForgetCanceledStreams();
    return hr;
  }
  // Filled under the lock, handed over after it: the caller's old list and
  // a forgotten one are released with the lock free.
  KOSPlxList<KOSQvxCioUrlUsageCtx> found, forgotten;
  {
    std::unique_lock lock(_lock);
    const auto it = _keptCanceledStreams.find(iUuid);
    if (it == _keptCanceledStreams.end()) return E_FAIL;
    // Copied rather than moved, because without iForget the kept list must stay for the next
    // caller.
    found = it->second;
    if (iForget) {
      // Moved out before the erase, so that erasing the entry destroys an emptied list and the
      // contexts lose this reference only when the function returns.
      forgotten = std::move(it->second);
      _keptCanceledStreams.erase(it);
    }
  }
  oList = std::move(found);
  return S_OK;
}

HRESULT KOSQvxCuteIOTransactionsManager::GetCanceledStreams(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts,
                                                            KOSPlxList<KOSQvxCioUrlUsageCtx>& oList, bool iForget)
{
  // A set asks each transaction once: contexts with uuids A, A and B lead to two queries. Without
  // it, a second query for A with iForget could find the kept list already gone and report a
  // failure.
  std::set<KOSUuid> uuids;
  for (const KOSPlxSR<KOSQvxCioUrlUsageCtx>& context : iContexts) {
    KOSUuid uuid;  // a new one names no transaction when the context has none
    if (context) context->GetUuid(uuid);
    uuids.insert(uuid);
  }
  HRESULT hr = S_OK;
  for (const KOSUuid& uuid : uuids) {
    KOSPlxList<KOSQvxCioUrlUsageCtx> list;
    const HRESULT one = GetCanceledStreams(uuid, list, iForget);
    // One failure does not stop the others: their streams are still added, and the last error is
    // returned. A null context counts as such a failure. S_FALSE is not passed on, and oList is
    // added to, not replaced as in the single-uuid form.
    if (FAILED(one)) hr = one;
    else oList.Append(list);
  }
  return hr;
}

HRESULT KOSQvxCuteIOTransactionsManager::ReleaseCanceledStreams(const KOSUuid& iUuid)
{
  if (const KOSPlxSR<KOSQvxCuteIOTransaction> transaction = _GetTransaction(iUuid)) {
    transaction->ForgetCanceledStreams();
    return S_OK;
  }
  KOSPlxList<KOSQvxCioUrlUsageCtx> forgotten;  // released after the lock
  // Must come after the list above: locals are destroyed in reverse order, so the lock is freed
  // first and the contexts are released after it.
  std::unique_lock lock(_lock);
  const auto it = _keptCanceledStreams.find(iUuid);
  if (it != _keptCanceledStreams.end()) {
    forgotten = std::move(it->second);
    _keptCanceledStreams.erase(it);
  }
  // Having nothing to release is also a success, so the call can be repeated or made for an
  // unknown uuid.
  return S_OK;
}

// Null removes the monitor and yet returns E_FAIL, so that code does not mean the monitor stayed
// in place. The old one is released after the lock, in case its end calls the manager.
HRESULT KOSQvxCuteIOTransactionsManager::SetMonitor(KOSIQvxCuteIOMonitor* iMonitor)
{
  KOSIQvxCuteIOMonitor* old = nullptr;
  {
    std::unique_lock lock(_lock);
    if (iMonitor) iMonitor->AddRef();
    old = std::exchange(_pMonitor, iMonitor);
  }
  if (old) old->Release();
  return iMonitor ? S_OK : E_FAIL;
}

HRESULT KOSQvxCuteIOTransactionsManager::GetMonitor(KOSIQvxCuteIOMonitor*& oMonitor)
{
  std::unique_lock lock(_lock);
  oMonitor = _pMonitor;
  // The output is already null here, so a caller may test either the code or the pointer.
  if (!oMonitor) return E_FAIL;
  oMonitor->AddRef();
  return S_OK;
}

HRESULT KOSQvxCuteIOTransactionsManager::DestroyMonitor()
{
  // The E_FAIL this gives for null is expected and ignored. Transactions created earlier keep
  // their own reference, so the monitor object may live on until they are gone.
  SetMonitor(nullptr);
  // The cache-access analysers end with the monitor. This takes one use and
  // gives it back, so their manager ends only when no analyser holds a use.
  // Its mutex never waits for this manager's lock.
  KOSQvxCuteIOAnalysersManager* CioAnalysersManager = nullptr;
  KOSQvxCuteIOAnalysersManager::GetCuteIOAnalysersManager(CioAnalysersManager);
  KOS_FATAL_CHECK(CioAnalysersManager);
  CioAnalysersManager->DestroyManager();
  return S_OK;
}

// Drops every transaction and kept list at once. Close is not called, so notifiers get no closure
// message from here, and the old uuids are unknown from then on. A transaction another thread is
// using at that moment lives until that thread lets go of it.
void KOSQvxCuteIOTransactionsManager::ClearAllTransactions()
{
  std::vector<KOSPlxSR<KOSQvxCuteIOTransaction>> transactions;
  std::map<KOSUuid, KOSPlxList<KOSQvxCioUrlUsageCtx>> kept;
  {
    std::unique_lock lock(_lock);
    transactions.swap(_transactions);
    kept.swap(_keptCanceledStreams);
  }
  // Released here, without the lock: their ends take the caching logic's mutex.
}
