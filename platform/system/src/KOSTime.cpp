/*
 * Converts between a count of seconds and calendar fields, in UTC or the process's local zone.
 * GetParts and FromParts shift year and month between the calendar's numbering and that of struct
 * tm, so 2024 is stored as 124 and January as 0.
 */
#include "KOSTime.h"

#include "KOSSysTime.h"

#include <cerrno>
#include <limits>

#include <time.h>

static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit");

KOSTime KOSTime::GetCurrentLocalTime()
{
  HLMSysTimeOfDay now;
  HLMSysTimerGetTimeOfDay(&now, nullptr);
  return KOSTime(now.tv_sec);
}

HRESULT KOSTime::GetParts(Zone iZone, Parts& oParts) const
{
  const std::time_t t = ConvertToTimeT();
  struct tm tmv {};
  const bool ok = iZone == UTC ? ::gmtime_r(&t, &tmv) != nullptr : ::localtime_r(&t, &tmv) != nullptr;
  if (!ok) return E_FAIL;
  oParts.year = static_cast<std::int64_t>(tmv.tm_year) + 1900;
  oParts.month = tmv.tm_mon + 1;
  oParts.day = tmv.tm_mday;
  oParts.hour = tmv.tm_hour;
  oParts.minute = tmv.tm_min;
  oParts.second = tmv.tm_sec;
  oParts.weekday = tmv.tm_wday;
  oParts.yearDay = tmv.tm_yday;
  return S_OK;
}

HRESULT KOSTime::FromParts(Zone iZone, const Parts& iParts, KOSTime& oTime)
{
  // Checked before the cast, because tm_year is only an int.
  if (iParts.year - 1900 < std::numeric_limits<int>::min() || iParts.year - 1900 > std::numeric_limits<int>::max())
    return E_FAIL;
  struct tm tmv {};
  tmv.tm_year = static_cast<int>(iParts.year - 1900);
  tmv.tm_mon = iParts.month - 1;
  tmv.tm_mday = iParts.day;
  tmv.tm_hour = iParts.hour;
  tmv.tm_min = iParts.minute;
  tmv.tm_sec = iParts.second;
  // Lets mktime work out whether daylight saving applies.
  tmv.tm_isdst = -1;
  errno = 0;
  const std::time_t t = iZone == UTC ? ::timegm(&tmv) : ::mktime(&tmv);
  // -1 is also the valid second before the epoch, so only errno tells a failure apart.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return E_FAIL;
  oTime = KOSTime(static_cast<std::int64_t>(t));
  return S_OK;
}
