#pragma once

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// Time stamps of the PLM logs. Any thread.
class KOSQVX_EXPORT KOSPLMTimeHelper {
 public:
  KOSPLMTimeHelper() = delete;

  // The time of day in UTC with milliseconds, "[2024-03-05T07:08:09.012Z]";
  // "unable to build time with milliseconds" when it cannot be broken down.
  static KOSUnicodeString BuildUTCTimeWithMillisecond();
};
