#pragma once

class HLMSysTrace;

// The concurrent cache's trace channels, "PV2" and "PV2_Verbose" (lines begin
// with "CC#" and the process id). Each is made once per process, on first
// use, from any thread; null while the channel is off, so a line is written
// only where the accessor gives a channel. The channels live until the
// process ends.
class KOSPLMCacheUtils {
 public:
  static HLMSysTrace* GetTrace();
  static HLMSysTrace* GetTraceVerbose();
};
