#pragma once

#include "KOSBaseUnknown.h"
#include "KOSQvxExport.h"

// The implementation object behind a weak reference, with no reference of
// its own (valid only while another holder keeps the component alive); null
// and an assertion report naming iFile and iLine when the component is gone.
// Any thread.
KOSQVX_EXPORT KOSBaseUnknown* KOSPlmSafeStaticCastForWR(const KOSBaseUnknown_WR& iRef, const char* iFile, int iLine);
