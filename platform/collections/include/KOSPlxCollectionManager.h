#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "KOSFatalCheck.h"

// How a container handles elements it keeps as raw memory: their size, how
// to construct, copy, move and destroy one in place and, for managers that
// order their elements, how to compare and hash them. A manager holds no
// state after construction, so any thread may use it.
class KOSPlxCollectionManager {
 public:
  virtual ~KOSPlxCollectionManager() = default;

  virtual std::size_t ElementSize() const = 0;
  // Each constructs the element at oElement (uninitialised memory).
  virtual void Construct(void* oElement) const = 0;
  virtual void Copy(void* oElement, const void* iSource) const = 0;
  // iSource stays a valid element, to be destroyed.
  virtual void Move(void* oElement, void* iSource) const = 0;
  virtual void Destroy(void* ioElement) const = 0;

  // Whether Compare and Hash are supported; calling them when not is a fatal check.
  virtual bool IsOrdered() const { return false; }
  // Negative, 0 or positive.
  virtual int Compare(const void*, const void*) const
  {
    KOSFatalCheckFailed("IsOrdered()", __FILE__, __LINE__);
  }
  virtual std::uint32_t Hash(const void*) const { KOSFatalCheckFailed("IsOrdered()", __FILE__, __LINE__); }
};

// The manager of a plain value type T: constructs, copies, moves and destroys
// T in place, and does not compare.
template <class T>
class KOSPlxValueManager : public KOSPlxCollectionManager {
 public:
  std::size_t ElementSize() const override { return sizeof(T); }
  void Construct(void* oElement) const override { ::new (oElement) T(); }
  void Copy(void* oElement, const void* iSource) const override { ::new (oElement) T(*static_cast<const T*>(iSource)); }
  void Move(void* oElement, void* iSource) const override { ::new (oElement) T(std::move(*static_cast<T*>(iSource))); }
  void Destroy(void* ioElement) const override { static_cast<T*>(ioElement)->~T(); }
};
