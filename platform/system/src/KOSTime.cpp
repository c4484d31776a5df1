#include "KOSTime.h"

#include <time.h>

static_assert(sizeof(std::time_t) == 8, "time_t must be 64-bit");

KOSTime KOSTime::GetCurrentLocalTime()
{
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return KOSTime(static_cast<std::int64_t>(ts.tv_sec));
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
