#pragma once

#include <vector>

#include "KOSHashTable.h"

// A hash table of element pointers that it does not own, whose elements can
// also be read by slot: slot i (0 <= i < Size()) holds the i-th element in
// the order of insertion, so a walk over the slots is the same in every
// process. Removing an element moves the later ones down one slot. Not
// thread-safe: a shared table needs the caller's lock.
class KOSSysSimpleHashTable {
 public:
  using HashFunction = KOSHashTable::HashFunction;
  using CompareFunction = KOSHashTable::CompareFunction;

  // iSize is the initial number of buckets.
  KOSSysSimpleHashTable(int iSize, HashFunction iHash, CompareFunction iCompare) : _index(iSize, iHash, iCompare)
  {
  }
  KOSSysSimpleHashTable(const KOSSysSimpleHashTable&) = delete;
  KOSSysSimpleHashTable& operator=(const KOSSysSimpleHashTable&) = delete;

  // 1 when iElement was added (in the last slot); 0 when it is null or an
  // element with its key is already there (nothing is added).
  int Insert(void* iElement);
  // The element with iElement's key, or null.
  void* Locate(void* iElement) const { return _index.Locate(iElement); }
  // Takes the element with iElement's key out and returns it, or null.
  void* Remove(void* iElement);
  // Empties the table; the elements are not freed.
  void RemoveAll();
  int Size() const { return static_cast<int>(_slots.size()); }
  // The element in slot iSlot, or null outside 0 .. Size() - 1.
  void* Get(int iSlot) const
  {
    return iSlot >= 0 && iSlot < Size() ? _slots[static_cast<std::size_t>(iSlot)] : nullptr;
  }

 private:
  KOSHashTable _index;
  std::vector<void*> _slots;
};
