/*
 * Implements a variant value that holds scalars directly in a union and keeps strings, UUIDs, byte
 * buffers, lists and maps in reference-counted parts. Copies may share such a part, so list and
 * map writes first go through A::Mutable, which clones a part that has other owners; taking the
 * copy of an argument before that call is what keeps nested and self-referring writes correct.
 * Typed reads demand the exact kind, while Coerce converts between kinds. Compare and Hash must be
 * changed together, because values that compare equal, such as Int 2 and Double 2.0, have to hash
 * alike.
 */
#include "KOSPlxAny.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

using Pair = KOSPlxAnyMapItems::Pair;

using KOSPlxAnyDetail::BytesRep;
using KOSPlxAnyDetail::ListRep;
using KOSPlxAnyDetail::StringRep;
using KOSPlxAnyDetail::UuidRep;

// Keys are interned, so a lookup compares pointers: small maps scan, larger
// ones keep an index from key entry to position.
struct MapRep : KOSPlxAnyRep {
  // Maps with fewer pairs than this are scanned. The index is either empty or covers the whole of
  // items, and FindPair relies on that to choose its path.
  static constexpr std::size_t kIndexFrom = 12;
  MapRep() = default;
  // The base is default-constructed so that the clone does not inherit the reference count of the
  // original. The index can be copied as it is, because positions are the same in the copied
  // vector and the key entries are shared.
  MapRep(const MapRep& iOther) : KOSPlxAnyRep(), items(iOther.items), index(iOther.index) {}

  std::vector<Pair, KOSPlxAnyPool::Allocator<Pair>> items;
  // Maps a key entry to its place in items, counted from 0. Erasing a pair shifts the places after
  // it, so a removal must rebuild the index.
  std::unordered_map<const KOSPlxKeyStringEntry*, std::uint32_t> index;  // empty below kIndexFrom
};

// Reaches the private parts of the variant and of key strings.
struct KOSPlxAnyAccess {
  static const KOSPlxKeyStringEntry* Entry(const KOSPlxKeyString& iKey) { return iKey._entry; }
  static KOSPlxKeyString Key(const KOSPlxKeyStringEntry* iEntry) { return KOSPlxKeyString(iEntry); }

  // Unchecked cast: the caller must already have matched the kind of the variant to R.
  template <typename R>
  static R* Rep(const KOSPlxAny& iAny)
  {
    return static_cast<R*>(iAny._u.rep);
  }
  // Hands iRep over to ioAny without adding a reference. The new value is built aside and swapped
  // in, so the old content is released when out goes out of scope, after ioAny already holds its
  // new part.
  static void SetRep(KOSPlxAny& ioAny, std::uint8_t iKind, std::uint8_t iExt, KOSPlxAnyRep* iRep)
  {
    KOSPlxAny out;
    out._kind = iKind;
    out._ext = iExt;
    out._u.rep = iRep;
    out.Swap(ioAny);
  }
  // The list or map of ioAny, made private to it first when shared.
  template <typename R>
  static R* Mutable(KOSPlxAny& ioAny)
  {
    R* rep = Rep<R>(ioAny);
    // A count of 1 means this variant is the sole owner and may write in place. Pointers into the
    // part taken before this call may refer to the shared original afterwards, so look elements up
    // again in the returned part.
    if (rep->refs.load(std::memory_order_acquire) == 1) return rep;
    R* copy = new R(*rep);
    SetRep(ioAny, ioAny._kind, ioAny._ext, copy);  // drops the shared one
    return copy;
  }
  static std::uint8_t& Ext(KOSPlxAny& ioAny) { return ioAny._ext; }
  static const auto& U(const KOSPlxAny& iAny) { return iAny._u; }
  static int Aux(const KOSPlxAny& iAny) { return iAny._aux; }
};

using A = KOSPlxAnyAccess;

namespace {

// The last owner frees without a read-modify-write: while it is the only
// variant holding the part, no other thread can take a reference to it.
template <typename R>
void Release(KOSPlxAnyRep* iRep)
{
  // When two owners release at once, both may load 2; fetch_sub then returns 1 to just one of
  // them, and that one deletes.
  if (iRep->refs.load(std::memory_order_acquire) == 1 || iRep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete static_cast<R*>(iRep);
}


// Reduces the result of a foreign comparison to -1, 0 or 1, so Compare has one range of results.
int Sign(int v) { return (v > 0) - (v < 0); }

template <typename T>
int Cmp3(const T& a, const T& b) { return (a > b) - (a < b); }

// Exact comparison of an integer with a double; NaN sorts after all numbers.
int CompareIntDouble(std::int64_t i, double d)
{
  if (std::isnan(d)) return -1;
  // The two range tests must precede the cast below, which is undefined for values outside int64.
  // The upper test uses >= because the largest int64 has no exact double; the nearest one above it
  // is 2^63.
  if (d < -9223372036854775808.0) return 1;
  if (d >= 9223372036854775808.0) return -1;
  const double t = std::trunc(d);
  const auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return Cmp3(i, ti);
  // The whole parts are equal, so the fraction decides: 2 against 2.5 leaves 0.5 and gives -1,
  // while -2 against -2.5 leaves -0.5 and gives 1.
  return Cmp3(0.0, d - t);
}

int CompareDoubles(double a, double b)
{
  const bool na = std::isnan(a), nb = std::isnan(b);
  // With a NaN on either side the flags are compared instead: two NaNs are equal, and a NaN is
  // greater than a number. This gives a total order, which plain < and > would not.
  if (na || nb) return Cmp3(na, nb);
  return Cmp3(a, b);
}

bool IsNumberKind(int k) { return k == KOSPlxKind::Int || k == KOSPlxKind::Int64 || k == KOSPlxKind::Double; }

// Order between values of different kinds. The three number kinds share a rank because they
// compare by value; each other kind named here has a rank of its own.
int Rank(int iKind)
{
  switch (iKind) {
    case KOSPlxKind::Void: return 0;
    case KOSPlxKind::Boolean: return 1;
    case KOSPlxKind::Int:
    case KOSPlxKind::Int64:
    case KOSPlxKind::Double: return 2;
    case KOSPlxKind::String: return 3;
    case KOSPlxKind::Identifier: return 4;
    case KOSPlxKind::Extended: return 5;
    case KOSPlxKind::Uuid: return 6;
    case KOSPlxKind::Bytes: return 7;
    case KOSPlxKind::List: return 8;
    case KOSPlxKind::Map: return 9;
    default: return 10;  // Object
  }
}

std::int64_t IntValue(const KOSPlxAny& iAny)
{
  return iAny.GetKind() == KOSPlxKind::Int ? A::U(iAny).i : A::U(iAny).l;
}

// Spreads 64 bits and folds them to 32, so that inputs differing only in their high half, as the
// list and map hashes build them, still tend to give different results.
std::uint32_t Mix(std::uint64_t x)
{
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

std::uint32_t HashBytes(const std::uint8_t* p, std::size_t n)
{
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Map pairs in key-text order.
std::vector<const Pair*> SortedPairs(const MapRep* iRep)
{
  // Holds pointers into the items of the map, so the result is usable only while that map is
  // unchanged.
  std::vector<const Pair*> out;
  out.reserve(iRep->items.size());
  for (const Pair& p : iRep->items) out.push_back(&p);
  // Sorts by key text, not by entry address, so two maps with the same keys line up whatever order
  // the keys were added in.
  std::sort(out.begin(), out.end(), [](const Pair* a, const Pair* b) { return a->first.Compare(b->first) < 0; });
  return out;
}

bool ParseInt64(const std::string& iText, std::int64_t& oValue)
{
  const char* b = iText.data();
  const char* e = b + iText.size();
  // std::from_chars does not accept a leading plus sign, so it is skipped here.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, oValue);
  // The whole text must be consumed: "12" passes, while "12x", "12 " and an empty text fail, as
  // does a number outside int64.
  return ec == std::errc() && p == e && b != e;
}

bool ParseDouble(const std::string& iText, double& oValue)
{
  const char* b = iText.data();
  const char* e = b + iText.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, oValue);
  return ec == std::errc() && p == e && b != e;
}

std::string DoubleText(double d)
{
  char buf[64];
  // Without a precision, std::to_chars writes the shortest text that reads back to the same
  // double. A whole value gets no fraction: 2.0 becomes "2".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}

// Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN, infinities and values outside
// int64 are refused before the cast, which would be undefined for them.
bool DoubleToInt64(double d, std::int64_t& oValue)
{
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  oValue = static_cast<std::int64_t>(std::trunc(d));
  return true;
}

}  // namespace

// ---------------------------------------------------------------- lifetime

KOSPlxAny::KOSPlxAny(const char* iUTF8) : KOSPlxAny(KOSUnicodeString(iUTF8)) {}

KOSPlxAny::KOSPlxAny(std::string_view iUTF8) : KOSPlxAny(KOSUnicodeString(iUTF8)) {}

KOSPlxAny::KOSPlxAny(const KOSUnicodeString& iText) : _kind(KOSPlxKind::String) { _u.rep = new StringRep(iText); }

KOSPlxAny::KOSPlxAny(KOSUnicodeString&& iText) : _kind(KOSPlxKind::String)
{
  _u.rep = new StringRep(std::move(iText));
}

KOSPlxAny::KOSPlxAny(const KOSUuid& iUuid) : _kind(KOSPlxKind::Uuid) { _u.rep = new UuidRep(iUuid); }

KOSPlxAny::KOSPlxAny(const KOSBinary& iBytes) : _kind(KOSPlxKind::Bytes) { _u.rep = new BytesRep(iBytes); }

// Gives up the reference held by the variant, choosing the concrete type by kind so that delete
// runs the right destructor. It leaves _kind and the union as they were, so the caller must
// overwrite them before the variant is used or dropped again.
void KOSPlxAny::_Drop()
{
  switch (_kind) {
    case KOSPlxKind::String: Release<StringRep>(_u.rep); break;
    case KOSPlxKind::Bytes: Release<BytesRep>(_u.rep); break;
    case KOSPlxKind::Uuid: Release<UuidRep>(_u.rep); break;
    case KOSPlxKind::List: Release<ListRep>(_u.rep); break;
    case KOSPlxKind::Map: Release<MapRep>(_u.rep); break;
    case KOSPlxKind::Object: _u.obj->Release(); break;
    default: break;
  }
}

HRESULT KOSPlxAny::BuildDefaultValue(int iKind, bool iIsList, int iExtendedKind)
{
  auto isKindCode = [](int k) {
    switch (k) {
      case KOSPlxKind::Int: case KOSPlxKind::Double: case KOSPlxKind::Bytes: case KOSPlxKind::Boolean:
      case KOSPlxKind::String: case KOSPlxKind::List: case KOSPlxKind::Text2: case KOSPlxKind::Void:
      case KOSPlxKind::Extended: case KOSPlxKind::Int64: case KOSPlxKind::Uuid: case KOSPlxKind::Time:
      case KOSPlxKind::Enum: case KOSPlxKind::Binary: case KOSPlxKind::Identifier: case KOSPlxKind::Object:
      case KOSPlxKind::Map: return true;
      default: return false;
    }
  };
  // Both codes are checked before anything is changed, even where iExtendedKind is not used later,
  // so a failing call leaves the variant as it was.
  if (!isKindCode(iKind) || !isKindCode(iExtendedKind)) return E_INVALIDARG;
  if (iIsList || iKind == KOSPlxKind::List) {
    // Picks the element kind of the list: (Int, true, Void) gives a list typed Int, and (List,
    // true, String) gives one typed String.
    const int element = (iKind == KOSPlxKind::List || iKind == KOSPlxKind::Void) ? iExtendedKind : iKind;
    A::SetRep(*this, KOSPlxKind::List, static_cast<std::uint8_t>(element), new ListRep);
    return S_OK;
  }
  switch (iKind) {
    case KOSPlxKind::Int: SetInt(0); break;
    case KOSPlxKind::Double: SetDouble(0.0); break;
    case KOSPlxKind::Boolean: SetBoolean(0); break;
    case KOSPlxKind::Int64: SetInt64(0); break;
    case KOSPlxKind::String: *this = KOSPlxAny(KOSUnicodeString()); break;
    case KOSPlxKind::Uuid: SetUuid(KOSUuid::Null()); break;
    case KOSPlxKind::Bytes:
    case KOSPlxKind::Binary: SetBytes(KOSBinary()); break;
    case KOSPlxKind::Identifier: SetKeyString(KOSPlxKeyString()); break;
    case KOSPlxKind::Map: MakeEmptyMap(); break;
    case KOSPlxKind::Enum:
    case KOSPlxKind::Extended: SetEnum(0, KOSPlxKeyString()); break;
    case KOSPlxKind::Void:
      Unset();
      // An unset variant still remembers an extended kind; Resize, Reserve and MakeList use it as
      // the element kind when they turn the variant into a list.
      _ext = static_cast<std::uint8_t>(iExtendedKind);
      break;
    default:  // Time, Text2, Object: no value of its own
      Unset();
      _ext = static_cast<std::uint8_t>(iKind);
      break;
  }
  return S_OK;
}

void KOSPlxAny::MakeEmptyMap() { A::SetRep(*this, KOSPlxKind::Map, KOSPlxKind::Void, new MapRep); }

// Moves the values out of the range, whose elements should not be relied on afterwards. The list
// is given element kind Void, whatever the values are.
KOSPlxAny KOSPlxAny::FromElements(KOSPlxAny* iBegin, KOSPlxAny* iEnd)
{
  auto* rep = new ListRep;
  rep->items.reserve(static_cast<std::size_t>(iEnd - iBegin));
  for (KOSPlxAny* at = iBegin; at != iEnd; ++at) rep->items.emplace_back(std::move(*at));
  KOSPlxAny list;
  A::SetRep(list, KOSPlxKind::List, KOSPlxKind::Void, rep);
  return list;
}

// ---------------------------------------------------------------- writes

void KOSPlxAny::SetBoolean(unsigned char iValue)
{
  Unset();
  _kind = KOSPlxKind::Boolean;
  // The byte is kept as given, and TryGetBoolean reports true for 1 alone.
  _u.b = iValue;
}

void KOSPlxAny::SetBytes(const void* iBytes, std::size_t iLength) { *this = KOSPlxAny(KOSBinary(iBytes, iLength)); }

void KOSPlxAny::SetEnum(int iValue, const KOSPlxKeyString& iKey)
{
  Unset();
  _kind = KOSPlxKind::Extended;
  // An enum is stored as kind Extended with Enum as its extended kind, so GetKind does not tell it
  // apart; TryGetEnum tests both fields.
  _ext = KOSPlxKind::Enum;
  _aux = iValue;
  _u.key = iKey._entry;
}

void KOSPlxAny::SetObject(KOSPlxSharable* iObject)
{
  Unset();
  // Null leaves the variant unset, so that kind Object implies a pointer that _Drop, Compare and
  // Hash can use without a test.
  if (!iObject) return;
  iObject->AddRef();
  _kind = KOSPlxKind::Object;
  _u.obj = iObject;
}

// ---------------------------------------------------------------- reads

#define KOS_TRYGET(kindCode, expr) \
  if (_kind != (kindCode)) return KOS_E_WRONG_KIND; \
  oValue = (expr); \
  return S_OK

// These typed reads never convert: an Int variant fails here although its value would fit. On a
// wrong kind the output is not touched.
HRESULT KOSPlxAny::TryGetInt64(long long& oValue) const { KOS_TRYGET(KOSPlxKind::Int64, _u.l); }
HRESULT KOSPlxAny::TryGetBoolean(bool& oValue) const { KOS_TRYGET(KOSPlxKind::Boolean, _u.b == 1); }
HRESULT KOSPlxAny::TryGetString(KOSUnicodeString& oValue) const
{
  KOS_TRYGET(KOSPlxKind::String, A::Rep<StringRep>(*this)->value);
}
HRESULT KOSPlxAny::TryGetKeyString(KOSPlxKeyString& oValue) const
{
  KOS_TRYGET(KOSPlxKind::Identifier, KOSPlxKeyString(_u.key));
}
HRESULT KOSPlxAny::TryGetUuid(KOSUuid& oValue) const { KOS_TRYGET(KOSPlxKind::Uuid, A::Rep<UuidRep>(*this)->value); }
HRESULT KOSPlxAny::TryGetBytes(KOSBinary& oValue) const
{
  KOS_TRYGET(KOSPlxKind::Bytes, A::Rep<BytesRep>(*this)->value);
}
HRESULT KOSPlxAny::TryGetObject(KOSPlxSR<KOSPlxSharable>& oValue) const
{
  // The caller receives a counted reference of its own, so the object outlives a later change of
  // this variant.
  KOS_TRYGET(KOSPlxKind::Object, KOSPlxSR<KOSPlxSharable>(_u.obj));
}
#undef KOS_TRYGET

HRESULT KOSPlxAny::TryGetEnum(int& oValue, KOSPlxKeyString& oKey) const
{
  if (_kind != KOSPlxKind::Extended || _ext != KOSPlxKind::Enum) return KOS_E_WRONG_KIND;
  oValue = _aux;
  oKey = KOSPlxKeyString(_u.key);
  return S_OK;
}

// ---------------------------------------------------------------- coercion

HRESULT KOSPlxAny::Coerce(int iKind)
{
  // Works in two steps: the current value is first expressed as integer, double and text where it
  // can be, then the target kind takes the form it needs. Each failure returns before the variant
  // is written, so it keeps its old value.
  if (_kind == iKind) return S_OK;
  std::int64_t asInt = 0;
  double asDouble = 0.0;
  bool haveInt = false, haveDouble = false;
  std::string text;
  bool haveText = false;
  switch (_kind) {
    case KOSPlxKind::Int:
    case KOSPlxKind::Int64:
      asInt = IntValue(*this);
      haveInt = true;
      asDouble = static_cast<double>(asInt);
      haveDouble = true;
      text = std::to_string(asInt);
      haveText = true;
      break;
    case KOSPlxKind::Boolean:
      asInt = _u.b;
      haveInt = haveDouble = true;
      asDouble = static_cast<double>(asInt);
      text = _u.b ? "true" : "false";
      haveText = true;
      break;
    case KOSPlxKind::Double:
      asDouble = _u.d;
      haveDouble = true;
      // A double yields an integer by truncation, but a string must spell one: Double 1.5 coerces
      // to Int 1, while the string "1.5" coerces to Double and fails for Int.
      haveInt = DoubleToInt64(_u.d, asInt);
      text = DoubleText(_u.d);
      haveText = !text.empty();
      break;
    case KOSPlxKind::String:
    case KOSPlxKind::Identifier:
      text = _kind == KOSPlxKind::String ? A::Rep<StringRep>(*this)->value.ConvertToUTF8()
                                         : KOSPlxKeyString(_u.key).GetUTF8();
      haveText = true;
      haveInt = ParseInt64(text, asInt);
      haveDouble = ParseDouble(text, asDouble);
      break;
    case KOSPlxKind::Uuid:
      text = A::Rep<UuidRep>(*this)->value.ToString();
      haveText = true;
      break;
    default: break;
  }
  switch (iKind) {
    case KOSPlxKind::Int:
      // Guards the narrowing cast below: 3000000000 fits Int64 but is refused for Int.
      if (!haveInt || asInt < std::numeric_limits<int>::min() || asInt > std::numeric_limits<int>::max())
        return KOS_E_WRONG_KIND;
      SetInt(static_cast<int>(asInt));
      return S_OK;
    case KOSPlxKind::Int64:
      if (!haveInt) return KOS_E_WRONG_KIND;
      SetInt64(asInt);
      return S_OK;
    case KOSPlxKind::Double:
      if (!haveDouble) return KOS_E_WRONG_KIND;
      SetDouble(asDouble);
      return S_OK;
    case KOSPlxKind::Boolean:
      // Text becomes a boolean by exact spelling, not by value: the string "2" is refused,
      // although the number 2 becomes true.
      if (_kind == KOSPlxKind::String || _kind == KOSPlxKind::Identifier) {
        if (text == "true" || text == "1") SetBoolean(1);
        else if (text == "false" || text == "0") SetBoolean(0);
        else return KOS_E_WRONG_KIND;
        return S_OK;
      }
      if (!haveDouble) return KOS_E_WRONG_KIND;
      SetBoolean(asDouble != 0.0 ? 1 : 0);
      return S_OK;
    case KOSPlxKind::String:
      if (!haveText) return KOS_E_WRONG_KIND;
      *this = KOSPlxAny(KOSUnicodeString(text));
      return S_OK;
    case KOSPlxKind::Identifier:
      // A number or boolean has a text form too, but does not become a key directly; coerce it to
      // String first.
      if (_kind != KOSPlxKind::String) return KOS_E_WRONG_KIND;
      // The key string is complete before SetKeyString replaces the string part it was read from.
      SetKeyString(KOSPlxKeyString(A::Rep<StringRep>(*this)->value));
      return S_OK;
    default: return KOS_E_WRONG_KIND;
  }
}

// ---------------------------------------------------------------- lists

HRESULT KOSPlxAny::Set(int iPosition, const KOSPlxAny& iValue)
{
  if (_kind != KOSPlxKind::List) return E_INVALIDARG;
  if (iPosition < 1 || iPosition > Size()) return E_INVALIDARG;
  KOSPlxAny copy(iValue);  // iValue may live inside this list
  // Because copy holds a reference, setting a list into itself makes the part shared, so Mutable
  // clones it and the element keeps the old list instead of forming a cycle.
  A::Mutable<ListRep>(*this)->items[static_cast<std::size_t>(iPosition) - 1] = std::move(copy);
  return S_OK;
}

namespace {

// Turns a non-list variant into a list: Void into an empty list of its
// extended kind, another value into a list of itself, typed as iNext when
// both kinds agree.
void MakeList(KOSPlxAny& ioAny, int iNextKind)
{
  if (ioAny.IsList()) return;
  if (ioAny.IsUnset()) {
    ioAny.BuildDefaultValue(KOSPlxKind::List, true, ioAny.GetExtendedKind());
    return;
  }
  // The value is moved out first, since building the list overwrites ioAny. Int 5 followed by an
  // Int gives a list typed Int starting with 5; followed by a String, the same value starts a list
  // typed Void.
  KOSPlxAny self(std::move(ioAny));
  const int element = self.GetKind() == iNextKind ? self.GetKind() : KOSPlxKind::Void;
  ioAny.BuildDefaultValue(KOSPlxKind::List, true, element);
  ioAny.Append(std::move(self));
}

}  // namespace

HRESULT KOSPlxAny::Append(KOSPlxAny&& iValue)
{
  // Continues with a temporary copy, so appending the list [1] to itself gives [1, [1]].
  if (&iValue == this) return Append(KOSPlxAny(iValue));  // a list never holds itself
  if (_kind != KOSPlxKind::List) {
    KOSPlxAny value(std::move(iValue));  // iValue may be this variant
    MakeList(*this, value.GetKind());
    A::Mutable<ListRep>(*this)->items.push_back(std::move(value));
    return S_OK;
  }
  ListRep* rep = A::Mutable<ListRep>(*this);
  rep->items.push_back(std::move(iValue));
  return S_OK;
}

HRESULT KOSPlxAny::Append(const KOSPlxAny& iValue)
{
  KOSPlxAny copy(iValue);  // taken before the list may reallocate
  return Append(std::move(copy));
}

HRESULT KOSPlxAny::InsertIndex(int iPosition, const KOSPlxAny& iValue)
{
  // Size() + 1 is allowed and inserts at the end. The check comes before MakeList, so a refused
  // position does not turn the variant into a list.
  if (iPosition < 1 || iPosition > Size() + 1) return E_INVALIDARG;
  KOSPlxAny copy(iValue);
  MakeList(*this, copy.GetKind());
  auto& items = A::Mutable<ListRep>(*this)->items;
  items.insert(items.begin() + (iPosition - 1), std::move(copy));
  return S_OK;
}

HRESULT KOSPlxAny::RemoveIndex(int iPosition)
{
  if (_kind != KOSPlxKind::List || iPosition < 1 || iPosition > Size()) return E_INVALIDARG;
  auto& items = A::Mutable<ListRep>(*this)->items;
  items.erase(items.begin() + (iPosition - 1));
  return S_OK;
}

HRESULT KOSPlxAny::Resize(int iSize)
{
  if (iSize < 0) return E_INVALIDARG;
  // An unset variant becomes a list here, even for size 0. Other kinds are refused rather than
  // wrapped as Append does.
  if (_kind == KOSPlxKind::Void) BuildDefaultValue(KOSPlxKind::List, true, _ext);
  if (_kind != KOSPlxKind::List) return KOS_E_WRONG_KIND;
  KOSPlxAny filler;
  // New elements are unset but carry the element kind of the list as their extended kind: growing
  // a list typed Int adds Void values that remember Int.
  A::Ext(filler) = _ext;
  A::Mutable<ListRep>(*this)->items.resize(static_cast<std::size_t>(iSize), filler);
  return S_OK;
}

void KOSPlxAny::Reserve(int iCapacity)
{
  // More than a hint: with a positive capacity an unset variant becomes an empty list, and a
  // shared list gets its own copy. Other kinds are left alone.
  if (iCapacity <= 0) return;
  if (_kind == KOSPlxKind::Void) BuildDefaultValue(KOSPlxKind::List, true, _ext);
  if (_kind == KOSPlxKind::List) A::Mutable<ListRep>(*this)->items.reserve(static_cast<std::size_t>(iCapacity));
}

// ---------------------------------------------------------------- maps

namespace {

// Returns a pointer into items, or null when the key is absent. Adding or removing pairs may
// invalidate it.
const Pair* FindPair(const MapRep* iRep, const KOSPlxKeyStringEntry* iKey)
{
  if (!iRep->index.empty()) {
    auto it = iRep->index.find(iKey);
    return it == iRep->index.end() ? nullptr : &iRep->items[it->second];
  }
  for (const Pair& p : iRep->items)
    if (A::Entry(p.first) == iKey) return &p;
  return nullptr;
}

void Reindex(MapRep* ioRep)
{
  ioRep->index.clear();
  // A map that has shrunk below the limit is left with an empty index, which sends FindPair back
  // to scanning.
  if (ioRep->items.size() < MapRep::kIndexFrom) return;
  ioRep->index.reserve(ioRep->items.size());
  for (std::size_t i = 0; i < ioRep->items.size(); ++i)
    ioRep->index.emplace(A::Entry(ioRep->items[i].first), static_cast<std::uint32_t>(i));
}

}  // namespace

int KOSPlxAny::MapSize() const
{
  return _kind == KOSPlxKind::Map ? static_cast<int>(A::Rep<MapRep>(*this)->items.size()) : 0;
}

const KOSPlxAny* KOSPlxAny::MapFind(const KOSPlxKeyString& iKey) const
{
  if (_kind != KOSPlxKind::Map) return nullptr;
  const Pair* p = FindPair(A::Rep<MapRep>(*this), iKey._entry);
  // The pointer leads into the map itself: copy the value before the map is changed or released.
  return p ? &p->second : nullptr;
}

HRESULT KOSPlxAny::MapGetValue(const KOSPlxKeyString& iKey, KOSPlxAny& oValue) const
{
  const KOSPlxAny* value = MapFind(iKey);
  // Reached for a missing key as well as for a variant that is no map; oValue is unchanged in both
  // cases.
  if (!value) return E_FAIL;
  if (value != &oValue) oValue = *value;
  return S_OK;
}

HRESULT KOSPlxAny::MapSetValue(const KOSPlxKeyString& iKey, KOSPlxAny&& iValue)
{
  // Storing a map in itself works on a copy, so the entry holds the map as it was before the call.
  if (&iValue == this) return MapSetValue(iKey, KOSPlxAny(iValue));
  if (_kind == KOSPlxKind::Void) MakeEmptyMap();
  if (_kind != KOSPlxKind::Map) return KOS_E_WRONG_KIND;
  KOSPlxAny value(std::move(iValue));  // iValue may live inside this map
  MapRep* rep = A::Mutable<MapRep>(*this);
  if (const Pair* found = FindPair(rep, iKey._entry)) {
    // Replacing a value keeps the pair at its place, so neither the iteration order nor the index
    // changes. Casting const away is sound because Mutable has made this part private.
    const_cast<Pair*>(found)->second = std::move(value);
    return S_OK;
  }
  rep->items.emplace_back(iKey, std::move(value));
  // The 12th pair builds the index for the whole map; the 13th then adds just its own entry, with
  // position 12. Adding an entry to an index not yet built would hide the earlier keys from
  // FindPair.
  if (!rep->index.empty())
    rep->index.emplace(iKey._entry, static_cast<std::uint32_t>(rep->items.size() - 1));
  else if (rep->items.size() >= MapRep::kIndexFrom)
    Reindex(rep);
  return S_OK;
}

HRESULT KOSPlxAny::MapSetValue(const KOSPlxKeyString& iKey, const KOSPlxAny& iValue)
{
  KOSPlxAny copy(iValue);
  return MapSetValue(iKey, std::move(copy));
}

// Moves the pairs in, in the given order, without merging duplicates: of two pairs with the same
// key both are kept, and lookups find the first.
KOSPlxAny KOSPlxAny::FromPairs(Pair* iBegin, Pair* iEnd)
{
  auto* rep = new MapRep;
  rep->items.reserve(static_cast<std::size_t>(iEnd - iBegin));
  for (Pair* at = iBegin; at != iEnd; ++at) rep->items.emplace_back(std::move(*at));
  Reindex(rep);
  KOSPlxAny map;
  A::SetRep(map, KOSPlxKind::Map, KOSPlxKind::Void, rep);
  return map;
}

HRESULT KOSPlxAny::MapRemoveValue(const KOSPlxKeyString& iKey)
{
  // Looks the key up before Mutable, so that a missing key does not cost a copy of a shared map.
  if (!MapFind(iKey)) return E_FAIL;
  MapRep* rep = A::Mutable<MapRep>(*this);
  // Searched again because Mutable may have replaced the part; the distance below must be taken
  // within the vector being erased from.
  const Pair* found = FindPair(rep, iKey._entry);
  rep->items.erase(rep->items.begin() + (found - rep->items.data()));
  Reindex(rep);
  return S_OK;
}

KOSPlxAnyMapItems KOSPlxAny::MapItems() const { return KOSPlxAnyMapItems(*this); }

KOSPlxAnyMapItems::KOSPlxAnyMapItems(const KOSPlxAny& iMap)
{
  if (!iMap.IsMap()) return;
  // Holding a share of the map keeps the raw pointers below valid. A write to the source map finds
  // its part shared and clones it, so the iteration goes on over the pairs as they were.
  _map = iMap;
  const auto& items = A::Rep<MapRep>(_map)->items;
  _begin = items.data();
  _end = _begin + items.size();
  _next = _begin;
}

bool KOSPlxAnyMapItems::Next(KOSPlxKeyString& oKey, KOSPlxAny& oValue)
{
  // At the end the outputs keep their former content. Pairs come in the order of items, not sorted
  // by key.
  if (_next == _end) return false;
  oKey = _next->first;
  oValue = _next->second;
  ++_next;
  return true;
}

// ---------------------------------------------------------------- order

int KOSPlxAny::Compare(const KOSPlxAny& a, const KOSPlxAny& b)
{
  const int ka = a._kind, kb = b._kind;
  if (IsNumberKind(ka) && IsNumberKind(kb)) {
    const bool da = ka == KOSPlxKind::Double, db = kb == KOSPlxKind::Double;
    if (da && db) return CompareDoubles(a._u.d, b._u.d);
    // The helper takes the integer first, so the operands are swapped and the sign is turned back.
    if (da) return -CompareIntDouble(IntValue(b), a._u.d);
    if (db) return CompareIntDouble(IntValue(a), b._u.d);
    return Cmp3(IntValue(a), IntValue(b));
  }
  // Numbers are done by now, so equal ranks mean equal kinds, and the switch on ka may read both
  // sides as that kind.
  const int ra = Rank(ka), rb = Rank(kb);
  if (ra != rb) return Cmp3(ra, rb);
  switch (ka) {
    case KOSPlxKind::Void: return 0;
    case KOSPlxKind::Boolean: return Cmp3(a._u.b, b._u.b);
    case KOSPlxKind::String:
      return Sign(A::Rep<StringRep>(a)->value.Compare(A::Rep<StringRep>(b)->value));
    case KOSPlxKind::Identifier: return Sign(KOSPlxKeyString(a._u.key).Compare(KOSPlxKeyString(b._u.key)));
    case KOSPlxKind::Extended:
      if (a._ext != b._ext) return Cmp3(a._ext, b._ext);
      if (a._aux != b._aux) return Cmp3(a._aux, b._aux);
      return Sign(KOSPlxKeyString(a._u.key).Compare(KOSPlxKeyString(b._u.key)));
    case KOSPlxKind::Uuid: return Sign(A::Rep<UuidRep>(a)->value.Compare(A::Rep<UuidRep>(b)->value));
    case KOSPlxKind::Bytes: {
      const auto& x = A::Rep<BytesRep>(a)->value;
      const auto& y = A::Rep<BytesRep>(b)->value;
      return x < y ? -1 : (x == y ? 0 : 1);
    }
    case KOSPlxKind::List: {
      // Two variants sharing one part are equal without a walk through the elements.
      if (a._u.rep == b._u.rep) return 0;
      const auto& x = A::Rep<ListRep>(a)->items;
      const auto& y = A::Rep<ListRep>(b)->items;
      const std::size_t n = std::min(x.size(), y.size());
      // The first difference decides, then the length: [1, 9] comes before [2], and [1, 2] before
      // [1, 2, 0].
      for (std::size_t i = 0; i < n; ++i)
        if (int c = Compare(x[i], y[i])) return c;
      return Cmp3(x.size(), y.size());
    }
    case KOSPlxKind::Map: {
      if (a._u.rep == b._u.rep) return 0;
      const MapRep* x = A::Rep<MapRep>(a);
      const MapRep* y = A::Rep<MapRep>(b);
      // Size ranks above content: a map with the single key "z" comes before one with "a" and "b".
      if (x->items.size() != y->items.size()) return Cmp3(x->items.size(), y->items.size());
      const auto sx = SortedPairs(x), sy = SortedPairs(y);
      for (std::size_t i = 0; i < sx.size(); ++i) {
        // At the first place that differs the key decides before the value, so {a: 5} comes before
        // {b: 1}.
        if (int c = Sign(sx[i]->first.Compare(sy[i]->first))) return c;
        if (int c = Compare(sx[i]->second, sy[i]->second)) return c;
      }
      return 0;
    }
    default:  // Object
      return Sign(a._u.obj->Cmp(b._u.obj));
  }
}

std::uint32_t KOSPlxAny::Hash() const
{
  switch (_kind) {
    case KOSPlxKind::Void: return 0;
    // The offset makes false hash as 256 and true as 257, apart from the integers 0 and 1, which
    // Compare treats as different values.
    case KOSPlxKind::Boolean: return Mix(0x100u + _u.b);
    case KOSPlxKind::Int:
    case KOSPlxKind::Int64: return Mix(static_cast<std::uint64_t>(IntValue(*this)));
    case KOSPlxKind::Double: {
      std::int64_t i = 0;
      // A double with a whole value in int64 range hashes as that integer, so 2.0 matches Int 2,
      // and -0.0 matches 0.0. 2.5 truncates to 2, fails the comparison and is hashed by its bits.
      if (DoubleToInt64(_u.d, i) && static_cast<double>(i) == _u.d) return Mix(static_cast<std::uint64_t>(i));
      // NaNs with different bits compare equal, so they need one common hash.
      if (std::isnan(_u.d)) return 0x7FF80000u;
      std::uint64_t bits = 0;
      std::memcpy(&bits, &_u.d, sizeof bits);
      return Mix(bits);
    }
    case KOSPlxKind::String: return A::Rep<StringRep>(*this)->value.ComputeHashKey();
    case KOSPlxKind::Identifier: return Mix(0x2300000000ULL + KOSPlxKeyString(_u.key).GetHashKey());
    case KOSPlxKind::Extended: return Mix((static_cast<std::uint64_t>(static_cast<std::uint32_t>(_aux)) << 32) ^
                                          KOSPlxKeyString(_u.key).GetHashKey());
    case KOSPlxKind::Uuid: return A::Rep<UuidRep>(*this)->value.ComputeHashKey();
    case KOSPlxKind::Bytes: {
      const auto& v = A::Rep<BytesRep>(*this)->value;
      return HashBytes(v.GetData(), v.GetLength());
    }
    case KOSPlxKind::List: {
      std::uint32_t h = 0x9E3779B9u;
      // The running hash enters each step, so order counts: [1, 2] and [2, 1] are mixed
      // differently.
      for (const KOSPlxAny& e : A::Rep<ListRep>(*this)->items) h = Mix((static_cast<std::uint64_t>(h) << 32) | e.Hash());
      return h;
    }
    case KOSPlxKind::Map: {
      std::uint32_t h = 0x85EBCA6Bu;  // order-free, as the comparison is
      // Each pair is mixed as a unit, which ties a value to its key, and the sums wrap around in
      // 32 bits.
      for (const Pair& p : A::Rep<MapRep>(*this)->items)
        h += Mix((static_cast<std::uint64_t>(p.first.GetHashKey()) << 32) | p.second.Hash());
      return h;
    }
    default: return _u.obj->Hash();
  }
}
