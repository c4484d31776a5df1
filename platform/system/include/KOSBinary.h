#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "KOSListVal.h"

// A buffer of bytes. Plain value: copies are deep, no locking.
class KOSBinary {
 public:
  KOSBinary() = default;
  // A copy of iLength bytes; a null pointer gives that many zero bytes.
  KOSBinary(const void* iBytes, std::size_t iLength) : _bytes(iLength)
  {
    if (iBytes && iLength) std::memcpy(_bytes.data(), iBytes, iLength);
  }
  explicit KOSBinary(std::vector<std::uint8_t> iBytes) : _bytes(std::move(iBytes)) {}

  std::size_t GetLength() const { return _bytes.size(); }
  bool IsEmpty() const { return _bytes.empty(); }
  // Valid until the buffer changes; null for an empty buffer.
  const std::uint8_t* GetData() const { return _bytes.empty() ? nullptr : _bytes.data(); }
  std::uint8_t* GetData() { return _bytes.empty() ? nullptr : _bytes.data(); }
  const std::vector<std::uint8_t>& Bytes() const { return _bytes; }

  // Replaces the contents with a copy of the given bytes.
  void Set(const void* iBytes, std::size_t iLength) { *this = KOSBinary(iBytes, iLength); }
  void Append(const void* iBytes, std::size_t iLength)
  {
    const auto* p = static_cast<const std::uint8_t*>(iBytes);
    if (p && iLength) _bytes.insert(_bytes.end(), p, p + iLength);
  }
  // New bytes are zero.
  void Resize(std::size_t iLength) { _bytes.resize(iLength); }
  void Clear() { _bytes.clear(); }

  std::uint8_t operator[](std::size_t i) const { return _bytes[i]; }
  std::uint8_t& operator[](std::size_t i) { return _bytes[i]; }

  friend bool operator==(const KOSBinary& a, const KOSBinary& b) { return a._bytes == b._bytes; }
  // Byte-wise, a shorter prefix first.
  friend std::strong_ordering operator<=>(const KOSBinary& a, const KOSBinary& b) { return a._bytes <=> b._bytes; }

 private:
  std::vector<std::uint8_t> _bytes;
};

using KOSListValKOSBinary = KOSListVal<KOSBinary>;
