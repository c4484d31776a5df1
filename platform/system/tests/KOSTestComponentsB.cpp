// Second half of the test registrations.
#include "KOSTestComponents.h"

KOS_DEFINE_CLASS(KOSTestTag, KOSBaseUnknown, nullptr, "TestFramework")

namespace {
KOSBaseUnknown* CreatePuppy() { return new KOSTestPuppy; }
KOSBaseUnknown* CreateTag() { return new KOSTestTag; }

KOSRegisterInterface<KOSITestAnimal> sAnimal(IID_KOSITestAnimal, "KOSITestAnimal");
KOSRegisterInterface<KOSITestTag> sTag(IID_KOSITestTag, "KOSITestTag");
KOSRegisterCreation sPuppy("KOSTestPuppy", &CreatePuppy);
KOSRegisterDataExtension sTagExt("KOSTestTag", "KOSTestDog", IID_KOSITestTag, &CreateTag);
}  // namespace
