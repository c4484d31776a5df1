/*
 * Allocates and frees through malloc and free while one atomic counter tracks the blocks currently
 * live; failed allocations and null frees leave it unchanged.
 */
#include "KOSPlxMemoryManager.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<std::int64_t> gLiveBlocks{0};
}

void* KOSPlxMemoryManager::Alloc(std::size_t iSize, int)
{
  // malloc(0) may return null, which would look like a failure.
  void* block = std::malloc(iSize == 0 ? 1 : iSize);
  if (block) gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void KOSPlxMemoryManager::Free(void* iBlock)
{
  if (iBlock == nullptr) return;
  gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(iBlock);
}

std::int64_t KOSPlxMemoryManager::GetLiveBlockCount()
{
  return gLiveBlocks.load(std::memory_order_relaxed);
}
