#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

// A counted reference to a shared object (a KOSPlxSharable or anything with
// AddRef and Release). Holding one keeps the object alive. One KOSPlxSR is not
// meant to be changed from two threads at once; distinct ones pointing at the
// same object may be used from any threads.
template <typename T>
class KOSPlxSR {
 public:
  KOSPlxSR() = default;
  KOSPlxSR(std::nullptr_t) {}
  // Takes a new reference on iObject (may be null).
  KOSPlxSR(T* iObject) : _p(iObject)
  {
    if (_p) _p->AddRef();
  }
  KOSPlxSR(const KOSPlxSR& iOther) : KOSPlxSR(iOther._p) {}
  KOSPlxSR(KOSPlxSR&& iOther) noexcept : _p(std::exchange(iOther._p, nullptr)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  KOSPlxSR(const KOSPlxSR<U>& iOther) : KOSPlxSR(iOther.get())
  {
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  KOSPlxSR(KOSPlxSR<U>&& iOther) noexcept : _p(iOther.Detach())
  {
  }
  ~KOSPlxSR()
  {
    if (_p) _p->Release();
  }

  KOSPlxSR& operator=(KOSPlxSR iOther) noexcept
  {
    std::swap(_p, iOther._p);
    return *this;
  }

  T* get() const { return _p; }
  T* operator->() const { return _p; }
  T& operator*() const { return *_p; }
  explicit operator bool() const { return _p != nullptr; }
  bool operator!() const { return _p == nullptr; }

  // Drops the reference held, if any.
  void Reset() { KOSPlxSR().Swap(*this); }
  // Hands the reference over to the caller, who must release it.
  T* Detach() { return std::exchange(_p, nullptr); }
  // Takes over a reference that the caller already holds (no AddRef).
  static KOSPlxSR Adopt(T* iObject)
  {
    KOSPlxSR out;
    out._p = iObject;
    return out;
  }
  void Swap(KOSPlxSR& iOther) noexcept { std::swap(_p, iOther._p); }

  template <typename U>
  friend bool operator==(const KOSPlxSR& a, const KOSPlxSR<U>& b)
  {
    return a.get() == b.get();
  }
  friend bool operator==(const KOSPlxSR& a, std::nullptr_t) { return a._p == nullptr; }
  friend bool operator==(const KOSPlxSR& a, const T* b) { return a._p == b; }

 private:
  T* _p = nullptr;
};

// A counted reference to iObject seen as U (dynamic_cast); null when it is not one.
template <typename U, typename T>
KOSPlxSR<U> KOSPlxSRCast(const KOSPlxSR<T>& iRef)
{
  return KOSPlxSR<U>(dynamic_cast<U*>(iRef.get()));
}
