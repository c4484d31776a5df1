#pragma once

#include "KOSComponentRegistry.h"
#include "KOSMetaClass.h"

// Base of the components that take part in notifications (metaobject
// "KOSEventSubscriber"). The notification machinery itself is not here yet;
// derived classes get the component behaviour of KOSBaseUnknown.
class KOSEventSubscriber : public KOSBaseUnknown {
  KOS_DECLARE_CLASS

 protected:
  ~KOSEventSubscriber() override = default;
};
