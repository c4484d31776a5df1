#pragma once

#include <cstddef>

// Storage of the variant's shared parts (strings, lists, maps and their
// element arrays), of the units of longer texts, and of other small objects
// made and freed by the thousand (tasks, requests). Blocks of up to kLargest
// bytes come from per-thread free lists over shared slabs, so building and
// freeing a large tree costs no general-purpose allocation per node; larger
// blocks come from operator new.
// Any thread may free a block that another thread allocated. The memory of
// freed small blocks is kept for later use, never returned to the system.
namespace KOSPlxAnyPool {

constexpr std::size_t kLargest = 512;

// A block of at least iSize bytes, aligned for any variant part; throws
// std::bad_alloc when no memory is left.
void* Allocate(std::size_t iSize);
// Gives back a block that Allocate gave for the same iSize.
void Free(void* iBlock, std::size_t iSize) noexcept;

// The same for the units of texts, from slabs of their own, so that texts
// never sit between the variant parts (a walk over many parts then touches
// twice the memory).
void* AllocateText(std::size_t iSize);
void FreeText(void* iBlock, std::size_t iSize) noexcept;

template <typename T>
struct TextAllocator {
  using value_type = T;
  TextAllocator() = default;
  template <typename U>
  TextAllocator(const TextAllocator<U>&) noexcept {}
  T* allocate(std::size_t iCount) { return static_cast<T*>(AllocateText(iCount * sizeof(T))); }
  void deallocate(T* iBlock, std::size_t iCount) noexcept { FreeText(iBlock, iCount * sizeof(T)); }
  template <typename U>
  bool operator==(const TextAllocator<U>&) const noexcept { return true; }
};

// The pool as an allocator, for the element arrays.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t iCount) { return static_cast<T*>(Allocate(iCount * sizeof(T))); }
  void deallocate(T* iBlock, std::size_t iCount) noexcept { Free(iBlock, iCount * sizeof(T)); }
  template <typename U>
  bool operator==(const Allocator<U>&) const noexcept { return true; }
};

}  // namespace KOSPlxAnyPool
