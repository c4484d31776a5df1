/*
 * Parses a whole string as a signed decimal 64-bit integer; blanks, trailing text and overflow
 * give E_FAIL and leave oValue unchanged.
 */
#include "KOSPlxAtoInt64.h"

#include <charconv>

HRESULT omxatoint64(std::string_view iText, std::int64_t& oValue)
{
  // from_chars takes "-" itself but not "+"; after a "+" a digit must follow.
  if (!iText.empty() && iText.front() == '+') {
    iText.remove_prefix(1);
    // Without the digit test "+-5" would be read as -5.
    if (iText.empty() || iText.front() < '0' || iText.front() > '9') return E_FAIL;
  }
  if (iText.empty()) return E_FAIL;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(iText.data(), iText.data() + iText.size(), value, 10);
  if (error != std::errc() || end != iText.data() + iText.size()) return E_FAIL;
  oValue = value;
  return S_OK;
}
