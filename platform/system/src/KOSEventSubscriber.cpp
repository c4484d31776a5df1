/*
 * Forwards callback registration and removal to a manager that each subscriber creates for itself,
 * and keeps the main application in a process-wide atomic pointer that owns one reference.
 */
#include "KOSEventSubscriber.h"

#include <atomic>

#include "KOSApplication.h"

KOS_DEFINE_CLASS(KOSEventSubscriber, KOSBaseUnknown, nullptr, "System")
KOS_DEFINE_CLASS(KOSApplication, KOSEventSubscriber, nullptr, "System")

KOSEventSubscriber::KOSEventSubscriber() : _callbacks(std::make_unique<KOSCallbackManager>()) {}

KOSEventSubscriber::~KOSEventSubscriber() = default;

int KOSEventSubscriber::AddCallback(KOSEventSubscriber* iSubscriber, const char* iNotificationClass,
                                    KOSSubscriberMethod iMethod, void* iData)
{
  return _callbacks->AddCallback(iSubscriber, iNotificationClass, iMethod, iData);
}

HRESULT KOSEventSubscriber::RemoveCallback(KOSEventSubscriber* iSubscriber, int iId)
{
  return _callbacks->RemoveCallback(iSubscriber, iId);
}

namespace {
std::atomic<KOSApplication*> sMainApplication{nullptr};
}

// No reference is added for the caller.
KOSApplication* KOSApplication::MainApplication() { return sMainApplication.load(std::memory_order_acquire); }

void KOSApplication::SetMainApplication(KOSApplication* iApplication)
{
  // The new reference is taken before the old one is released, so setting the current application
  // again cannot drop its last reference.
  if (iApplication) iApplication->AddRef();
  if (KOSApplication* old = sMainApplication.exchange(iApplication, std::memory_order_acq_rel)) old->Release();
}
