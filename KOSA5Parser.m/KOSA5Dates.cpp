#include "KOSA5Dates.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>

#include "KOSNuxTraceMessage.h"
#include "KOSNuxXmlElement.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"

namespace KOSA5 {

namespace {

constexpr std::size_t kMaxDateLength = 32;

bool IsBlank(char c)
{
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads a decimal number the way scanf's %d does (leading blanks, a sign,
// digits), but refuses one that does not fit [iMin, iMax] instead of
// leaving it undefined. Advances ioText past it on success.
bool ReadSigned(const char*& ioText, std::int64_t iMin, std::int64_t iMax, std::int64_t& oValue)
{
  const char* p = ioText;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  // Accumulate as a negative number so that the minimum fits too.
  std::int64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    const int digit = *p - '0';
    if (value < (INT64_MIN + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return false;
    value = -value;
  }
  if (value < iMin || value > iMax) return false;
  oValue = value;
  ioText = p;
  return true;
}

// Fills year, month, day, hour, minute, second and the suffix word from
// iText following iFormat, a scanf format made of six %d, literal bytes and
// one final %s. False unless all seven were filled.
bool ScanDate(const char* iText, const char* iFormat, int oFields[6], std::string& oSuffix)
{
  const char* p = iText;
  int field = 0;
  for (const char* f = iFormat; *f; ++f) {
    if (f[0] == '%' && f[1] == 'd') {
      std::int64_t value = 0;
      if (!ReadSigned(p, INT_MIN, INT_MAX, value)) return false;
      oFields[field++] = static_cast<int>(value);
      ++f;
    } else if (f[0] == '%' && f[1] == 's') {
      while (IsBlank(*p)) ++p;
      const char* word = p;
      while (*p && !IsBlank(*p)) ++p;
      if (p == word) return false;
      oSuffix.assign(word, p);
      ++f;
    } else if (*p++ != *f) {
      return false;
    }
  }
  return field == 6 && !oSuffix.empty();
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t iYear, unsigned iMonth, unsigned iDay)
{
  const std::int64_t y = iYear - (iMonth <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (iMonth + (iMonth > 2 ? -3 : 9)) + 2) / 5 + iDay - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int64_t ReadDate(const char* iText, const char* iFormat, std::string_view iSuffix)
{
  if (iText == nullptr || std::strlen(iText) > kMaxDateLength) return -1;
  int f[6] = {};
  std::string suffix;
  if (!ScanDate(iText, iFormat, f, suffix) || suffix != iSuffix) return -1;
  const int year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5];
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return -1;
  // Counting from the month's first day lets a day past its end roll over.
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), 1) + (day - 1);
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

bool BreakDownUTC(std::int64_t iTime, std::tm& oTm)
{
  const std::time_t t = static_cast<std::time_t>(iTime);
  return static_cast<std::int64_t>(t) == iTime && ::gmtime_r(&t, &oTm) != nullptr;
}

}  // namespace

std::int64_t convert_date_ISOA8601(const char* iText)
{
  return ReadDate(iText, "%d-%d-%dT%d:%d:%d%s", "Z");
}

std::int64_t convert_date_ISOA8601_WITH_SLASH_AROBASE(const char* iText)
{
  return ReadDate(iText, "%d/%d/%d@%d:%d:%d:%s", "GMT");
}

std::int64_t convert_date_WEIRD_FORMAT(const KOSUnicodeString& iText)
{
  return ReadDate(iText.ConvertToUTF8().c_str(), "%d-%d-%d-%d.%d.%d%s", ".000000");
}

KOSPlxUTF8String convert_date_ISOA8601_WITH_SLASH_AROBASE(std::int64_t iTime)
{
  bool failed = false;
  return KOSPlxUTF8String(convert_date_ISOA8601_WITH_SLASH_AROBASE(KOSTime(iTime), failed));
}

KOSUnicodeString convert_date_ISOA8601_WITH_SLASH_AROBASE(const KOSTime& iTime, bool& oFailed)
{
  KOSTime::Parts parts;
  const bool known = SUCCEEDED(iTime.GetParts(KOSTime::UTC, parts)) && parts.year >= INT_MIN && parts.year <= INT_MAX;
  // Pieces of a time that cannot be broken down fail.
  const int pieces[6] = {known ? static_cast<int>(parts.year) : -1, known ? parts.month : -1, known ? parts.day : -1,
                         known ? parts.hour : -1, known ? parts.minute : -1, known ? parts.second : -1};
  static const char* const kAfter[6] = {"/", "/", "@", ":", ":", ":GMT"};
  KOSUnicodeString text;
  oFailed = false;
  for (int i = 0; i < 6; ++i) {
    bool pieceFailed = false;
    text += ConvertPieceOfDate(pieces[i], i == 0 ? 4 : 2, pieceFailed);
    text += KOSUnicodeString(kAfter[i]);
    oFailed = oFailed || pieceFailed;
  }
  if (oFailed && KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsXmlTracer("Stream", "Error", InfoMessage(), 0, "QRW")
        << KOSUnicodeString("***ERROR*** Unable to stream date using KOSPLMxPlxHelpersPrivate::ConvertDate.") << text
        << EndXmlMessage;
  return text;
}

KOSPlxUTF8String convert_date_TIME_T_FORMAT(std::int64_t iTime)
{
  return std::to_string(iTime);
}

std::int64_t convert_date_TIME_T_FORMAT(const KOSUnicodeString& iText)
{
  std::int64_t value = 0;
  if (FAILED(iText.ConvertToNum(value, "%I64d"))) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return 0;
  }
  return value;
}

KOSPlxUTF8String convert_date_WEIRD_FORMAT(std::int64_t iTime)
{
  std::tm tm{};
  if (!BreakDownUTC(iTime, tm)) return KOSPlxUTF8String();
  char buffer[256];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d-%H.%M.%S.000000", &tm);
  return KOSPlxUTF8String(std::string_view(buffer, n));
}

KOSUnicodeString ConvertPieceOfDate(int iValue, unsigned iWidth, bool& oFailed)
{
  KOSUnicodeString number;
  oFailed = iValue == -1 || FAILED(number.BuildFromNum(iValue, "%d"));
  std::string text = oFailed ? "0" : number.ConvertToUTF8();
  if (iWidth != 0 && text.size() < iWidth) text.insert(0, iWidth - text.size(), '0');
  return KOSUnicodeString(text);
}

}  // namespace KOSA5
