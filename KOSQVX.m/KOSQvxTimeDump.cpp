/*
 * Measures the lifetime of an object: the timer starts in the constructor, and the destructor
 * reports elapsed and CPU time to the asynchronous monitor, then releases the timer.
 * GetElapsedTime reads the running timer in between without stopping it.
 */
#include "KOSQvxTimeDump.h"

#include <cstdio>
#include <string>

#include "KOSEnv.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSSysTime.h"

KOSQvxTimeDump::KOSQvxTimeDump(KOSUnicodeString iName) : _name(std::move(iName)), _timer(KOSResetTimes(~0u)) {}

KOSQvxTimeDump::~KOSQvxTimeDump()
{
  long cpu = 0;
  long elapsed = 0;
  // Read once for both reports, so the monitor and the console show the same figures.
  KOSGetTimes(_timer, cpu, elapsed);

  KOSQvxAsyncProcessMonitor::SetCallerInfo(__FILE__, __LINE__);
  KOSQvxAsyncMonitorString message("PCS ASYNC ");
  message + _name + " ; Time = " + static_cast<std::int64_t>(elapsed) + " ms; CPU = " + static_cast<std::int64_t>(cpu) +
      "ms";
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(AsyncTraceLevel_Dev | AsyncTraceLevel_System, message, -1,
                                               AsyncTraceNoTransaction, false);

  static const bool sReplay = KOSGetEnv("JOVQ_REPLAY") != nullptr;
  // The console copy needs the replay variable and a name containing JOVQ or PLMQL; a match at
  // position 0 counts too.
  if (sReplay && (_name.SearchSubString("JOVQ") >= 0 || _name.SearchSubString("PLMQL") >= 0)) {
    std::fputs("\n", stdout);
    std::fflush(stdout);
    const std::string line = "PCS_ASYNC " + _name.ConvertToUTF8() + " ; Time = " + std::to_string(elapsed) +
                             " ms; CPU = " + std::to_string(cpu) + "ms\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  KOSReleaseTimes(_timer);
}

unsigned int KOSQvxTimeDump::GetElapsedTime()
{
  long cpu = 0;
  long elapsed = 0;
  KOSGetTimes(_timer, cpu, elapsed);
  return static_cast<unsigned int>(elapsed);
}
