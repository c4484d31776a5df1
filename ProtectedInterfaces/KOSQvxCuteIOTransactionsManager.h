#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSPlxSR.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

class KOSIAsyncTaskCompletionCallBackBase;
class KOSIQvxAsyncResult;
class KOSIQvxCioNotifier;
class KOSIQvxCuteIOMonitor;
class KOSQvxCuteIOTransaction;
class KOSQvxVVSAsyncCallBackNotifier;
class KOSVVSTransaction;
enum eTransactionState : std::int32_t;

// The process's registry of stream-management transactions. Callers hold a
// transaction's UUID and drive each step through the manager; every step of
// a UUID that names no listed transaction answers 0x80004005. The cancelled
// streams of an ended loading transaction stay readable by its UUID until
// they are forgotten.
//
// Threads: any thread. A reader/writer lock guards the list, the kept
// cancelled streams and the monitor. Steps look the transaction up under the
// shared lock and run with no lock of the manager held, on a counted
// reference; transactions are released only after the lock is dropped (their
// end takes the caching logic's mutex, under which the logic looks
// transactions up). Only the monitor's OnTransactionCreated and
// OnTransactionEnding run under the lock. A caller does not end a
// transaction while another thread runs one of its steps.
class KOSQVX_EXPORT KOSQvxCuteIOTransactionsManager {
 public:
  enum eContextType : int {
    eLoading = 0,
    eAsyncLoading = 1,
    eSaving = 2,
    eUnloading = 3,
    eLocalSaving = 4,
    eAsyncSaving = 5,
  };

  // S_OK with the manager, made on first use.
  static HRESULT GetCuteIoTransactionManager(KOSQvxCuteIOTransactionsManager*& oManager);
  static KOSQvxCuteIOTransactionsManager& GetInstance();

  // Creates and lists a transaction of kind iType; oUuid receives its UUID.
  // S_OK; 0x80004005 (oUuid untouched) for a kind this library does not
  // make. The monitor is told in both cases.
  HRESULT NewStreamMgtContext(eContextType iType, KOSUuid& oUuid, KOSVVSTransaction* iVaultTransaction);
  HRESULT DeclareStream(const KOSUuid& iUuid, const KOSQvxCioUrlUsageCtx* iContext);
  HRESULT PrepareInCache(const KOSUuid& iUuid);
  // The synchronous exchange.
  HRESULT CommunicateWithVault(const KOSUuid& iUuid);
  // Through the task platform; a null callback ends the process.
  HRESULT CommunicateWithVault(const KOSUuid& iUuid, KOSIAsyncTaskCompletionCallBackBase* ipAsyncCallback,
                               KOSUuid& iTaskUuid);
  // Through a helper process. A code of 1 or 0x80004005 means that nothing
  // runs: the result, already finished, is handed to iNotifier here.
  HRESULT CommunicateWithVault(const KOSUuid& iUuid, KOSQvxVVSAsyncCallBackNotifier* iNotifier,
                               KOSIQvxAsyncResult** oResult);
  // The monitor's OnTransactionEnding (even for an unknown UUID), then the
  // commit or the abort. An aborted transaction stays listed until its end.
  HRESULT FlushToPersistentCache(const KOSUuid& iUuid);
  HRESULT AbortStreamMgtContext(const KOSUuid& iUuid);
  // Closes the transaction, keeps its cancelled streams when it says so and
  // drops it. S_OK.
  HRESULT EndStreamMgtContext(const KOSUuid& iUuid);

  HRESULT AttachTransactionNotifier(const KOSUuid& iUuid, const KOSIQvxCioNotifier* iNotifier);
  // The notifier with a reference for the caller; oNotifier untouched when
  // the UUID is unknown or the transaction has none.
  HRESULT GetAttachedNotifier(const KOSUuid& iUuid, KOSIQvxCioNotifier*& oNotifier);
  HRESULT CancelAsynchronousTransaction(const KOSUuid& iUuid);
  HRESULT GetTransactionState(const KOSUuid& iUuid, eTransactionState& oState, long& oResult);
  HRESULT GetSizeOfStreamsToTransfer(const KOSUuid& iUuid, unsigned int& oSizeInKB) const;
  HRESULT UpdatePreparedLnkUrl(const KOSUuid& iUuid, const KOSVVSUrl& iOldUrl, int iOldWS, const KOSVVSUrl& iNewUrl,
                               int iNewWS);

  // A listed transaction: 1 (oList untouched) before its exchange, else its
  // cancelled contexts (forgotten after with iForget). An ended one: its
  // kept list (removed with iForget), S_OK; 0x80004005 when none is kept.
  HRESULT GetCanceledStreams(const KOSUuid& iUuid, KOSPlxList<KOSQvxCioUrlUsageCtx>& oList, bool iForget);
  // The same for each distinct transaction of iContexts, appended to oList;
  // the last failure, else S_OK.
  HRESULT GetCanceledStreams(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts,
                             KOSPlxList<KOSQvxCioUrlUsageCtx>& oList, bool iForget);
  HRESULT ReleaseCanceledStreams(const KOSUuid& iUuid);

  // Replaces the monitor: S_OK; 0x80004005 for null (the manager then has
  // none).
  HRESULT SetMonitor(KOSIQvxCuteIOMonitor* iMonitor);
  // The monitor with a reference for the caller: S_OK; null and 0x80004005
  // when none.
  HRESULT GetMonitor(KOSIQvxCuteIOMonitor*& oMonitor);
  // Drops the monitor and ends the cache-access analysers with it (their
  // manager ends when no analyser holds a use).
  HRESULT DestroyMonitor();

  KOSQvxCuteIOTransactionsManager(const KOSQvxCuteIOTransactionsManager&) = delete;
  KOSQvxCuteIOTransactionsManager& operator=(const KOSQvxCuteIOTransactionsManager&) = delete;

 private:
  friend class KOSQvxPowerIOCachingBusinessLogic;
  friend class KOSQvxAsyncLoadingCallBack;  // finds its transaction at the download's end
  friend class KOSAsyncMTVVSTasksFactory;  // records the contexts a test hook cancels
  friend class KOSLegacyStreamDownloader;  // the test replay's cancelled contexts
  friend struct KOSQvxCuteIOTransactionsManagerAccess;  // tests

  KOSQvxCuteIOTransactionsManager();
  ~KOSQvxCuteIOTransactionsManager();

  // Drops every transaction and every kept list (the caching business
  // logic's shutdown).
  void ClearAllTransactions();
  HRESULT UpdatePreparedUrl(const KOSUuid& iUuid, const KOSVVSUrl& iOldUrl, int iOldWS, const KOSVVSUrl& iNewUrl,
                            int iNewWS);
  // The listed transaction with a reference, or null (shared lock).
  KOSPlxSR<KOSQvxCuteIOTransaction> _GetTransaction(const KOSUuid& iUuid) const;
  // Tells the monitor that a transaction ends (exclusive lock).
  void _TellEnding();

  mutable std::shared_mutex _lock;
  std::vector<KOSPlxSR<KOSQvxCuteIOTransaction>> _transactions;                  // guarded by _lock
  std::map<KOSUuid, KOSPlxList<KOSQvxCioUrlUsageCtx>> _keptCanceledStreams;      // guarded by _lock
  KOSIQvxCuteIOMonitor* _pMonitor = nullptr;  // one reference, or null; guarded by _lock
};
