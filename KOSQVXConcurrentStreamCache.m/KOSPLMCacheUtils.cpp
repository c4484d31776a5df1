#include "KOSPLMCacheUtils.h"

#include "HLMSysTrace.h"

// Never freed: cache objects destroyed by exit callbacks still trace.
HLMSysTrace* KOSPLMCacheUtils::GetTrace()
{
  static HLMSysTrace* const sTrace = HLMSysTraceCreate__("PV2");
  return sTrace;
}

HLMSysTrace* KOSPLMCacheUtils::GetTraceVerbose()
{
  static HLMSysTrace* const sTrace = HLMSysTraceCreate__("PV2_Verbose");
  return sTrace;
}
