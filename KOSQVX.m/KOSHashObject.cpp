/*
 * Maps pointer keys to pointer values by storing heap-allocated Pair records in the underlying
 * KOSHashTable. Lookups pass the table a stack Pair that carries only the key, since hashing and
 * comparing ignore the value. Keys are matched by address, not by content, and the values are not
 * owned here. Begin must precede Next, and the two share one cursor per object.
 */
#include "KOSHashObject.h"

#include <cstdint>

#include "KOSFatalCheck.h"

namespace {

struct Pair {
  void* key;
  void* value;
};

unsigned int HashPair(void* iElement)
{
  auto* value = static_cast<Pair*>(iElement);
  if (!value || !value->key) KOSFatalCheckFailed("NULL != value", __FILE__, __LINE__);
  // The cast may drop the upper half of a 64-bit address; keys that then collide are still told
  // apart by ComparePairs.
  return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(value->key));
}

int ComparePairs(void* iElement1, void* iElement2)
{
  auto* value1 = static_cast<Pair*>(iElement1);
  auto* value2 = static_cast<Pair*>(iElement2);
  if (!value1 || !value2) KOSFatalCheckFailed("NULL != value1 && NULL != value2", __FILE__, __LINE__);
  return value1->key == value2->key ? 0 : 1;
}

}  // namespace

KOSHashObject::KOSHashObject(int iSize) : KOSHashTable(iSize, HashPair, ComparePairs) {}

KOSHashObject::~KOSHashObject()
{
  RemoveAll();
  delete _iterator;
}

int KOSHashObject::Insert(void* iKey, void* iValue)
{
  if (!iKey) return 1;
  auto* pair = new Pair{iKey, iValue};
  if (KOSHashTable::Insert(pair)) return 1;
  delete pair;
  return 0;
}

int KOSHashObject::Put(void* iKey, void* iValue)
{
  if (!iKey) return 0;
  Pair probe{iKey, nullptr};
  if (auto* found = static_cast<Pair*>(Locate(&probe))) {
    found->value = iValue;
    // 2 reports a replacement; the old value is overwritten without being freed.
    return 2;
  }
  return Insert(iKey, iValue);
}

void* KOSHashObject::Get(void* iKey) const
{
  if (!iKey) return nullptr;
  Pair probe{iKey, nullptr};
  auto* found = static_cast<Pair*>(Locate(&probe));
  return found ? found->value : nullptr;
}

void* KOSHashObject::RemoveValue(void* iKey)
{
  if (!iKey) return nullptr;
  Pair probe{iKey, nullptr};
  auto* found = static_cast<Pair*>(Remove(&probe));
  if (!found) return nullptr;
  void* value = found->value;
  delete found;
  return value;
}

void KOSHashObject::Begin()
{
  if (!_iterator) _iterator = new KOSHashTableIterator(*this);
  _iterator->Reset();
}

int KOSHashObject::Next(void*& oKey, void*& oValue)
{
  if (!_iterator) return 0;
  auto* pair = static_cast<Pair*>(_iterator->Next());
  if (!pair) return 0;
  oKey = pair->key;
  oValue = pair->value;
  return 1;
}

void KOSHashObject::RemoveAll()
{
  // The pairs are freed while the table can still be walked.
  KOSHashTableIterator all(*this);
  while (void* pair = all.Next()) delete static_cast<Pair*>(pair);
  KOSHashTable::RemoveAll();
  if (_iterator) _iterator->Reset();
}
