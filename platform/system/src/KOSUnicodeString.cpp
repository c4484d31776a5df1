#include "KOSUnicodeString.h"

namespace {

// Decodes UTF-8; a byte that does not start a valid sequence becomes U+FFFD.
std::u16string DecodeUTF8(std::string_view iText)
{
  std::u16string out;
  out.reserve(iText.size());
  const auto* p = reinterpret_cast<const unsigned char*>(iText.data());
  const std::size_t n = iText.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      std::size_t need = 0;
      char32_t min = 0;
      if ((b & 0xE0) == 0xC0) { need = 1; cp = b & 0x1F; min = 0x80; }
      else if ((b & 0xF0) == 0xE0) { need = 2; cp = b & 0x0F; min = 0x800; }
      else if ((b & 0xF8) == 0xF0) { need = 3; cp = b & 0x07; min = 0x10000; }
      bool ok = need > 0 && i + need < n + 1;
      for (std::size_t k = 1; ok && k <= need; ++k) {
        if (i + k >= n || (p[i + k] & 0xC0) != 0x80) ok = false;
        else cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      if (ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        len = need + 1;
      } else {
        cp = 0xFFFD;
        len = 1;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace

KOSUnicodeString::KOSUnicodeString(const char* iUTF8)
    : KOSUnicodeString(iUTF8 ? std::string_view(iUTF8) : std::string_view())
{
}

KOSUnicodeString::KOSUnicodeString(std::string_view iUTF8) : _units(DecodeUTF8(iUTF8)) {}

KOSUnicodeString::KOSUnicodeString(const char16_t* iUnits)
{
  if (iUnits) _units = iUnits;
}

std::string KOSUnicodeString::ConvertToUTF8() const
{
  std::string out;
  out.reserve(_units.size());
  const std::size_t n = _units.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = _units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && _units[i + 1] >= 0xDC00 && _units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (_units[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::uint32_t KOSUnicodeString::ComputeHashKey() const
{
  // FNV-1a over the code units: fixed, so every process agrees.
  std::uint32_t h = 2166136261u;
  for (char16_t u : _units) {
    h = (h ^ (u & 0xFF)) * 16777619u;
    h = (h ^ (u >> 8)) * 16777619u;
  }
  return h;
}
