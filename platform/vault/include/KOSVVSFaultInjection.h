#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSVVSUrl.h"

// Faults planted on transfers of chosen URLs, for tests. A fault applies to a
// transfer whose source or target is the URL. Faults come from Set, and in a
// process started with "KOS_VVS_FAULT_FILE" naming a file, from its lines
// "<URL text>\t<kind>[\t<argument>]" (read once): kinds "fail" (argument: the
// code, hex), "truncate" (bytes kept), "delay" (milliseconds), "cancel",
// "cancel_fallback". Any thread.
class KOSVVSFaultInjection {
 public:
  enum class Kind { None, Fail, Truncate, Delay, Cancel, CancelWithFallback };
  struct Fault {
    Kind kind = Kind::None;
    std::int64_t argument = 0;  // the code, the bytes kept or the milliseconds
  };

  KOSVVSFaultInjection() = delete;
  static void Set(const KOSVVSUrl& iUrl, const Fault& iFault);
  static void Clear();
  // The fault of iUrl (kind None when there is none).
  static Fault Get(const KOSVVSUrl& iUrl);
};
