#pragma once

#include <cstdint>
#include <cstring>

// The 32-byte identifier of a stream, key of the cache's indexes: two 16-byte
// halves, zero until computed. Plain value; never interpreted, only compared,
// hashed, copied and printed.
struct KOSQvxStreamId {
  static constexpr int kSize = 32;

  std::uint8_t _bytes[kSize] = {};

  const std::uint8_t* GetBytes() const { return _bytes; }
  const std::uint8_t* GetFirstHalf() const { return _bytes; }
  const std::uint8_t* GetSecondHalf() const { return _bytes + kSize / 2; }

  friend bool operator==(const KOSQvxStreamId& a, const KOSQvxStreamId& b)
  {
    return std::memcmp(a._bytes, b._bytes, kSize) == 0;
  }
};
