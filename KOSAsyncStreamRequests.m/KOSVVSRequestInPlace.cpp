#include "KOSVVSRequestInPlace.h"

// No in-process opening in this build yet: the request ends as a functional
// error rather than as a success.
HRESULT KOSVVSRequestInPlace::OpenConnections(const KOSPlxList<KOSQvxCioUrlUsageCtx>&) { return E_NOTIMPL; }
