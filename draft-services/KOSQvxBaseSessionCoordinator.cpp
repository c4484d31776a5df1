/*
 * Starts the coordinator with the no-local-save image; the creation's result is not checked, so
 * users test the handle.
 */
#include "KOSQvxBaseSessionCoordinator.h"

KOSQvxBaseSessionCoordinator::KOSQvxBaseSessionCoordinator()
{
  KOSInstantiateComponent("QvxNoLocalSaveImage", IID_KOSQvxSessionImageDescriptor, _currentImage.ReceiveVoid());
}
