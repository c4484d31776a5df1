#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A narrow text: UTF-8 bytes, kept as given (no validation). Lengths count
// bytes. Values are plain and copyable; const operations may run
// concurrently, a change needs the caller's exclusion.
class KOSString {
 public:
  KOSString() = default;
  // A null pointer gives the empty string.
  KOSString(const char* iText) : _bytes(iText ? iText : "") {}
  KOSString(std::string_view iText) : _bytes(iText) {}
  KOSString(std::string iText) : _bytes(std::move(iText)) {}

  // The bytes, zero-terminated; valid until the string changes.
  const char* ConvertToChar() const { return _bytes.c_str(); }
  const std::string& Bytes() const { return _bytes; }
  int GetLengthInByte() const { return static_cast<int>(_bytes.size()); }
  bool IsEmpty() const { return _bytes.empty(); }

  // Byte order: negative, 0 or positive.
  int Compare(const KOSString& iOther) const { return _bytes.compare(iOther._bytes); }

  KOSString& operator+=(const KOSString& iOther)
  {
    _bytes += iOther._bytes;
    return *this;
  }
  friend KOSString operator+(KOSString iLeft, const KOSString& iRight)
  {
    iLeft += iRight;
    return iLeft;
  }
  friend bool operator==(const KOSString& a, const KOSString& b) { return a._bytes == b._bytes; }
  friend auto operator<=>(const KOSString& a, const KOSString& b) { return a._bytes <=> b._bytes; }

 private:
  std::string _bytes;
};
