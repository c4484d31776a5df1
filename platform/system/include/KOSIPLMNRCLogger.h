#pragma once

#include "KOSBaseUnknown.h"
#include "KOSVar.h"

inline constexpr KOSIID IID_KOSIPLMNRCLogger = KOSIID::FromText("{72B221BB-B425-4681-A8BA-10B0A7CBAF0D}");

// The NRC logger of a repository, a component of the suite's PLM services.
// Its implementations ("KOSPLMxNRCLogger", "KOSPLMDebugNRCLogger") are
// created by class name; this library only creates and hands them on.
class KOSIPLMNRCLogger : public KOSBaseUnknown {
};

using KOSIPLMNRCLogger_var = KOSVar<KOSIPLMNRCLogger, IID_KOSIPLMNRCLogger>;
