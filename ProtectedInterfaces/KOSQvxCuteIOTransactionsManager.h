#pragma once

#include <map>
#include <mutex>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

class KOSIQvxCioNotifier;

// The process-wide registry of stream-management transactions. This form
// holds no transaction yet, only the notifiers attached to transaction UUIDs;
// clearing drops them. Any thread.
class KOSQVX_EXPORT KOSQvxCuteIOTransactionsManager {
 public:
  // S_OK with the manager, made on first use.
  static HRESULT GetCuteIoTransactionManager(KOSQvxCuteIOTransactionsManager*& oManager);
  static KOSQvxCuteIOTransactionsManager& GetInstance();

  // The notifier attached to the transaction iUuid (one reference for the
  // caller); oNotifier untouched when there is none.
  HRESULT GetAttachedNotifier(const KOSUuid& iUuid, KOSIQvxCioNotifier*& oNotifier);
  // Attaches iNotifier (a reference is held; null detaches) to iUuid. S_OK.
  HRESULT AttachTransactionNotifier(const KOSUuid& iUuid, KOSIQvxCioNotifier* iNotifier);

  KOSQvxCuteIOTransactionsManager(const KOSQvxCuteIOTransactionsManager&) = delete;
  KOSQvxCuteIOTransactionsManager& operator=(const KOSQvxCuteIOTransactionsManager&) = delete;

 private:
  friend class KOSQvxPowerIOCachingBusinessLogic;

  KOSQvxCuteIOTransactionsManager() = default;
  // Drops every transaction (the caching business logic's shutdown).
  void ClearAllTransactions();

  std::mutex _mutex;
  std::map<KOSUuid, KOSIQvxCioNotifier*> _notifiers;  // one reference each; guarded by _mutex
};
