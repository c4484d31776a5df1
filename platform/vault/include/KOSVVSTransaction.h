#pragma once

#include <string>
#include <utility>
#include <vector>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// A vault transaction as the helper-process platform passes it: named text
// parameters, kept in the order they were first set. Plain value; one
// thread at a time.
class KOSVVSTransaction {
 public:
  // A name already there takes the new value in its place; a new one goes
  // last. S_OK; E_INVALIDARG for an empty name.
  HRESULT SetParameter(const KOSUnicodeString& iName, const KOSUnicodeString& iValue);
  // S_OK; S_FALSE, with oValue unchanged, for a name not set.
  HRESULT GetParameter(const KOSUnicodeString& iName, KOSUnicodeString& oValue) const;
  int GetParameterCount() const { return static_cast<int>(_parameters.size()); }
  // The iIndex-th parameter from 0. S_OK; E_INVALIDARG out of range.
  HRESULT GetParameter(int iIndex, KOSUnicodeString& oName, KOSUnicodeString& oValue) const;

 private:
  std::vector<std::pair<KOSUnicodeString, KOSUnicodeString>> _parameters;
};
