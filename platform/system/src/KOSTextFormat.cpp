/*
 * Prints and reads single numbers by printf and scanf style formats, independent of the process
 * locale. Parse splits a format into literal text and exactly one conversion, and the public
 * functions rebuild a format from these checked parts to suit the type they really pass. A bad
 * format gives E_INVALIDARG, and input text that can't be read gives E_FAIL. Outputs are written
 * only on success.
 */
#include "KOSTextFormat.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <locale.h>

namespace KOSTextFormat {
namespace {

// One printf/scanf conversion with the literal text around it.
struct Conversion {
  // For "a%05dz" the prefix is "a", flags "05", width 5, conv 'd' and suffix "z".
  std::string prefix;
  std::string suffix;
  std::string flags;  // flags, width and precision, as written
  unsigned long width = 0;  // 0: none
  char conv = 0;
};

bool IsIntegerConv(char c) { return c && std::strchr("diuoxXc", c); }
bool IsFloatConv(char c) { return c && std::strchr("fFeEgGaA", c); }

// Parses a format with exactly one conversion; the length modifier is read
// and dropped, since the value's own type decides the width.
bool Parse(const char* iFormat, bool iForScan, Conversion& oConv)
{
  if (!iFormat) return false;
  const char* p = iFormat;
  bool seen = false;
  while (*p) {
    if (*p != '%') {
      (seen ? oConv.suffix : oConv.prefix) += *p++;
      continue;
    }
    if (p[1] == '%') {
      (seen ? oConv.suffix : oConv.prefix) += '%';
      p += 2;
      continue;
    }
    // Only one value is passed on, so a second conversion would read an argument that isn't there.
    // A "*" width fails at the conversion check below for the same reason.
    if (seen) return false;
    ++p;
    if (!iForScan)
      while (*p && std::strchr("-+ #0", *p)) oConv.flags += *p++;
    const char* widthStart = p;
    while (*p >= '0' && *p <= '9') oConv.flags += *p++;
    // The digits were already added to flags for printing; the number is needed for reading, where
    // an explicit 0 is refused because 0 stands for no limit.
    if (p != widthStart) oConv.width = std::strtoul(widthStart, nullptr, 10);
    if (iForScan && p != widthStart && oConv.width == 0) return false;
    if (!iForScan && *p == '.') {
      oConv.flags += *p++;
      while (*p >= '0' && *p <= '9') oConv.flags += *p++;
    }
    // These must come before the single-letter case: for "%I64d" that case would skip just the "I"
    // and then take "6" for the conversion.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') p += 3;
    else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') p += 3;
    else if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) p += 2;
    else if (*p && std::strchr("hljztLqI", *p)) ++p;
    if (!IsIntegerConv(*p) && !IsFloatConv(*p)) return false;
    oConv.conv = *p++;
    seen = true;
  }
  return seen;
}

// The "C" locale, so that doubles always print and read with ".".
locale_t CLocale()
{
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// snprintf of one value under the C locale, appended to ioText.
template <class V>
bool Print(const std::string& iFormat, V iValue, std::string& ioText)
{
  // uselocale changes the calling thread only. The old locale has to be put back before returning,
  // so the code below has a single exit.
  const locale_t old = uselocale(CLocale());
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, iFormat.c_str(), iValue);
  bool ok = n >= 0;
  // n leaves out the NUL, so 127 characters fit in the buffer and 128 don't.
  if (ok && static_cast<std::size_t>(n) < sizeof buffer) {
    ioText.append(buffer, static_cast<std::size_t>(n));
  } else if (ok) {
    const std::size_t at = ioText.size();
    // Makes room for the NUL that snprintf writes; the resize afterwards cuts it off, or restores
    // the old length on failure.
    ioText.resize(at + static_cast<std::size_t>(n) + 1);
    n = std::snprintf(ioText.data() + at, static_cast<std::size_t>(n) + 1, iFormat.c_str(), iValue);
    ok = n >= 0;
    ioText.resize(ok ? at + static_cast<std::size_t>(n) : at);
  }
  uselocale(old);
  return ok;
}

HRESULT FormatWith(const Conversion& iConv, double iValue, std::string& oText)
{
  std::string text = iConv.prefix;
  if (!Print("%" + iConv.flags + iConv.conv, iValue, text)) return E_INVALIDARG;
  text += iConv.suffix;
  // The text is built apart and swapped in at the end, so a failure leaves oText as it was.
  oText.swap(text);
  return S_OK;
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool IsBlank(char16_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The ASCII characters that may belong to a number, after leading blanks,
// at most iWidth of them (0: no limit).
std::string Gather(std::u16string_view iText, unsigned long iWidth)
{
  std::size_t i = 0;
  while (i < iText.size() && IsBlank(iText[i])) ++i;
  std::string out;
  // Letters are taken for hex digits, exponents, "inf" and "nan"; the number parser decides later
  // where the value ends. The sign counts toward the width, so "-123" with width 3 gives "-12".
  for (; i < iText.size() && (iWidth == 0 || out.size() < iWidth); ++i) {
    const char16_t c = iText[i];
    const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                      c == '-' || c == '.';
    if (!part) break;
    out += static_cast<char>(c);
  }
  return out;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

HRESULT FormatInteger(std::int64_t iBits, bool iSigned, std::size_t iSize, const char* iFormat, std::string& oText)
{
  Conversion conv;
  if (!Parse(iFormat ? iFormat : (iSigned ? "%d" : "%u"), false, conv)) return E_INVALIDARG;
  // iSize is the type's size in bytes and must be at least 1, as the sign bit is found by shifting
  // by bits - 1. Eight bytes are handled apart because a shift by 64 is undefined.
  const unsigned bits = static_cast<unsigned>(iSize >= 8 ? 64 : iSize * 8);
  const std::uint64_t mask = bits == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bits) - 1;
  // Drops what lies above the type's width. For a one-byte -1, u is 255; flipping bit 7 gives 127
  // and subtracting 128 gives -1 for s. A byte of 5 becomes 133 and then 5 again.
  const std::uint64_t u = static_cast<std::uint64_t>(iBits) & mask;
  // The same bits read as a signed value of the type's width, as printf's %d does.
  const std::int64_t s =
      bits == 64 ? static_cast<std::int64_t>(u)
                 : static_cast<std::int64_t>((u ^ (std::uint64_t(1) << (bits - 1))) - (std::uint64_t(1) << (bits - 1)));
  if (IsFloatConv(conv.conv))
    return FormatWith(conv, iSigned ? static_cast<double>(s) : static_cast<double>(u), oText);

  std::string text = conv.prefix;
  const char c = conv.conv;
  // Without flags, width or precision the digits can be written directly; 24 bytes hold the
  // longest 64-bit value, which takes 20 characters. The conversion, not iSigned, picks the
  // reading: a byte of 200 prints as -56 with %d.
  if (conv.flags.empty() && (c == 'd' || c == 'i' || c == 'u')) {
    char buffer[24];
    const auto res = (c == 'u') ? std::to_chars(buffer, buffer + sizeof buffer, u)
                                : std::to_chars(buffer, buffer + sizeof buffer, s);
    text.append(buffer, res.ptr);
  } else if (c == 'c') {
    if (!Print("%" + conv.flags + "c", static_cast<int>(static_cast<unsigned char>(u)), text)) return E_INVALIDARG;
  } else if (c == 'd' || c == 'i') {
    // Parse dropped the length modifier, so "ll" is put in to match the long long that is passed.
    if (!Print("%" + conv.flags + "ll" + c, static_cast<long long>(s), text)) return E_INVALIDARG;
  } else {
    if (!Print("%" + conv.flags + "ll" + c, static_cast<unsigned long long>(u), text)) return E_INVALIDARG;
  }
  text += conv.suffix;
  oText.swap(text);
  return S_OK;
}

HRESULT FormatDouble(double iValue, const char* iFormat, std::string& oText)
{
  Conversion conv;
  if (!Parse(iFormat ? iFormat : "%g", false, conv) || !IsFloatConv(conv.conv)) return E_INVALIDARG;
  return FormatWith(conv, iValue, oText);
}

HRESULT ReadInteger(std::u16string_view iText, bool iSigned, std::size_t iSize, const char* iFormat,
                    std::int64_t& oValue)
{
  Conversion conv;
  if (!Parse(iFormat ? iFormat : (iSigned ? "%d" : "%u"), true, conv) || !conv.prefix.empty() ||
      !conv.suffix.empty() || !IsIntegerConv(conv.conv) || conv.conv == 'c')
    return E_INVALIDARG;
  // May hold more than the number, as in "12kg"; from_chars stops at the first character that
  // isn't a digit of the base, and the rest is ignored.
  const std::string s = Gather(iText, conv.width);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  const char c = conv.conv;
  // A minus is accepted just for %d and %i; with the others even "-0" fails.
  if (negative && c != 'd' && c != 'i') return E_FAIL;
  int base = 10;
  // "0x" counts as a prefix only if a hex digit follows. Otherwise the "0" is read as the number
  // and the "x" ends it.
  const bool hexPrefix = pos + 2 < s.size() && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X') &&
                         IsHexDigit(s[pos + 2]);
  if (c == 'x' || c == 'X') {
    base = 16;
    if (hexPrefix) pos += 2;
  } else if (c == 'o') {
    base = 8;
  } else if (c == 'i') {
    // %i takes the base from the text: "0x1F" gives 31, "010" gives 8 and "10" gives 10. The
    // leading 0 of an octal number isn't skipped, so a plain "0" still has a digit to read.
    if (hexPrefix) base = 16, pos += 2;
    else if (pos < s.size() && s[pos] == '0') base = 8;
  }
  std::uint64_t magnitude = 0;
  const char* first = s.data() + pos;
  const auto res = std::from_chars(first, s.data() + s.size(), magnitude, base);
  // Fails when no digit was found, which includes a second sign as in "+-5", or when the value
  // exceeds 64 bits.
  if (res.ptr == first || res.ec != std::errc()) return E_FAIL;

  const unsigned bits = static_cast<unsigned>(iSize >= 8 ? 64 : iSize * 8);
  if (iSigned) {
    const std::uint64_t limit = std::uint64_t(1) << (bits - 1);  // |min|; max is limit - 1
    // For one byte the limit is 128: -128 passes, while 128 and -129 are refused.
    if (negative ? magnitude > limit : magnitude >= limit) return E_FAIL;
  } else {
    if (negative && magnitude != 0) return E_FAIL;
    if (bits < 64 && magnitude > (std::uint64_t(1) << bits) - 1) return E_FAIL;
  }
  // Negating in unsigned arithmetic avoids overflow for the smallest 64-bit value, whose magnitude
  // has no signed counterpart. Unsigned results above the signed maximum are passed back as the
  // same bits.
  oValue = static_cast<std::int64_t>(negative ? std::uint64_t(0) - magnitude : magnitude);
  return S_OK;
}

HRESULT ReadDouble(std::u16string_view iText, const char* iFormat, double& oValue)
{
  Conversion conv;
  if (!Parse(iFormat ? iFormat : "%lf", true, conv) || !conv.prefix.empty() || !conv.suffix.empty() ||
      !IsFloatConv(conv.conv))
    return E_INVALIDARG;
  const std::string s = Gather(iText, conv.width);
  char* end = nullptr;
  errno = 0;
  // Reads the longest valid start, so "1.5abc" gives 1.5.
  const double value = strtod_l(s.c_str(), &end, CLocale());
  if (end == s.c_str()) return E_FAIL;
  // ERANGE is also set for values too close to zero; those are accepted as the tiny or zero
  // result, and only overflow to infinity fails. A written "inf" doesn't set ERANGE and passes.
  if (errno == ERANGE && std::isinf(value)) return E_FAIL;
  oValue = value;
  return S_OK;
}

}  // namespace KOSTextFormat
