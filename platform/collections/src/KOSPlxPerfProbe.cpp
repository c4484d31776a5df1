#include "KOSPlxPerfProbe.h"

#include <cctype>
#include <cstdlib>

#include "HLMSysTrace.h"

bool KOSPlxPerfProbe::IsOn()
{
  static const bool sOn = [] {
    const char* v = std::getenv("KOS_PERF_PROBES");
    if (!v) return false;
    std::string s(v);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "1" || s == "true" || s == "yes" || s == "on";
  }();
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
