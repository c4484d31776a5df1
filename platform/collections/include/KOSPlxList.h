#pragma once

#include "KOSPlxVector.h"

// A list of shared objects: the same counted elements and 1-based positions
// as KOSPlxVector. Not thread-safe.
template <typename T>
class KOSPlxList : public KOSPlxVector<T> {
 public:
  using KOSPlxVector<T>::KOSPlxVector;
};
