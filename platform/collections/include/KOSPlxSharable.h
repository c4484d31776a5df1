#pragma once

#include <atomic>
#include <cstdint>

#include "KOSHResult.h"
#include "KOSIID.h"

// Base of the reference-counted shared objects. The count is atomic: any
// thread may add and release references. A new object holds no reference;
// the first KOSPlxSR (or AddRef) takes one, and the release of the last one
// deletes the object.
class KOSPlxSharable {
 public:
  KOSPlxSharable() = default;
  // A copy is a new object with its own (empty) count.
  KOSPlxSharable(const KOSPlxSharable&) noexcept {}
  KOSPlxSharable& operator=(const KOSPlxSharable&) noexcept { return *this; }

  // No interface of its own: E_NOINTERFACE and a null *oObject.
  virtual HRESULT QueryInterface(const KOSIID& iIID, void** oObject);
  // Both return the count after the change.
  virtual std::uint32_t AddRef();
  virtual std::uint32_t Release();
  // Identity by default: hash of the address, order of the addresses.
  virtual std::uint32_t Hash() const;
  virtual int Cmp(const KOSPlxSharable* iOther) const;
  virtual ~KOSPlxSharable() = default;

  std::uint32_t GetRefCount() const { return _refs.load(std::memory_order_acquire); }
  // iCount references in one step, for a caller that hands them out one at a
  // time (each given back by a Release) or gives the rest back with
  // ReleaseRefs. Only for classes that keep the count of this base.
  void AddRefs(std::uint32_t iCount) { _refs.fetch_add(iCount, std::memory_order_relaxed); }
  // Gives back iCount references; the last one deletes the object.
  void ReleaseRefs(std::uint32_t iCount);

 protected:
  // The first reference of a new object that no other thread can see yet.
  void _TakeFirstRef() { _refs.store(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> _refs{0};
};
