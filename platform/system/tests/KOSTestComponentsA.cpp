// First half of the test registrations; its twin names what this one uses.
#include "KOSTestComponents.h"

KOS_DEFINE_CLASS(KOSTestDog, KOSBaseUnknown, "TestLate", "TestFramework")
KOS_DEFINE_CLASS(KOSTestPuppy, KOSTestDog, nullptr, "TestFramework")

namespace {
KOSBaseUnknown* CreateDog() { return new KOSTestDog; }
KOSBaseUnknown* CreateSpeakerTie() { return new KOSTestDogSpeakerTie; }
KOSBaseUnknown* CreateKennelFactory() { return new KOSTestKennelFactory<true>; }

// The parent interface is declared in the other file.
KOSRegisterInterface<KOSITestDog> sDog(IID_KOSITestDog, "KOSITestDog", &IID_KOSITestAnimal);
KOSRegisterAdapter sDogAdapter("KOSTestDog", IID_KOSITestDog, &CreateDog);
KOSRegisterAdapter sLonelyAdapter("KOSTestNotCreatable", IID_KOSITestDog, nullptr);
KOSRegisterTie sSpeakerTie("KOSTestDog", IID_KOSITestSpeaker, &CreateSpeakerTie);
KOSRegisterDataExtension sKennel("KOSTestKennelFactory", "KOSTestKennel", IID_KOSICreateInstance,
                                 &CreateKennelFactory);
}  // namespace
