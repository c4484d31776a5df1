#include "KOSQvxBaseSessionCoordinator.h"

#include "KOSQvxAsserts.h"

KOSQvxBaseSessionCoordinator::KOSQvxBaseSessionCoordinator()
{
  if (FAILED(KOSInstantiateComponent("QvxNoLocalSaveImage", IID_KOSQvxSessionImageDescriptor,
                                     _currentImage.ReceiveVoid())))
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("QvxNoLocalSaveImage cannot be made"));
}

// The images still offered and those to delete join this once the image
// listing exists; the current image's reference goes with its handle.
KOSQvxBaseSessionCoordinator::~KOSQvxBaseSessionCoordinator() = default;

HRESULT KOSQvxBaseSessionCoordinator::PutLocalSaveAside()
{
  _reason.store(Reason_PutAside, std::memory_order_release);
  return S_OK;
}
