#pragma once

#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

// A set of unique values in insertion order (std::hash and == of T). Not
// thread-safe.
template <typename T, typename Hash = std::hash<T>>
class KOSPlxOSet {
 public:
  int Size() const { return static_cast<int>(_items.size()); }
  bool IsEmpty() const { return _items.empty(); }
  // Adds iValue unless present; true when added.
  bool Add(const T& iValue)
  {
    if (_index.count(iValue)) return false;
    _index.emplace(iValue, _items.size());
    _items.push_back(iValue);
    return true;
  }
  bool Contains(const T& iValue) const { return _index.count(iValue) != 0; }
  // true when it was there; later values keep their order.
  bool Remove(const T& iValue)
  {
    auto it = _index.find(iValue);
    if (it == _index.end()) return false;
    _items.erase(_items.begin() + static_cast<std::ptrdiff_t>(it->second));
    _index.clear();
    for (std::size_t i = 0; i < _items.size(); ++i) _index.emplace(_items[i], i);
    return true;
  }
  void RemoveAll()
  {
    _items.clear();
    _index.clear();
  }
  // The value at a 1-based position in insertion order.
  const T& operator[](int iPosition) const { return _items[static_cast<std::size_t>(iPosition) - 1]; }

  auto begin() const { return _items.begin(); }
  auto end() const { return _items.end(); }

 private:
  std::vector<T> _items;
  std::unordered_map<T, std::size_t, Hash> _index;
};
