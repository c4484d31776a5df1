#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "KOSHResult.h"

class KOSUnicodeString;

// A 128-bit identifier. The default constructor makes a new random
// (version 4) value; the null value is KOSUuid::Null() or a KOSUuid built
// from an empty text. Plain value: copyable, no locking.
class KOSUuid {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<std::uint8_t, kSize>;

  // A new random version-4 value (RFC 4122 variant bits).
  KOSUuid();
  // The 16 bytes as given.
  explicit KOSUuid(const Bytes& iBytes) : _bytes(iBytes) {}
  explicit KOSUuid(const std::uint8_t iBytes[kSize]);
  // From text (see FromText); a text that does not parse, the empty one
  // included, gives the null value.
  explicit KOSUuid(const KOSUnicodeString& iText);
  explicit KOSUuid(const char* iText);

  static const KOSUuid& Null();
  static KOSUuid NewRandom() { return KOSUuid(); }

  bool IsNull() const;
  const Bytes& GetBytes() const { return _bytes; }
  void GetBytes(std::uint8_t oBytes[kSize]) const;
  void SetBytes(const std::uint8_t iBytes[kSize]);
  void SetNull() { _bytes = {}; }

  // The 36-character text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case,
  // bytes in order.
  std::string ToString() const;
  KOSUnicodeString ConvertToString() const;
  // Reads the 36-character form or 32 bare hexadecimal digits, either case.
  // S_OK, or E_INVALIDARG with the value unchanged.
  HRESULT FromText(const char* iText, std::size_t iLength);
  HRESULT FromText(const KOSUnicodeString& iText);

  // Byte order.
  int Compare(const KOSUuid& iOther) const;
  // Deterministic across processes.
  std::uint32_t ComputeHashKey() const;

  friend bool operator==(const KOSUuid& a, const KOSUuid& b)
  {
    return a.Word(0) == b.Word(0) && a.Word(1) == b.Word(1);
  }
  friend std::strong_ordering operator<=>(const KOSUuid& a, const KOSUuid& b) { return a._bytes <=> b._bytes; }

 private:
  friend struct std::hash<KOSUuid>;
  // Bytes 8*i to 8*i+7 as one machine word (tables and comparisons only).
  std::uint64_t Word(int i) const
  {
    std::uint64_t word;
    std::memcpy(&word, _bytes.data() + 8 * i, sizeof word);
    return word;
  }

  Bytes _bytes;
};

// For in-process tables, which look ids up several times per task: two words
// mixed (every byte reaches the low bits) instead of ComputeHashKey's byte
// loop. Not stable across builds; ComputeHashKey is.
template <>
struct std::hash<KOSUuid> {
  std::size_t operator()(const KOSUuid& iUuid) const noexcept
  {
    std::uint64_t h = iUuid.Word(0) ^ (iUuid.Word(1) * 0x9E3779B97F4A7C15ULL);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};
