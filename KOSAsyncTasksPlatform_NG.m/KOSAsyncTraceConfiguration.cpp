/*
 * Works out the trace sinks of a channel on its first request and answers later requests from a
 * cache. GetSinks tries the platform trace, then the KOSAsyncTrace value, and stores the result
 * even when it is empty, so the lookups are not repeated for that channel and flag.
 */
#include "KOSAsyncTraceConfiguration.h"

#include <mutex>

#include "HLMSysTrace.h"
#include "KOSEnv.h"
#include "KOSQvsXmlTraces.h"

KOSAsyncTraceConfiguration& KOSAsyncTraceConfiguration::Get()
{
  // Kept for the life of the process, so traces made by late destructors
  // still find it.
  static KOSAsyncTraceConfiguration* const sConfiguration = new KOSAsyncTraceConfiguration;
  return *sConfiguration;
}

KOSAsyncTraceConfiguration::KOSAsyncTraceConfiguration() : _env(KOSGetEnv("KOSAsyncTrace")) {}

void KOSAsyncTraceConfiguration::GetSinks(const char* iChannel, unsigned char iFlag, Sinks& oSinks)
{
  if (!oSinks.empty() || !iChannel) return;
  std::lock_guard lock(_mutex);
  auto& cache = _caches[iFlag != 0];
  if (auto it = cache.find(iChannel); it != cache.end()) {
    oSinks = it->second;
    return;
  }
  Sinks sinks;
  if (HLMSysTrace* handle = HLMSysTraceCreate__(iChannel)) {
    KOSPlxSR<KOSAsyncTracer> sink(new KOSAsyncSysTracer(handle));
    if (iFlag) sink->WriteCreationLine();
    sinks.push_back(sink);
  }
  // A substring test on the whole value: one that holds "Network" also turns on a channel named
  // "Net", and a " -v" or " -f" in it counts for each channel found.
  if (_env.SearchSubString(KOSUnicodeString(iChannel), 0, KOSUnicodeString::SearchForward) >= 0) {
    const bool verbose = _env.SearchSubString(KOSUnicodeString(" -v")) >= 0;
    const bool flush = _env.SearchSubString(KOSUnicodeString(" -f")) >= 0;
    KOSPlxSR<KOSAsyncTracer> sink(new KOSAsyncDumperTracer(KOSPlxKeyString(iChannel), verbose, flush));
    if (iFlag) sink->WriteCreationLine();
    sinks.push_back(sink);
  }
  KOSQvsXmlTraces::StartTrace();
  // Must copy, because the next line moves sinks out to the caller.
  cache.emplace(iChannel, sinks);
  oSinks = std::move(sinks);
}
