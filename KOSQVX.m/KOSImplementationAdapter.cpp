/*
 * Answers link, name, locator and area operations with neutral results: queries return empty
 * values, zero or false, and the setters discard their input. Nothing is stored, so what goes into
 * SetLocator or FillArea does not come back from GetLocator or ReadArea.
 */
#include "KOSImplementationAdapter.h"

KOS_DEFINE_CLASS(KOSImplementationAdapter, KOSEventSubscriber, "KOSNull", "Quorvex")

void KOSImplementationAdapter::AddInverseLink(KOSBaseUnknown_var iLink) { iLink.Reset(); }

// The handle arrives by value, so Reset empties only this parameter and leaves the caller's own
// handle as it was.
void KOSImplementationAdapter::RemoveInverseLink(KOSBaseUnknown_var iLink) { iLink.Reset(); }

KOSListValKOSBaseUnknown_var KOSImplementationAdapter::GetInverseLinks() { return {}; }

KOSUnicodeString KOSImplementationAdapter::GetName(KOSNameKind) { return {}; }

_SEQUENCE_octet KOSImplementationAdapter::GetLocatorType() { return {}; }

int KOSImplementationAdapter::GetLocatorVersion() { return 0; }

void KOSImplementationAdapter::SetLocator(const _SEQUENCE_octet&) {}

int KOSImplementationAdapter::IsLocatorResolved() { return 0; }

_SEQUENCE_octet KOSImplementationAdapter::GetLocator() { return {}; }

_SEQUENCE_octet KOSImplementationAdapter::GetPersistentIdentifier() { return {}; }

void KOSImplementationAdapter::ResetAreas() {}

bool KOSImplementationAdapter::HasArea(const KOSUnicodeString&) { return false; }

void KOSImplementationAdapter::FillArea(const KOSUnicodeString&, _SEQUENCE_octet, unsigned char) {}

_SEQUENCE_octet KOSImplementationAdapter::ReadArea(const KOSUnicodeString&) { return {}; }

KOSListValKOSBaseUnknown_var KOSImplementationAdapter::GetLinkedObjects() { return {}; }
