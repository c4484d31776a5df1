#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A text of UTF-16 code units, the string type of every interface of the
// system. The narrow ("8-bit", char) form is always UTF-8. Values are plain
// and copyable; an instance is not meant to be changed from two threads.
class KOSUnicodeString {
 public:
  KOSUnicodeString() = default;
  // From UTF-8 text; a null pointer gives the empty string.
  KOSUnicodeString(const char* iUTF8);
  KOSUnicodeString(std::string_view iUTF8);
  KOSUnicodeString(const std::string& iUTF8) : KOSUnicodeString(std::string_view(iUTF8)) {}
  // From UTF-16 code units, taken as they are.
  KOSUnicodeString(const char16_t* iUnits);
  KOSUnicodeString(std::u16string iUnits) : _units(std::move(iUnits)) {}

  // The UTF-8 form.
  std::string ConvertToUTF8() const;
  // The code units, zero-terminated; valid until the string changes.
  const char16_t* ConvertToWChar() const { return _units.c_str(); }
  const std::u16string& Units() const { return _units; }

  // Length in UTF-16 code units.
  int GetLengthInChar() const { return static_cast<int>(_units.size()); }
  bool IsEmpty() const { return _units.empty(); }

  // Code-unit order: negative, 0 or positive.
  int Compare(const KOSUnicodeString& iOther) const { return _units.compare(iOther._units); }
  // Deterministic across processes and runs.
  std::uint32_t ComputeHashKey() const;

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
  std::u16string _units;
};
