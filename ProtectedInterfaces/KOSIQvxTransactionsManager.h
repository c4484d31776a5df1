#pragma once

#include "KOSBaseUnknown.h"
#include "KOSIID.h"
#include "KOSQvxExport.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIQvxTransactionsManager = KOSIID::FromText("{3E9D4B70-8C21-4F6A-B5D3-91A7E0C4F286}");

// Commit, names and restore of the transactions of a session image; a
// local-save image answers it through a data extension. Main thread.
class KOSQVX_EXPORT KOSIQvxTransactionsManager : public KOSBaseUnknown {};

using KOSIQvxTransactionsManager_var = KOSVar<KOSIQvxTransactionsManager, IID_KOSIQvxTransactionsManager>;
