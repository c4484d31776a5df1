/*
 * Holds text as UTF-16 code units in _units and converts it to and from UTF-8, numbers and another
 * letter case. UTF-8 comes in through DecodeUTF8, which replaces ill-formed bytes with U+FFFD, and
 * goes out through ConvertToUTF8, which does the same to lone surrogates, so a round trip can
 * change ill-formed text. Positions and lengths count code units, so a character above U+FFFF
 * takes two. Number conversions go through KOSTextFormat, and the building ones replace the text
 * only on success.
 */
#include "KOSUnicodeString.h"

#include <cstring>

#include <locale.h>
#include <wctype.h>

#include "KOSTextFormat.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes iLength bytes of UTF-8 into oOut, which has room for iLength units
// (no sequence yields more units than it has bytes). Each maximal ill-formed
// subpart becomes one U+FFFD, as the Unicode standard recommends. Returns the
// number of units written; oValid is false when anything was replaced.
std::size_t DecodeUTF8(const unsigned char* p, std::size_t n, char16_t* oOut, bool& oValid)
{
  char16_t* o = oOut;
  std::size_t i = 0;
  bool valid = true;
  while (i < n) {
    if (p[i] < 0x80) {
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      // Both stores together write 16 units; they fit because o is never further along than i and
      // 16 input bytes remain.
      while (i + 16 <= n) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // A non-ASCII byte somewhere in the block ends the wide loop; the scalar loop below takes
        // the ASCII bytes before it.
        if (_mm_movemask_epi8(bytes) != 0) break;
        // Interleaving with zero bytes widens each byte to a little-endian 16-bit unit.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(bytes, zero));
        o += 16;
        i += 16;
      }
#endif
      while (i < n && p[i] < 0x80) *o++ = p[i++];
      continue;
    }
    const unsigned b0 = p[i];
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      // Two bytes give 11 bits: C3 A9 is (3 << 6) | 0x29 = U+00E9. Leads C0 and C1 are kept out
      // above, as they could only start overlong forms.
      if (i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
        *o++ = static_cast<char16_t>(((b0 & 0x1F) << 6) | (p[i + 1] & 0x3F));
        i += 2;
        continue;
      }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      // The second byte's range excludes overlong forms (E0) and surrogates (ED).
      const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
      // When the second byte is out of range, only the lead is replaced and the second byte gets
      // its own turn: ED A0 80, an encoded surrogate, gives three U+FFFD.
      if (i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
        if (i + 2 < n && (p[i + 2] & 0xC0) == 0x80) {
          *o++ = static_cast<char16_t>(((b0 & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
          i += 3;
          continue;
        }
        // The first two bytes were a good start, so they share one replacement: E2 82 41 gives
        // U+FFFD and then "A".
        valid = false;
        *o++ = kReplacement;
        i += 2;
        continue;
      }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      // Overlong forms (F0) and values above U+10FFFF (F4) fail on the second byte.
      const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
        std::size_t good = 2;
        if (i + 2 < n && (p[i + 2] & 0xC0) == 0x80) {
          good = 3;
          if (i + 3 < n && (p[i + 3] & 0xC0) == 0x80) {
            const char32_t cp = ((b0 & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
                                (p[i + 3] & 0x3F);
            // Splits the value into a surrogate pair: F0 9F 98 80 is U+1F600, v is 0xF600, and the
            // units are D83D and DE00.
            const char32_t v = cp - 0x10000;
            *o++ = static_cast<char16_t>(0xD800 + (v >> 10));
            *o++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
            i += 4;
            continue;
          }
        }
        valid = false;
        *o++ = kReplacement;
        // Skips just the bytes that fitted the sequence: F0 9F 98 41 skips three and leaves 41 to
        // be read as "A".
        i += good;
        continue;
      }
    }
    // Reached for a byte that cannot start a sequence, or a lead whose second byte does not fit;
    // one byte is dropped.
    valid = false;
    *o++ = kReplacement;
    ++i;
  }
  oValid = valid;
  return static_cast<std::size_t>(o - oOut);
}

KOSUnicodeUnits Decode(std::string_view iText, bool* oValid = nullptr)
{
  KOSUnicodeUnits out;
  // Sized for the worst case of one unit per byte, then cut to what was written.
  out.resize(iText.size());
  bool valid = true;
  out.resize(DecodeUTF8(reinterpret_cast<const unsigned char*>(iText.data()), iText.size(), out.data(), valid));
  if (oValid) *oValid = valid;
  return out;
}

#if defined(__SSE2__)
// Whether the 8 units at p are all below 0x80.
inline bool AllAscii(const char16_t* p)
{
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // The mask keeps the bits that must be zero in ASCII; each unit that passes sets two mask bits,
  // so eight passes give 0xFFFF.
  return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                           _mm_setzero_si128())) == 0xFFFF;
}
#endif

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The C.UTF-8 locale for case mapping; null when the system lacks it (then
// only ASCII letters change case).
locale_t CaseLocale()
{
  // Made once, on first use, and kept for the life of the process.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t MapCase(char32_t iCp, bool iUpper)
{
  if (iCp < 0x80) {
    if (iUpper && iCp >= 'a' && iCp <= 'z') return iCp - 32;
    if (!iUpper && iCp >= 'A' && iCp <= 'Z') return iCp + 32;
    return iCp;
  }
  const locale_t loc = CaseLocale();
  if (!loc) return iCp;
  const wint_t mapped = iUpper ? towupper_l(static_cast<wint_t>(iCp), loc) : towlower_l(static_cast<wint_t>(iCp), loc);
  // WEOF and surrogate values cannot be written back as a character, so the original is kept.
  return mapped > 0x10FFFF || (mapped >= 0xD800 && mapped <= 0xDFFF) ? iCp : static_cast<char32_t>(mapped);
}

// Maps one code point to one code point without looking at its neighbours, so a case change that
// needs two letters is not made.
void ApplyCase(KOSUnicodeUnits& ioUnits, bool iUpper)
{
  KOSUnicodeUnits out;
  out.reserve(ioUnits.size());
  const std::size_t n = ioUnits.size();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = ioUnits[i];
    bool pair = false;
    if (IsHigh(ioUnits[i]) && i + 1 < n && IsLow(ioUnits[i + 1])) {
      // Joins the pair before mapping: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (ioUnits[i + 1] - 0xDC00);
      pair = true;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      out.push_back(ioUnits[i]);  // a lone surrogate stays as it is
      continue;
    }
    const char32_t mapped = MapCase(cp, iUpper);
    // The mapped value decides between one unit and two, not the source's size.
    if (mapped >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((mapped - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((mapped - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(mapped));
    }
    if (pair) ++i;
  }
  ioUnits.swap(out);
}

}  // namespace

KOSUnicodeString::KOSUnicodeString(const char* iUTF8)
    : KOSUnicodeString(iUTF8 ? std::string_view(iUTF8) : std::string_view())
{
}

// Drops the decoder's verdict; BuildFromUTF8 is the way to learn that bytes were replaced.
KOSUnicodeString::KOSUnicodeString(std::string_view iUTF8) : _units(Decode(iUTF8)) {}

KOSUnicodeString::KOSUnicodeString(const char16_t* iUnits)
{
  if (iUnits) _units = iUnits;
}

// A null pointer with length 0 empties the string and succeeds. On ill-formed input the string
// still receives the text with its U+FFFD marks, and E_FAIL only reports that.
HRESULT KOSUnicodeString::BuildFromUTF8(const char* iUTF8, std::size_t iLength)
{
  if (!iUTF8 && iLength) return E_INVALIDARG;
  bool valid = true;
  // Decoded in place: no second string to move in.
  _units.resize(iLength);
  if (iLength) _units.resize(DecodeUTF8(reinterpret_cast<const unsigned char*>(iUTF8), iLength, _units.data(), valid));
  return valid ? S_OK : E_FAIL;
}

std::string KOSUnicodeString::ConvertToUTF8() const
{
  const char16_t* u = _units.data();
  const std::size_t n = _units.size();
  // Both passes take 8 ASCII units at once, else the next 8 units one by one,
  // so that mixed text does not retry the wide test at every character.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n;) {
#if defined(__SSE2__)
    if (i + 8 <= n && AllAscii(u + i)) {
      bytes += 8;
      i += 8;
      continue;
    }
#endif
    // A pair lying across stop is taken whole, which leaves i one past stop; the next round starts
    // from there.
    for (const std::size_t stop = i + 8 < n ? i + 8 : n; i < stop; ++i) {
      const char16_t c = u[i];
      if (c < 0x80) bytes += 1;
      else if (c < 0x800) bytes += 2;
      else if (IsHigh(c) && i + 1 < n && IsLow(u[i + 1])) bytes += 4, ++i;
      else bytes += 3;  // a lone surrogate is written as U+FFFD, also 3 bytes
    }
  }
  std::string out;
  // The second pass writes without a bounds check, so both passes must classify every unit alike.
  out.resize(bytes);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t i = 0; i < n;) {
#if defined(__SSE2__)
    if (i + 8 <= n && AllAscii(u + i)) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
      // All eight units are below 0x80, so packing does not saturate; only the low 8 bytes are
      // stored.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(units, units));
      o += 8;
      i += 8;
      continue;
    }
#endif
    for (const std::size_t stop = i + 8 < n ? i + 8 : n; i < stop; ++i) {
      char32_t cp = u[i];
      if (cp < 0x80) {
        *o++ = static_cast<unsigned char>(cp);
        continue;
      }
      if (IsHigh(u[i]) && i + 1 < n && IsLow(u[i + 1])) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
        ++i;
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        cp = kReplacement;
      }
      if (cp < 0x800) {
        *o++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
        *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        *o++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
        *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      } else {
        *o++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
        *o++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      }
    }
  }
  return out;
}

std::uint32_t KOSUnicodeString::ComputeHashKey() const
{
  // FNV-1a over the code units: fixed, so every process agrees.
  std::uint32_t h = 2166136261u;
  for (char16_t u : _units) {
    // Low byte first, then high byte, by arithmetic, so the result does not depend on the
    // machine's byte order.
    h = (h ^ (u & 0xFF)) * 16777619u;
    h = (h ^ (u >> 8)) * 16777619u;
  }
  return h;
}

int KOSUnicodeString::SearchSubString(const KOSUnicodeString& iSub, int iStart, SearchMode iMode) const
{
  std::size_t pos;
  if (iMode == SearchBackward) {
    // Finds the last match that begins at or before iStart; a negative iStart means from the end.
    // For "ab" in "abab", 1 gives 0 and -1 gives 2.
    pos = _units.rfind(iSub._units, iStart < 0 ? std::u16string::npos : static_cast<std::size_t>(iStart));
  } else {
    // A negative start counts as 0, and a start equal to the length is still allowed, where only
    // an empty iSub matches.
    const std::size_t start = iStart < 0 ? 0 : static_cast<std::size_t>(iStart);
    if (start > _units.size()) return -1;
    pos = _units.find(iSub._units, start);
  }
  return pos == std::u16string::npos ? -1 : static_cast<int>(pos);
}

// An empty prefix matches every string, as does an empty suffix in EndsWith.
bool KOSUnicodeString::StartsWith(const KOSUnicodeString& iPrefix) const
{
  return std::u16string_view(_units).starts_with(iPrefix._units);
}

bool KOSUnicodeString::EndsWith(const KOSUnicodeString& iSuffix) const
{
  return std::u16string_view(_units).ends_with(iSuffix._units);
}

// A start outside the text gives an empty string, a negative length runs to the end, and a length
// that is too large is cut there.
KOSUnicodeString KOSUnicodeString::SubString(int iStart, int iLength) const
{
  if (iStart < 0 || static_cast<std::size_t>(iStart) >= _units.size()) return KOSUnicodeString();
  const std::size_t len = iLength < 0 ? std::u16string::npos : static_cast<std::size_t>(iLength);
  return KOSUnicodeString(_units.substr(static_cast<std::size_t>(iStart), len));
}

int KOSUnicodeString::ReplaceSubString(const KOSUnicodeString& iOld, const KOSUnicodeString& iNew)
{
  // An empty pattern would match at every position without moving on, so nothing is replaced.
  if (iOld._units.empty()) return 0;
  std::size_t pos = _units.find(iOld._units);
  if (pos == std::u16string::npos) return 0;
  KOSUnicodeUnits out;
  out.reserve(_units.size());
  std::size_t from = 0;
  int count = 0;
  while (pos != std::u16string::npos) {
    out.append(_units, from, pos - from);
    out += iNew._units;
    // The search resumes after the match in the old text, so matches do not overlap and inserted
    // text is not searched: "aaa" with "aa" replaced by "b" becomes "ba", count 1.
    from = pos + iOld._units.size();
    ++count;
    pos = _units.find(iOld._units, from);
  }
  out.append(_units, from, std::u16string::npos);
  _units.swap(out);
  return count;
}

void KOSUnicodeString::ToUpper() { ApplyCase(_units, true); }

void KOSUnicodeString::ToLower() { ApplyCase(_units, false); }

HRESULT KOSUnicodeString::_BuildFromInteger(std::int64_t iBits, bool iSigned, std::size_t iSize, const char* iFormat)
{
  std::string text;
  const HRESULT hr = KOSTextFormat::FormatInteger(iBits, iSigned, iSize, iFormat, text);
  // A refused format leaves the previous text in place.
  if (SUCCEEDED(hr)) _units = Decode(text);
  return hr;
}

HRESULT KOSUnicodeString::_BuildFromDouble(double iValue, const char* iFormat)
{
  std::string text;
  const HRESULT hr = KOSTextFormat::FormatDouble(iValue, iFormat, text);
  if (SUCCEEDED(hr)) _units = Decode(text);
  return hr;
}

HRESULT KOSUnicodeString::_ReadInteger(std::int64_t& oValue, bool iSigned, std::size_t iSize,
                                       const char* iFormat) const
{
  return KOSTextFormat::ReadInteger(_units, iSigned, iSize, iFormat, oValue);
}

HRESULT KOSUnicodeString::_ReadDouble(double& oValue, const char* iFormat) const
{
  return KOSTextFormat::ReadDouble(_units, iFormat, oValue);
}
