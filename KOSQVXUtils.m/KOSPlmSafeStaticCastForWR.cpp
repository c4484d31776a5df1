/*
 * Turns a weak reference into an implementation pointer, or asserts at the caller's position and
 * gives null.
 */
#include "KOSPlmSafeStaticCastForWR.h"

#include "KOSQvxAsserts.h"

KOSBaseUnknown* KOSPlmSafeStaticCastForWR(const KOSBaseUnknown_WR& iRef, const char* iFile, int iLine)
{
  KOSBaseUnknown* component = iRef.GetComponent();
  if (!component) {
    __QvxAssertionFailed(iFile, iLine, KOSUnicodeString("Object no longer exist on weak ref"));
    return nullptr;
  }
  // Fetched before Release, while component is still held.
  KOSBaseUnknown* impl = component->GetImpl(0);
  component->Release();
  return impl;
}
