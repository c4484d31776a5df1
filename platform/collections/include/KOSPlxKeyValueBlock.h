#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxKeyString.h"

class KOSPlxTextStream;

// Values by key with a 32-bit mask each, in insertion order. Setting a key
// that is present replaces its value and mask in place. Not thread-safe.
class KOSPlxKeyValueBlock {
 public:
  struct Entry {
    KOSPlxKeyString key;
    KOSPlxAny value;
    std::uint32_t mask = 0;
  };

  // Sets iValue and iMask under iKey; iFlags is accepted and not used. S_OK.
  HRESULT SetValueAndMask(const KOSPlxKeyString& iKey, const KOSPlxAny& iValue, std::uint32_t iMask, int iFlags);
  HRESULT SetValueAndMask(const KOSPlxKeyString& iKey, KOSPlxAny&& iValue, std::uint32_t iMask, int iFlags);
  // A copy of the value under iKey: S_OK, or E_FAIL with oValue unchanged.
  HRESULT GetValue(const KOSPlxKeyString& iKey, KOSPlxAny& oValue) const;
  // The value under iKey without copying, or null.
  const KOSPlxAny* Find(const KOSPlxKeyString& iKey) const;
  // The mask under iKey: S_OK, or E_FAIL.
  HRESULT GetMask(const KOSPlxKeyString& iKey, std::uint32_t& oMask) const;
  bool HasKey(const KOSPlxKeyString& iKey) const { return _Position(iKey) != kNone; }
  // Removes iKey: S_OK, or E_FAIL when absent.
  HRESULT Remove(const KOSPlxKeyString& iKey);
  void Reserve(int iCount);
  int Size() const { return static_cast<int>(_entries.size()); }
  bool IsEmpty() const { return _entries.empty(); }
  using EntryList = std::vector<Entry, KOSPlxAnyPool::Allocator<Entry>>;
  const EntryList& Entries() const { return _entries; }
  // The values as a map variant (kind 26), masks dropped.
  KOSPlxAny ToAny() const;

 private:
  static constexpr std::size_t kNone = ~std::size_t(0);
  static constexpr std::size_t kIndexFrom = 12;  // smaller blocks find a key by scanning
  std::size_t _Position(const KOSPlxKeyString& iKey) const;
  void _Reindex();

  EntryList _entries;  // from the variant pool: a row's block is one small array
  std::unordered_map<KOSPlxKeyString, std::size_t> _index;  // empty below kIndexFrom entries
};

// Text form: the values as a compact JSON object in insertion order.
KOSPlxTextStream& operator<<(KOSPlxTextStream& ioStream, const KOSPlxKeyValueBlock& iBlock);
