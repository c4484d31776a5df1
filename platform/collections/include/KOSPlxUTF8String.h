#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "KOSUnicodeString.h"

// A text held as UTF-8 bytes. The bytes are kept as given, so a string read
// from outside may hold invalid sequences; converting it to a
// KOSUnicodeString turns those into U+FFFD. A plain copyable value.
class KOSPlxUTF8String {
 public:
  KOSPlxUTF8String() = default;
  // A null pointer gives the empty string.
  KOSPlxUTF8String(const char* iUTF8) : _bytes(iUTF8 ? iUTF8 : "") {}
  KOSPlxUTF8String(std::string_view iUTF8) : _bytes(iUTF8) {}
  KOSPlxUTF8String(std::string iUTF8) : _bytes(std::move(iUTF8)) {}
  explicit KOSPlxUTF8String(const KOSUnicodeString& iText) : _bytes(iText.ConvertToUTF8()) {}

  // Zero-terminated bytes, valid until the string changes.
  const char* c_str() const { return _bytes.c_str(); }
  const std::string& str() const { return _bytes; }
  std::string& str() { return _bytes; }
  std::string_view view() const { return _bytes; }
  // Length in bytes.
  std::size_t GetLength() const { return _bytes.size(); }
  bool IsEmpty() const { return _bytes.empty(); }
  KOSUnicodeString ToUnicodeString() const { return KOSUnicodeString(std::string_view(_bytes)); }

  KOSPlxUTF8String& operator+=(std::string_view iMore)
  {
    _bytes += iMore;
    return *this;
  }
  friend bool operator==(const KOSPlxUTF8String& a, const KOSPlxUTF8String& b) { return a._bytes == b._bytes; }
  friend auto operator<=>(const KOSPlxUTF8String& a, const KOSPlxUTF8String& b) { return a._bytes <=> b._bytes; }

 private:
  std::string _bytes;
};
