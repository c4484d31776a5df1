#pragma once

#include <cstdint>

#include "KOSQvxExport.h"

// What DumpAllFiles answers when it cannot dump at all: a cache directory or
// a dump directory that is not a usable directory, or a dump directory that
// lies inside the cache.
inline constexpr std::uint32_t KOSQvxCcDumpRefused = 0xFFFFFFFFu;

extern "C" {
// Writes into the existing directory iDirForDump one text file for every
// binary file of the "ConcurrentStreamCache" directory iCacheDir that it can
// read, named after the file's path below iCacheDir with "_" for "/". Takes
// no lock, follows no symbolic link inside the cache and writes nothing into
// it. The number of files that could not be dumped, or KOSQvxCcDumpRefused.
KOSQVX_EXPORT std::uint32_t DumpAllFiles(const char* iCacheDir, const char* iDirForDump);
}
