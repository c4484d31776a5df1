#pragma once

#include <utility>

#include "KOSBaseUnknown.h"
#include "KOSFatalCheck.h"

// Handle on an interface T (identifier TIID): it adopts the reference that a
// creation or a query hands over and releases it at scope exit or when it is
// given another value. Copies add a reference. Using an empty handle through
// -> or * is a fatal check. One handle belongs to one thread at a time.
template <class T, const KOSIID& TIID>
class KOSVar {
 public:
  KOSVar() = default;
  // Adopts iAdopted's reference (no AddRef).
  explicit KOSVar(T* iAdopted) : _p(iAdopted) {}
  KOSVar(const KOSVar& iOther) : _p(iOther._p)
  {
    if (_p) _p->AddRef();
  }
  KOSVar(KOSVar&& iOther) noexcept : _p(std::exchange(iOther._p, nullptr)) {}
  KOSVar& operator=(KOSVar iOther) noexcept
  {
    std::swap(_p, iOther._p);
    return *this;
  }
  ~KOSVar() { Reset(); }

  // The interface of iSource, queried by TIID; empty when it has none.
  static KOSVar Query(KOSBaseUnknown* iSource)
  {
    KOSVar out;
    if (iSource) iSource->QueryInterface(TIID, out.ReceiveVoid());
    return out;
  }
  // Shares iPointer: adds a reference.
  static KOSVar Share(T* iPointer)
  {
    if (iPointer) iPointer->AddRef();
    return KOSVar(iPointer);
  }

  void Reset()
  {
    if (T* p = std::exchange(_p, nullptr)) p->Release();
  }
  // Out parameter for QueryInterface or KOSInstantiateComponent: releases the
  // held reference; the handle adopts what the call stored, at the end of the
  // full expression.
  class Out {
   public:
    explicit Out(KOSVar& iVar) : _var(iVar) {}
    Out(const Out&) = delete;
    ~Out() { _var._p = static_cast<T*>(_raw); }
    operator void**() { return &_raw; }

   private:
    KOSVar& _var;
    void* _raw = nullptr;
  };
  Out ReceiveVoid()
  {
    Reset();
    return Out(*this);
  }
  // Gives the reference up to the caller.
  T* Detach() { return std::exchange(_p, nullptr); }

  T* get() const { return _p; }
  explicit operator bool() const { return _p != nullptr; }
  bool operator!() const { return _p == nullptr; }
  T* operator->() const
  {
    if (!_p) KOSFatalCheckFailed("NULL != _p (interface handle)", __FILE__, __LINE__);
    return _p;
  }
  T& operator*() const
  {
    if (!_p) KOSFatalCheckFailed("NULL != _p (interface handle)", __FILE__, __LINE__);
    return *_p;
  }

 private:
  T* _p = nullptr;
};

using KOSBaseUnknown_var = KOSVar<KOSBaseUnknown, IID_KOSBaseUnknown>;
