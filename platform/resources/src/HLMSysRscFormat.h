#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "KOSHResult.h"

// The bundle file, every integer little-endian:
//   "KOSRSCB1"                       8 bytes
//   item count                       4 bytes
//   per item: entry path length (4 bytes), the path's UTF-8 bytes,
//             content length (8 bytes), the content
//   "KOSRSCE1"                       8 bytes, the last bytes of the file
// Entry paths are unique. A file that does not end right after the trailer,
// or whose lengths point past it, is damaged.
namespace HLMSysRscFormat {

inline constexpr char kMagic[8] = {'K', 'O', 'S', 'R', 'S', 'C', 'B', '1'};
inline constexpr char kTrailer[8] = {'K', 'O', 'S', 'R', 'S', 'C', 'E', '1'};

struct Place {
  std::uint64_t offset = 0;  // of the content in the file
  std::uint64_t size = 0;
};

// Reads the index of the bundle open on iFd: S_OK, KOS_E_BAD_RSC_BUNDLE for a
// damaged file, a file-layer code for a failed read.
HRESULT ReadIndex(int iFd, std::map<std::string, Place>& oIndex);
// Reads iSize bytes at iOffset of iFd.
HRESULT ReadAt(int iFd, std::uint64_t iOffset, void* oBytes, std::uint64_t iSize);

}  // namespace HLMSysRscFormat
