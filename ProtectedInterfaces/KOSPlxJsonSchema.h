#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxArray.h"
#include "KOSPlxFilePath.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxJsonSchemaResolver.h"
#include "KOSPlxJsonType.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxJsonArray;
class KOSPlxJsonItem;

// A schema document in the library's JSON-Schema dialect, its "$ref"
// references resolved when it is built (embedded ones, "#/a/b", by object
// keys; others through the extended resolver), and a validator of values
// against it. Failures leave texts in the error list, in order.
// Threads: one schema object is used by one thread at a time. Copies share
// the map of resolved references, which is filled only while the original is
// built, so copies may be used from different threads. The process-wide
// meta-schema is loaded once, under a mutex, by the first Validate that finds
// its file.
class KOSQVX_EXPORT KOSPlxJsonSchema {
 public:
  // Empty document, nothing resolved, no resolver.
  KOSPlxJsonSchema();
  // The document from the object's variant, the text or the file; the schema
  // takes over iResolver (may be null) and resolves the references. A value
  // that is no JSON object leaves an invalid document.
  explicit KOSPlxJsonSchema(const KOSPlxJsonObject& iDocument, KOSPlxJsonSchemaResolver* iResolver = nullptr);
  explicit KOSPlxJsonSchema(const KOSPlxAny& iDocument, KOSPlxJsonSchemaResolver* iResolver = nullptr);
  explicit KOSPlxJsonSchema(const KOSUnicodeString& iText, KOSPlxJsonSchemaResolver* iResolver = nullptr);
  explicit KOSPlxJsonSchema(const KOSPlxFilePath& iPath, KOSPlxJsonSchemaResolver* iResolver = nullptr);
  // Document copied, map shared, unresolved set copied, errors empty,
  // resolver cloned.
  KOSPlxJsonSchema(const KOSPlxJsonSchema& iOther);
  KOSPlxJsonSchema& operator=(const KOSPlxJsonSchema& iOther);
  virtual ~KOSPlxJsonSchema();

  // Deletes the current resolver and takes over iResolver (may be null); what
  // is already resolved stays.
  void SetExtendedResolved(KOSPlxJsonSchemaResolver* iResolver);

  // Whether the document is an object with every reference resolved that the
  // meta-schema accepts; appends the reasons when not (the list is not
  // emptied first).
  bool IsValidJsonSchema();
  // E_INVALIDARG, oValid untouched, when IsValidJsonSchema() is false;
  // otherwise the errors are emptied, oValid receives the result and S_OK.
  HRESULT Validate(const KOSPlxJsonObject& iValue, bool& oValid);
  HRESULT Validate(const KOSPlxJsonArray& iValue, bool& oValid);
  HRESULT Validate(const KOSPlxJsonItem& iValue, bool& oValid);
  // Appends the error texts, in order.
  void GetErrors(KOSPlxArray<KOSUnicodeString>& oErrors) const;

  // The process-wide meta-schema ("schema_validation.json" under
  // "resources/json" of a resource root): S_OK, or E_FAIL when it cannot be
  // loaded (the next call tries again). Any thread.
  static HRESULT GetValidationSchema(KOSPlxJsonSchema& oSchema);

  // Compact text of the document.
  KOSUnicodeString ToString() const;
  unsigned int Hash() const;
  // 0 for a null pointer.
  static unsigned int Hash(const KOSPlxJsonSchema* iSchema);
  // 1 for a null iOther, else the documents' variants compared.
  int CompareTo(const KOSPlxJsonSchema* iOther) const;
  // -1 (only a null), 0 (both null), 1 (only b null), else a->CompareTo(b).
  static int Compare(const KOSPlxJsonSchema* a, const KOSPlxJsonSchema* b);

 private:
  using ReferenceChain = std::vector<KOSUnicodeString>;

  void _Construct();
  HRESULT _ResolveReferences(KOSPlxJsonObject& iObject);
  HRESULT _ResolveEmbeddedReference(KOSUnicodeString& iReference);
  bool _IsReferenceEmbedded(KOSUnicodeString& iReference);
  bool _ValidateSchema();
  void _PushError(const KOSUnicodeString& iText);
  void _PushErrors(const KOSPlxArray<KOSUnicodeString>& iTexts);

  // The rule set for one value. iChain holds the references already followed
  // for this same value, so that a cycle ends instead of recursing forever.
  bool _Validate(KOSPlxJsonObject& iSchema, KOSUnicodeString& iName, const KOSPlxJsonItem& iValue);
  bool _Validate(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, const KOSPlxJsonItem& iValue,
                 ReferenceChain& iChain);
  bool _ValidateType(KOSPlxJsonObject& iSchema, KOSPlxJsonType::Type iKind, const KOSUnicodeString& iName);
  static bool _ValidateType(const KOSUnicodeString& iTypeName, KOSPlxJsonType::Type iKind);
  bool _ValidateEnum(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, const KOSPlxJsonItem& iValue);
  bool _ValidateNumeric(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, double iValue);
  bool _ValidateString(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, const KOSUnicodeString& iValue);
  bool _ValidateJsonArray(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, const KOSPlxJsonArray& iValue);
  bool _ValidateJsonObject(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, const KOSPlxJsonObject& iValue);
  bool _ValidateNull(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName);
  bool _ValidateBoolean(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName);
  bool _ValidateInteger(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, int iValue);
  bool _ValidateLong(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, std::int64_t iValue);
  bool _ValidateDouble(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, double iValue);
  bool _ValidateCombinators(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, const KOSPlxJsonItem& iValue,
                            ReferenceChain& iChain);

  KOSPlxJsonObject _document;                                              // never changed by resolution
  std::shared_ptr<std::map<KOSUnicodeString, KOSPlxJsonObject>> _resolved;  // shared by copies
  std::set<KOSUnicodeString> _unresolved;
  KOSPlxArray<KOSUnicodeString> _errors;
  KOSPlxJsonSchemaResolver* _resolver = nullptr;  // owned
};
