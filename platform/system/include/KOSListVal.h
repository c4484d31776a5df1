#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "KOSUnicodeString.h"

// An ordered list of values, copied in and out. Positions are 0-based and
// must lie inside the list. Not thread-safe: a list shared between threads
// needs the caller's lock.
template <class T>
class KOSListVal {
 public:
  KOSListVal() = default;
  KOSListVal(std::initializer_list<T> iValues) : _values(iValues) {}

  int Size() const { return static_cast<int>(_values.size()); }
  bool IsEmpty() const { return _values.empty(); }
  void Append(T iValue) { _values.push_back(std::move(iValue)); }
  // Appends every value of iOther, in order.
  void Append(const KOSListVal& iOther) { _values.insert(_values.end(), iOther._values.begin(), iOther._values.end()); }
  void RemoveAll() { _values.clear(); }

  const T& operator[](int iIndex) const { return _values[static_cast<std::size_t>(iIndex)]; }
  T& operator[](int iIndex) { return _values[static_cast<std::size_t>(iIndex)]; }
  auto begin() const { return _values.begin(); }
  auto end() const { return _values.end(); }
  auto begin() { return _values.begin(); }
  auto end() { return _values.end(); }

  friend bool operator==(const KOSListVal& a, const KOSListVal& b) { return a._values == b._values; }

 private:
  std::vector<T> _values;
};

// A list of pointers that it does not own: whoever fills it says who frees them.
template <class T>
using KOSListPtr = KOSListVal<T*>;

// The system's Boolean: 0 or 1 in one byte.
using KOSBoolean = unsigned char;

using KOSListValKOSUnicodeString = KOSListVal<KOSUnicodeString>;
using KOSListValKOSBoolean = KOSListVal<KOSBoolean>;
// The raw collections of plain numbers.
using KOSRawCollint = KOSListVal<int>;
using KOSRawColldouble = KOSListVal<double>;
