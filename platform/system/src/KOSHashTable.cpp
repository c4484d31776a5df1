/*
 * Stores the caller's pointers in a chained hash table, using hash and compare functions that the
 * caller supplies. Insert, lookup and removal choose a bucket by the same mixed hash and scan it
 * in order. The table does not free elements, and the iterator walks the live buckets by position.
 */
#include "KOSHashTable.h"

namespace {

// Callers often hash pointers, whose low bits are always zero: mix the bits
// before taking the bucket.
std::size_t Mix(unsigned int iHash)
{
  iHash ^= iHash >> 16;
  iHash *= 0x85EBCA6Bu;
  iHash ^= iHash >> 13;
  iHash *= 0xC2B2AE35u;
  iHash ^= iHash >> 16;
  return iHash;
}

}  // namespace

KOSHashTable::KOSHashTable(int iSize, HashFunction iHash, CompareFunction iCompare)
    : _hash(iHash), _compare(iCompare), _buckets(iSize > 0 ? static_cast<std::size_t>(iSize) : 1)
{
}

std::vector<void*>& KOSHashTable::BucketOf(void* iElement) { return _buckets[Mix(_hash(iElement)) % _buckets.size()]; }

const std::vector<void*>& KOSHashTable::BucketOf(void* iElement) const
{
  return _buckets[Mix(_hash(iElement)) % _buckets.size()];
}

int KOSHashTable::Insert(void* iElement)
{
  // Null and an element equal to a stored one are both refused with 0.
  if (!iElement || Locate(iElement)) return 0;
  // Growing comes before the bucket is chosen, since it changes the modulus. With 4 buckets, the
  // ninth element triggers the step to 8.
  if (static_cast<std::size_t>(_size) >= 2 * _buckets.size()) Grow();
  BucketOf(iElement).push_back(iElement);
  ++_size;
  return 1;
}

void* KOSHashTable::Locate(void* iElement) const
{
  if (!iElement) return nullptr;
  for (void* e : BucketOf(iElement))
    if (_compare(e, iElement) == 0) return e;
  return nullptr;
}

void* KOSHashTable::Remove(void* iElement)
{
  if (!iElement) return nullptr;
  std::vector<void*>& bucket = BucketOf(iElement);
  for (auto it = bucket.begin(); it != bucket.end(); ++it)
    if (_compare(*it, iElement) == 0) {
      void* found = *it;
      bucket.erase(it);
      --_size;
      return found;
    }
  return nullptr;
}

void KOSHashTable::RemoveAll()
{
  for (auto& bucket : _buckets) bucket.clear();
  _size = 0;
}

void KOSHashTable::Grow()
{
  std::vector<std::vector<void*>> old(_buckets.size() * 2);
  // After the swap BucketOf works on the larger table, so each element is placed anew.
  old.swap(_buckets);
  for (auto& bucket : old)
    for (void* e : bucket) BucketOf(e).push_back(e);
}

void* KOSHashTableIterator::Next()
{
  const auto& buckets = _table._buckets;
  while (_bucket < buckets.size()) {
    // Removing an element shifts the later ones in its bucket down, so a removal during iteration
    // can make this skip one.
    if (_index < buckets[_bucket].size()) return buckets[_bucket][_index++];
    ++_bucket;
    _index = 0;
  }
  return nullptr;
}

void KOSHashTableIterator::Reset()
{
  _bucket = 0;
  _index = 0;
}
