#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxKind.h"

// The converting reads that the array and the object share: on a copy of
// the element, a failed direct read coerces the copy and reads again.
namespace KOSPlxJsonValueReads {

inline HRESULT ReadLong(KOSPlxAny& ioCopy, std::int64_t& oValue)
{
  HRESULT hr = ioCopy.TryGetInt64(oValue);
  if (FAILED(hr) && SUCCEEDED(ioCopy.Coerce(KOSPlxKind::Int64))) hr = ioCopy.TryGetInt64(oValue);
  return hr;
}

inline HRESULT ReadDouble(KOSPlxAny& ioCopy, double& oValue)
{
  HRESULT hr = ioCopy.TryGetDouble(oValue);
  if (FAILED(hr) && SUCCEEDED(ioCopy.Coerce(KOSPlxKind::Double))) hr = ioCopy.TryGetDouble(oValue);
  return hr;
}

}  // namespace KOSPlxJsonValueReads
