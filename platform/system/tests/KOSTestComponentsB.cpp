// Second half of the test registrations.
#include "KOSTestComponents.h"

KOS_DEFINE_CLASS(KOSTestTag, KOSBaseUnknown, nullptr, "TestFramework")

namespace {
KOSBaseUnknown* CreatePuppy() { return new KOSTestPuppy; }
KOSBaseUnknown* CreateTag() { return new KOSTestTag; }
KOSBaseUnknown* CreateEmptyKennelFactory() { return new KOSTestKennelFactory<false>; }

KOSRegisterInterface<KOSITestAnimal> sAnimal(IID_KOSITestAnimal, "KOSITestAnimal");
KOSRegisterInterface<KOSITestTag> sTag(IID_KOSITestTag, "KOSITestTag");
// Declared after the tie that implements it (in the other file).
KOSRegisterInterface<KOSITestSpeaker> sSpeaker(IID_KOSITestSpeaker, "KOSITestSpeaker");
KOSRegisterDataExtension sEmptyKennel("KOSTestEmptyKennelFactory", "KOSTestEmptyKennel", IID_KOSICreateInstance,
                                      &CreateEmptyKennelFactory);
KOSRegisterCreation sPuppy("KOSTestPuppy", &CreatePuppy);
KOSRegisterDataExtension sTagExt("KOSTestTag", "KOSTestDog", IID_KOSITestTag, &CreateTag);
}  // namespace
