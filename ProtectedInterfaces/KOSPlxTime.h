#pragma once

#include <cstdint>

#include "KOSQvxExport.h"

// The wall clock in milliseconds.
class KOSQVX_EXPORT KOSPlxTime {
 public:
  // Seconds * 1000 + microseconds / 1000 of the current time of day (64
  // bits, so right past 2038). Any thread.
  static std::int64_t CurrentTimeMillis();

 private:
  KOSPlxTime() = default;
  virtual ~KOSPlxTime() = default;
};
