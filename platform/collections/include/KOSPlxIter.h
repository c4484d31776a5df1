#pragma once

#include <utility>
#include <vector>

#include "KOSPlxSR.h"

// A forward iterator over shared objects, holding a counted reference on each
// (a snapshot: later changes to the source do not show). Not thread-safe.
template <typename T>
class KOSPlxIter {
 public:
  KOSPlxIter() = default;
  explicit KOSPlxIter(std::vector<KOSPlxSR<T>> iItems) : _items(std::move(iItems)) {}

  void Add(T* iObject) { _items.emplace_back(iObject); }
  int Size() const { return static_cast<int>(_items.size()); }
  // The next object (no new reference), or null after the last.
  T* Next() { return _next < _items.size() ? _items[_next++].get() : nullptr; }
  // Back to the first object.
  void Reset() { _next = 0; }

  auto begin() const { return _items.begin(); }
  auto end() const { return _items.end(); }

 private:
  std::vector<KOSPlxSR<T>> _items;
  std::size_t _next = 0;
};
