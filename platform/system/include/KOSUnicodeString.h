#pragma once

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "KOSHResult.h"
#include "KOSPlxAnyPool.h"

// One UTF-16 code unit.
using KOSUnicodeChar = char16_t;

// The storage of a text's units: up to 7 in place, longer ones in a block of
// the thread's pool (a row of an answer holds many short texts, made and freed
// in bursts that the general allocator serves slowly).
using KOSUnicodeUnits = std::basic_string<char16_t, std::char_traits<char16_t>, KOSPlxAnyPool::TextAllocator<char16_t>>;

// A text of UTF-16 code units, the string type of every interface of the
// system. The narrow ("8-bit", char) form is always UTF-8; invalid UTF-8 input
// decodes with U+FFFD in place of each bad sequence. Positions and lengths
// count code units. Values are plain and copyable; const operations may run
// concurrently, a change needs the caller's exclusion.
class KOSUnicodeString {
 public:
  enum SearchMode { SearchBackward = -1, SearchForward = 1 };

  KOSUnicodeString() = default;
  // From UTF-8 text; a null pointer gives the empty string.
  KOSUnicodeString(const char* iUTF8);
  KOSUnicodeString(std::string_view iUTF8);
  KOSUnicodeString(const std::string& iUTF8) : KOSUnicodeString(std::string_view(iUTF8)) {}
  // From UTF-16 code units, taken as they are; a null pointer gives the empty string.
  KOSUnicodeString(const char16_t* iUnits);
  KOSUnicodeString(const std::u16string& iUnits) : _units(iUnits.data(), iUnits.size()) {}
  KOSUnicodeString(std::u16string_view iUnits) : _units(iUnits) {}
  KOSUnicodeString(KOSUnicodeUnits iUnits) : _units(std::move(iUnits)) {}

  // Replaces the text with decoded UTF-8. S_OK; E_FAIL when the input is not
  // valid UTF-8, the text then holding it with U+FFFD for each bad sequence.
  // A null pointer with a non-zero length is E_INVALIDARG (text unchanged).
  HRESULT BuildFromUTF8(const char* iUTF8, std::size_t iLength);
  HRESULT BuildFromUTF8(std::string_view iUTF8) { return BuildFromUTF8(iUTF8.data(), iUTF8.size()); }

  // The UTF-8 form; a lone surrogate becomes U+FFFD.
  std::string ConvertToUTF8() const;
  // The narrow form: the same UTF-8 text.
  std::string ConvertToChar() const { return ConvertToUTF8(); }
  // The code units, zero-terminated; valid until the string changes.
  const char16_t* ConvertToWChar() const { return _units.c_str(); }
  std::u16string_view Units() const { return _units; }

  // Length in UTF-16 code units.
  int GetLengthInChar() const { return static_cast<int>(_units.size()); }
  bool IsEmpty() const { return _units.empty(); }
  // The unit at iIndex (0-based); 0 outside the text.
  KOSUnicodeChar operator[](int iIndex) const
  {
    return iIndex >= 0 && static_cast<std::size_t>(iIndex) < _units.size() ? _units[iIndex] : KOSUnicodeChar(0);
  }

  // Code-unit order: negative, 0 or positive.
  int Compare(const KOSUnicodeString& iOther) const { return _units.compare(iOther._units); }
  // Deterministic across processes, runs and builds (FNV-1a over the units'
  // bytes, low byte first).
  std::uint32_t ComputeHashKey() const;

  // Position of the first unit of iSub at or after iStart (SearchForward), or
  // of the last occurrence starting at or before iStart (SearchBackward; a
  // negative iStart means from the end). -1 when not found; an empty iSub is
  // found at iStart when iStart lies within the text.
  int SearchSubString(const KOSUnicodeString& iSub, int iStart = 0, SearchMode iMode = SearchForward) const;
  bool StartsWith(const KOSUnicodeString& iPrefix) const;
  bool EndsWith(const KOSUnicodeString& iSuffix) const;
  // The iLength units from iStart, cut at the end of the text; a negative
  // iLength means up to the end. Empty when iStart is outside the text.
  KOSUnicodeString SubString(int iStart, int iLength = -1) const;
  // Replaces every occurrence of iOld (not empty) by iNew, scanning left to
  // right without overlap; returns how many were replaced.
  int ReplaceSubString(const KOSUnicodeString& iOld, const KOSUnicodeString& iNew);
  // Simple (one-to-one) Unicode case mapping of every character.
  void ToUpper();
  void ToLower();

  // Replaces the text with iValue printed by the printf format iFormat (null:
  // "%d" for signed, "%u" for unsigned, "%g" for floating values). The format
  // holds one conversion, integer (d i u o x X c) or floating (f F e E g G a A),
  // with optional flags, width, precision and length ("%I64d" and "%I64u" are
  // 64-bit); the value's own type decides the width of an integer. An integer
  // prints through a floating conversion; a floating value through an integer
  // one, or a format without exactly one conversion, is E_INVALIDARG and leaves
  // the text unchanged. S_OK otherwise.
  template <class T>
    requires std::is_arithmetic_v<T>
  HRESULT BuildFromNum(T iValue, const char* iFormat = nullptr)
  {
    if constexpr (std::is_floating_point_v<T>)
      return _BuildFromDouble(static_cast<double>(iValue), iFormat);
    else if constexpr (std::is_signed_v<T>)
      return _BuildFromInteger(static_cast<std::int64_t>(iValue), true, sizeof(T), iFormat);
    else
      return _BuildFromInteger(static_cast<std::int64_t>(static_cast<std::uint64_t>(iValue)), false, sizeof(T),
                               iFormat);
  }

  // Reads one number from the start of the text as the scanf conversion of
  // iFormat does (null: "%d", "%u" or "%lf" by type): blanks skipped, then the
  // longest number prefix (d: decimal, i: with 0x/0 prefixes, u: unsigned
  // decimal, x X: hexadecimal, o: octal; f e g a: floating; "." is always the
  // decimal point). S_OK with oValue set; E_FAIL with oValue unchanged when no
  // number is there, it does not fit oValue, or a conversion other than d and i
  // meets a minus sign. E_INVALIDARG when the format is not one conversion of
  // the value's kind (integer or floating).
  template <class T>
    requires std::is_arithmetic_v<T>
  HRESULT ConvertToNum(T& oValue, const char* iFormat = nullptr) const
  {
    if constexpr (std::is_floating_point_v<T>) {
      double value = 0;
      const HRESULT hr = _ReadDouble(value, iFormat);
      if (FAILED(hr)) return hr;
      if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<T>::max()) return E_FAIL;
      oValue = static_cast<T>(value);
      return S_OK;
    } else {
      std::int64_t value = 0;
      const HRESULT hr = _ReadInteger(value, std::is_signed_v<T>, sizeof(T), iFormat);
      if (SUCCEEDED(hr)) oValue = static_cast<T>(value);
      return hr;
    }
  }

  KOSUnicodeString& operator+=(const KOSUnicodeString& iOther)
  {
    _units += iOther._units;
    return *this;
  }
  friend KOSUnicodeString operator+(KOSUnicodeString iLeft, const KOSUnicodeString& iRight)
  {
    iLeft += iRight;
    return iLeft;
  }
  friend bool operator==(const KOSUnicodeString& a, const KOSUnicodeString& b) { return a._units == b._units; }
  friend auto operator<=>(const KOSUnicodeString& a, const KOSUnicodeString& b) { return a._units <=> b._units; }

 private:
  HRESULT _BuildFromInteger(std::int64_t iBits, bool iSigned, std::size_t iSize, const char* iFormat);
  HRESULT _BuildFromDouble(double iValue, const char* iFormat);
  HRESULT _ReadInteger(std::int64_t& oValue, bool iSigned, std::size_t iSize, const char* iFormat) const;
  HRESULT _ReadDouble(double& oValue, const char* iFormat) const;

  KOSUnicodeUnits _units;
};

template <>
struct std::hash<KOSUnicodeString> {
  std::size_t operator()(const KOSUnicodeString& iText) const noexcept { return iText.ComputeHashKey(); }
};
