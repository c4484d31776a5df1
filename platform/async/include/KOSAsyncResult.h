#pragma once

#include <utility>
#include <variant>

#include "KOSFatalCheck.h"

// The value of a future that carries nothing.
struct KOSAsyncNothing {};

// What a future settles with: either a value or an error, never both (the
// two may be of one type).
template <typename T, typename E>
class KOSAsyncResult {
 public:
  static KOSAsyncResult Value(T iValue) { return KOSAsyncResult(std::in_place_index<0>, std::move(iValue)); }
  static KOSAsyncResult Error(E iError) { return KOSAsyncResult(std::in_place_index<1>, std::move(iError)); }

  bool IsValue() const { return _v.index() == 0; }
  bool IsError() const { return _v.index() == 1; }
  // Asking for the side that is not there is a fatal check.
  T& GetValue()
  {
    KOS_FATAL_CHECK(IsValue());
    return std::get<0>(_v);
  }
  E& GetError()
  {
    KOS_FATAL_CHECK(IsError());
    return std::get<1>(_v);
  }

 private:
  template <std::size_t I, typename A>
  KOSAsyncResult(std::in_place_index_t<I> iWhich, A&& iArg) : _v(iWhich, std::forward<A>(iArg))
  {
  }
  std::variant<T, E> _v;
};
