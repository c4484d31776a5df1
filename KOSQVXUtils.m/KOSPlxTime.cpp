#include "KOSPlxTime.h"

#include "KOSSysTime.h"

// The system library's millisecond clock is the same computation on the same
// time of day; one code for both.
std::int64_t KOSPlxTime::CurrentTimeMillis() { return KOSPlx::CurrentTimeMillis(); }
