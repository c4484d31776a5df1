/*
 * Keeps a list of subscriptions by notification class and calls the matching ones when a
 * notification is dispatched. Callbacks run outside the mutex on a copy of the list, so they may
 * add or remove subscriptions themselves; one added by a callback is not called by that same
 * dispatch. A subscriber that no longer exists is skipped.
 */
#include "KOSNotification.h"

#include <string>

#include "KOSEventSubscriber.h"

KOS_DEFINE_CLASS(KOSNotification, KOSBaseUnknown, nullptr, "System")

int KOSCallbackManager::AddCallback(KOSEventSubscriber* iSubscriber, const char* iNotificationClass,
                                    KOSSubscriberMethod iMethod, void* iData)
{
  if (!iSubscriber || !iNotificationClass || !*iNotificationClass || !iMethod) return 0;
  std::lock_guard lock(_mutex);
  const int id = ++_lastId;
  _entries.push_back({id, KOSBaseUnknown_WR(iSubscriber), iSubscriber, iNotificationClass, iMethod, iData,
                      std::make_shared<std::atomic<bool>>(false)});
  return id;
}

HRESULT KOSCallbackManager::RemoveCallback(KOSEventSubscriber* iSubscriber, int iId)
{
  std::lock_guard lock(_mutex);
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    if (it->id != iId || it->subscriberKey != iSubscriber) continue;
    *it->removed = true;
    _entries.erase(it);
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT KOSCallbackManager::DispatchCallbacks(KOSEventSubscriber* iPublisher, KOSNotification* iNotification)
{
  if (!iNotification) return E_INVALIDARG;
  std::vector<Entry> entries;
  {
    std::lock_guard lock(_mutex);
    entries = _entries;
  }
  for (const Entry& entry : entries) {
    // The copies share the removed flag with the list, so an entry removed after the copy was made
    // is still skipped.
    if (*entry.removed || !iNotification->IsAKindOf(entry.notificationClass.c_str())) continue;
    // The reference taken here keeps the subscriber alive through the call, and is dropped after
    // it.
    KOSBaseUnknown* alive = entry.subscriber.GetComponent();
    if (!alive) continue;
    auto* subscriber = static_cast<KOSEventSubscriber*>(alive);
    (subscriber->*entry.method)(iPublisher, iNotification, entry.data);
    alive->Release();
  }
  return S_OK;
}

int KOSCallbackManager::CallbackCount()
{
  std::lock_guard lock(_mutex);
  return static_cast<int>(_entries.size());
}
