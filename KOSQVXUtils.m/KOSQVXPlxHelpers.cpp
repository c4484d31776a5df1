/*
 * Moves typed values between variants and plain C++ values, arrays, lists, sets and maps. Scalar
 * reads take a position counted from 1 and treat a single value like a list of one; collection
 * reads walk those scalar reads or the variant's own, and stop at the first failure. Collection
 * writes first turn the variant into an empty list that carries an element kind, then fill it.
 * That element kind matters later, since it lets a read tell an empty list of the right type from
 * a wrong one. Outcomes are reported as HRESULTs, with KOS_S_EMPTY_LIST kept apart from S_OK.
 */
#include "KOSQVXPlxHelpers.h"

#include <string>

#include "KOSFatalCheck.h"
#include "KOSPlxHex.h"
#include "KOSQvxAsserts.h"

namespace {

using K = KOSPlxKind;
// The largest length a signed 32-bit int can hold; the binary writes and appends refuse longer
// values.
constexpr std::size_t kMaxBinary = 0x7FFFFFFF;

constexpr bool Is(int iKind, int iA, int iB) { return iKind == iA || iKind == iB; }

// Steps shared by every scalar read: the index, an unset variant, the kinds
// accepted, an empty list of the type's element kind and the size. S_OK when
// the element at iIndex is to be read.
inline HRESULT Locate(const KOSPlxAny& iValue, int iIndex, bool iAccepted, int iEmptyKind)
{
  // The order of the tests decides the code returned: on an unset variant, index 0 gives
  // E_INVALIDARG while index 1 gives KOS_S_EMPTY_LIST.
  if (iIndex < 1) return E_INVALIDARG;
  const int kind = iValue.GetKind();
  if (kind == K::Void) return KOS_S_EMPTY_LIST;
  if (!iAccepted) return KOS_E_WRONG_KIND;
  const int size = iValue.Size();
  // An empty list of another element kind falls through to the range test: reading an integer from
  // an empty String list gives E_INVALIDARG, from an empty Int list KOS_S_EMPTY_LIST.
  if (kind == K::List && size == 0 && iValue.GetElementKind() == iEmptyKind) return KOS_S_EMPTY_LIST;
  if (iIndex > size) return E_INVALIDARG;
  return S_OK;
}

// The collection read of Algorithms: a walk of the scalar read over every element.
template <class Read>
HRESULT ReadAll(const KOSPlxAny& iValue, bool iAccepted, Read&& iRead)
{
  // Unset and empty variants are answered before the kind test, so here an empty list of whatever
  // element kind gives KOS_S_EMPTY_LIST, unlike in Locate.
  if (iValue.IsUnset()) return KOS_S_EMPTY_LIST;
  if (iValue.IsList() && iValue.Size() == 0) return KOS_S_EMPTY_LIST;
  if (!iAccepted) return KOS_E_WRONG_KIND;
  const int size = iValue.Size();
  for (int i = 1; i <= size; ++i) {
    const HRESULT hr = iRead(i);
    // Elements delivered before the failing one stay in the caller's output: if the third of five
    // fails, two have been handed over.
    if (FAILED(hr)) {
      __QvxAssertionFailed(__FILE__, __LINE__);
      return hr;
    }
  }
  return S_OK;
}

// True means the output already holds items and the caller must return without reading; the reads
// append, so old and new items would otherwise mix.
template <class Collection>
bool RefuseFilled(const Collection& iOut)
{
  if (iOut.Size() == 0) return false;
  __QvxAssertionFailed(__FILE__, __LINE__);
  return true;
}

// Reads into a temporary array, then replaces the whole list with it.
template <class T, class List, class ReadArray>
HRESULT ReadIntoList(List& oList, ReadArray&& iReadArray)
{
  KOSPlxArray<T> values;
  const HRESULT hr = iReadArray(values);
  // The list is replaced even when the read failed; it then holds the elements read before the
  // failure, and the caller learns of it through hr alone.
  oList.RemoveAll();
  for (const T& v : values) oList.Append(v);
  return hr;
}

// A variant made an empty list of iElementKind, to be filled by position
// when two or more items are known.
void StartList(KOSPlxAny& oVariant, int iElementKind, int iCount)
{
  // Drops the old content first, so nothing of the former value or element kind survives.
  oVariant.Unset();
  oVariant.BuildDefaultValue(K::List, true, iElementKind);
  // A count of 3 prepares three places for Put to set; a count of 0 or 1 leaves the list empty and
  // Put appends.
  if (iCount >= 2) oVariant.Resize(iCount);
}

// iCount must be the same number that StartList received, because it tells whether the places
// exist already. Positions count from 1.
void Put(KOSPlxAny& ioList, int iCount, int iPosition, KOSPlxAny&& iValue)
{
  if (iCount >= 2) ioList.Set(iPosition, iValue);
  else ioList.Append(std::move(iValue));
}

// iMake turns one item into a variant, which lets types that need a special setter share this loop
// with those that have a constructor.
template <class Collection, class Make>
HRESULT WriteAll(KOSPlxAny& oVariant, int iElementKind, const Collection& iValues, Make&& iMake)
{
  const int count = iValues.Size();
  StartList(oVariant, iElementKind, count);
  int position = 0;
  for (const auto& value : iValues) Put(oVariant, count, ++position, iMake(value));
  return S_OK;
}

// With iByPosition false the count is taken as 0, so the values are appended one by one, however
// many there are.
template <class Collection>
HRESULT WriteBinaries(KOSPlxAny& oVariant, const Collection& iValues, bool iByPosition)
{
  const int count = iByPosition ? iValues.Size() : 0;
  StartList(oVariant, K::Bytes, count);
  int position = 0;
  for (const KOSBinary& value : iValues) {
    // An oversized value ends the write midway: the variant is by then a Bytes list and keeps the
    // values stored before it.
    if (value.GetLength() > kMaxBinary) return E_INVALIDARG;
    Put(oVariant, count, ++position, KOSPlxAny(value));
  }
  return S_OK;
}

// Enumeration values are written with a non-empty key; the callers turn false into E_UNEXPECTED.
bool CheckKey(const KOSPlxKeyString& iKey)
{
  if (!iKey.IsEmpty()) return true;
  __QvxAssertionFailed(__FILE__, __LINE__);
  return false;
}

// An empty variant becomes an empty list of iElementKind, then takes iValue.
HRESULT AppendValue(KOSPlxAny& ioVariant, int iElementKind, KOSPlxAny&& iValue)
{
  // Size 0 also covers an empty list of another element kind, which is rebuilt with iElementKind.
  // A variant that holds something goes straight to Append, and its element kind is not compared
  // with iElementKind.
  if (ioVariant.Size() == 0) {
    ioVariant.Unset();
    ioVariant.BuildDefaultValue(K::List, true, iElementKind);
  }
  ioVariant.Append(std::move(iValue));
  return S_OK;
}

// Times travel as 64-bit seconds; within a list, the element kind Time is what marks them as
// times.
KOSPlxAny TimeValue(const KOSTime& iTime)
{
  KOSPlxAny value;
  value.SetInt64(iTime.GetSeconds());
  return value;
}

KOSPlxAny BooleanValue(unsigned char iValue)
{
  KOSPlxAny value;
  value.SetBoolean(iValue);
  return value;
}

KOSPlxAny EnumValue(int iValue, const KOSPlxKeyString& iKey)
{
  KOSPlxAny value;
  value.SetEnum(iValue, iKey);
  return value;
}

// The mapped kind of a column kind, or -1 when it has none.
int MappedKind(int iKind)
{
  // Bytes and Binary share one mapped kind. Enum maps to itself although a single enumeration
  // value has the kind Extended, because Enum is what a list records as its element kind.
  switch (iKind) {
    case K::Int: case K::Double: case K::Boolean: case K::String: case K::Uuid: case K::Enum:
    case K::Identifier: case K::Map: case K::Time:
      return iKind;
    case K::Bytes: case K::Binary:
      return K::Bytes;
    default:
      return -1;
  }
}

// The enumeration read shared by the three GetEnum forms.
HRESULT ReadEnum(const KOSPlxAny& iValue, int& oValue, KOSPlxKeyString& oKey, int iIndex, bool iValueOnly)
{
  // Cleared first, so each early return leaves 0 and an empty key rather than old content.
  oValue = 0;
  oKey = KOSPlxKeyString();
  const int kind = iValue.GetKind();
  const bool accepted = Is(kind, K::List, K::Extended);
  // Applies to the value-only form when the variant is neither list nor enumeration and its size
  // is not 1. With a size of 3, index 4 gives E_INVALIDARG and index 2 asserts and gives
  // E_UNEXPECTED; the forms that return a key answer KOS_E_WRONG_KIND to both. A size of 1 falls
  // through to that answer as well.
  if (iValueOnly && !accepted && kind != K::Void && iIndex >= 1 && iValue.Size() != 1) {
    if (iIndex > iValue.Size()) return E_INVALIDARG;
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  HRESULT hr = Locate(iValue, iIndex, accepted, K::Enum);
  if (hr != S_OK) return hr;
  // A single enumeration value is its own element; a list has to be indexed, which Locate has just
  // shown to be in range.
  const KOSPlxAny& element = kind == K::Extended ? iValue : *iValue.At(iIndex);
  // An accepted variant may still hold something else, such as an Extended value of another
  // extended kind or a list item that is unset; both end here.
  if (element.GetKind() != K::Extended || element.GetExtendedKind() != K::Enum) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  hr = element.TryGetEnum(oValue, oKey);
  if (FAILED(hr)) __QvxAssertionFailed(__FILE__, __LINE__);
  return hr;
}

}  // namespace

// ---------------------------------------------------------------- scalar reads

HRESULT KOSQVXPlxHelpers::GetBoolean(const KOSPlxAny& iValue, unsigned char& oValue, int iIndex)
{
  oValue = 0;
  // At is reached only after Locate returned S_OK, so the index is in range there. The other reads
  // built on Locate keep the same order.
  const HRESULT hr = Locate(iValue, iIndex, Is(iValue.GetKind(), K::Boolean, K::List), K::Boolean);
  if (hr != S_OK) return hr;
  // The variant's own failure code is replaced by E_FAIL, so callers have one code for an element
  // of the wrong type.
  return SUCCEEDED(iValue.At(iIndex)->TryGetBoolean(oValue)) ? S_OK : E_FAIL;
}

HRESULT KOSQVXPlxHelpers::GetBoolean(const KOSPlxAny& iValue, bool& oValue, int iIndex)
{
  unsigned char stored = 0;
  const HRESULT hr = GetBoolean(iValue, stored, iIndex);
  // Just the stored value 1 counts as true; after a failed read the byte is 0 and the result
  // false.
  oValue = stored == 1;
  return hr;
}

HRESULT KOSQVXPlxHelpers::GetInteger(const KOSPlxAny& iValue, int& oValue, int iIndex)
{
  oValue = 0;
  const HRESULT hr = Locate(iValue, iIndex, Is(iValue.GetKind(), K::Int, K::List), K::Int);
  // Compared with S_OK, not tested with FAILED, because KOS_S_EMPTY_LIST must end the read too.
  if (hr != S_OK) return hr;
  return SUCCEEDED(iValue.At(iIndex)->TryGetInt(oValue)) ? S_OK : E_FAIL;
}

HRESULT KOSQVXPlxHelpers::GetDouble(const KOSPlxAny& iValue, double& oValue, int iIndex)
{
  oValue = 0.0;
  const HRESULT hr = Locate(iValue, iIndex, Is(iValue.GetKind(), K::Double, K::List), K::Double);
  if (hr != S_OK) return hr;
  return SUCCEEDED(iValue.At(iIndex)->TryGetDouble(oValue)) ? S_OK : E_FAIL;
}

HRESULT KOSQVXPlxHelpers::GetLong(const KOSPlxAny& iValue, std::int64_t& oValue, int iIndex)
{
  oValue = 0;
  const int kind = iValue.GetKind();
  // Takes a single Int besides Int64 and lists, but the empty list it recognises is the Int64 one.
  const HRESULT hr = Locate(iValue, iIndex, Is(kind, K::Int, K::List) || kind == K::Int64, K::Int64);
  if (hr != S_OK) return hr;
  // A single Int is read at its own width and then widened, which loses nothing. List elements go
  // through TryGetInt64 instead.
  if (kind == K::Int) {
    int value = 0;
    iValue.TryGetInt(value);
    oValue = value;
    return S_OK;
  }
  // A refused element gives KOS_E_WRONG_KIND here, where the other numeric reads give E_FAIL.
  return SUCCEEDED(iValue.At(iIndex)->TryGetInt64(oValue)) ? S_OK : KOS_E_WRONG_KIND;
}

HRESULT KOSQVXPlxHelpers::GetString(const KOSPlxAny& iValue, KOSUnicodeString& oValue, int iIndex)
{
  oValue = KOSUnicodeString();
  const HRESULT hr = Locate(iValue, iIndex, Is(iValue.GetKind(), K::String, K::List), K::String);
  if (hr != S_OK) return hr;
  const KOSPlxAny& element = *iValue.At(iIndex);
  // An unset element inside a list reads as an empty string with S_OK, so callers cannot tell it
  // from a stored empty string.
  if (element.IsUnset()) return S_OK;
  const KOSUnicodeString* text = element.AsString();
  if (text == nullptr) return E_FAIL;
  oValue = *text;
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::GetTime(const KOSPlxAny& iValue, KOSTime& oValue, int iIndex)
{
  oValue = KOSTime();
  // The single value accepted is an Int64, the kind SetTime stores, while the empty list looked
  // for is one of element kind Time.
  const HRESULT hr = Locate(iValue, iIndex, Is(iValue.GetKind(), K::List, K::Int64), K::Time);
  if (hr != S_OK) return hr;
  const KOSPlxAny& element = *iValue.At(iIndex);
  std::int64_t seconds = 0;
  if (SUCCEEDED(element.TryGetInt64(seconds))) {
    oValue = KOSTime(seconds);
    return S_OK;
  }
  // An unset place in a Time list, such as one that was sized but not filled, is reported as empty
  // and oValue stays a default KOSTime. In a list of another element kind it is an error.
  if (element.IsUnset() && iValue.GetElementKind() == K::Time) return KOS_S_EMPTY_LIST;
  return E_FAIL;
}

HRESULT KOSQVXPlxHelpers::GetBinary(const KOSPlxAny& iValue, KOSBinary& oValue, int iIndex)
{
  oValue = KOSBinary();
  const int kind = iValue.GetKind();
  // Repeats the opening tests of Locate by hand, because two element kinds, Bytes and Uuid, count
  // as a matching empty list here.
  if (iIndex < 1) return E_INVALIDARG;
  if (kind == K::Void) return KOS_S_EMPTY_LIST;
  if (kind != K::Bytes && kind != K::List && kind != K::Uuid) return KOS_E_WRONG_KIND;
  if (kind == K::Bytes) {
    if (iIndex != 1) return E_INVALIDARG;
    oValue = *iValue.AsBytes();
    return S_OK;
  }
  // A UUID is delivered as its 16 bytes by way of its text: 32 hexadecimal digits, two for each
  // byte.
  if (kind == K::Uuid) {
    if (iIndex != 1) return E_INVALIDARG;
    char text[33];
    KOSPlx::UuidToHex(*iValue.AsUuid(), text);
    std::uint8_t bytes[16];
    // A count other than 16 means the text was not fully decoded, and oValue is still empty then.
    if (KOSPlx::HexToBytes(text, 32, bytes, 16) != 16) return E_FAIL;
    oValue = KOSBinary(bytes, sizeof bytes);
    return S_OK;
  }
  const int size = iValue.Size();
  if (size == 0 && Is(iValue.GetElementKind(), K::Bytes, K::Uuid)) return KOS_S_EMPTY_LIST;
  if (iIndex > size) return E_INVALIDARG;
  // The element is read as a variant of its own, so Bytes and Uuid items may be mixed in one list.
  // An element that is itself a list yields its first item. Failures are folded into E_FAIL, while
  // a success code other than S_OK is passed on.
  const HRESULT hr = GetBinary(*iValue.At(iIndex), oValue, 1);
  return SUCCEEDED(hr) ? hr : E_FAIL;
}

HRESULT KOSQVXPlxHelpers::GetEnum(const KOSPlxAny& iValue, int& oValue, int iIndex)
{
  KOSPlxKeyString key;
  // The true flag selects the additional size test in ReadEnum; the key is read and dropped.
  return ReadEnum(iValue, oValue, key, iIndex, true);
}

HRESULT KOSQVXPlxHelpers::GetEnum(const KOSPlxAny& iValue, KOSPlxKeyString& oKey, int iIndex)
{
  int value = 0;
  // The number is read along with the key and dropped.
  return ReadEnum(iValue, value, oKey, iIndex, false);
}

HRESULT KOSQVXPlxHelpers::GetEnum(const KOSPlxAny& iValue, int& oValue, KOSPlxKeyString& oKey, int iIndex)
{
  return ReadEnum(iValue, oValue, oKey, iIndex, false);
}

HRESULT KOSQVXPlxHelpers::GetSize(const KOSPlxAny& iValue, int& oSize)
{
  // Takes the variant's own count with no test of its kind, so this read has no failing case.
  oSize = iValue.Size();
  return S_OK;
}

// ---------------------------------------------------------------- collection reads

#define KOS_READ_ARRAY(Type, Getter, Accepted)                                              \
  if (RefuseFilled(oValues)) return E_INVALIDARG;                                           \
  return ReadAll(iValue, Accepted, [&](int i) {                                             \
    Type value{};                                                                           \
    const HRESULT hr = Getter(iValue, value, i);                                            \
    if (SUCCEEDED(hr)) oValues.Append(value);                                               \
    return hr;                                                                              \
  })

HRESULT KOSQVXPlxHelpers::GetBinary(const KOSPlxAny& iValue, KOSPlxArray<KOSBinary>& oValues)
{
  // Lists alone are accepted: a single Bytes or Uuid variant, which the scalar read takes, gives
  // KOS_E_WRONG_KIND here.
  KOS_READ_ARRAY(KOSBinary, GetBinary, iValue.IsList());
}

HRESULT KOSQVXPlxHelpers::GetBinary(const KOSPlxAny& iValue, KOSListValKOSBinary& oValues)
{
  // This target may be filled on entry; ReadIntoList drops what it held.
  return ReadIntoList<KOSBinary>(oValues, [&](KOSPlxArray<KOSBinary>& a) { return GetBinary(iValue, a); });
}

HRESULT KOSQVXPlxHelpers::GetBoolean(const KOSPlxAny& iValue, KOSPlxArray<unsigned char>& oValues)
{
  // Elements are read by the variant's own Boolean read, with no kind test of ours.
  if (RefuseFilled(oValues)) return E_INVALIDARG;
  return ReadAll(iValue, Is(iValue.GetKind(), K::Boolean, K::List), [&](int i) {
    unsigned char value = 0;
    const HRESULT hr = iValue.At(i)->TryGetBoolean(value);
    if (SUCCEEDED(hr)) oValues.Append(value);
    return hr;
  });
}

HRESULT KOSQVXPlxHelpers::GetBoolean(const KOSPlxAny& iValue, KOSPlxArray<bool>& oValues)
{
  if (RefuseFilled(oValues)) return E_INVALIDARG;
  // Reads through the variant's bool overload, not through the scalar GetBoolean, so a failing
  // element returns the variant's own code instead of E_FAIL.
  return ReadAll(iValue, Is(iValue.GetKind(), K::Boolean, K::List), [&](int i) {
    bool value = false;
    const HRESULT hr = iValue.At(i)->TryGetBoolean(value);
    if (SUCCEEDED(hr)) oValues.Append(value);
    return hr;
  });
}

HRESULT KOSQVXPlxHelpers::GetBoolean(const KOSPlxAny& iValue, KOSListValKOSBoolean& oValues)
{
  // The temporary array is of unsigned char, so the stored byte reaches the list without passing
  // through bool.
  return ReadIntoList<unsigned char>(oValues,
                                     [&](KOSPlxArray<unsigned char>& a) { return GetBoolean(iValue, a); });
}

HRESULT KOSQVXPlxHelpers::GetDouble(const KOSPlxAny& iValue, KOSPlxArray<double>& oValues)
{
  // The macro supplies the whole body, return included: it refuses a filled array, then appends
  // one value for each element that Getter reads.
  KOS_READ_ARRAY(double, GetDouble, Is(iValue.GetKind(), K::Double, K::List));
}

HRESULT KOSQVXPlxHelpers::GetDouble(const KOSPlxAny& iValue, KOSRawColldouble& oValues)
{
  // ReadIntoList would clear the collection, so this test is what keeps a filled one from being
  // overwritten; it is refused with its content unchanged.
  if (RefuseFilled(oValues)) return E_INVALIDARG;
  return ReadIntoList<double>(oValues, [&](KOSPlxArray<double>& a) { return GetDouble(iValue, a); });
}

HRESULT KOSQVXPlxHelpers::GetEnum(const KOSPlxAny& iValue, KOSPlxArray<int>& oValues)
{
  // The int type picks the value-only GetEnum, and with it the stricter size test of ReadEnum.
  KOS_READ_ARRAY(int, GetEnum, Is(iValue.GetKind(), K::Extended, K::List));
}

HRESULT KOSQVXPlxHelpers::GetEnum(const KOSPlxAny& iValue, KOSPlxArray<KOSPlxKeyString>& oValues)
{
  // With a key string as the value type, the same macro picks the overload that returns the key.
  KOS_READ_ARRAY(KOSPlxKeyString, GetEnum, Is(iValue.GetKind(), K::Extended, K::List));
}

HRESULT KOSQVXPlxHelpers::GetEnum(const KOSPlxAny& iValue, KOSRawCollint& oValues)
{
  if (RefuseFilled(oValues)) return E_INVALIDARG;
  return ReadIntoList<int>(oValues, [&](KOSPlxArray<int>& a) { return GetEnum(iValue, a); });
}

HRESULT KOSQVXPlxHelpers::GetEnum(const KOSPlxAny& iValue, EnumByValue& ioMap)
{
  // There is no test for a filled map: pairs are put into what ioMap already holds, and those put
  // before a failure stay.
  return ReadAll(iValue, Is(iValue.GetKind(), K::Extended, K::List), [&](int i) {
    int value = 0;
    KOSPlxKeyString key;
    const HRESULT hr = GetEnum(iValue, value, key, i);
    if (SUCCEEDED(hr)) ioMap.Put(value, key);
    return hr;
  });
}

HRESULT KOSQVXPlxHelpers::GetEnum(const KOSPlxAny& iValue, EnumByKey& ioMap)
{
  return ReadAll(iValue, Is(iValue.GetKind(), K::Extended, K::List), [&](int i) {
    int value = 0;
    KOSPlxKeyString key;
    const HRESULT hr = GetEnum(iValue, value, key, i);
    // The mirror of the map by value: here the key string leads to the number.
    if (SUCCEEDED(hr)) ioMap.Put(key, value);
    return hr;
  });
}

HRESULT KOSQVXPlxHelpers::GetInteger(const KOSPlxAny& iValue, KOSPlxArray<int>& oValues)
{
  KOS_READ_ARRAY(int, GetInteger, Is(iValue.GetKind(), K::Int, K::List));
}

HRESULT KOSQVXPlxHelpers::GetInteger(const KOSPlxAny& iValue, KOSRawCollint& oValues)
{
  if (RefuseFilled(oValues)) return E_INVALIDARG;
  return ReadIntoList<int>(oValues, [&](KOSPlxArray<int>& a) { return GetInteger(iValue, a); });
}

HRESULT KOSQVXPlxHelpers::GetString(const KOSPlxAny& iValue, KOSPlxArray<KOSUnicodeString>& oValues)
{
  // Unset items of the list arrive as empty strings, as in the scalar read, so they do not stop
  // the walk.
  KOS_READ_ARRAY(KOSUnicodeString, GetString, Is(iValue.GetKind(), K::String, K::List));
}

HRESULT KOSQVXPlxHelpers::GetString(const KOSPlxAny& iValue, KOSPlxOrderedOSet<KOSUnicodeString>& oValues)
{
  // The set is filled directly, without a temporary array, so after a failure it holds the strings
  // added so far.
  if (RefuseFilled(oValues)) return E_INVALIDARG;
  return ReadAll(iValue, Is(iValue.GetKind(), K::String, K::List), [&](int i) {
    KOSUnicodeString value;
    const HRESULT hr = GetString(iValue, value, i);
    if (SUCCEEDED(hr)) oValues.Add(value);
    return hr;
  });
}

HRESULT KOSQVXPlxHelpers::GetString(const KOSPlxAny& iValue, KOSListValKOSUnicodeString& oValues)
{
  return ReadIntoList<KOSUnicodeString>(oValues,
                                        [&](KOSPlxArray<KOSUnicodeString>& a) { return GetString(iValue, a); });
}

HRESULT KOSQVXPlxHelpers::GetTime(const KOSPlxAny& iValue, KOSPlxArray<KOSTime>& oValues)
{
  // A single Int64 variant is accepted as one time, which matches what SetTime writes for a single
  // value.
  KOS_READ_ARRAY(KOSTime, GetTime, Is(iValue.GetKind(), K::List, K::Int64));
}

HRESULT KOSQVXPlxHelpers::GetTime(const KOSPlxAny& iValue, KOSListValKOSTime& oValues)
{
  return ReadIntoList<KOSTime>(oValues, [&](KOSPlxArray<KOSTime>& a) { return GetTime(iValue, a); });
}

#undef KOS_READ_ARRAY

// ---------------------------------------------------------------- scalar writes

HRESULT KOSQVXPlxHelpers::SetBinary(KOSPlxAny& oVariant, const KOSBinary& iValue)
{
  // Cleared before the length test, so a refused value leaves the variant unset instead of holding
  // its former content.
  oVariant.Unset();
  if (iValue.GetLength() > kMaxBinary) return E_INVALIDARG;
  oVariant.SetBytes(iValue);
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetBoolean(KOSPlxAny& oVariant, unsigned char iValue)
{
  oVariant.SetBoolean(iValue);
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetBoolean(KOSPlxAny& oVariant, bool iValue)
{
  // Stored as 1 or 0, the 1 being what the bool form of GetBoolean looks for.
  oVariant.SetBoolean(iValue ? 1 : 0);
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetDouble(KOSPlxAny& oVariant, double iValue)
{
  oVariant.SetDouble(iValue);
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetEnum(const KOSPlxKeyString& iKey, int iValue, KOSPlxAny& oVariant)
{
  // Tested before the write, so an empty key leaves oVariant as it was.
  if (!CheckKey(iKey)) return E_UNEXPECTED;
  oVariant.SetEnum(iValue, iKey);
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetInteger(KOSPlxAny& oVariant, int iValue)
{
  oVariant.SetInt(iValue);
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetString(KOSPlxAny& oVariant, const KOSUnicodeString& iValue)
{
  oVariant.SetString(iValue);
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetTime(KOSPlxAny& oVariant, const KOSTime& iValue)
{
  // The variant carries no mark that this is a time: it has the kind Int64, which GetTime accepts
  // for a single value.
  oVariant.SetInt64(iValue.GetSeconds());
  return S_OK;
}

// ---------------------------------------------------------------- collection writes

HRESULT KOSQVXPlxHelpers::SetBinary(KOSPlxAny& oVariant, const KOSPlxArray<KOSBinary>& iValues)
{
  // An array is written by position into a list sized beforehand; the list form below appends
  // instead.
  return WriteBinaries(oVariant, iValues, true);
}

HRESULT KOSQVXPlxHelpers::SetBinary(KOSPlxAny& oVariant, const KOSListValKOSBinary& iValues)
{
  return WriteBinaries(oVariant, iValues, false);
}

HRESULT KOSQVXPlxHelpers::SetBoolean(KOSPlxAny& oVariant, const KOSPlxArray<unsigned char>& iValues)
{
  // With three bytes, WriteAll sizes a Boolean list to three and sets places 1 to 3; with one byte
  // it appends to the empty list.
  return WriteAll(oVariant, K::Boolean, iValues, [](unsigned char v) { return BooleanValue(v); });
}

HRESULT KOSQVXPlxHelpers::SetBoolean(KOSPlxAny& oVariant, const KOSPlxArray<bool>& iValues)
{
  return WriteAll(oVariant, K::Boolean, iValues, [](bool v) { return BooleanValue(v ? 1 : 0); });
}

HRESULT KOSQVXPlxHelpers::SetBoolean(KOSPlxAny& oVariant, const KOSListValKOSBoolean& iValues)
{
  return WriteAll(oVariant, K::Boolean, iValues, [](unsigned char v) { return BooleanValue(v); });
}

HRESULT KOSQVXPlxHelpers::SetDouble(KOSPlxAny& oVariant, const KOSPlxArray<double>& iValues)
{
  // The element kind is given by hand, so an empty array still yields a list marked Double, which
  // GetDouble then reports as KOS_S_EMPTY_LIST.
  return WriteAll(oVariant, K::Double, iValues, [](double v) { return KOSPlxAny(v); });
}

HRESULT KOSQVXPlxHelpers::SetDouble(KOSPlxAny& oVariant, const KOSRawColldouble& iValues)
{
  return WriteAll(oVariant, K::Double, iValues, [](double v) { return KOSPlxAny(v); });
}

HRESULT KOSQVXPlxHelpers::SetEnum(const EnumByValue& iMap, KOSPlxAny& oVariant)
{
  // A count of 0 asks for a list without prepared places, which the appends below need: they would
  // otherwise land behind empty ones.
  StartList(oVariant, K::Enum, 0);
  for (const auto& [value, key] : iMap) {
    // An empty key stops the write midway; the variant is then a list of the pairs that came
    // before it.
    if (!CheckKey(key)) return E_UNEXPECTED;
    oVariant.Append(EnumValue(value, key));
  }
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetEnum(const EnumByKey& iMap, KOSPlxAny& oVariant)
{
  StartList(oVariant, K::Enum, 0);
  // The map leads from key to number, but the variant receives the same number and key pair as
  // from the map by value.
  for (const auto& [key, value] : iMap) {
    if (!CheckKey(key)) return E_UNEXPECTED;
    oVariant.Append(EnumValue(value, key));
  }
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetInteger(KOSPlxAny& oVariant, const KOSPlxArray<int>& iValues)
{
  return WriteAll(oVariant, K::Int, iValues, [](int v) { return KOSPlxAny(v); });
}

HRESULT KOSQVXPlxHelpers::SetInteger(KOSPlxAny& oVariant, const KOSRawCollint& iValues)
{
  return WriteAll(oVariant, K::Int, iValues, [](int v) { return KOSPlxAny(v); });
}

HRESULT KOSQVXPlxHelpers::SetString(KOSPlxAny& oVariant, const KOSPlxArray<KOSUnicodeString>& iValues)
{
  return WriteAll(oVariant, K::String, iValues, [](const KOSUnicodeString& v) { return KOSPlxAny(v); });
}

HRESULT KOSQVXPlxHelpers::SetString(KOSPlxAny& oVariant, const KOSPlxOrderedOSet<KOSUnicodeString>& iValues)
{
  // As for the enumeration maps, nothing is sized beforehand and the strings are appended in the
  // order in which the set is walked.
  StartList(oVariant, K::String, 0);
  for (const KOSUnicodeString& v : iValues) oVariant.Append(KOSPlxAny(v));
  return S_OK;
}

HRESULT KOSQVXPlxHelpers::SetString(KOSPlxAny& oVariant, const KOSListValKOSUnicodeString& iValues)
{
  return WriteAll(oVariant, K::String, iValues, [](const KOSUnicodeString& v) { return KOSPlxAny(v); });
}

HRESULT KOSQVXPlxHelpers::SetTime(KOSPlxAny& oVariant, const KOSPlxArray<KOSTime>& iValues)
{
  // The items are Int64 variants inside a list of element kind Time. GetTime relies on that kind
  // to recognise an empty list and unset places.
  return WriteAll(oVariant, K::Time, iValues, [](const KOSTime& v) { return TimeValue(v); });
}

HRESULT KOSQVXPlxHelpers::SetTime(KOSPlxAny& oVariant, const KOSListValKOSTime& iValues)
{
  return WriteAll(oVariant, K::Time, iValues, [](const KOSTime& v) { return TimeValue(v); });
}

// ---------------------------------------------------------------- appends

HRESULT KOSQVXPlxHelpers::AppendBinary(KOSPlxAny& ioVariant, const KOSBinary& iValue)
{
  // Tested before the variant is touched, so a refused value leaves it unchanged, in contrast to
  // SetBinary.
  if (iValue.GetLength() > kMaxBinary) return E_INVALIDARG;
  return AppendValue(ioVariant, K::Bytes, KOSPlxAny(iValue));
}

HRESULT KOSQVXPlxHelpers::AppendBoolean(KOSPlxAny& ioVariant, unsigned char iValue)
{
  return AppendValue(ioVariant, K::Boolean, BooleanValue(iValue));
}

HRESULT KOSQVXPlxHelpers::AppendBoolean(KOSPlxAny& ioVariant, bool iValue)
{
  return AppendValue(ioVariant, K::Boolean, BooleanValue(iValue ? 1 : 0));
}

HRESULT KOSQVXPlxHelpers::AppendDouble(KOSPlxAny& ioVariant, double iValue)
{
  return AppendValue(ioVariant, K::Double, KOSPlxAny(iValue));
}

HRESULT KOSQVXPlxHelpers::AppendEnum(const KOSPlxKeyString& iKey, int iValue, KOSPlxAny& ioVariant)
{
  // An empty key is refused before AppendValue could rebuild an empty variant.
  if (!CheckKey(iKey)) return E_UNEXPECTED;
  return AppendValue(ioVariant, K::Enum, EnumValue(iValue, iKey));
}

HRESULT KOSQVXPlxHelpers::AppendInteger(KOSPlxAny& ioVariant, int iValue)
{
  return AppendValue(ioVariant, K::Int, KOSPlxAny(iValue));
}

HRESULT KOSQVXPlxHelpers::AppendString(KOSPlxAny& ioVariant, const KOSUnicodeString& iValue)
{
  return AppendValue(ioVariant, K::String, KOSPlxAny(iValue));
}

HRESULT KOSQVXPlxHelpers::AppendTime(KOSPlxAny& ioVariant, const KOSTime& iValue)
{
  // The first time appended to an unset variant creates the Time list; later ones find a size
  // above 0 and are added to it.
  return AppendValue(ioVariant, K::Time, TimeValue(iValue));
}

// ---------------------------------------------------------------- empty targets

void KOSQVXPlxHelpers::_BuildEmptyKindAndExtendedKindTarget(int iKind, bool iIsList, int& oKind, int& oExtendedKind)
{
  // For Int, a list gives List and Int, a single value Void and Int. A column declared Binary
  // comes out with Bytes as its extended kind.
  const int mapped = MappedKind(iKind);
  if (mapped < 0) {
    // A kind without a mapping is passed through in both outputs, and iIsList has no influence on
    // them.
    oKind = oExtendedKind = iKind;
    return;
  }
  oKind = iIsList ? K::List : K::Void;
  oExtendedKind = mapped;
}

void KOSQVXPlxHelpers::BuildEmptyTarget(int iKind, bool iIsList, KOSPlxAny& oVariant)
{
  oVariant.Unset();
  int kind = 0, extended = 0;
  _BuildEmptyKindAndExtendedKindTarget(iKind, iIsList, kind, extended);
  // iIsList is passed on as well, so it still reaches the variant when the kind has no mapping.
  oVariant.BuildDefaultValue(kind, iIsList, extended);
}

void KOSQVXPlxHelpers::BuildEmptyTargetList(int iKind, int iSize, KOSPlxAny& oVariant)
{
  // One element or none is a fatal error, not a returned code; the bound agrees with StartList,
  // which sizes a list from two items up.
  if (!(iSize > 1)) KOSFatalCheckFailed("iSize > 1", __FILE__, __LINE__);
  oVariant.Unset();
  const int mapped = MappedKind(iKind);
  // A mapped kind gives a list with that element kind; an unmapped one is used for both arguments.
  // The places made by Resize are there to be set by position.
  oVariant.BuildDefaultValue(mapped < 0 ? iKind : K::List, true, mapped < 0 ? iKind : mapped);
  oVariant.Resize(iSize);
}

void KOSQVXPlxHelpers::BuildEmptyElementInsideAList(int iKind, KOSPlxAny& oVariant)
{
  oVariant.Unset();
  // Strings are the exception: the element gets the kind String itself, where the other mapped
  // kinds get Void and carry their kind as the extended one.
  if (iKind == K::String) {
    oVariant.BuildDefaultValue(K::String, false, K::String);
    return;
  }
  const int mapped = MappedKind(iKind);
  if (mapped >= 0) {
    oVariant.BuildDefaultValue(K::Void, false, mapped);
    return;
  }
  // The assertion reports the kind, yet the variant is still built from it, so the caller does get
  // a default value.
  __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString(u"***ERROR*** unknown type found on list"));
  oVariant.BuildDefaultValue(iKind, false, iKind);
}
