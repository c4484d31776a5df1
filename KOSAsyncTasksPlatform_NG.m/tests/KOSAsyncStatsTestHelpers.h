#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "KOSSysLog.h"
#include "KOSSysTime.h"
#include "KOSTestTempDir.h"

namespace kosasynctest {

// Fixes the time of day at iSeconds and iMicros until the object dies.
class FixedClock {
 public:
  FixedClock(std::int64_t iSeconds, std::int32_t iMicros = 0) { Set(iSeconds, iMicros); }
  ~FixedClock() { KOSSysSetFixedTimeOfDay(nullptr); }
  void Set(std::int64_t iSeconds, std::int32_t iMicros = 0)
  {
    HLMSysTimeOfDay time;
    time.tv_sec = iSeconds;
    time.tv_usec = iMicros;
    KOSSysSetFixedTimeOfDay(&time);
  }
};

// Number of error-log lines that end with iText.
inline int ErrorLogLinesEndingWith(const std::string& iText)
{
  std::istringstream log(kostest::ReadFile(KOSSysErrorLogPath()));
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.size() >= iText.size() && line.compare(line.size() - iText.size(), iText.size(), iText) == 0) ++count;
  return count;
}

}  // namespace kosasynctest
