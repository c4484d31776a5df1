#pragma once

#include <cstddef>
#include <cstdint>

// Byte order and encodings of the typed items of a binary stream
// (KOSWPlxBinaryStream). Every writer and reader of a binary file, dumps
// included, goes through these items, so these encodings are the file formats.
//
// Byte order of multi-byte integers:
//   KOSPlxEndiannessHost (0, the default): the byte order of this machine.
//   KOSPlxEndiannessExplicit (1): little-endian on every machine; the cache's
//     files use it, so they read the same wherever they were written.
//
// Items (sizes in bytes; no item carries a tag or padding):
//   UShort  2   unsigned 16 bits
//   Int     4   signed 32 bits, two's complement
//   Size    4   unsigned 32 bits (counts and lengths)
//   Int64   8   signed 64 bits, two's complement
//   Size64  8   unsigned 64 bits
//   UInt64  8   unsigned 64 bits
//   Bytes   n   the bytes as given; the reader knows n
//   Uuid    16  the identifier's 16 bytes in their own order, never swapped
//   UuidArray   a Size count, then that many Uuid items
//   String      (mode 0, the only mode) a Size count of bytes, then the UTF-8
//               bytes of the text, no terminating zero
//   KeyString   the same bytes as a String of the key's text
//   Binary      a Size count of bytes, then the bytes
// A reader refuses a count larger than the bytes left in the stream before it
// allocates anything, and refuses text that is not valid UTF-8.
enum KOSPlxEndianness : int {
  KOSPlxEndiannessHost = 0,
  KOSPlxEndiannessExplicit = 1,
};

namespace KOSPlxBinaryItems {
inline constexpr std::size_t kUShortSize = 2;
inline constexpr std::size_t kIntSize = 4;
inline constexpr std::size_t kSizeSize = 4;
inline constexpr std::size_t kInt64Size = 8;
inline constexpr std::size_t kSize64Size = 8;
inline constexpr std::size_t kUInt64Size = 8;
inline constexpr std::size_t kUuidSize = 16;
// Bytes of a String or KeyString item holding iUTF8Bytes bytes of text.
constexpr std::size_t StringSize(std::size_t iUTF8Bytes) { return kSizeSize + iUTF8Bytes; }
// Bytes of a UuidArray item of iCount identifiers.
constexpr std::size_t UuidArraySize(std::size_t iCount) { return kSizeSize + iCount * kUuidSize; }
}  // namespace KOSPlxBinaryItems
