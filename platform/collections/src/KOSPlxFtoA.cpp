/*
 * Converts a double to text through KOSPlxTextStream and parses one back with from_chars, which
 * ignores the locale.
 */
#include "KOSPlxFtoA.h"

#include <charconv>
#include <cstring>

#include "KOSPlxTextStream.h"

std::string KOSPlxFtoA(double iValue)
{
  std::string text;
  KOSPlxTextStream::AppendDouble(text, iValue);
  return text;
}

int KOSPlxAtoF(const char* iText, double& oValue)
{
  if (iText == nullptr || *iText == '\0') return 0;
  const char* end = iText + std::strlen(iText);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(iText, end, value);
  // "1.5x" stops before the end and fails; oValue stays unchanged.
  if (ec != std::errc() || ptr != end) return 0;
  oValue = value;
  return 1;
}
