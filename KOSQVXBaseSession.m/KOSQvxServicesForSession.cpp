/*
 * Drives the life of a session, from initialising the coordinator through listing, selecting and
 * activating images to hibernation. Nearly all work is passed to the coordinator or the current
 * image adapter, with E_FAIL when the one needed is missing. GetCoordinator makes a coordinator on
 * demand, so a call made after Hibernate or DeleteStatic meets a new one on which Init has not
 * been called from here.
 */
#include "KOSQvxServicesForSession.h"

#include <atomic>

#include "KOSExitCallback.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSQvxSessionHolders.h"

namespace {

std::atomic<bool> gExitCallbackRegistered{false};

}  // namespace

HRESULT KOSQvxServicesForSession::Init(KOSIPLMMaintenanceTubeErrorReporter* iReporter)
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  if (!coordinator) return E_FAIL;
  const HRESULT hr = coordinator->Init(iReporter);
  // The exchange returns the old value, so even if several threads get here at once, one alone
  // sees false and registers the callback. A failed Init does not touch the flag and leaves the
  // registration to a later call.
  if (SUCCEEDED(hr) && !gExitCallbackRegistered.exchange(true))
    hlm::internal::v1::exit_callback(static_cast<int (*)(int)>(&KOSQvxServicesForSession::Hibernate), 1);
  return hr;
}

HRESULT KOSQvxServicesForSession::Reinit()
{
  // Replaces the coordinator alone; the held record manager and reporter stay. Pointers to the old
  // coordinator are invalid from here on.
  QvxSessionCoordinatorInstance::DeleteCoordinator();
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  return coordinator ? coordinator->Init(nullptr) : E_FAIL;
}

HRESULT KOSQvxServicesForSession::GetImageList(KOSQvxSessionImageDescriptorList& oList, unsigned char iKeepEmpty)
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  return coordinator ? coordinator->GetImageList(oList, iKeepEmpty) : E_FAIL;
}

HRESULT KOSQvxServicesForSession::GetImageList(KOSListPtrKOSQvxSessionImageDescriptor& oList, unsigned char iKeepEmpty)
{
  KOSQvxSessionImageDescriptorList list;
  const HRESULT hr = GetImageList(list, iKeepEmpty);
  // Detach gives up each reference to oList, whose raw pointers must then be released by whoever
  // owns that list. The loop runs whatever hr is, so entries delivered along with a failure are
  // handed over too.
  for (KOSQvxSessionImageDescriptor_var& entry : list) oList.Append(entry.Detach());
  return hr;
}

HRESULT KOSQvxServicesForSession::SelectImage(const KOSQvxSessionImageDescriptor_var& iDescriptor,
                                              unsigned char iDeleteOthers, unsigned char iActivate)
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  return coordinator ? coordinator->SelectImage(iDescriptor, iDeleteOthers, iActivate) : E_FAIL;
}

HRESULT KOSQvxServicesForSession::ActivateImage()
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  return coordinator ? coordinator->ActivateImage() : E_FAIL;
}

HRESULT KOSQvxServicesForSession::Hibernate()
{
  // The image is reached through the coordinator, so it must be fetched and hibernated before
  // DeleteAll. The teardown follows even if hibernation fails or there is no adapter.
  const KOSQvxSessionImageDescriptor_var image = KOSQvxSessionImageAccess::GetCurrentImageAdapter();
  const HRESULT hr = image ? static_cast<QvxSessionImageAdapter*>(image.get())->Hibernate() : E_FAIL;
  QvxSessionCoordinatorInstance::DeleteAll();
  return hr;
}

// Has the signature the exit callback needs. The argument is ignored, and 0 is returned whatever
// the result of the hibernation.
int KOSQvxServicesForSession::Hibernate(int)
{
  Hibernate();
  return 0;
}

HRESULT KOSQvxServicesForSession::RemoveImagesFromDisk(const KOSQvxSessionImageDescriptorList& iDescriptors)
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  return coordinator ? coordinator->RemoveImagesFromDisk(iDescriptors) : E_FAIL;
}

HRESULT KOSQvxServicesForSession::SetImageName(const KOSUnicodeString& iName)
{
  const KOSQvxSessionImageDescriptor_var image = KOSQvxSessionImageAccess::GetCurrentImageAdapter();
  return image ? static_cast<QvxSessionImageAdapter*>(image.get())->SetImageName(iName) : E_FAIL;
}

HRESULT KOSQvxServicesForSession::CheckImageCacheSettingChange(unsigned char& oChanged)
{
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  if (!coordinator) return E_FAIL;
  // S_FALSE is a success code and leaves oChanged unset, so callers must compare with S_OK before
  // they read it.
  if (!coordinator->IsConnectionDone()) return S_FALSE;
  return KOSQvxCacheServices::CheckCacheSettingChange(oChanged);
}

void KOSQvxServicesForSession::DeleteStatic() { QvxSessionCoordinatorInstance::DeleteCoordinator(); }
