/*
 * Presents one variant, _value, as a JSON object: a map from key to value. Loading runs from file
 * to string to parser, and TakeIfMap finally accepts a map or clears _value and returns E_FAIL.
 * Reads look the key up and leave conversion to the value found; the Opt forms wrap these reads
 * and swap a failure for a default. Writes set one key and return the object for chaining. The
 * hash is taken from the JSON text, while comparison works directly on the variants.
 */
#include "KOSPlxJsonObject.h"

#include <cstring>

#include "KOSFile.h"
#include "KOSPlxJson.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonTrace.h"
#include "KOSPlxJsonValueReads.h"
#include "KOSPlxTextFileReader.h"
#include "KOSPlxTextStream.h"
#include "KOSQVXToolboxEnv.h"
#include "KOSQvxAsserts.h"

namespace {

constexpr const char* kCtorTag = "KOSPlxJsonObject::KOSPlxJsonObject";

void TraceNotAnObject(std::string_view iText)
{
  if (KOSPlxJsonTrace::Active())
    KOSPlxJsonTrace::Node("Json", "Error")
        << KOSUnicodeString("KOSPlxJsonObject::LoadFromString - The given input string is not a valid json object: ")
        << KOSUnicodeString(iText) << EndXmlMessage;
}

}  // namespace

// An empty map rather than an unset variant, so a new object is valid before its first write.
KOSPlxJsonObject::KOSPlxJsonObject() { _value.MakeEmptyMap(); }
KOSPlxJsonObject::KOSPlxJsonObject(const KOSPlxJsonObject& iOther) : _value(iOther._value) {}
KOSPlxJsonObject& KOSPlxJsonObject::operator=(const KOSPlxJsonObject& iOther)
{
  _value = iOther._value;
  return *this;
}

// A value that is not a map leaves _value default-constructed and is merely traced; KOSPlxJsonItem
// tests validity after using this constructor, and other callers need to do the same.
KOSPlxJsonObject::KOSPlxJsonObject(const KOSPlxAny& iValue)
{
  if (iValue.IsMap()) {
    _value = iValue;
  } else if (KOSPlxJsonTrace::Active()) {
    KOSPlxJsonTrace::Node(kCtorTag, "Error") << KOSUnicodeString("The given input KOSPlxAny is not a map, real type: ")
                                             << iValue.GetKind() << EndXmlMessage;
  }
}

// The status is dropped in these three constructors, so a caller who must know the outcome should
// call the load method instead.
KOSPlxJsonObject::KOSPlxJsonObject(const KOSPlxUTF8String& iText) { LoadFromString(iText); }
KOSPlxJsonObject::KOSPlxJsonObject(const KOSUnicodeString& iText) { LoadFromString(KOSPlxUTF8String(iText)); }
KOSPlxJsonObject::KOSPlxJsonObject(const KOSPlxFilePath& iPath) { LoadFromFilePath(iPath); }
KOSPlxJsonObject::~KOSPlxJsonObject() = default;

namespace {

HRESULT TakeIfMap(HRESULT iParsed, KOSPlxAny& ioParsed, KOSPlxAny& oValue, std::string_view iText)
{
  // Text such as [1,2] parses well but yields a list, so it is refused just like malformed text.
  // On success the parsed tree is moved, not copied.
  if (iParsed == S_OK && ioParsed.IsMap()) {
    oValue = std::move(ioParsed);
    return S_OK;
  }
  // Old content does not survive a failed load, so it cannot be taken for the new one.
  oValue.Unset();
  TraceNotAnObject(iText);
  return E_FAIL;
}

}  // namespace

HRESULT KOSPlxJsonObject::LoadFromString(const KOSPlxUTF8String& iText)
{
  KOSPlxJson parser;
  // The option has to be set before parse, which is where it affects the reading of doubles.
  if (KOSQVXToolboxEnv::s().GetConsistentDoubleFlag()) parser.ActivateConsistentDoubleUnstream();
  KOSPlxAny parsed;
  const HRESULT hr = parser.parse(iText, parsed);
  return TakeIfMap(hr, parsed, _value, iText.view());
}

HRESULT KOSPlxJsonObject::LoadFromChar(const char* iText)
{
  // strlen must not see a null pointer; the length is then 0, and the overload below reports the
  // null.
  return LoadFromChar(iText, iText ? std::strlen(iText) : 0, nullptr);
}

// The length is explicit, so the text needs no terminator and may be part of a larger buffer.
// iVisitor may be null, as the overload above shows.
HRESULT KOSPlxJsonObject::LoadFromChar(const char* iText, std::size_t iLength, KOSPlxJsonVisitor* iVisitor)
{
  // A null text returns before anything is changed, so here, unlike after a failed parse, the
  // object keeps its content.
  if (!iText) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_INVALIDARG;
  }
  KOSPlxJson parser;
  if (KOSQVXToolboxEnv::s().GetConsistentDoubleFlag()) parser.ActivateConsistentDoubleUnstream();
  parser.SetVisitor(iVisitor);
  KOSPlxAny parsed;
  const std::string_view text(iText, iLength);
  const HRESULT hr = parser.parse(text, parsed);
  return TakeIfMap(hr, parsed, _value, text);
}

HRESULT KOSPlxJsonObject::LoadFromFilePath(const KOSPlxFilePath& iPath)
{
  // Checked before the reader is created, which gives a missing file its own trace text.
  if (KOSFileAccess(iPath.GetUTF8(), 0) != 0) {
    _value.Unset();
    if (KOSPlxJsonTrace::Active())
      KOSPlxJsonTrace::Node(kCtorTag, "Error") << KOSUnicodeString("The given input file does not exist: ")
                                               << iPath.GetText() << EndXmlMessage;
    return E_FAIL;
  }
  KOSPlxTextFileReader reader(iPath.GetText());
  KOSPlxUTF8String content;
  // ReadAll must deliver S_OK; otherwise its partial or missing content is never parsed.
  if (reader.ReadAll(content) != S_OK) {
    _value.Unset();
    if (KOSPlxJsonTrace::Active())
      KOSPlxJsonTrace::Node("KOSPlxJsonObject::LoadFromFilePath", "Error")
          << KOSUnicodeString("Cannot read the given input file: ") << iPath.GetText() << EndXmlMessage;
    return E_FAIL;
  }
  // From here the outcome depends on the text alone, so a readable file without a JSON object also
  // ends in E_FAIL.
  return LoadFromString(content);
}

bool KOSPlxJsonObject::Has(const KOSPlxKeyString& iKey) const
{
  // A lookup without a copy; a missing key (or no map) is what E_FAIL means.
  return _value.MapFind(iKey) != nullptr;
}

void KOSPlxJsonObject::GetKeys(KOSPlxOSet<KOSUnicodeString>& oKeys) const
{
  // Keys are added to what oKeys already holds; pass an empty set to get the keys of this object
  // alone.
  for (const auto& pair : _value.MapItems()) oKeys.Add(pair.first.GetString());
}

// ---- Readers

HRESULT KOSPlxJsonObject::GetBoolean(const KOSPlxKeyString& iKey, bool& oValue) const
{
  const KOSPlxAny* value = _value.MapFind(iKey);
  // A missing key is E_FAIL, while a value that cannot be read as a boolean gives the code of
  // TryGetBoolean.
  return value ? value->TryGetBoolean(oValue) : E_FAIL;
}

HRESULT KOSPlxJsonObject::GetInteger(const KOSPlxKeyString& iKey, int& oValue) const
{
  const KOSPlxAny* value = _value.MapFind(iKey);
  return value ? value->TryGetInt(oValue) : E_FAIL;
}

HRESULT KOSPlxJsonObject::GetLong(const KOSPlxKeyString& iKey, std::int64_t& oValue) const
{
  KOSPlxAny copy;
  // Works on a copy of the value, and a status other than S_OK goes back to the caller without a
  // conversion being tried.
  const HRESULT hr = _value.MapGetValue(iKey, copy);
  return hr != S_OK ? hr : KOSPlxJsonValueReads::ReadLong(copy, oValue);
}

HRESULT KOSPlxJsonObject::GetDouble(const KOSPlxKeyString& iKey, double& oValue) const
{
  KOSPlxAny copy;
  const HRESULT hr = _value.MapGetValue(iKey, copy);
  return hr != S_OK ? hr : KOSPlxJsonValueReads::ReadDouble(copy, oValue);
}

HRESULT KOSPlxJsonObject::GetString(const KOSPlxKeyString& iKey, KOSUnicodeString& oValue) const
{
  const KOSPlxAny* value = _value.MapFind(iKey);
  return value ? value->TryGetString(oValue) : E_FAIL;
}

HRESULT KOSPlxJsonObject::GetJsonItem(const KOSPlxKeyString& iKey, KOSPlxJsonItem& oItem) const
{
  // Fills the item's variant directly and accepts a value of any kind.
  return _value.MapGetValue(iKey, oItem._value);
}

HRESULT KOSPlxJsonObject::GetJsonArray(const KOSPlxKeyString& iKey, KOSPlxJsonArray& oArray) const
{
  const KOSPlxAny* value = _value.MapFind(iKey);
  if (!value) return E_FAIL;
  // Tells a key with another kind of value from a missing one; in both cases oArray is left as it
  // was.
  if (!value->IsList()) return KOS_E_WRONG_KIND;
  oArray._value = *value;
  return S_OK;
}

HRESULT KOSPlxJsonObject::GetJsonObject(const KOSPlxKeyString& iKey, KOSPlxJsonObject& oObject) const
{
  const KOSPlxAny* value = _value.MapFind(iKey);
  if (!value) return E_FAIL;
  if (!value->IsMap()) return KOS_E_WRONG_KIND;
  // Through a copy: the value may live inside oObject itself.
  const KOSPlxAny copy = *value;
  // Reading a nested object into its own parent is allowed: without the copy, replacing the
  // parent's map could destroy the value being assigned.
  oObject._value = copy;
  return S_OK;
}

KOSPlxJsonType::Type KOSPlxJsonObject::GetJsonType(const KOSPlxKeyString& iKey) const
{
  const KOSPlxAny* value = _value.MapFind(iKey);
  // A missing key and a stored null both give eNull; Has tells them apart.
  return value ? KOSPlxJsonItem::TypeOf(*value) : KOSPlxJsonType::eNull;
}

bool KOSPlxJsonObject::OptBoolean(const KOSPlxKeyString& iKey, bool iDefault) const
{
  bool value = false;
  // A success code other than S_OK also yields the default, which is stricter than the FAILED
  // tests in the reads below.
  return GetBoolean(iKey, value) == S_OK ? value : iDefault;
}

int KOSPlxJsonObject::OptInteger(const KOSPlxKeyString& iKey, int iDefault) const
{
  int value = 0;
  return FAILED(GetInteger(iKey, value)) ? iDefault : value;
}

std::int64_t KOSPlxJsonObject::OptLong(const KOSPlxKeyString& iKey, std::int64_t iDefault) const
{
  std::int64_t value = 0;
  // The default covers a missing key as well as a value that ReadLong rejects.
  return FAILED(GetLong(iKey, value)) ? iDefault : value;
}

double KOSPlxJsonObject::OptDouble(const KOSPlxKeyString& iKey, double iDefault) const
{
  double value = 0.0;
  return FAILED(GetDouble(iKey, value)) ? iDefault : value;
}

KOSUnicodeString KOSPlxJsonObject::OptString(const KOSPlxKeyString& iKey) const
{
  return OptString(iKey, KOSUnicodeString());
}

KOSUnicodeString KOSPlxJsonObject::OptString(const KOSPlxKeyString& iKey, const KOSUnicodeString& iDefault) const
{
  KOSUnicodeString value;
  return FAILED(GetString(iKey, value)) ? iDefault : value;
}

KOSPlxJsonArray KOSPlxJsonObject::OptJsonArray(const KOSPlxKeyString& iKey) const
{
  KOSPlxJsonArray array;
  // A missing key or another kind of value gives a valid empty array, so the result can be used
  // without a check.
  return FAILED(GetJsonArray(iKey, array)) ? KOSPlxJsonArray() : array;
}

KOSPlxJsonObject KOSPlxJsonObject::OptJsonObject(const KOSPlxKeyString& iKey) const
{
  KOSPlxJsonObject object;
  return FAILED(GetJsonObject(iKey, object)) ? KOSPlxJsonObject() : object;
}

KOSPlxJsonItem KOSPlxJsonObject::OptJsonItem(const KOSPlxKeyString& iKey) const
{
  KOSPlxJsonItem item;
  // A failed lookup gives a default-constructed item, whatever the lookup may have left in item.
  return FAILED(GetJsonItem(iKey, item)) ? KOSPlxJsonItem() : item;
}

// ---- Writers

KOSPlxJsonObject& KOSPlxJsonObject::PutBoolean(const KOSPlxKeyString& iKey, bool iValue)
{
  _value.MapSetValue(iKey, KOSPlxAny(iValue));
  return *this;
}
KOSPlxJsonObject& KOSPlxJsonObject::PutInteger(const KOSPlxKeyString& iKey, int iValue)
{
  _value.MapSetValue(iKey, KOSPlxAny(iValue));
  return *this;
}
KOSPlxJsonObject& KOSPlxJsonObject::PutLong(const KOSPlxKeyString& iKey, std::int64_t iValue)
{
  // The cast picks the same KOSPlxAny constructor whether std::int64_t is long or long long on the
  // platform.
  _value.MapSetValue(iKey, KOSPlxAny(static_cast<long long>(iValue)));
  return *this;
}
KOSPlxJsonObject& KOSPlxJsonObject::PutDouble(const KOSPlxKeyString& iKey, double iValue)
{
  _value.MapSetValue(iKey, KOSPlxAny(iValue));
  return *this;
}
KOSPlxJsonObject& KOSPlxJsonObject::PutString(const KOSPlxKeyString& iKey, const KOSUnicodeString& iValue)
{
  _value.MapSetValue(iKey, KOSPlxAny(iValue));
  return *this;
}
KOSPlxJsonObject& KOSPlxJsonObject::PutJsonObject(const KOSPlxKeyString& iKey, const KOSPlxJsonObject& iValue)
{
  // A copy first: putting an object into itself must not see the change.
  const KOSPlxAny copy = iValue._value;
  _value.MapSetValue(iKey, copy);
  return *this;
}
KOSPlxJsonObject& KOSPlxJsonObject::PutJsonArray(const KOSPlxKeyString& iKey, const KOSPlxJsonArray& iValue)
{
  // No copy is needed first, as in PutJsonObject: the array has a variant of its own, which cannot
  // be this object's map.
  _value.MapSetValue(iKey, iValue._value);
  return *this;
}

// ---- Order, hash, text

unsigned int KOSPlxJsonObject::Hash() const { return ToString().ComputeHashKey(); }

int KOSPlxJsonObject::CompareTo(const KOSPlxJsonObject* iOther) const
{
  // An existing object sorts after a null one, in line with Compare.
  return iOther ? KOSPlxAny::Compare(_value, iOther->_value) : 1;
}

int KOSPlxJsonObject::Compare(const KOSPlxJsonObject* a, const KOSPlxJsonObject* b)
{
  // Two nulls are equal and a single null sorts first, so neither pointer is dereferenced before
  // it is known to exist.
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  return KOSPlxAny::Compare(a->_value, b->_value);
}

KOSUnicodeString KOSPlxJsonObject::ToString() const
{
  KOSPlxTextStream stream;
  // Switched on without asking the toolbox flag, which the array class does consult. The text, and
  // with it the hash, therefore does not depend on that flag, even for doubles in nested arrays.
  stream.ActivateConsistentDoubleStream(false);
  stream.StartMemory();
  stream << json_mode << _value;
  // Taken before Close, while the memory stream still holds the text.
  KOSUnicodeString text = stream.ToString();
  stream.Close();
  return text;
}

// Goes through an item, so objects and arrays share one indented format.
KOSUnicodeString KOSPlxJsonObject::PrettyPrint() const { return KOSPlxJsonItem(*this).PrettyPrint(); }
