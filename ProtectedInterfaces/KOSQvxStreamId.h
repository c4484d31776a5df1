#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSWPlxBinaryStream;

// The 32-byte identifier of a stream, key of the cache's indexes: two 16-byte
// halves, zero until computed. Plain value; never interpreted, only compared,
// hashed, copied and printed.
struct KOSQVX_EXPORT KOSQvxStreamId {
  static constexpr int kSize = 32;

  std::uint8_t _bytes[kSize] = {};

  const std::uint8_t* GetBytes() const { return _bytes; }
  const std::uint8_t* GetFirstHalf() const { return _bytes; }
  const std::uint8_t* GetSecondHalf() const { return _bytes + kSize / 2; }

  // The 44-character Base64 text of the 32 bytes.
  KOSUnicodeString DumpStreamId() const;

  // Reads or writes the 32 raw bytes at the stream's position, no length.
  // A short read leaves the identifier zero; the stream's state tells.
  KOSWPlxBinaryStream& ReadFromStream(KOSWPlxBinaryStream& ioStream);
  KOSWPlxBinaryStream& WriteInStream(KOSWPlxBinaryStream& ioStream) const;

  friend bool operator==(const KOSQvxStreamId& a, const KOSQvxStreamId& b)
  {
    return std::memcmp(a._bytes, b._bytes, kSize) == 0;
  }
  friend bool operator!=(const KOSQvxStreamId& a, const KOSQvxStreamId& b) { return !(a == b); }
  // Byte-wise order, for ordered sets of identifiers.
  friend bool operator<(const KOSQvxStreamId& a, const KOSQvxStreamId& b)
  {
    return std::memcmp(a._bytes, b._bytes, kSize) < 0;
  }
};

// The bytes are a digest already: their first eight make a good hash.
template <>
struct std::hash<KOSQvxStreamId> {
  std::size_t operator()(const KOSQvxStreamId& iId) const noexcept
  {
    std::size_t h;
    std::memcpy(&h, iId._bytes, sizeof h);
    return h;
  }
};
