/*
 * Keeps an array in insertion order in step with an index: an element enters or leaves the array
 * only when the index accepts or removes it.
 */
#include "KOSSysSimpleHashTable.h"

#include <algorithm>

int KOSSysSimpleHashTable::Insert(void* iElement)
{
  if (_index.Insert(iElement) != 1) return 0;
  _slots.push_back(iElement);
  return 1;
}

void* KOSSysSimpleHashTable::Remove(void* iElement)
{
  void* removed = _index.Remove(iElement);
  if (removed) _slots.erase(std::find(_slots.begin(), _slots.end(), removed));
  return removed;
}

void KOSSysSimpleHashTable::RemoveAll()
{
  _index.RemoveAll();
  _slots.clear();
}
