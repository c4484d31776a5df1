#pragma once

#include <unordered_map>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// A dictionary of the collections library: text keys to untyped pointers
// that it neither owns nor frees (the caller knows what they point to). One
// thread at a time.
class KOSHashDico {
 public:
  // S_OK; S_FALSE, the old value kept, when iKey is there already.
  HRESULT Insert(const KOSUnicodeString& iKey, void* iValue)
  {
    return _entries.emplace(iKey, iValue).second ? S_OK : S_FALSE;
  }
  // The value of iKey, or null.
  void* Locate(const KOSUnicodeString& iKey) const
  {
    const auto found = _entries.find(iKey);
    return found == _entries.end() ? nullptr : found->second;
  }
  // S_OK; S_FALSE when iKey was not there.
  HRESULT Remove(const KOSUnicodeString& iKey) { return _entries.erase(iKey) != 0 ? S_OK : S_FALSE; }
  int Size() const { return static_cast<int>(_entries.size()); }
  void RemoveAll() { _entries.clear(); }

 private:
  std::unordered_map<KOSUnicodeString, void*> _entries;
};
