/*
 * Formats the current UTC time as bracketed text with milliseconds, or returns a fixed error text
 * when the clock or the conversion fails.
 */
#include "KOSPLMTimeHelper.h"

#include <cinttypes>
#include <cstdio>

#include "KOSSysTime.h"
#include "KOSTime.h"

KOSUnicodeString KOSPLMTimeHelper::BuildUTCTimeWithMillisecond()
{
  HLMSysTimeOfDay now;
  KOSTime::Parts parts;
  if (HLMSysTimerGetTimeOfDay(&now, nullptr) != 0 || FAILED(KOSTime(now.tv_sec).GetParts(KOSTime::UTC, parts)))
    return KOSUnicodeString("unable to build time with milliseconds");
  char text[64];
  // Division truncates: 7999 microseconds give 7, printed as 007.
  std::snprintf(text, sizeof text, "[%" PRId64 "-%02d-%02dT%02d:%02d:%02d.%03dZ]", parts.year, parts.month, parts.day,
                parts.hour, parts.minute, parts.second, static_cast<int>(now.tv_usec / 1000));
  return KOSUnicodeString(text);
}
