#pragma once

#include <cstdint>

#include "KOSPlxUTF8String.h"
#include "KOSQvxExport.h"
#include "KOSTime.h"
#include "KOSUnicodeString.h"

// The date forms of query answers, read and written in UTC whatever the
// machine's time zone. Times are seconds since 1970-01-01 00:00:00 UTC. Every
// function is thread-safe.
namespace KOSA5 {

// "1970-01-01T01:00:00Z" -> 3600; -1 when the text is not accepted (longer
// than 32 characters, a field missing, out of range or too long for an int,
// or a suffix other than "Z"). A day past the month's end rolls over.
KOSQVX_EXPORT std::int64_t convert_date_ISOA8601(const char* iText);

// "1970/01/01@01:00:00:GMT" -> 3600; -1 when not accepted, as above.
KOSQVX_EXPORT std::int64_t convert_date_ISOA8601_WITH_SLASH_AROBASE(const char* iText);
// 3600 -> "1970/01/01@01:00:00:GMT".
KOSQVX_EXPORT KOSPlxUTF8String convert_date_ISOA8601_WITH_SLASH_AROBASE(std::int64_t iTime);
// The same from a KOSTime. A time that cannot be broken down gives "0" pieces
// ("0000/00/00@00:00:00:GMT") and sets oFailed, and, while the XML trace is
// active, writes a "Stream" error node with the text.
KOSQVX_EXPORT KOSUnicodeString convert_date_ISOA8601_WITH_SLASH_AROBASE(const KOSTime& iTime, bool& oFailed);

// The time in decimal, and back: a text that holds no signed 64-bit number
// reports an assertion failure and gives 0.
KOSQVX_EXPORT KOSPlxUTF8String convert_date_TIME_T_FORMAT(std::int64_t iTime);
KOSQVX_EXPORT std::int64_t convert_date_TIME_T_FORMAT(const KOSUnicodeString& iText);

// 3600 -> "1970-01-01-01.00.00.000000"; empty for a time whose year does not
// fit an int. Reading gives -1 when not accepted, as above (suffix ".000000").
KOSQVX_EXPORT KOSPlxUTF8String convert_date_WEIRD_FORMAT(std::int64_t iTime);
KOSQVX_EXPORT std::int64_t convert_date_WEIRD_FORMAT(const KOSUnicodeString& iText);

// iValue in decimal, led by "0"s up to iWidth characters (0: no padding).
// -1 gives "0" (padded) and sets oFailed; oFailed is cleared otherwise.
KOSQVX_EXPORT KOSUnicodeString ConvertPieceOfDate(int iValue, unsigned iWidth, bool& oFailed);

}  // namespace KOSA5
