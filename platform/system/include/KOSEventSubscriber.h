#pragma once

#include <memory>

#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"
#include "KOSNotification.h"

// Base of the components that take part in notifications (metaobject
// "KOSEventSubscriber"): each is a publisher with its own callback manager,
// and its methods can be callbacks of other publishers.
class KOSEventSubscriber : public KOSBaseUnknown {
  KOS_DECLARE_CLASS

 public:
  KOSEventSubscriber();

  // Calls iMethod of iSubscriber for each notification of class
  // iNotificationClass that this publisher dispatches: the callback
  // identifier, 0 when refused. Any thread.
  int AddCallback(KOSEventSubscriber* iSubscriber, const char* iNotificationClass, KOSSubscriberMethod iMethod,
                  void* iData);
  // S_OK; E_INVALIDARG when iSubscriber has no callback iId here.
  HRESULT RemoveCallback(KOSEventSubscriber* iSubscriber, int iId);
  // The manager that dispatches this publisher's notifications (synchronous;
  // made with the publisher, no reference).
  KOSCallbackManager* GetDefaultCallbackManager() { return _callbacks.get(); }

 protected:
  ~KOSEventSubscriber() override;

 private:
  std::unique_ptr<KOSCallbackManager> _callbacks;
};
