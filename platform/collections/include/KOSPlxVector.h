#pragma once

#include "KOSPlxArray.h"
#include "KOSPlxSR.h"

// An array of shared objects (anything with AddRef and Release, such as a
// KOSPlxSharable): every element is a counted reference, so appending takes a
// reference and removing or destroying releases it. Positions are 1-based as
// in KOSPlxArray. T may be incomplete where the vector is declared. Not
// thread-safe.
template <typename T>
class KOSPlxVector : public KOSPlxArray<KOSPlxSR<T>> {
 public:
  using Base = KOSPlxArray<KOSPlxSR<T>>;
  using Base::Append;
  using Base::Base;
  using Base::Locate;

  // Takes a reference on iObject (may be null).
  void Append(T* iObject) { Base::Append(KOSPlxSR<T>(iObject)); }
  // The object at iPosition, without a new reference.
  T* Get(int iPosition) const { return (*this)[iPosition].get(); }
  // Position (1-based) of iObject, 0 when absent.
  int Locate(const T* iObject) const
  {
    for (int i = 1; i <= this->Size(); ++i)
      if ((*this)[i].get() == iObject) return i;
    return 0;
  }
};
