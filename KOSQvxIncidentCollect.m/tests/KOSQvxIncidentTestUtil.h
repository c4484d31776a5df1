#pragma once

// Shared by the incident tests: the catalog fixture and small readers.

#include <cstdlib>
#include <string>

#include "KOSPlxArray.h"
#include "KOSUnicodeString.h"

namespace kosincidenttest {

// Catalogs are read once per process: the fixture's root goes first, before
// any catalog is used. The library's own catalogs come from the build's
// resource directory.
inline const bool kRootsSet = [] {
  ::setenv("KOS_RESOURCE_ROOTS", KOS_INCIDENT_TEST_CATALOGS, 1);
  return true;
}();

inline std::string U8(const KOSUnicodeString& iText) { return iText.ConvertToUTF8(); }

inline KOSPlxArray<KOSUnicodeString> Params(std::initializer_list<const char*> iTexts)
{
  KOSPlxArray<KOSUnicodeString> out;
  for (const char* t : iTexts) out.Append(KOSUnicodeString(t));
  return out;
}

}  // namespace kosincidenttest
