#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "KOSAsyncTrace.h"
#include "KOSHResult.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxList.h"
#include "KOSPlxSharable.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

class KOSIAsyncTaskCompletionCallBackBase;
class KOSIQvxAsyncResult;
class KOSIQvxCioNotifier;
class KOSIQvxCuteIOMonitor;
class KOSIQvxIncidentCollector;
class KOSQvxPowerIOCachingBusinessLogic;
class KOSQvxPowerIOURLCachedConnection;
class KOSQvxVVSAsyncCallBackNotifier;
class KOSVVSTransaction;

// Where a stream-management transaction stands.
enum eTransactionState : std::int32_t {
  eTransCreated = 0,    // contexts may be declared
  eTransPrepared = 1,   // cache entries found or created
  eTransExecuted = 2,   // exchanged with the vault
  eTransCommitted = 3,  // committed into the cache
  eTransAborted = 4,
  eTransClosed = 5,     // ended by the manager
};

// The counted base of the stream-management transactions: identity (a new
// UUID), state, debug name "<kind>_<n>.txt" (n counts the process's
// transactions from 1), the notifier, monitor and incident collector it was
// given, the "VVS" trace and one level of the cache transaction held from
// construction to destruction. Only the manager holds transactions.
//
// Threads: the steps of one transaction run one at a time, on whichever
// thread the caller drives them from. The state is atomic and the notifier,
// monitor and collector pointers sit under a small mutex of their own, so
// the manager and the caching logic may read them from other threads.
class KOSQVX_EXPORT KOSQvxCuteIOTransaction : public KOSPlxSharable {
 public:
  ~KOSQvxCuteIOTransaction() override;

  // Declares one context (the kind keeps a reference).
  virtual HRESULT Register(const KOSQvxCioUrlUsageCtx* iContext) = 0;
  // Finds or creates the cache entries of the declared contexts.
  virtual HRESULT Prepare() = 0;
  // The exchange forms with the vault; a form that the kind does not
  // provide ends the process.
  virtual HRESULT Execute(KOSIAsyncTaskCompletionCallBackBase* iCallback, KOSUuid& iTaskUuid);
  virtual HRESULT Execute(KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult** oResult);
  virtual HRESULT Execute(void (*iFunction)(void*));
  virtual HRESULT Execute();
  virtual HRESULT Commit() = 0;
  virtual HRESULT Abort() = 0;
  // 0x80004001 unless the kind can cancel.
  virtual HRESULT CancelAsynchronous();
  // Sends TransClosure when the notifier asks for it; state 5. S_OK.
  virtual HRESULT Close();
  // The transaction's own UUID (no copy). S_OK.
  virtual HRESULT GetUuid(KOSUuid*& oUuid);
  // The state and the result code (always S_OK). S_OK.
  virtual HRESULT GetStatus(eTransactionState& oState, long& oResult);
  // Keeps iNotifier with a reference: S_OK; 0x80004005 for null.
  virtual HRESULT SetNotifier(const KOSIQvxCioNotifier* iNotifier);
  // 0x80004005 unless the kind keeps prepared links.
  virtual HRESULT UpdatePreparedLnkUrl(const KOSVVSUrl& iOldUrl, int iOldWS, const KOSVVSUrl& iNewUrl, int iNewWS);
  // 0x80004001 unless the kind sends streams.
  virtual HRESULT GetSizeOfStreamsToTransfer(unsigned int& oSizeInKB) const;
  // The contexts whose checkout was cancelled: 0x80004001 unless the kind
  // loads.
  virtual HRESULT GetCanceledStreams(KOSPlxList<KOSQvxCioUrlUsageCtx>& oList) const;
  virtual void ForgetCanceledStreams();
  // Whether the manager keeps the cancelled contexts after the end.
  virtual bool ShouldCanceledContextBeTransferedAtClosure();
  virtual HRESULT HookAddCanceledContext(KOSQvxCioUrlUsageCtx* iContext);

  // The notifier with a reference added; oNotifier untouched when none. S_OK.
  HRESULT GetNotifier(KOSIQvxCioNotifier*& oNotifier);
  // Keep iMonitor / iCollector with a reference: S_OK; 0x80004005 for null.
  HRESULT SetMonitor(KOSIQvxCuteIOMonitor* iMonitor);
  HRESULT SetIncidentCollector(KOSIQvxIncidentCollector* iCollector);
  // Report iText as an error incident "CIO_LoadCommit_Points_Missing_Files"
  // (or "CIO_SaveCommit_...") to this transaction's collector, else the
  // process's when one exists; nothing without a collector.
  void DumpLoadError(const KOSUnicodeString& iText, unsigned char iUnused = 0);
  void DumpSaveError(const KOSUnicodeString& iText, unsigned char iUnused = 0);

  KOSQvxCuteIOTransaction(const KOSQvxCuteIOTransaction&) = delete;
  KOSQvxCuteIOTransaction& operator=(const KOSQvxCuteIOTransaction&) = delete;

 protected:
  // iKindName: "Trans_Loading", ...; iVaultTransaction is not owned.
  KOSQvxCuteIOTransaction(const char* iKindName, KOSVVSTransaction* iVaultTransaction);

  // The monitor / collector with a reference added: S_OK; null and
  // 0x80004005 when none.
  HRESULT GetMonitor(KOSIQvxCuteIOMonitor*& oMonitor);
  HRESULT GetIncidentCollector(KOSIQvxIncidentCollector*& oCollector);
  KOSUnicodeString GetTransactionName() const { return _name; }
  // Appends iText and a line feed while the XML trace session is open.
  void AppendDetailsForDebug(const KOSUnicodeString& iText);
  // Writes the details to the trace file named after the transaction, then
  // empties them.
  void FlushDetailsForDebug();
  // With "QVX_LOG_LOCAL_SAVE_STREAMS" set, the file "LS_<transaction>.txt"
  // of the current local-save image, truncated, for the caller to close;
  // null otherwise.
  std::FILE* GetJournalFile();
  KOSPlxKeyString GetLocalVaultLockType() const;

  // Sends iNotification when the notifier's transaction mode asks for it.
  void NotifyState(int iNotification);
  // The logic behind the held cache transaction; null when none was opened.
  KOSQvxPowerIOCachingBusinessLogic* Logic() const { return _autoTransaction.Held(); }
  eTransactionState State() const { return _state.load(std::memory_order_acquire); }
  void SetState(eTransactionState iState) { _state.store(iState, std::memory_order_release); }
  // Opens a line of the "VVS" trace at iLevel (end it with KOSAsync::EoT).
  KOSAsync::Trace& TraceLine(KOSAsync::TracePriority iLevel) { return _trace.StartNewTrace(iLevel); }
  // The line into the "VVS" trace at iLevel and into the debug details.
  void TraceAndKeepLine(KOSAsync::TracePriority iLevel, const KOSAsync::Msg& iLine);
  KOSVVSTransaction* VaultTransaction() const { return _pVaultTransaction; }
  // Reports a step called in the wrong state (the kind's source and line).
  static void AssertInconsistentState(const char* iFile, int iLine);

  // What the kinds change on their contexts (the contexts let only this
  // base in).
  static void SetContextUuid(const KOSQvxCioUrlUsageCtx& iContext, const KOSUuid& iUuid);
  static void SetContextStatus(const KOSQvxCioUrlUsageCtx& iContext, KOSQvxCioUrlUsageCtx::TransactionStatus iStatus);
  static HRESULT InstallConnection(const KOSQvxCioUrlUsageCtx& iContext,
                                   KOSQvxPowerIOURLCachedConnection* iConnection, bool iOwned);
  // A saving context's preparation mark and its switch to the URL it
  // updates (see KOSQvxCioUrlUsageSavingCtx).
  static HRESULT SetSavingPrepared(KOSQvxCioUrlUsageSavingCtx& iContext, const KOSVVSUrl* iUrl, const int* iWS);
  static HRESULT UpdateSavingUrl(KOSQvxCioUrlUsageSavingCtx& iContext);
  // The saving contexts' other steps: the URL to save (their connection's,
  // which must be held), whether the URL to update was applied, and
  // re-pointing them to another reference (as an applied update).
  static HRESULT GetContextUrlToSave(KOSQvxCioUrlUsageSavingCtx& iContext, KOSVVSUrl& oUrl);
  static bool IsContextUpdated(const KOSQvxCioUrlUsageSavingCtx& iContext);
  static void RepointContext(KOSQvxCioUrlUsageSavingCtx& iContext, const KOSQvxResourceReference& iReference);

  KOSUuid _uuid;
  std::int32_t _LocalVaultCacheLock = 1;  // the lock kind of the loading kinds' commits

 private:
  friend struct KOSQvxCuteIOTransactionAccess;  // tests

  void _DumpError(const char* iKey, const KOSUnicodeString& iText);

  mutable std::mutex _mutex;                  // guards the three pointers below
  KOSIQvxCioNotifier* _pNotifier = nullptr;   // one reference, or null
  KOSIQvxCuteIOMonitor* _pMonitor = nullptr;  // one reference, or null
  KOSIQvxIncidentCollector* _pCollector = nullptr;  // one reference, or null
  std::atomic<eTransactionState> _state{eTransCreated};
  KOSUnicodeString _name;
  KOSUnicodeString _debugDetails;  // the steps' own thread only
  KOSVVSTransaction* _pVaultTransaction = nullptr;  // not owned
  KOSQvxPowerIOAutoTransaction _autoTransaction{1};  // forced: one level for the whole life
  KOSAsync::Trace _trace;
};
