#pragma once

#include <cstdint>
#include <string_view>

#include "KOSHResult.h"

// Reads a whole decimal text as a signed 64-bit integer: an optional "+" or
// "-" then at least one digit, nothing else (no blanks). S_OK with oValue set;
// E_FAIL with oValue unchanged for a null or empty text, trailing text or a
// value outside 64 bits. Locale-free; any thread.
HRESULT omxatoint64(std::string_view iText, std::int64_t& oValue);
inline HRESULT omxatoint64(const char* iText, std::int64_t& oValue)
{
  return iText ? omxatoint64(std::string_view(iText), oValue) : E_FAIL;
}
