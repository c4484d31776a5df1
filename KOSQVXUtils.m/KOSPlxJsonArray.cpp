/*
 * Presents one variant, _value, as a JSON array whose positions start at 1. Content comes from
 * another variant, from JSON text, or from a file whose text takes the same parsing path; a source
 * that is not a list leaves no list behind and is reported through the trace. Reads find the
 * element by position and then convert it, while positional writes go through
 * _AppendOrInsertAtIndex. Hashing works on the JSON text, but comparison works on the variants
 * themselves.
 */
#include "KOSPlxJsonArray.h"

#include "KOSFile.h"
#include "KOSPlxJson.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxJsonTrace.h"
#include "KOSPlxJsonValueReads.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextFileReader.h"
#include "KOSPlxTextStream.h"
#include "KOSQVXToolboxEnv.h"

namespace {

constexpr const char* kCtorTag = "KOSPlxJsonArray::KOSPlxJsonArray";

void TraceNotAList(const char* iTag, const char* iSeverity, const KOSPlxAny& iValue)
{
  if (KOSPlxJsonTrace::Active())
    KOSPlxJsonTrace::Node(iTag, iSeverity) << KOSUnicodeString("The given input KOSPlxAny is not an array, real type: ")
                                           << iValue.GetKind() << EndXmlMessage;
}

void TraceFile(const char* iText, const KOSPlxFilePath& iPath)
{
  if (KOSPlxJsonTrace::Active())
    KOSPlxJsonTrace::Node(kCtorTag, "Error") << KOSUnicodeString(iText) << iPath.GetText() << EndXmlMessage;
}

}  // namespace

// Starts as a real, empty list, which sets it apart from an array built from bad input.
KOSPlxJsonArray::KOSPlxJsonArray() { _value.BuildDefaultValue(KOSPlxKind::List, true, KOSPlxKind::Void); }
KOSPlxJsonArray::KOSPlxJsonArray(const KOSPlxJsonArray& iOther) : _value(iOther._value) {}
KOSPlxJsonArray& KOSPlxJsonArray::operator=(const KOSPlxJsonArray& iOther)
{
  _value = iOther._value;
  return *this;
}

// There is no status to return: on a wrong kind _value stays default-constructed, so a caller has
// to test the array's validity afterwards.
KOSPlxJsonArray::KOSPlxJsonArray(const KOSPlxAny& iValue)
{
  if (iValue.IsList()) _value = iValue;
  else TraceNotAList(kCtorTag, "Error", iValue);
}

KOSPlxJsonArray& KOSPlxJsonArray::operator=(const KOSPlxAny& iValue)
{
  if (iValue.IsList()) {
    _value = iValue;
  } else {
    // The earlier list is dropped, so a failed assignment cannot be mistaken for the old content.
    _value.Unset();
    TraceNotAList("KOSPlxJsonArray::operator=", "Info", iValue);
  }
  return *this;
}

// The result of the load is discarded here; failure shows in the trace and in the state of _value.
KOSPlxJsonArray::KOSPlxJsonArray(const KOSUnicodeString& iText) { _LoadFromString(KOSPlxUTF8String(iText)); }

KOSPlxJsonArray::KOSPlxJsonArray(const KOSPlxFilePath& iPath)
{
  // Tested apart from the read so that the trace can tell a missing file from an unreadable one.
  if (KOSFileAccess(iPath.GetUTF8(), 0) != 0) {
    TraceFile("The given input file does not exist: ", iPath);
    return;
  }
  KOSPlxTextFileReader reader(iPath.GetText());
  KOSPlxUTF8String content;
  if (reader.ReadAll(content) != S_OK) {
    TraceFile("Cannot read the given input file: ", iPath);
    return;
  }
  _LoadFromString(content);
}

KOSPlxJsonArray::~KOSPlxJsonArray() = default;

HRESULT KOSPlxJsonArray::_LoadFromString(const KOSPlxUTF8String& iText)
{
  KOSPlxJson parser;
  KOSPlxAny parsed;
  // Valid JSON is not enough: the text {"a":1} parses but yields a map, so it ends in E_FAIL like
  // malformed text.
  if (parser.parse(iText, parsed) == S_OK && parsed.IsList()) {
    _value = std::move(parsed);
    return S_OK;
  }
  // A failed load also discards what the array held before.
  _value.Unset();
  if (KOSPlxJsonTrace::Active())
    KOSPlxJsonTrace::Node(kCtorTag, "Error") << KOSUnicodeString("The given input string is not a valid json array: ")
                                             << iText.ToUnicodeString() << EndXmlMessage;
  return E_FAIL;
}

// ---- Readers

HRESULT KOSPlxJsonArray::GetBoolean(int iPosition, bool& oValue) const
{
  // At points into the list, so no element is copied; null means that there is no element at this
  // position.
  const KOSPlxAny* element = _value.At(iPosition);
  if (!element) return E_INVALIDARG;
  return element->TryGetBoolean(oValue);
}

HRESULT KOSPlxJsonArray::GetInteger(int iPosition, int& oValue) const
{
  const KOSPlxAny* element = _value.At(iPosition);
  if (!element) return E_INVALIDARG;
  return element->TryGetInt(oValue);
}

HRESULT KOSPlxJsonArray::GetLong(int iPosition, std::int64_t& oValue) const
{
  KOSPlxAny copy;
  const HRESULT hr = _value.Get(iPosition, copy);
  // The test is against S_OK, not FAILED, so ReadLong never runs on a copy that Get did not fully
  // deliver.
  return hr != S_OK ? hr : KOSPlxJsonValueReads::ReadLong(copy, oValue);
}

HRESULT KOSPlxJsonArray::GetDouble(int iPosition, double& oValue) const
{
  KOSPlxAny copy;
  const HRESULT hr = _value.Get(iPosition, copy);
  return hr != S_OK ? hr : KOSPlxJsonValueReads::ReadDouble(copy, oValue);
}

HRESULT KOSPlxJsonArray::GetString(int iPosition, KOSUnicodeString& oValue) const
{
  const KOSPlxAny* element = _value.At(iPosition);
  if (!element) return E_INVALIDARG;
  return element->TryGetString(oValue);
}

HRESULT KOSPlxJsonArray::GetJsonItem(int iPosition, KOSPlxJsonItem& oItem) const
{
  // Takes an element of any kind, since an item can hold them all; the status of Get is passed on
  // as it is.
  return _value.Get(iPosition, oItem._value);
}

HRESULT KOSPlxJsonArray::GetJsonArray(int iPosition, KOSPlxJsonArray& oArray) const
{
  const KOSPlxAny* element = _value.At(iPosition);
  if (!element) return E_INVALIDARG;
  // The kind is checked before the assignment, so oArray keeps its content on either error.
  if (!element->IsList()) return KOS_E_WRONG_KIND;
  oArray._value = *element;
  return S_OK;
}

HRESULT KOSPlxJsonArray::GetJsonObject(int iPosition, KOSPlxJsonObject& oObject) const
{
  const KOSPlxAny* element = _value.At(iPosition);
  if (!element) return E_INVALIDARG;
  if (!element->IsMap()) return KOS_E_WRONG_KIND;
  oObject._value = *element;
  return S_OK;
}

KOSPlxJsonType::Type KOSPlxJsonArray::GetJsonType(int iPosition) const
{
  const KOSPlxAny* element = _value.At(iPosition);
  // A position without an element and a stored null both give eNull.
  return element ? KOSPlxJsonItem::TypeOf(*element) : KOSPlxJsonType::eNull;
}

KOSUnicodeString KOSPlxJsonArray::OptGetString(int iPosition) const
{
  KOSUnicodeString value;
  // An empty result can mean a failed read or a stored empty string; GetString tells them apart.
  return FAILED(GetString(iPosition, value)) ? KOSUnicodeString() : value;
}

// ---- Writers

KOSPlxJsonArray& KOSPlxJsonArray::_AppendOrInsertAtIndex(const KOSPlxAny& iValue, int iPosition)
{
  const int length = Length();
  // Position -1 appends and 1 to length + 1 inserts. With 3 elements, 1 to 4 are accepted and 4
  // lands behind the last one, while 0 and 5 change nothing. The caller gets the same reference
  // back either way, so a refused position is visible only in the trace or in the length.
  if (iPosition == -1) {
    _value.Append(iValue);
  } else if (iPosition >= 1 && iPosition <= length + 1) {
    _value.InsertIndex(iPosition, iValue);
  } else if (KOSPlxJsonTrace::Active()) {
    KOSPlxJsonTrace::Node("JSON", "Info")
        << KOSUnicodeString("KOSPlxJsonArray::_AppendOrInsertAtIndex() - Cannot insert the given value at index: ")
        << iPosition << KOSUnicodeString(" -> index out of bound, array size: ") << length << EndXmlMessage;
  }
  return *this;
}

KOSPlxJsonArray& KOSPlxJsonArray::PutBoolean(bool iValue)
{
  // The form without a position appends directly and skips the range check; returning the array
  // lets calls be chained.
  _value.Append(KOSPlxAny(iValue));
  return *this;
}
KOSPlxJsonArray& KOSPlxJsonArray::PutBoolean(int iPosition, bool iValue)
{
  return _AppendOrInsertAtIndex(KOSPlxAny(iValue), iPosition);
}
KOSPlxJsonArray& KOSPlxJsonArray::PutInteger(int iValue)
{
  _value.Append(KOSPlxAny(iValue));
  return *this;
}
KOSPlxJsonArray& KOSPlxJsonArray::PutInteger(int iPosition, int iValue)
{
  return _AppendOrInsertAtIndex(KOSPlxAny(iValue), iPosition);
}
KOSPlxJsonArray& KOSPlxJsonArray::PutLong(std::int64_t iValue)
{
  // std::int64_t is long on some platforms and long long on others; the cast makes the same
  // KOSPlxAny constructor apply on both.
  _value.Append(KOSPlxAny(static_cast<long long>(iValue)));
  return *this;
}
KOSPlxJsonArray& KOSPlxJsonArray::PutLong(int iPosition, std::int64_t iValue)
{
  return _AppendOrInsertAtIndex(KOSPlxAny(static_cast<long long>(iValue)), iPosition);
}
KOSPlxJsonArray& KOSPlxJsonArray::PutDouble(double iValue)
{
  _value.Append(KOSPlxAny(iValue));
  return *this;
}
KOSPlxJsonArray& KOSPlxJsonArray::PutDouble(int iPosition, double iValue)
{
  return _AppendOrInsertAtIndex(KOSPlxAny(iValue), iPosition);
}
KOSPlxJsonArray& KOSPlxJsonArray::PutString(const KOSUnicodeString& iValue)
{
  _value.Append(KOSPlxAny(iValue));
  return *this;
}
KOSPlxJsonArray& KOSPlxJsonArray::PutString(int iPosition, const KOSUnicodeString& iValue)
{
  return _AppendOrInsertAtIndex(KOSPlxAny(iValue), iPosition);
}
KOSPlxJsonArray& KOSPlxJsonArray::PutJsonObject(const KOSPlxJsonObject& iValue)
{
  _value.Append(iValue._value);
  return *this;
}
KOSPlxJsonArray& KOSPlxJsonArray::PutJsonObject(int iPosition, const KOSPlxJsonObject& iValue)
{
  return _AppendOrInsertAtIndex(iValue._value, iPosition);
}
KOSPlxJsonArray& KOSPlxJsonArray::PutJsonArray(const KOSPlxJsonArray& iValue)
{
  // A copy first: appending an array to itself must not see the new element.
  const KOSPlxAny copy = iValue._value;
  _value.Append(copy);
  return *this;
}
KOSPlxJsonArray& KOSPlxJsonArray::PutJsonArray(int iPosition, const KOSPlxJsonArray& iValue)
{
  // iValue may be this very array, so its content is fixed before the insertion changes it.
  const KOSPlxAny copy = iValue._value;
  return _AppendOrInsertAtIndex(copy, iPosition);
}

HRESULT KOSPlxJsonArray::Remove(int iPosition)
{
  // In an empty array each position is refused, because Length() is 0.
  if (iPosition < 1 || iPosition > Length()) return KOS_E_INDEX_OUT_OF_RANGE;
  return _value.RemoveIndex(iPosition);
}

// ---- Order, hash, text

unsigned int KOSPlxJsonArray::Hash() const { return ToString().ComputeHashKey(); }

int KOSPlxJsonArray::CompareTo(const KOSPlxJsonArray* iOther) const
{
  // An existing array sorts after a null one.
  return iOther ? KOSPlxAny::Compare(_value, iOther->_value) : 1;
}

int KOSPlxJsonArray::Compare(const KOSPlxJsonArray* a, const KOSPlxJsonArray* b)
{
  // Null sorts first: two nulls are equal, and a null a against an existing b gives -1.
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  return KOSPlxAny::Compare(a->_value, b->_value);
}

KOSUnicodeString KOSPlxJsonArray::ToString() const
{
  KOSPlxTextStream stream;
  // The mode is set before anything is written. Hash is computed from this text, so a change in
  // how doubles are written also changes the hash.
  if (KOSQVXToolboxEnv::s().GetConsistentDoubleFlag()) stream.ActivateConsistentDoubleStream(false);
  stream.StartMemory();
  stream << json_mode << _value;
  // The text is taken out while the stream is still open.
  KOSUnicodeString text = stream.ToString();
  stream.Close();
  return text;
}

KOSUnicodeString KOSPlxJsonArray::PrettyPrint() const { return KOSPlxJsonItem(*this).PrettyPrint(); }
