#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSSysSimpleHashTable.h"
#include "KOSUnicodeString.h"

// A table of texts by text key, with a length-prefixed text form:
// "H" + count, then per entry "K" + key length + "K" + key + "V" + value
// length + "V" + value (lengths in UTF-16 units, decimal), entries in slot
// order (the order in which their keys were first put). One thread at a time.
class KOSQVX_EXPORT KOSQVXUnicodeStringHTab {
 public:
  // iSize is the initial number of buckets.
  explicit KOSQVXUnicodeStringHTab(int iSize);
  ~KOSQVXUnicodeStringHTab();
  KOSQVXUnicodeStringHTab(const KOSQVXUnicodeStringHTab&) = delete;
  KOSQVXUnicodeStringHTab& operator=(const KOSQVXUnicodeStringHTab&) = delete;

  // Removes and frees every entry.
  void Clear();
  // S_OK when iKey is there, S_FALSE otherwise.
  HRESULT ContainsKey(const KOSUnicodeString& iKey) const;
  // The entry of slot iIndex (0-based). S_OK; E_FAIL when the slot holds none.
  HRESULT Get(int iIndex, KOSUnicodeString& oKey, KOSUnicodeString& oValue) const;
  // oValue emptied, then the value of iKey. S_OK; S_FALSE when absent.
  HRESULT GetString(const KOSUnicodeString& iKey, KOSUnicodeString& oValue) const;
  // S_OK for a new entry, S_FALSE when it replaced the value of iKey.
  HRESULT PutString(const KOSUnicodeString& iKey, const KOSUnicodeString& iValue);
  // S_OK when removed, S_FALSE when absent.
  HRESULT RemoveKey(const KOSUnicodeString& iKey);
  int Size() const { return _table.Size(); }
  // The text form of the table; S_OK.
  HRESULT Marshall(KOSUnicodeString& oText) const;
  // Adds the entries of a text form, each replacing the entry of its key.
  // S_FALSE for an empty text (nothing changed); S_OK for "H0"; otherwise
  // the answer of the last entry put (S_FALSE as well when the count was
  // reached with no entry read). E_FAIL, reported, at the first malformed
  // piece; the entries read before it stay.
  HRESULT Unmarshall(const KOSUnicodeString& iText);
  // Does nothing.
  void DumpEntries() const {}

 private:
  struct Entry {
    KOSUnicodeString key;
    std::uint32_t hash = 0;
    KOSUnicodeString value;
  };
  static unsigned int HashOf(void* iEntry);
  static int CompareEntries(void* iEntry1, void* iEntry2);
  Entry* Find(const KOSUnicodeString& iKey) const;

  KOSSysSimpleHashTable _table;  // owns its Entry objects
};
