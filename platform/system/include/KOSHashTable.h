#pragma once

#include <vector>

// A hash table of element pointers that it does not own: the caller's hash
// and equality callbacks define the elements' keys. Chained buckets; the
// bucket count grows as the table fills. Not thread-safe: a shared table
// needs the caller's lock.
class KOSHashTable {
 public:
  // Hash of an element.
  using HashFunction = unsigned int (*)(void* iElement);
  // 0 when the two elements have the same key, non-zero otherwise.
  using CompareFunction = int (*)(void* iElement1, void* iElement2);

  // iSize is the initial number of buckets (at least 1 is used).
  KOSHashTable(int iSize, HashFunction iHash, CompareFunction iCompare);
  virtual ~KOSHashTable() = default;
  KOSHashTable(const KOSHashTable&) = delete;
  KOSHashTable& operator=(const KOSHashTable&) = delete;

  // 1 when iElement was added; 0 when it is null or an element with its key
  // is already in the table (nothing is added).
  int Insert(void* iElement);
  // The element in the table with iElement's key, or null.
  void* Locate(void* iElement) const;
  // Takes the element with iElement's key out of the table and returns it,
  // or null when there is none.
  void* Remove(void* iElement);
  // Empties the table; the elements are not freed.
  void RemoveAll();
  int Size() const { return _size; }

 private:
  friend class KOSHashTableIterator;
  std::vector<void*>& BucketOf(void* iElement);
  const std::vector<void*>& BucketOf(void* iElement) const;
  void Grow();

  HashFunction _hash;
  CompareFunction _compare;
  std::vector<std::vector<void*>> _buckets;
  int _size = 0;
};

// Visits every element of a table once, in no particular order. Adding or
// removing elements while iterating makes the iterator's answers undefined
// (Reset starts again).
class KOSHashTableIterator {
 public:
  explicit KOSHashTableIterator(const KOSHashTable& iTable) : _table(iTable) {}
  // The next element, or null after the last one.
  void* Next();
  // Back to the first element.
  void Reset();

 private:
  const KOSHashTable& _table;
  std::size_t _bucket = 0;
  std::size_t _index = 0;
};
