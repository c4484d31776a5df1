#include "KOSPlxAnyPool.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>

// Under AddressSanitizer every block is its own allocation, so that a use
// after free of a variant part is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define KOS_PLX_ANY_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOS_PLX_ANY_POOL_OFF 1
#endif
#endif

#ifdef KOS_PLX_ANY_POOL_OFF

void* KOSPlxAnyPool::Allocate(std::size_t iSize) { return ::operator new(iSize); }
void KOSPlxAnyPool::Free(void* iBlock, std::size_t) noexcept { ::operator delete(iBlock); }
void* KOSPlxAnyPool::AllocateText(std::size_t iSize) { return ::operator new(iSize); }
void KOSPlxAnyPool::FreeText(void* iBlock, std::size_t) noexcept { ::operator delete(iBlock); }

#else

namespace {

constexpr std::size_t kSizes[] = {16, 32, 48, 64, 96, 128, 192, 256, 320, 384, 512};
constexpr int kSizeClasses = static_cast<int>(sizeof kSizes / sizeof kSizes[0]);
constexpr int kClasses = 2 * kSizeClasses;  // variant parts, then texts
constexpr std::uint32_t kBatch = 256;  // blocks moved between a thread and the shared lists at once
constexpr std::size_t kSlab = 256 * 1024;
static_assert(kSizes[kSizeClasses - 1] == KOSPlxAnyPool::kLargest);

// The class of each size, by 16-byte step: a table read rather than a walk
// up the sizes.
constexpr auto kClassOfStep = [] {
  std::array<std::uint8_t, KOSPlxAnyPool::kLargest / 16 + 1> table{};
  int c = 0;
  for (std::size_t step = 0; step < table.size(); ++step) {
    while (kSizes[c] < step * 16) ++c;
    table[step] = static_cast<std::uint8_t>(c);
  }
  return table;
}();

int ClassOf(std::size_t iSize) { return kClassOfStep[(iSize + 15) / 16]; }

// Free blocks are kept as arrays of pointers, never linked through the blocks
// themselves: taking or giving one touches no block, which after a large tree
// was freed would mostly be a cache miss.
struct Batch {
  void* blocks[kBatch];
  std::uint32_t count = 0;
};

// The blocks that no thread holds, in full batches, and every slab (which
// keeps them reachable for leak checkers). Never destroyed: blocks are freed
// until the process ends.
struct Shared {
  std::mutex mutex;
  std::vector<Batch*> full[kClasses];  // guarded by mutex
  Batch* loose[kClasses] = {};  // blocks given one by one; guarded by mutex
  std::vector<Batch*> spare;  // empty batches; guarded by mutex
  std::vector<void*> slabs;  // guarded by mutex

  Batch* NewBatch()
  {
    if (spare.empty()) return new Batch;
    Batch* batch = spare.back();
    spare.pop_back();
    batch->count = 0;
    return batch;
  }
  // Cuts a new slab into full batches of iClass.
  void Carve(int iClass)
  {
    char* slab = static_cast<char*>(::operator new(kSlab));
    slabs.push_back(slab);
    const std::size_t size = kSizes[iClass % kSizeClasses];
    Batch* batch = nullptr;
    for (std::size_t at = 0; at + size <= kSlab; at += size) {
      if (!batch) batch = NewBatch();
      batch->blocks[batch->count++] = slab + at;
      if (batch->count == kBatch) {
        full[iClass].push_back(batch);
        batch = nullptr;
      }
    }
    if (batch) full[iClass].push_back(batch);
  }
  // Fills oBlocks (room for kBatch) with a batch's blocks; their count.
  std::uint32_t Take(int iClass, void** oBlocks)
  {
    std::lock_guard lock(mutex);
    if (full[iClass].empty()) {
      if (loose[iClass] && loose[iClass]->count > 0) {
        full[iClass].push_back(loose[iClass]);
        loose[iClass] = nullptr;
      } else {
        Carve(iClass);
      }
    }
    Batch* batch = full[iClass].back();
    full[iClass].pop_back();
    const std::uint32_t count = batch->count;
    std::memcpy(oBlocks, batch->blocks, count * sizeof(void*));
    spare.push_back(batch);
    return count;
  }
  void Give(int iClass, void* const* iBlocks, std::uint32_t iCount)
  {
    std::lock_guard lock(mutex);
    Batch* batch = NewBatch();
    std::memcpy(batch->blocks, iBlocks, iCount * sizeof(void*));
    batch->count = iCount;
    full[iClass].push_back(batch);
  }
  void GiveOne(int iClass, void* iBlock)
  {
    std::lock_guard lock(mutex);
    Batch*& batch = loose[iClass];
    if (!batch) batch = NewBatch();
    batch->blocks[batch->count++] = iBlock;
    if (batch->count == kBatch) {
      full[iClass].push_back(batch);
      batch = nullptr;
    }
  }
  void* TakeOne(int iClass)
  {
    void* blocks[kBatch];
    const std::uint32_t count = Take(iClass, blocks);
    for (std::uint32_t i = 1; i < count; ++i) GiveOne(iClass, blocks[i]);
    return blocks[0];
  }
};

Shared& TheShared()
{
  // A fork child may make texts before it execs: the lists are held across
  // the fork, so that the child never inherits them locked by a thread it
  // does not have.
  static Shared* shared = [] {
    Shared* made = new Shared;
    pthread_atfork([] { TheShared().mutex.lock(); }, [] { TheShared().mutex.unlock(); },
                   [] { TheShared().mutex.unlock(); });
    return made;
  }();
  return *shared;
}

// Each thread's free blocks, up to two batches per class. Trivially
// destructible, so it can be used while other thread-local objects are
// destroyed; Flusher hands its blocks back.
struct Cache {
  void** slots[kClasses];  // room for 2 * kBatch each, made on first use
  std::uint32_t count[kClasses];
  bool gone;  // the thread is ending: blocks go straight to the shared lists
};
constinit thread_local Cache tCache{};

struct Flusher {
  bool armed = false;
  ~Flusher()
  {
    for (int c = 0; c < kClasses; ++c) {
      for (std::uint32_t i = 0; i < tCache.count[c]; i += kBatch)
        TheShared().Give(c, tCache.slots[c] + i, std::min(kBatch, tCache.count[c] - i));
      delete[] tCache.slots[c];
      tCache.slots[c] = nullptr;
      tCache.count[c] = 0;
    }
    tCache.gone = true;
  }
};
thread_local Flusher tFlusher;

// The thread's slots of iClass, made on first use; null once the thread ends.
void** Slots(int iClass)
{
  Cache& cache = tCache;
  if (cache.gone) return nullptr;
  if (!cache.slots[iClass]) {
    tFlusher.armed = true;  // constructs it, so it runs at the thread's end
    cache.slots[iClass] = new void*[2 * kBatch];
  }
  return cache.slots[iClass];
}

// The slow paths, apart from the fast ones so that those save no registers
// and stay a few instructions: a class whose thread cache is empty (or full).
[[gnu::noinline]] void* AllocateSlow(int iClass)
{
  Cache& cache = tCache;
  void** slots = Slots(iClass);
  if (!slots) return TheShared().TakeOne(iClass);
  cache.count[iClass] = TheShared().Take(iClass, slots);
  return cache.slots[iClass][--cache.count[iClass]];
}

[[gnu::noinline]] void FreeSlow(void* iBlock, int iClass) noexcept
{
  Cache& cache = tCache;
  void** slots = cache.slots[iClass] ? cache.slots[iClass] : Slots(iClass);
  if (!slots) {
    TheShared().GiveOne(iClass, iBlock);
    return;
  }
  if (cache.count[iClass] == 2 * kBatch) {
    // Too many here: the older batch goes back for other threads.
    TheShared().Give(iClass, slots, kBatch);
    std::memmove(slots, slots + kBatch, kBatch * sizeof(void*));
    cache.count[iClass] = kBatch;
  }
  slots[cache.count[iClass]++] = iBlock;
}

}  // namespace

namespace {

void* AllocateIn(std::size_t iSize, int iFirst)
{
  if (iSize > KOSPlxAnyPool::kLargest) return ::operator new(iSize);
  const int c = iFirst + ClassOf(iSize);
  Cache& cache = tCache;
  if (cache.count[c] == 0) return AllocateSlow(c);
  void** const slots = cache.slots[c];
  void* const block = slots[--cache.count[c]];
  // The block handed out next is fetched meanwhile: blocks freed long ago
  // are out of the cache, and its first writes would wait for it.
  if (cache.count[c] > 0) __builtin_prefetch(slots[cache.count[c] - 1], 1);
  return block;
}

void FreeIn(void* iBlock, std::size_t iSize, int iFirst) noexcept
{
  if (!iBlock) return;
  if (iSize > KOSPlxAnyPool::kLargest) {
    ::operator delete(iBlock);
    return;
  }
  const int c = iFirst + ClassOf(iSize);
  Cache& cache = tCache;
  // Slots made and room left: the usual case.
  if (cache.slots[c] && cache.count[c] < 2 * kBatch) {
    cache.slots[c][cache.count[c]++] = iBlock;
    return;
  }
  FreeSlow(iBlock, c);
}

}  // namespace

void* KOSPlxAnyPool::Allocate(std::size_t iSize) { return AllocateIn(iSize, 0); }
void KOSPlxAnyPool::Free(void* iBlock, std::size_t iSize) noexcept { FreeIn(iBlock, iSize, 0); }
void* KOSPlxAnyPool::AllocateText(std::size_t iSize) { return AllocateIn(iSize, kSizeClasses); }
void KOSPlxAnyPool::FreeText(void* iBlock, std::size_t iSize) noexcept { FreeIn(iBlock, iSize, kSizeClasses); }

#endif
