#pragma once

#include <chrono>
#include <string>

#include "KOSUnicodeString.h"

// A performance probe: measures the scope it lives in and, when probes are
// on, writes one line at its end to the trace output (see HLMSysTrace.h):
//   PerfProbe <name> [<tag>] <elapsed> us
// Probes are on when the environment variable "KOS_PERF_PROBES" is a true
// boolean text, read once per process; when off a probe costs one test.
// A probe belongs to the thread that made it.
class KOSPlxPerfProbe {
 public:
  explicit KOSPlxPerfProbe(const char* iName, const char* iTag = nullptr);
  KOSPlxPerfProbe(const char* iName, const KOSUnicodeString& iTag);
  ~KOSPlxPerfProbe();
  KOSPlxPerfProbe(const KOSPlxPerfProbe&) = delete;
  KOSPlxPerfProbe& operator=(const KOSPlxPerfProbe&) = delete;

  static bool IsOn();

 private:
  bool _on;
  std::string _name;
  std::string _tag;
  std::chrono::steady_clock::time_point _start;
};
