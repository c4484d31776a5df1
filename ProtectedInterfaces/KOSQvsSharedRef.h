#pragma once

#include <utility>

// Shared reference over an object with an intrusive count (AddRef/Release).
// A new reference from a raw pointer adds one count; the object goes when the
// last reference is released. Copies may live on different threads.
template <class T>
class KOSQvsSharedRef {
 public:
  KOSQvsSharedRef() = default;
  KOSQvsSharedRef(std::nullptr_t) {}
  explicit KOSQvsSharedRef(T* iObject) : _p(iObject)
  {
    if (_p) _p->AddRef();
  }
  KOSQvsSharedRef(const KOSQvsSharedRef& iOther) : KOSQvsSharedRef(iOther._p) {}
  KOSQvsSharedRef(KOSQvsSharedRef&& iOther) noexcept : _p(std::exchange(iOther._p, nullptr)) {}
  ~KOSQvsSharedRef() { Reset(); }
  KOSQvsSharedRef& operator=(KOSQvsSharedRef iOther) noexcept
  {
    std::swap(_p, iOther._p);
    return *this;
  }

  void Reset()
  {
    if (T* p = std::exchange(_p, nullptr)) p->Release();
  }
  T* Get() const { return _p; }
  T* operator->() const { return _p; }
  T& operator*() const { return *_p; }
  explicit operator bool() const { return _p != nullptr; }
  friend bool operator==(const KOSQvsSharedRef& a, const KOSQvsSharedRef& b) { return a._p == b._p; }

 private:
  T* _p = nullptr;
};
