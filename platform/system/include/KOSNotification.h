#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "KOSBaseUnknown.h"
#include "KOSComponentRegistry.h"
#include "KOSHResult.h"
#include "KOSMetaClass.h"

class KOSEventSubscriber;

// A notification: a component whose class name (its metaobject's) says what
// happened; derived classes carry the details. Reference counted.
class KOSNotification : public KOSBaseUnknown {
  KOS_DECLARE_CLASS

 protected:
  ~KOSNotification() override = default;
};

// What a subscriber's callback is: a method of the subscriber, called with the
// publisher, the notification and the data given when it was added.
using KOSSubscriberMethod = void (KOSEventSubscriber::*)(KOSEventSubscriber* iPublisher,
                                                         KOSNotification* iNotification, void* iData);

// The callbacks of one publisher, called synchronously on the dispatching
// thread. Subscribers are held weakly: one that is gone is skipped. Callbacks
// added or removed during a dispatch take effect for the next one (a removed
// one is not called again). Any thread; a dispatch calls back without the
// lock held.
class KOSCallbackManager {
 public:
  // Adds iMethod of iSubscriber for notifications of class iNotificationClass
  // (or a class derived from it): its identifier (> 0), or 0 for a null
  // subscriber, method or class name.
  int AddCallback(KOSEventSubscriber* iSubscriber, const char* iNotificationClass, KOSSubscriberMethod iMethod,
                  void* iData);
  // S_OK; E_INVALIDARG when iSubscriber added no callback iId.
  HRESULT RemoveCallback(KOSEventSubscriber* iSubscriber, int iId);
  // Calls every live callback for iNotification's class, in the order they
  // were added: S_OK; E_INVALIDARG for a null notification.
  HRESULT DispatchCallbacks(KOSEventSubscriber* iPublisher, KOSNotification* iNotification);
  // The callbacks added and not removed.
  int CallbackCount();

 private:
  struct Entry {
    int id;
    KOSBaseUnknown_WR subscriber;
    KOSEventSubscriber* subscriberKey;  // compared only, never called through
    std::string notificationClass;
    KOSSubscriberMethod method;
    void* data;
    std::shared_ptr<std::atomic<bool>> removed;
  };
  std::mutex _mutex;
  std::vector<Entry> _entries;  // guarded by _mutex
  int _lastId = 0;              // guarded by _mutex
};
