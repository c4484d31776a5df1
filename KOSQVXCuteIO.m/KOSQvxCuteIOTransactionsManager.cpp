#include "KOSQvxCuteIOTransactionsManager.h"

#include "KOSIQvxCioNotifier.h"

HRESULT KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(KOSQvxCuteIOTransactionsManager*& oManager)
{
  oManager = &GetInstance();
  return S_OK;
}

KOSQvxCuteIOTransactionsManager& KOSQvxCuteIOTransactionsManager::GetInstance()
{
  static KOSQvxCuteIOTransactionsManager* const manager = new KOSQvxCuteIOTransactionsManager;
  return *manager;
}

HRESULT KOSQvxCuteIOTransactionsManager::GetAttachedNotifier(const KOSUuid& iUuid, KOSIQvxCioNotifier*& oNotifier)
{
  std::lock_guard lock(_mutex);
  const auto found = _notifiers.find(iUuid);
  if (found == _notifiers.end()) return E_FAIL;
  oNotifier = found->second;
  oNotifier->AddRef();
  return S_OK;
}

HRESULT KOSQvxCuteIOTransactionsManager::AttachTransactionNotifier(const KOSUuid& iUuid, KOSIQvxCioNotifier* iNotifier)
{
  std::lock_guard lock(_mutex);
  if (iNotifier) iNotifier->AddRef();
  auto& slot = _notifiers[iUuid];
  if (slot) slot->Release();
  slot = iNotifier;
  if (!iNotifier) _notifiers.erase(iUuid);
  return S_OK;
}

void KOSQvxCuteIOTransactionsManager::ClearAllTransactions()
{
  std::lock_guard lock(_mutex);
  for (auto& [uuid, notifier] : _notifiers) notifier->Release();
  _notifiers.clear();
}
