#pragma once

#include <compare>
#include <cstdint>
#include <ctime>

#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSUnicodeString.h"

// A point in time: signed 64-bit seconds since 1970-01-01 00:00:00 UTC, with
// no 2038 limit. The default value is 0 (the epoch). Plain value, no locking.
class KOSTime {
 public:
  // How a time is broken down: in the local zone or in UTC (value 1).
  enum Zone : int { Local = 0, UTC = 1 };

  // Broken-down fields; month 1-12, day 1-31, weekday 0 (Sunday) - 6.
  struct Parts {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4;
    int yearDay = 0;  // 0-365
  };

  KOSTime() = default;
  explicit KOSTime(std::int64_t iSeconds) : _seconds(iSeconds) {}

  // Now, from the time of day (so it follows KOSSysSetFixedTimeOfDay). The
  // value is zone-free; "local" names how callers present it.
  static KOSTime GetCurrentLocalTime();
  static KOSTime Now() { return GetCurrentLocalTime(); }

  std::int64_t GetSeconds() const { return _seconds; }
  void SetSeconds(std::int64_t iSeconds) { _seconds = iSeconds; }
  std::time_t ConvertToTimeT() const { return static_cast<std::time_t>(_seconds); }

  // The fields of this time in the given zone. S_OK, or E_FAIL when the C
  // library cannot break it down (a year beyond its range).
  HRESULT GetParts(Zone iZone, Parts& oParts) const;
  // The time of the given fields in the given zone (weekday and yearDay are
  // not read; fields beyond their range roll over, as with mktime; an
  // ambiguous local time takes the zone's rule of the day). S_OK, or E_FAIL
  // with oTime unchanged when the C library cannot convert them.
  static HRESULT FromParts(Zone iZone, const Parts& iParts, KOSTime& oTime);

  // The text of this time by a strftime format, in the given zone (the local
  // zone follows TZ). Empty for a null or empty format, a time the C library
  // cannot break down, or a text longer than 1,024 bytes.
  KOSUnicodeString ConvertToString(const char* iFormat, Zone iZone = Local) const;

  friend bool operator==(const KOSTime&, const KOSTime&) = default;
  friend std::strong_ordering operator<=>(const KOSTime&, const KOSTime&) = default;
  friend std::int64_t operator-(const KOSTime& a, const KOSTime& b) { return a._seconds - b._seconds; }
  friend KOSTime operator+(const KOSTime& a, std::int64_t iSeconds) { return KOSTime(a._seconds + iSeconds); }

 private:
  std::int64_t _seconds = 0;
};

using KOSListValKOSTime = KOSListVal<KOSTime>;
