#pragma once

#include <cstdint>

#include "KOSUnicodeString.h"

// Trace numbering of the vault library. Any thread.
class KOSVVSUtils {
 public:
  KOSVVSUtils() = delete;

  // The process-wide trace counter: with iIncrement the next value (the
  // first is 1), otherwise the last one drawn (0 before any).
  static std::uint32_t GetTraceCounterAsUInt32(bool iIncrement);
  // The text of a trace number: decimal, zero-padded to five digits
  // ("00042"); larger numbers keep all their digits.
  static KOSUnicodeString StreamCounter(std::uint32_t iCounter);
};
