#pragma once

#include "KOSHResult.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"

// How a vault request runs in place: its contexts opened in the calling
// thread, in one loading transaction.
namespace KOSVVSRequestInPlace {
HRESULT OpenConnections(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts);
}
