#pragma once

#include <functional>
#include <map>
#include <utility>

// A map kept in ascending key order (operator< of K, or Less). Not
// thread-safe.
template <typename K, typename V, typename Less = std::less<K>>
class KOSPlxOMap {
 public:
  int Size() const { return static_cast<int>(_items.size()); }
  bool IsEmpty() const { return _items.empty(); }
  // Adds or replaces; true when the key was new.
  bool Put(const K& iKey, V iValue)
  {
    auto [it, added] = _items.try_emplace(iKey, std::move(iValue));
    if (!added) it->second = std::move(iValue);
    return added;
  }
  // The value under iKey, or null.
  const V* Get(const K& iKey) const
  {
    auto it = _items.find(iKey);
    return it == _items.end() ? nullptr : &it->second;
  }
  V* Get(const K& iKey)
  {
    auto it = _items.find(iKey);
    return it == _items.end() ? nullptr : &it->second;
  }
  bool Contains(const K& iKey) const { return _items.count(iKey) != 0; }
  bool Remove(const K& iKey) { return _items.erase(iKey) != 0; }
  void RemoveAll() { _items.clear(); }

  // Pairs (key, value) in key order.
  auto begin() const { return _items.begin(); }
  auto end() const { return _items.end(); }
  auto begin() { return _items.begin(); }
  auto end() { return _items.end(); }

 private:
  std::map<K, V, Less> _items;
};
