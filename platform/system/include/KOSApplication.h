#pragma once

#include "KOSEventSubscriber.h"

// The application object of the process. A host (or a test) installs its
// own, derived class; library code only asks whether there is one and what
// kind it is (IsAKindOf, e.g. "KOSInteractiveApplication").
class KOSApplication : public KOSEventSubscriber {
  KOS_DECLARE_CLASS

 public:
  // The installed application, or null (no reference added). Any thread.
  static KOSApplication* MainApplication();
  // Installs iApplication (taking a reference) and releases the one before;
  // null uninstalls. Meant for start-up and tear-down, while no other thread
  // uses the application pointer it replaces.
  static void SetMainApplication(KOSApplication* iApplication);

 protected:
  ~KOSApplication() override = default;
};
