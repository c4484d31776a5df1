#pragma once

#include <cstdint>
#include <string>

#include "KOSHResult.h"

// Clocks and timers. Any thread.

// A time of day: seconds since 1970 (64 bits, so it holds past 2038) and
// microseconds (0 to 999,999).
struct HLMSysTimeOfDay {
  std::int64_t tv_sec = 0;
  std::int32_t tv_usec = 0;
};
// Fills oTime with the current time of day (or the fixed one below); the
// zone argument is not used. Returns 0, or -1 for a null oTime.
int HLMSysTimerGetTimeOfDay(HLMSysTimeOfDay* oTime, void* iZone);
// Fixes the time of day for tests (null gives the real clock back). Every
// clock below except the timers follows it.
void KOSSysSetFixedTimeOfDay(const HLMSysTimeOfDay* iTime);

// The time of day as 100-ns intervals since 1601-01-01 UTC, at the real
// clock's full resolution; while the time of day is fixed, the fixed one.
std::uint64_t KOSGetSystemTimeAsFileTime();

namespace KOSPlx {
// Milliseconds since 1970: seconds * 1000 + microseconds / 1000.
std::int64_t CurrentTimeMillis();
}  // namespace KOSPlx

// Text of a time (seconds since 1970) by a strftime format, in UTC or in
// the local zone (TZ). "" when the time cannot be broken down or the text
// would be longer than 1,024 bytes.
std::string KOSFormatTime(std::int64_t iSeconds, const char* iFormat, bool iUtc);

// Timers of CPU and elapsed time, in milliseconds. KOSResetTimes(-1, that
// is all ones) makes a new timer and returns its handle; with a live handle
// it restarts that timer and returns it; with a released or unknown handle
// it makes a new one. Handles are never 0 and never reused.
unsigned int KOSResetTimes(unsigned int iHandle);
// The process CPU time and the elapsed time since the timer's reset.
// S_OK; E_INVALIDARG (outputs 0) for a released or unknown handle.
HRESULT KOSGetTimes(unsigned int iHandle, long& oCpuMs, long& oElapsedMs);
// Frees the timer. S_OK; E_INVALIDARG for a released or unknown handle.
HRESULT KOSReleaseTimes(unsigned int iHandle);
// Number of live timers (to find timers that are never released).
std::size_t KOSCountLiveTimes();
