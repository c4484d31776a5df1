#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "KOSFatalCheck.h"

// A growable array of values. Positions run from 1 to Size(), for operator[]
// as for every operation; a position outside that range is a programming
// error and ends the process through the fatal check. Not thread-safe: an
// array shared between threads needs the caller's lock.
template <typename T>
class KOSPlxArray {
 public:
  KOSPlxArray() = default;
  KOSPlxArray(std::initializer_list<T> iValues) : _items(iValues) {}
  explicit KOSPlxArray(std::vector<T> iValues) : _items(std::move(iValues)) {}

  int Size() const { return static_cast<int>(_items.size()); }
  bool IsEmpty() const { return _items.empty(); }

  const T& operator[](int iPosition) const { return _items[_Index(iPosition)]; }
  T& operator[](int iPosition) { return _items[_Index(iPosition)]; }

  void Append(const T& iValue) { _items.push_back(iValue); }
  void Append(T&& iValue) { _items.push_back(std::move(iValue)); }
  void Append(const KOSPlxArray& iOther) { _items.insert(_items.end(), iOther._items.begin(), iOther._items.end()); }
  // Inserts so that iValue is at iPosition (1..Size()+1).
  void InsertAt(int iPosition, T iValue)
  {
    KOS_FATAL_CHECK(iPosition >= 1 && iPosition <= Size() + 1);
    _items.insert(_items.begin() + (iPosition - 1), std::move(iValue));
  }
  // Position (1-based) of the first element equal to iValue, 0 when none.
  int Locate(const T& iValue) const
  {
    auto it = std::find(_items.begin(), _items.end(), iValue);
    return it == _items.end() ? 0 : static_cast<int>(it - _items.begin()) + 1;
  }
  // Removes the element at iPosition; later ones move down.
  void RemovePosition(int iPosition) { _items.erase(_items.begin() + static_cast<std::ptrdiff_t>(_Index(iPosition))); }
  // Removes the first element equal to iValue; its former position, 0 when none.
  int RemoveValue(const T& iValue)
  {
    const int at = Locate(iValue);
    if (at) RemovePosition(at);
    return at;
  }
  void RemoveAll() { _items.clear(); }
  // New elements are value-initialised.
  void Resize(int iSize) { _items.resize(static_cast<std::size_t>(std::max(iSize, 0))); }
  void Reserve(int iCapacity) { _items.reserve(static_cast<std::size_t>(std::max(iCapacity, 0))); }
  // Stable sort, by operator< or the given order.
  template <typename Less = std::less<T>>
  void Sort(Less iLess = Less())
  {
    std::stable_sort(_items.begin(), _items.end(), iLess);
  }

  auto begin() const { return _items.begin(); }
  auto end() const { return _items.end(); }
  auto begin() { return _items.begin(); }
  auto end() { return _items.end(); }
  const std::vector<T>& Items() const { return _items; }

  friend bool operator==(const KOSPlxArray& a, const KOSPlxArray& b) { return a._items == b._items; }

 private:
  std::size_t _Index(int iPosition) const
  {
    KOS_FATAL_CHECK(iPosition >= 1 && iPosition <= Size());
    return static_cast<std::size_t>(iPosition) - 1;
  }

  std::vector<T> _items;
};
