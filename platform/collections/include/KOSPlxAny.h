#pragma once

#include <atomic>
#include <compare>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSPlxAnyPool.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxKind.h"
#include "KOSPlxSR.h"
#include "KOSPlxSharable.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"

class KOSPlxAnyMapItems;

// Shared, counted storage of the variant kinds that do not fit in place
// (string, byte buffer, UUID, list, map). Internal to KOSPlxAny.
struct KOSPlxAnyRep {
  static void* operator new(std::size_t iSize) { return KOSPlxAnyPool::Allocate(iSize); }
  static void operator delete(void* iBlock, std::size_t iSize) noexcept { KOSPlxAnyPool::Free(iBlock, iSize); }
  std::atomic<std::int32_t> refs{1};
};

// The variant: one value of a kind of KOSPlxKind. Small values are held in
// place; strings, byte buffers, UUIDs, lists and maps are shared between copies
// and copied on the first change (copy-on-write, atomic counts), so copying
// any variant is O(1).
// Threads: distinct variants may be used from any threads, even when they
// share storage; one variant may be read from several threads at once but
// needs exclusive access while it changes.
// Positions in lists are 1-based. Results: S_OK, KOS_E_WRONG_KIND for a value
// of another kind, E_INVALIDARG for a bad position, E_FAIL for a missing key.
class KOSPlxAny {
 public:
  KOSPlxAny() { _u.l = 0; }
  KOSPlxAny(const KOSPlxAny& iOther) : _kind(iOther._kind), _ext(iOther._ext), _aux(iOther._aux), _u(iOther._u)
  {
    if (_IsCounted()) _AddRef();
  }
  KOSPlxAny(KOSPlxAny&& iOther) noexcept : _kind(iOther._kind), _ext(iOther._ext), _aux(iOther._aux), _u(iOther._u)
  {
    iOther._kind = KOSPlxKind::Void;
    iOther._ext = KOSPlxKind::Void;
  }
  ~KOSPlxAny()
  {
    if (_IsCounted()) _Drop();
  }
  KOSPlxAny& operator=(const KOSPlxAny& iOther)
  {
    if (this != &iOther) KOSPlxAny(iOther).Swap(*this);
    return *this;
  }
  KOSPlxAny& operator=(KOSPlxAny&& iOther) noexcept
  {
    KOSPlxAny(std::move(iOther)).Swap(*this);
    return *this;
  }
  void Swap(KOSPlxAny& iOther) noexcept
  {
    std::swap(_kind, iOther._kind);
    std::swap(_ext, iOther._ext);
    std::swap(_aux, iOther._aux);
    std::swap(_u, iOther._u);
  }

  // Scalars. A bool is stored as the Boolean 1 or 0.
  KOSPlxAny(int iValue) : _kind(KOSPlxKind::Int) { _u.l = 0; _u.i = iValue; }
  KOSPlxAny(double iValue) : _kind(KOSPlxKind::Double) { _u.d = iValue; }
  KOSPlxAny(bool iValue) : _kind(KOSPlxKind::Boolean) { _u.l = 0; _u.b = iValue ? 1 : 0; }
  KOSPlxAny(long iValue) : _kind(KOSPlxKind::Int64) { _u.l = iValue; }
  KOSPlxAny(long long iValue) : _kind(KOSPlxKind::Int64) { _u.l = static_cast<std::int64_t>(iValue); }
  // Texts: UTF-8 becomes a String.
  KOSPlxAny(const char* iUTF8);
  KOSPlxAny(char* iUTF8) : KOSPlxAny(static_cast<const char*>(iUTF8)) {}
  KOSPlxAny(const char16_t* iUnits) : KOSPlxAny(KOSUnicodeString(iUnits)) {}
  // Any other pointer would silently become a Boolean: refused (see SetObject).
  template <typename T>
  KOSPlxAny(T*) = delete;
  KOSPlxAny(std::string_view iUTF8);
  KOSPlxAny(const std::string& iUTF8) : KOSPlxAny(std::string_view(iUTF8)) {}
  KOSPlxAny(const KOSUnicodeString& iText);
  KOSPlxAny(KOSUnicodeString&& iText);
  KOSPlxAny(const KOSPlxKeyString& iKey) : _kind(KOSPlxKind::Identifier) { _u.key = iKey._entry; }
  KOSPlxAny(const KOSUuid& iUuid);
  KOSPlxAny(const KOSBinary& iBytes);

  // ---- Kind
  int GetKind() const { return _kind; }
  // Element kind of a list (Void when untyped), Enum for an enumeration, else Void.
  int GetExtendedKind() const { return _ext; }
  // The extended kind, or the kind itself when the extended kind is Void.
  int GetElementKind() const { return _ext == KOSPlxKind::Void ? _kind : _ext; }
  bool IsUnset() const { return _kind == KOSPlxKind::Void; }
  // Starts fetching the shared part, if any, into the cache: for a caller
  // about to free or read many values whose parts were made long ago.
  void Prefetch() const
  {
    if (_IsCounted()) __builtin_prefetch(_u.rep);
  }
  bool IsList() const { return _kind == KOSPlxKind::List; }
  bool IsMap() const { return _kind == KOSPlxKind::Map; }
  // Back to Void (extended kind Void).
  void Unset() { KOSPlxAny().Swap(*this); }

  // The empty value of a kind. With iIsList (or iKind List) an empty list whose
  // element kind is iKind, or iExtendedKind when iKind is List or Void. Else
  // Void gives a void whose extended kind is iExtendedKind; Binary gives an
  // empty byte buffer; Enum an enumeration 0 with the empty key; Time and the
  // code-only kinds a void of that extended kind; the others their zero value.
  // E_INVALIDARG (variant unchanged) for a code that is no kind.
  HRESULT BuildDefaultValue(int iKind, bool iIsList, int iExtendedKind);
  void MakeEmptyMap();
  // An untyped list of the values in [iBegin, iEnd), moved from (they are
  // left Void), built at its final size.
  static KOSPlxAny FromElements(KOSPlxAny* iBegin, KOSPlxAny* iEnd);
  // A map of the pairs in [iBegin, iEnd) in that order, moved from. The keys
  // must be distinct: the caller checks (a key twice is not merged).
  static KOSPlxAny FromPairs(std::pair<KOSPlxKeyString, KOSPlxAny>* iBegin, std::pair<KOSPlxKeyString, KOSPlxAny>* iEnd);

  // ---- Typed writes: the variant becomes the value.
  void SetInt(int iValue) { *this = KOSPlxAny(iValue); }
  void SetInt64(std::int64_t iValue) { *this = KOSPlxAny(static_cast<long long>(iValue)); }
  void SetDouble(double iValue) { *this = KOSPlxAny(iValue); }
  // The byte is kept as given; true is 1.
  void SetBoolean(unsigned char iValue);
  void SetString(const KOSUnicodeString& iText) { *this = KOSPlxAny(iText); }
  void SetKeyString(const KOSPlxKeyString& iKey) { *this = KOSPlxAny(iKey); }
  void SetUuid(const KOSUuid& iUuid) { *this = KOSPlxAny(iUuid); }
  void SetBytes(const void* iBytes, std::size_t iLength);
  void SetBytes(const KOSBinary& iBytes) { *this = KOSPlxAny(iBytes); }
  // An enumeration: kind Extended, extended kind Enum.
  void SetEnum(int iValue, const KOSPlxKeyString& iKey);
  // Holds one reference on iObject; a null object gives Void.
  void SetObject(KOSPlxSharable* iObject);

  // ---- Typed reads: S_OK, or KOS_E_WRONG_KIND with the output unchanged.
  // No conversion (see Coerce).
  HRESULT TryGetInt(int& oValue) const;
  HRESULT TryGetInt64(std::int64_t& oValue) const;
  HRESULT TryGetInt64(long long& oValue) const;
  HRESULT TryGetDouble(double& oValue) const;
  HRESULT TryGetBoolean(unsigned char& oValue) const;
  // true exactly when the stored byte is 1.
  HRESULT TryGetBoolean(bool& oValue) const;
  HRESULT TryGetString(KOSUnicodeString& oValue) const;
  HRESULT TryGetKeyString(KOSPlxKeyString& oValue) const;
  HRESULT TryGetUuid(KOSUuid& oValue) const;
  HRESULT TryGetBytes(KOSBinary& oValue) const;
  HRESULT TryGetEnum(int& oValue, KOSPlxKeyString& oKey) const;
  HRESULT TryGetObject(KOSPlxSR<KOSPlxSharable>& oValue) const;

  // Views without copying: null when the kind differs; valid until this
  // variant changes.
  const KOSUnicodeString* AsString() const;
  const KOSBinary* AsBytes() const;
  const KOSUuid* AsUuid() const;
  KOSPlxSharable* AsObject() const { return _kind == KOSPlxKind::Object ? _u.obj : nullptr; }

  // Converts in place to iKind between the numbers (Int, Int64, Double,
  // Boolean), texts (String, Identifier) and their decimal or "true"/"false"
  // forms; a UUID to its text. A Double goes to an integer only when finite
  // and in range (truncated toward zero), a text only when it is a whole
  // number. S_OK; KOS_E_WRONG_KIND with the variant unchanged otherwise.
  HRESULT Coerce(int iKind);

  // ---- Lists (also the view of any variant as a list: Void has no element,
  // another non-list variant is its own single element; a byte buffer's size
  // is its byte count).
  int Size() const;
  // A copy of the element at iPosition (1..Size) into oValue.
  HRESULT Get(int iPosition, KOSPlxAny& oValue) const;
  // The element at iPosition without copying, or null.
  const KOSPlxAny* At(int iPosition) const;
  // Replaces the element at iPosition of a list (E_INVALIDARG otherwise).
  HRESULT Set(int iPosition, const KOSPlxAny& iValue);
  // Appends iValue. A Void becomes a list of its extended kind; another
  // non-list value becomes a list of itself and iValue, typed when both
  // have the same kind.
  HRESULT Append(const KOSPlxAny& iValue);
  HRESULT Append(KOSPlxAny&& iValue);
  // Inserts so that iValue is at iPosition (1..Size+1), as Append for the
  // value's shape; E_INVALIDARG for another position.
  HRESULT InsertIndex(int iPosition, const KOSPlxAny& iValue);
  // Removes the element at iPosition of a list; later ones move down.
  HRESULT RemoveIndex(int iPosition);
  // A list (a Void becomes one) takes iSize elements; new ones are Void with
  // the list's element kind as extended kind. KOS_E_WRONG_KIND otherwise.
  HRESULT Resize(int iSize);
  void Reserve(int iCapacity);

  // ---- Maps, in insertion order.
  int MapSize() const;
  // A copy of the value under iKey; E_FAIL when absent or not a map.
  HRESULT MapGetValue(const KOSPlxKeyString& iKey, KOSPlxAny& oValue) const;
  // The value under iKey without copying, or null.
  const KOSPlxAny* MapFind(const KOSPlxKeyString& iKey) const;
  // Adds, or replaces in place; a Void becomes a map first. KOS_E_WRONG_KIND
  // for another kind.
  HRESULT MapSetValue(const KOSPlxKeyString& iKey, const KOSPlxAny& iValue);
  HRESULT MapSetValue(const KOSPlxKeyString& iKey, KOSPlxAny&& iValue);
  // E_FAIL when absent or not a map.
  HRESULT MapRemoveValue(const KOSPlxKeyString& iKey);
  // The (key, value) pairs; the items share the map as it is now.
  KOSPlxAnyMapItems MapItems() const;

  // ---- Order and hash
  // Total order: kinds rank Void, Boolean, numbers, String, Identifier,
  // enumeration, UUID, byte buffer, list, map, object; numbers compare by
  // exact value across Int, Int64 and Double (1 = 1L = 1.0; NaN after all
  // numbers, equal to itself); lists element by element, then by size; maps by
  // size, then by their pairs in key order. Negative, 0 or positive.
  static int Compare(const KOSPlxAny& a, const KOSPlxAny& b);
  int CompareTo(const KOSPlxAny& iOther) const { return Compare(*this, iOther); }
  // Equal values (by Compare) hash alike.
  std::uint32_t Hash() const;
  friend bool operator==(const KOSPlxAny& a, const KOSPlxAny& b) { return Compare(a, b) == 0; }
  friend std::weak_ordering operator<=>(const KOSPlxAny& a, const KOSPlxAny& b) { return Compare(a, b) <=> 0; }

 private:
  friend class KOSPlxAnyMapItems;
  friend struct KOSPlxAnyAccess;
  static constexpr std::uint32_t kRepKinds = (1u << KOSPlxKind::Bytes) | (1u << KOSPlxKind::String) |
                                             (1u << KOSPlxKind::List) | (1u << KOSPlxKind::Uuid) |
                                             (1u << KOSPlxKind::Map);
  bool _IsRep() const { return (kRepKinds >> _kind) & 1u; }
  bool _IsCounted() const { return _IsRep() || _kind == KOSPlxKind::Object; }
  void _AddRef() const
  {
    if (_kind == KOSPlxKind::Object) _u.obj->AddRef();
    else _u.rep->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void _Drop();

  std::uint8_t _kind = KOSPlxKind::Void;
  std::uint8_t _ext = KOSPlxKind::Void;
  std::int32_t _aux = 0;  // enumeration value
  union {
    std::int32_t i;
    double d;
    std::int64_t l;
    std::uint8_t b;
    const KOSPlxKeyStringEntry* key;  // Identifier, enumeration key
    KOSPlxAnyRep* rep;
    KOSPlxSharable* obj;
  } _u;
};

template <>
struct std::hash<KOSPlxAny> {
  std::size_t operator()(const KOSPlxAny& iValue) const noexcept { return iValue.Hash(); }
};

// The pairs of a map, in insertion order. Holds the map it was made from,
// unchanged by later writes to the variant.
class KOSPlxAnyMapItems {
 public:
  using Pair = std::pair<KOSPlxKeyString, KOSPlxAny>;
  explicit KOSPlxAnyMapItems(const KOSPlxAny& iMap);

  int Size() const { return static_cast<int>(_end - _begin); }
  const Pair* begin() const { return _begin; }
  const Pair* end() const { return _end; }
  // The next pair into the outputs; false (outputs unchanged) after the last.
  bool Next(KOSPlxKeyString& oKey, KOSPlxAny& oValue);

 private:
  KOSPlxAny _map;
  const Pair* _begin = nullptr;
  const Pair* _end = nullptr;
  const Pair* _next = nullptr;
};

// ---- Storage and the hot accessors, inline so that list walks and typed
// reads cost no call.
namespace KOSPlxAnyDetail {
struct StringRep : KOSPlxAnyRep {
  explicit StringRep(KOSUnicodeString iValue) : value(std::move(iValue)) {}
  KOSUnicodeString value;
};
struct BytesRep : KOSPlxAnyRep {
  explicit BytesRep(KOSBinary iValue) : value(std::move(iValue)) {}
  KOSBinary value;
};
struct UuidRep : KOSPlxAnyRep {
  explicit UuidRep(const KOSUuid& iValue) : value(iValue) {}
  KOSUuid value;
};
struct ListRep : KOSPlxAnyRep {
  ListRep() = default;
  ListRep(const ListRep& iOther) : KOSPlxAnyRep(), items(iOther.items) {}
  std::vector<KOSPlxAny, KOSPlxAnyPool::Allocator<KOSPlxAny>> items;
};
}  // namespace KOSPlxAnyDetail

inline int KOSPlxAny::Size() const
{
  switch (_kind) {
    case KOSPlxKind::Void: return 0;
    case KOSPlxKind::List: return static_cast<int>(static_cast<const KOSPlxAnyDetail::ListRep*>(_u.rep)->items.size());
    case KOSPlxKind::Bytes:
      return static_cast<int>(static_cast<const KOSPlxAnyDetail::BytesRep*>(_u.rep)->value.GetLength());
    default: return 1;
  }
}

inline const KOSPlxAny* KOSPlxAny::At(int iPosition) const
{
  if (_kind == KOSPlxKind::List) {
    const auto& items = static_cast<const KOSPlxAnyDetail::ListRep*>(_u.rep)->items;
    if (iPosition < 1 || static_cast<std::size_t>(iPosition) > items.size()) return nullptr;
    return &items[static_cast<std::size_t>(iPosition) - 1];
  }
  return (iPosition == 1 && _kind != KOSPlxKind::Void) ? this : nullptr;
}

inline HRESULT KOSPlxAny::Get(int iPosition, KOSPlxAny& oValue) const
{
  const KOSPlxAny* element = At(iPosition);
  if (!element) return E_INVALIDARG;
  if (element != &oValue) oValue = *element;
  return S_OK;
}

inline HRESULT KOSPlxAny::TryGetInt(int& oValue) const
{
  if (_kind != KOSPlxKind::Int) return KOS_E_WRONG_KIND;
  oValue = _u.i;
  return S_OK;
}

inline HRESULT KOSPlxAny::TryGetInt64(std::int64_t& oValue) const
{
  if (_kind != KOSPlxKind::Int64) return KOS_E_WRONG_KIND;
  oValue = _u.l;
  return S_OK;
}

inline HRESULT KOSPlxAny::TryGetDouble(double& oValue) const
{
  if (_kind != KOSPlxKind::Double) return KOS_E_WRONG_KIND;
  oValue = _u.d;
  return S_OK;
}

inline HRESULT KOSPlxAny::TryGetBoolean(unsigned char& oValue) const
{
  if (_kind != KOSPlxKind::Boolean) return KOS_E_WRONG_KIND;
  oValue = _u.b;
  return S_OK;
}

inline const KOSUnicodeString* KOSPlxAny::AsString() const
{
  return _kind == KOSPlxKind::String ? &static_cast<const KOSPlxAnyDetail::StringRep*>(_u.rep)->value : nullptr;
}

inline const KOSBinary* KOSPlxAny::AsBytes() const
{
  return _kind == KOSPlxKind::Bytes ? &static_cast<const KOSPlxAnyDetail::BytesRep*>(_u.rep)->value : nullptr;
}

inline const KOSUuid* KOSPlxAny::AsUuid() const
{
  return _kind == KOSPlxKind::Uuid ? &static_cast<const KOSPlxAnyDetail::UuidRep*>(_u.rep)->value : nullptr;
}
