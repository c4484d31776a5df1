#pragma once

#include <cstddef>
#include <cstdint>

// The collections library's allocator. Strategies name pools in the suite;
// here every strategy takes the C allocator. Thread-safe.
class KOSPlxMemoryManager {
 public:
  // iSize bytes aligned for any object, or null when memory is exhausted.
  static void* Alloc(std::size_t iSize, int iStrategy);
  // Frees a block from Alloc; null is ignored.
  static void Free(void* iBlock);
  // Blocks allocated and not yet freed, over the whole process.
  static std::int64_t GetLiveBlockCount();
};
