/*
 * Carries a URL, a late type and a number for one iteration; the class name is registered, but
 * creation by name yields null.
 */
#include "KOSQvxCioUrlIteration.h"

#include <new>

#include "KOSComponentRegistry.h"

KOS_DEFINE_CLASS(KOSQvxCioUrlIteration, KOSBaseUnknown, nullptr, nullptr)

namespace {

// Known by name, but never made by it.
KOSRegisterCreation sCreation("KOSQvxCioUrlIteration", []() -> KOSBaseUnknown* { return nullptr; });

}  // namespace

KOSQvxCioUrlIteration::KOSQvxCioUrlIteration(const KOSVVSUrl& iUrl, const KOSUnicodeString& iLateType, int iValue)
    : _url(iUrl), _lateType(iLateType), _value(iValue)
{
}

KOSQvxCioUrlIteration::~KOSQvxCioUrlIteration() = default;

// Returns a new copy that the caller has to delete, or null when memory runs out.
KOSVVSUrl* KOSQvxCioUrlIteration::GetUrl() const { return new (std::nothrow) KOSVVSUrl(_url); }
