// Counts the program's heap allocations (operator new), so a benchmark can
// report allocations per call.

#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<long> gKosBenchAllocations{0};

void* operator new(std::size_t iSize)
{
  gKosBenchAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(iSize ? iSize : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t iSize) { return operator new(iSize); }
void operator delete(void* iPointer) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer) noexcept { std::free(iPointer); }
void operator delete(void* iPointer, std::size_t) noexcept { std::free(iPointer); }
void operator delete[](void* iPointer, std::size_t) noexcept { std::free(iPointer); }
