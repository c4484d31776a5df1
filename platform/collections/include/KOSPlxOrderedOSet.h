#pragma once

#include <functional>
#include <set>

// A set of unique values kept in ascending order (operator< of T, or Less).
// Not thread-safe.
template <typename T, typename Less = std::less<T>>
class KOSPlxOrderedOSet {
 public:
  int Size() const { return static_cast<int>(_items.size()); }
  bool IsEmpty() const { return _items.empty(); }
  // Adds iValue unless an equal one is present; true when added.
  bool Add(const T& iValue) { return _items.insert(iValue).second; }
  bool Contains(const T& iValue) const { return _items.count(iValue) != 0; }
  bool Remove(const T& iValue) { return _items.erase(iValue) != 0; }
  void RemoveAll() { _items.clear(); }

  auto begin() const { return _items.begin(); }
  auto end() const { return _items.end(); }

 private:
  std::set<T, Less> _items;
};
