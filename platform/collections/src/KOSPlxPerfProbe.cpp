/*
 * Times the life of an object: the constructor stores a steady-clock start, and the destructor
 * writes a trace line with the elapsed microseconds.
 */
#include "KOSPlxPerfProbe.h"

#include "HLMSysTrace.h"
#include "KOSEnv.h"

bool KOSPlxPerfProbe::IsOn()
{
  // Read once, at the first call, so changing the variable later has no effect.
  static const bool sOn = KOSPlxGetBoolEnvValue("KOS_PERF_PROBES", false);
  return sOn;
}

KOSPlxPerfProbe::KOSPlxPerfProbe(const char* iName, const char* iTag) : _on(IsOn())
{
  if (!_on) return;
  _name = iName ? iName : "";
  _tag = iTag ? iTag : "";
  _start = std::chrono::steady_clock::now();
}

KOSPlxPerfProbe::KOSPlxPerfProbe(const char* iName, const KOSUnicodeString& iTag) : _on(IsOn())
{
  // Leaves before the conversion, so a switched-off probe costs little.
  if (!_on) return;
  _name = iName ? iName : "";
  _tag = iTag.ConvertToUTF8();
  _start = std::chrono::steady_clock::now();
}

KOSPlxPerfProbe::~KOSPlxPerfProbe()
{
  if (!_on) return;
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - _start).count();
  HLMSysTraceWriteLine("PerfProbe " + _name + " [" + _tag + "] " + std::to_string(us) + " us");
}
