#pragma once

#include "KOSBaseUnknown.h"

inline constexpr KOSIID IID_KOSICreateInstance = KOSIID::FromText("{7C2D9E14-3A6B-4F85-9D01-B4E8C53A2F77}");

// The factory of a class, offered by a data extension of that class:
// KOSInstantiateComponent uses it for a class without creation function.
class KOSICreateInstance : public KOSBaseUnknown {
 public:
  // An interface of a made (or shared) object, with one reference for the
  // caller, in *oPPV: S_OK; E_FAIL (null stored) when it cannot.
  virtual HRESULT CreateInstance(void** oPPV) = 0;
};
