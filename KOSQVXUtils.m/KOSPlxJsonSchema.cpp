/*
 * Holds a JSON schema document with the references it contains, and validates JSON values against
 * it. Construction walks the document and files the $ref texts it meets either in _resolved, with
 * the schema they point at, or in _unresolved. Validate first has IsValidJsonSchema confirm that
 * the document is an object, has no unresolved reference and itself passes the validation schema
 * loaded from the resources; then it runs the recursive _Validate on the value. Failure texts
 * gather in _errors, from where GetErrors appends them to the caller's list.
 */
#include "KOSPlxJsonSchema.h"

#include <mutex>
#include <string>

#include "HLMText.h"
#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonTrace.h"
#include "KOSPlxRegex.h"
#include "KOSSysRTVWalker.h"

namespace {

const KOSPlxRegex& EmbeddedExpression()
{
  static const KOSPlxRegex expression = [] {
    KOSPlxRegex compiled;
    compiled.Compile(KOSUnicodeString("#.*"), KOSPlxRegex::kDialect);
    return compiled;
  }();
  return expression;
}

}  // namespace

KOSPlxJsonSchema::KOSPlxJsonSchema()
    : _resolved(std::make_shared<std::map<KOSUnicodeString, KOSPlxJsonObject>>())
{
}

KOSPlxJsonSchema::KOSPlxJsonSchema(const KOSPlxJsonObject& iDocument, KOSPlxJsonSchemaResolver* iResolver)
    : _document(iDocument.AsKOSPlxAny()),
      _resolved(std::make_shared<std::map<KOSUnicodeString, KOSPlxJsonObject>>()),
      _resolver(iResolver)
{
  _Construct();
}

KOSPlxJsonSchema::KOSPlxJsonSchema(const KOSPlxAny& iDocument, KOSPlxJsonSchemaResolver* iResolver)
    : _document(iDocument),
      _resolved(std::make_shared<std::map<KOSUnicodeString, KOSPlxJsonObject>>()),
      _resolver(iResolver)
{
  _Construct();
}

KOSPlxJsonSchema::KOSPlxJsonSchema(const KOSUnicodeString& iText, KOSPlxJsonSchemaResolver* iResolver)
    : _document(iText),
      _resolved(std::make_shared<std::map<KOSUnicodeString, KOSPlxJsonObject>>()),
      _resolver(iResolver)
{
  _Construct();
}

KOSPlxJsonSchema::KOSPlxJsonSchema(const KOSPlxFilePath& iPath, KOSPlxJsonSchemaResolver* iResolver)
    : _document(iPath),
      _resolved(std::make_shared<std::map<KOSUnicodeString, KOSPlxJsonObject>>()),
      _resolver(iResolver)
{
  _Construct();
}

// The resolver is owned, so a copy gets its own clone and each destructor deletes its own. The map
// of resolved references is shared through its shared_ptr. Errors are not carried over, so a copy
// starts with an empty list, which _ValidateCombinators relies on.
KOSPlxJsonSchema::KOSPlxJsonSchema(const KOSPlxJsonSchema& iOther)
    : _document(iOther._document),
      _resolved(iOther._resolved),
      _unresolved(iOther._unresolved),
      _resolver(iOther._resolver ? iOther._resolver->Clone() : nullptr)
{
}

KOSPlxJsonSchema& KOSPlxJsonSchema::operator=(const KOSPlxJsonSchema& iOther)
{
  if (this == &iOther) return *this;
  _document = iOther._document;
  _resolved = iOther._resolved;
  _unresolved = iOther._unresolved;
  _errors.RemoveAll();
  // Cloning comes before the delete, so that if Clone throws, _resolver still points at a live
  // object.
  KOSPlxJsonSchemaResolver* clone = iOther._resolver ? iOther._resolver->Clone() : nullptr;
  delete _resolver;
  _resolver = clone;
  return *this;
}

KOSPlxJsonSchema::~KOSPlxJsonSchema()
{
  delete _resolver;
}

// Takes ownership of iResolver and deletes the previous one. Setting the pointer already held must
// do nothing, or the delete would free the very object being kept.
void KOSPlxJsonSchema::SetExtendedResolved(KOSPlxJsonSchemaResolver* iResolver)
{
  if (iResolver == _resolver) return;
  delete _resolver;
  _resolver = iResolver;
}

void KOSPlxJsonSchema::_Construct()
{
  if (!_document.IsValidJsonObject()) return;
  KOSPlxJsonObject document = _document;
  // The result can be dropped because a failed reference is also kept in _unresolved, which makes
  // IsValidJsonSchema fail later. The nested calls drop theirs for the same reason.
  _ResolveReferences(document);
}

HRESULT KOSPlxJsonSchema::_ResolveReferences(KOSPlxJsonObject& iObject)
{
  if (!iObject.IsValidJsonObject()) return S_OK;
  static const KOSPlxKeyString refKey("$ref");
  for (const auto& [key, value] : iObject.GetIterator()) {
    if (key == refKey) {
      KOSUnicodeString ref;
      const bool isString = value.GetKind() == KOSPlxKind::String && SUCCEEDED(value.TryGetString(ref));
      if (!isString || iObject.Size() > 1) {
        _PushError(KOSUnicodeString("Invalid $ref property: $ref must be a string and reference object cannot have "
                                    "more than one property: ") +
                   ref);
        _unresolved.insert(ref);
        return E_FAIL;
      }
      // A reference already decided is not followed again. Since an external schema is stored
      // before it is walked, this also ends the walk when such schemas refer to each other.
      if (_unresolved.count(ref) || _resolved->count(ref)) return S_OK;
      if (_IsReferenceEmbedded(ref)) {
        const HRESULT hr = _ResolveEmbeddedReference(ref);
        if (FAILED(hr)) {
          _unresolved.insert(ref);
          return hr;
        }
        // The target is part of _document, which _Construct walks from the top, so it is not
        // walked again from here.
        continue;
      }
      if (_resolver && _resolver->CanResolve(ref)) {
        KOSPlxJsonObject schema;
        KOSPlxArray<KOSUnicodeString> texts;
        const HRESULT hr = _resolver->Resolve(ref, schema, texts);
        if (hr == S_OK && texts.IsEmpty()) {
          (*_resolved)[ref] = schema;
          return _ResolveReferences(schema);
        }
        _unresolved.insert(ref);
        _PushError(KOSUnicodeString("Referenced schema ") + ref +
                   KOSUnicodeString(" cannot be resolved using extended resolver"));
        _PushErrors(texts);
        return hr;
      }
      _unresolved.insert(ref);
      _PushError(KOSUnicodeString("Referenced schema ") + ref + KOSUnicodeString(" cannot be resolved: unsupported format"));
      return E_FAIL;
    }
    if (value.IsList()) {
      KOSPlxJsonArray array(value);
      for (int i = 1; i <= array.Length(); ++i) {
        if (array.GetJsonType(i) != KOSPlxJsonType::eObject) continue;
        KOSPlxJsonObject element;
        if (SUCCEEDED(array.GetJsonObject(i, element))) _ResolveReferences(element);
      }
    } else if (value.IsMap()) {
      KOSPlxJsonObject member(value);
      _ResolveReferences(member);
    }
  }
  return S_OK;
}

bool KOSPlxJsonSchema::_IsReferenceEmbedded(KOSUnicodeString& iReference)
{
  return EmbeddedExpression().Match(iReference) == S_OK;
}

// Follows the segments as keys from the top of _document. #/definitions/a splits into #,
// definitions and a; the # stands for the root and is skipped, so the result is the object found
// under definitions, then a. A plain # yields the whole document. A segment whose value is missing
// or is not an object, an array for instance, fails.
HRESULT KOSPlxJsonSchema::_ResolveEmbeddedReference(KOSUnicodeString& iReference)
{
  KOSPlxJsonObject current = _document;
  const KOSListValKOSUnicodeString segments = HLM::Split(iReference, KOSUnicodeString("/"));
  for (int i = 0; i < segments.Size(); ++i) {
    if (segments[i] == KOSUnicodeString("#")) continue;
    const KOSPlxKeyString key(segments[i]);
    KOSPlxJsonObject next;
    if (current.GetJsonType(key) != KOSPlxJsonType::eObject || FAILED(current.GetJsonObject(key, next))) {
      _PushError(KOSUnicodeString("Referenced embedded schema ") + iReference + KOSUnicodeString(" cannot be resolved"));
      return E_FAIL;
    }
    current = next;
  }
  (*_resolved)[iReference] = current;
  return S_OK;
}

HRESULT KOSPlxJsonSchema::GetValidationSchema(KOSPlxJsonSchema& oSchema)
{
  static std::mutex lock;
  static KOSPlxJsonSchema validationSchema;
  static bool loaded = false;  // under lock; a failed load leaves it unset
  std::lock_guard<std::mutex> guard(lock);
  if (!loaded) {
    KOSSysRTVWalker walker({"resources", "json"}, "schema_validation.json");
    std::string path;
    KOSPlxJsonObject object;
    const bool found = walker.Next(path);
    if (found) object = KOSPlxJsonObject(KOSPlxFilePath(KOSUnicodeString(path)));
    if (!found || !object.IsValidJsonObject()) {
      if (KOSPlxJsonTrace::Active())
        KOSPlxJsonTrace::Node("KOSPlxJsonSchema::_ValidateSchema", "Error")
            << KOSUnicodeString("Cannot load validationSchema") << EndXmlMessage;
      return E_FAIL;
    }
    validationSchema = KOSPlxJsonSchema(object);
    loaded = true;
  }
  // The copy is made under the lock too, so no caller reads validationSchema while another is
  // still filling it.
  oSchema = validationSchema;
  return S_OK;
}

// Each test relies on the one before it: references need an object, and the rules are tried only
// on a schema whose references are settled. Texts are added to those already gathered, such as
// reference errors from construction.
bool KOSPlxJsonSchema::IsValidJsonSchema()
{
  if (!_document.IsValidJsonObject()) {
    _PushError(KOSUnicodeString("Schema is not a valid Json Object"));
    return false;
  }
  if (!_unresolved.empty()) {
    _PushError(KOSUnicodeString("Schema contains unresolved references"));
    return false;
  }
  if (!_ValidateSchema()) {
    _PushError(KOSUnicodeString("Schema is not a valid schema"));
    return false;
  }
  return true;
}

bool KOSPlxJsonSchema::_ValidateSchema()
{
  KOSPlxJsonSchema meta;
  if (FAILED(GetValidationSchema(meta))) {
    _PushError(KOSUnicodeString("Cannot load validation schema"));
    return false;
  }
  KOSUnicodeString name("schema");
  KOSPlxJsonObject metaDocument = meta._document;
  // This calls _Validate directly because Validate starts with IsValidJsonSchema, which would come
  // back here for the validation schema itself and recurse without end.
  const bool valid = meta._Validate(metaDocument, name, KOSPlxJsonItem(_document));
  if (!valid) _PushErrors(meta._errors);
  return valid;
}

HRESULT KOSPlxJsonSchema::Validate(const KOSPlxJsonObject& iValue, bool& oValid)
{
  return Validate(KOSPlxJsonItem(iValue), oValid);
}

HRESULT KOSPlxJsonSchema::Validate(const KOSPlxJsonArray& iValue, bool& oValid)
{
  return Validate(KOSPlxJsonItem(iValue), oValid);
}

// An unusable schema gives E_INVALIDARG and leaves oValid unset, so test the result before reading
// it. A value that breaks the rules gives S_OK with oValid false.
HRESULT KOSPlxJsonSchema::Validate(const KOSPlxJsonItem& iValue, bool& oValid)
{
  if (!IsValidJsonSchema()) return E_INVALIDARG;
  // Clearing waits until the schema has passed, so after E_INVALIDARG the reasons can still be
  // read, and after S_OK the list concerns this value alone.
  _errors.RemoveAll();
  KOSUnicodeString name("root");
  KOSPlxJsonObject document = _document;
  oValid = _Validate(document, name, iValue);
  return S_OK;
}

void KOSPlxJsonSchema::GetErrors(KOSPlxArray<KOSUnicodeString>& oErrors) const
{
  oErrors.Append(_errors);
}

void KOSPlxJsonSchema::_PushError(const KOSUnicodeString& iText)
{
  _errors.Append(iText);
}

void KOSPlxJsonSchema::_PushErrors(const KOSPlxArray<KOSUnicodeString>& iTexts)
{
  _errors.Append(iTexts);
}

KOSUnicodeString KOSPlxJsonSchema::ToString() const
{
  return _document.ToString();
}

unsigned int KOSPlxJsonSchema::Hash() const
{
  return _document.Hash();
}

unsigned int KOSPlxJsonSchema::Hash(const KOSPlxJsonSchema* iSchema)
{
  return iSchema ? iSchema->Hash() : 0;
}

int KOSPlxJsonSchema::CompareTo(const KOSPlxJsonSchema* iOther) const
{
  return iOther ? KOSPlxAny::Compare(_document.AsKOSPlxAny(), iOther->_document.AsKOSPlxAny()) : 1;
}

// The order rests on the documents alone, with a null schema before a real one: null against b
// gives -1, a against null gives 1 and two nulls give 0.
int KOSPlxJsonSchema::Compare(const KOSPlxJsonSchema* a, const KOSPlxJsonSchema* b)
{
  if (!a) return b ? -1 : 0;
  return a->CompareTo(b);
}
