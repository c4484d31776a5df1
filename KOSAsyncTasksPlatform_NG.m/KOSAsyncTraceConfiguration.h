#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "KOSAsyncTracer.h"
#include "KOSPlxSR.h"
#include "KOSThreads.h"
#include "KOSUnicodeString.h"

// Decides once per channel name and flag which sinks the channel's traces
// get: a platform sink when the platform's trace of that name is on, a
// standard-error sink when "KOSAsyncTrace" (read once) names the channel
// (" -v" verbose lines, " -f" one write per line). The caches are read and
// written under one recursive mutex; any thread.
class KOSAsyncTraceConfiguration {
 public:
  using Sinks = std::vector<KOSPlxSR<KOSAsyncTracer>>;

  static KOSAsyncTraceConfiguration& Get();

  // Fills oSinks (left as it is when already filled) with the sinks of
  // iChannel for iFlag (0 or not 0).
  void GetSinks(const char* iChannel, unsigned char iFlag, Sinks& oSinks);

  KOSAsyncTraceConfiguration(const KOSAsyncTraceConfiguration&) = delete;
  KOSAsyncTraceConfiguration& operator=(const KOSAsyncTraceConfiguration&) = delete;

 private:
  KOSAsyncTraceConfiguration();

  KOSMutex _mutex;
  std::unordered_map<std::string, Sinks> _caches[2];  // [flag != 0]
  KOSUnicodeString _env;                              // "KOSAsyncTrace", empty when unset
};
