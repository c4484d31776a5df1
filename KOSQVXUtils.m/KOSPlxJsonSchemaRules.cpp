// The validation rules of KOSPlxJsonSchema: references, "not", combinators,
// "enum", then the checks of the value's kind.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonSchema.h"
#include "KOSPlxRegex.h"

namespace {

KOSUnicodeString Text(const char* iText) { return KOSUnicodeString(iText); }

// C "%g".
KOSUnicodeString G(double iValue)
{
  // %g keeps six significant digits, so 1234567 prints as 1.23457e+06. The result goes into error
  // texts and takes no part in a comparison.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", iValue);
  return KOSUnicodeString(buffer);
}

KOSUnicodeString Decimal(long long iValue) { return KOSUnicodeString(std::to_string(iValue)); }

// Callers apply a limit only on true, so a limit that is missing or cannot be read as an integer
// sets no limit.
bool GetCount(const KOSPlxJsonObject& iSchema, const char* iKey, int& oCount)
{
  return iSchema.GetInteger(KOSPlxKeyString(iKey), oCount) == S_OK;
}

// Unique items compare as values (1 = 1.0, objects in any key order); the
// variant's hash agrees with that order, the item's text hash does not.
struct ItemHash {
  std::size_t operator()(const KOSPlxJsonItem& iItem) const { return iItem.AsKOSPlxAny().Hash(); }
};
// Must stay in step with ItemHash: a hash set needs items that compare equal to hash alike, so
// both go through AsKOSPlxAny.
struct ItemEqual {
  bool operator()(const KOSPlxJsonItem& a, const KOSPlxJsonItem& b) const
  {
    return KOSPlxAny::Compare(a.AsKOSPlxAny(), b.AsKOSPlxAny()) == 0;
  }
};

}  // namespace

bool KOSPlxJsonSchema::_Validate(KOSPlxJsonObject& iSchema, KOSUnicodeString& iName, const KOSPlxJsonItem& iValue)
{
  ReferenceChain chain;
  return _Validate(iSchema, iName, iValue, chain);
}

// Checks one value against one schema and stops at the first rule it breaks. iChain holds the
// references followed so far for this same value. It is handed on to "not" and to the combinators,
// which look at the same value again, while array elements and object members start with an empty
// one. There the value gets smaller with each level, so a schema that refers to itself, such as
// that of a tree node, still comes to an end.
bool KOSPlxJsonSchema::_Validate(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName,
                                 const KOSPlxJsonItem& iValue, ReferenceChain& iChain)
{
  static const KOSPlxKeyString refKey("$ref"), notKey("not");
  const std::size_t chainDepth = iChain.size();
  // On each way out the chain is cut back to its length on entry. Otherwise a reference followed
  // in one branch of a combinator would look like a cycle in the next branch.
  struct Unwind {
    ReferenceChain& chain;
    std::size_t depth;
    ~Unwind() { chain.resize(depth); }
  } unwind{iChain, chainDepth};

  KOSPlxJsonObject schema = iSchema;
  KOSUnicodeString ref;
  while (schema.GetJsonType(refKey) == KOSPlxJsonType::eString && schema.GetString(refKey, ref) == S_OK) {
    // A target may itself be a reference. Suppose a leads to b and b back to a: the chain holds a,
    // b when a comes up again and the search finds it. Without this test the loop would never end.
    if (std::find(iChain.begin(), iChain.end(), ref) != iChain.end()) {
      _PushError(Text("Schema contains a cycle of references: ") + ref);
      return false;
    }
    const auto found = _resolved->find(ref);
    if (found == _resolved->end()) {
      _PushError(Text("Schema contains unresolved references: ") + ref);
      return false;
    }
    if (!found->second.IsValidJsonObject()) {
      _PushError(Text("Referenced schema is not a valid schema: ") + found->second.ToString());
      return false;
    }
    iChain.push_back(ref);
    schema = found->second;
  }

  if (schema.GetJsonType(notKey) == KOSPlxJsonType::eObject) {
    KOSPlxJsonObject notSchema;
    schema.GetJsonObject(notKey, notSchema);
    // The outcome is turned round here: success of the inner schema is the failure. The chain goes
    // along because the value is unchanged, so a schema that reaches itself through "not" is
    // stopped by the cycle test.
    if (_Validate(notSchema, iName, iValue, iChain)) {
      _PushError(Text("Schema validate the given json ") + iName + Text(", but there is a \"not\" clause."));
      return false;
    }
    return true;
  }

  if (!_ValidateCombinators(schema, iName, iValue, iChain)) return false;
  if (!_ValidateEnum(schema, iName, iValue)) return false;

  // The kind of the value, not the "type" in the schema, picks the checks, so keywords meant for
  // another kind have no effect: minLength does nothing to a number. Whether the kind is allowed
  // at all is left to _ValidateType, which each of these methods calls first.
  switch (iValue.GetJsonType()) {
    case KOSPlxJsonType::eNull:
      return _ValidateNull(schema, iName);
    case KOSPlxJsonType::eBoolean:
      return _ValidateBoolean(schema, iName);
    case KOSPlxJsonType::eInteger:
      return _ValidateInteger(schema, iName, iValue.OptInteger());
    case KOSPlxJsonType::eLong:
      return _ValidateLong(schema, iName, iValue.OptLong());
    case KOSPlxJsonType::eDouble:
      return _ValidateDouble(schema, iName, iValue.OptDouble());
    case KOSPlxJsonType::eString:
      return _ValidateString(schema, iName, iValue.OptString());
    case KOSPlxJsonType::eArray:
      return _ValidateJsonArray(schema, iName, iValue.OptJsonArray());
    case KOSPlxJsonType::eObject:
      return _ValidateJsonObject(schema, iName, iValue.OptJsonObject());
  }
  // A kind outside the cases above is accepted.
  return true;
}

// Tries the value against the listed schemas and judges by the number of successes. If the first
// two of three schemas pass and the last does not, anyOf succeeds, oneOf fails at the second
// success and allOf fails at the third schema. An empty list passes allOf and fails the other two.
// Success here does not settle the value, since the enum and kind checks still follow.
bool KOSPlxJsonSchema::_ValidateCombinators(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName,
                                            const KOSPlxJsonItem& iValue, ReferenceChain& iChain)
{
  enum Mode { eNone, eAllOf, eAnyOf, eOneOf } mode = eNone;
  KOSPlxJsonArray schemas;
  // The order must match the enumerators, because the position is added to eAllOf to get the mode:
  // position 1, anyOf, gives eAnyOf.
  static const KOSPlxKeyString keys[] = {"allOf", "anyOf", "oneOf"};
  for (int m = 0; m < 3; ++m)
    if (iSchema.GetJsonType(keys[m]) == KOSPlxJsonType::eArray && iSchema.GetJsonArray(keys[m], schemas) == S_OK)
      mode = static_cast<Mode>(eAllOf + m);
  if (mode == eNone) return true;

  // The trial runs write their errors into this copy, so a rejected alternative leaves no text
  // behind when the combinator as a whole succeeds; the texts are taken over only on failure. The
  // copy shares _resolved, so references are found as before.
  KOSPlxJsonSchema copy(*this);
  const KOSUnicodeString subroot("subroot");
  int successes = 0;
  for (int i = 1; i <= schemas.Length(); ++i) {
    KOSPlxJsonObject element;
    if (schemas.GetJsonType(i) == KOSPlxJsonType::eObject) schemas.GetJsonObject(i, element);
    const bool valid = copy._Validate(element, subroot, iValue, iChain);
    if (valid) ++successes;
    if (mode == eAllOf && !valid) {
      _PushError(Text("At least one schema has failed for the given json ") + iName +
                 Text(" where allOf them were requested."));
      _PushErrors(copy._errors);
      return false;
    }
    if (mode == eOneOf && successes == 2) {
      _PushError(Text("More than one schema has succeeded for the given json ") + iName +
                 Text(" where only oneOf them was requested."));
      _PushErrors(copy._errors);
      return false;
    }
  }
  // For oneOf a second success has already returned above, so no success at all is the one failure
  // left to catch.
  if (mode != eAllOf && successes == 0) {
    _PushError(Text("No schema has succeeded for the given json ") + iName +
               Text(" where anyOf/oneOf them should have worked."));
    _PushErrors(copy._errors);
    return false;
  }
  return true;
}

// A "type" that is missing, or neither a string nor a list, puts no limit on the kind. In a list
// one matching name is enough, so ["string", "null"] accepts a null through its second entry. List
// entries that are not strings are passed over.
bool KOSPlxJsonSchema::_ValidateType(KOSPlxJsonObject& iSchema, KOSPlxJsonType::Type iKind,
                                     const KOSUnicodeString& iName)
{
  static const KOSPlxKeyString typeKey("type");
  const KOSPlxJsonType::Type declared = iSchema.GetJsonType(typeKey);
  if (declared == KOSPlxJsonType::eString) {
    const KOSUnicodeString typeName = iSchema.OptString(typeKey);
    if (_ValidateType(typeName, iKind)) return true;
    _PushError(Text("Invalid type for the following value: ") + iName + Text(" -> actual type: ") +
               KOSPlxJsonType::ToString(iKind) + Text(" / schema type: ") + typeName);
    return false;
  }
  if (declared == KOSPlxJsonType::eArray) {
    const KOSPlxJsonArray names = iSchema.OptJsonArray(typeKey);
    for (int i = 1; i <= names.Length(); ++i)
      if (names.GetJsonType(i) == KOSPlxJsonType::eString && _ValidateType(names.OptGetString(i), iKind)) return true;
    _PushError(Text("Invalid type for the following value: ") + iName + Text(" -> actual type: ") +
               KOSPlxJsonType::ToString(iKind) + Text(" / schema types: ") + names.ToString());
    return false;
  }
  return true;
}

// The names integer, long and double each stand for exactly one kind, while number covers all
// three. A value held as eLong therefore passes long and number but not integer. An unknown name
// matches no kind.
bool KOSPlxJsonSchema::_ValidateType(const KOSUnicodeString& iTypeName, KOSPlxJsonType::Type iKind)
{
  const std::string name = iTypeName.ConvertToUTF8();
  if (name == "number")
    return iKind == KOSPlxJsonType::eDouble || iKind == KOSPlxJsonType::eInteger || iKind == KOSPlxJsonType::eLong;
  static const std::pair<const char*, KOSPlxJsonType::Type> exact[] = {
      {"null", KOSPlxJsonType::eNull},       {"boolean", KOSPlxJsonType::eBoolean}, {"integer", KOSPlxJsonType::eInteger},
      {"long", KOSPlxJsonType::eLong},       {"double", KOSPlxJsonType::eDouble},   {"string", KOSPlxJsonType::eString},
      {"object", KOSPlxJsonType::eObject},   {"array", KOSPlxJsonType::eArray}};
  for (const auto& [text, kind] : exact)
    if (name == text) return iKind == kind;
  return false;
}

// An "enum" that is absent, not a list or empty sets no limit. Otherwise one candidate that
// compares equal is enough.
bool KOSPlxJsonSchema::_ValidateEnum(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName,
                                     const KOSPlxJsonItem& iValue)
{
  static const KOSPlxKeyString enumKey("enum");
  if (iSchema.GetJsonType(enumKey) != KOSPlxJsonType::eArray) return true;
  const KOSPlxJsonArray candidates = iSchema.OptJsonArray(enumKey);
  if (candidates.Length() < 1) return true;
  for (int i = 1; i <= candidates.Length(); ++i) {
    KOSPlxJsonItem candidate;
    if (candidates.GetJsonItem(i, candidate) == S_OK && iValue.CompareTo(&candidate) == 0) return true;
  }
  _PushError(Text("Invalid enum value for ") + iName + Text(". Candidates are: ") + candidates.ToString());
  return false;
}

// Shared by the integer, long and double checks, which hand over their value as a double. A rule
// is skipped unless its key yields a number. The rules reuse bound in turn, so it may be read only
// right after an S_OK.
bool KOSPlxJsonSchema::_ValidateNumeric(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, double iValue)
{
  static const KOSPlxKeyString multipleKey("multipleOf"), maxKey("maximum"), minKey("minimum"),
      exclusiveMaxKey("exclusiveMaximum"), exclusiveMinKey("exclusiveMinimum");
  double bound = 0;
  if (iSchema.GetDouble(multipleKey, bound) == S_OK) {
    // 7.5 with multipleOf 2.5 gives 3 and passes. 7 with multipleOf 2 gives 3.5, which differs
    // from its truncated 3, so it fails.
    const double q = iValue / bound;
    // Whole and within the 32-bit range; NaN and the infinities fail the range test.
    const bool whole = q >= -2147483648.0 && q <= 2147483647.0 && q == std::trunc(q);
    if (!whole) {
      _PushError(iName + Text(" value (") + G(iValue) + Text(") is not a multiple of ") + G(bound));
      return false;
    }
  }
  if (iSchema.GetDouble(maxKey, bound) == S_OK) {
    const bool exceeds = iSchema.Has(exclusiveMaxKey) ? iValue >= bound : iValue > bound;
    if (exceeds) {
      _PushError(iName + Text(" value (") + G(iValue) + Text(") exceeds maximum of ") + G(bound));
      return false;
    }
  }
  if (iSchema.GetDouble(minKey, bound) == S_OK) {
    const bool exceeds = iSchema.Has(exclusiveMinKey) ? iValue <= bound : iValue < bound;
    if (exceeds) {
      _PushError(iName + Text(" value (") + G(iValue) + Text(") exceeds minimum of ") + G(bound));
      return false;
    }
  }
  return true;
}

// Both length limits are inclusive: with minLength 2 and maxLength 4, lengths 2 and 4 pass while 1
// and 5 fail.
bool KOSPlxJsonSchema::_ValidateString(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName,
                                       const KOSUnicodeString& iValue)
{
  if (!_ValidateType(iSchema, KOSPlxJsonType::eString, iName)) return false;
  const int n = iValue.GetLengthInChar();
  int bound = 0;
  if (GetCount(iSchema, "minLength", bound) && n < bound) {
    _PushError(iName + Text(" string value is too short: minLength ") + Decimal(bound));
    return false;
  }
  if (GetCount(iSchema, "maxLength", bound) && n > bound) {
    _PushError(iName + Text(" string value is too long: maxLength ") + Decimal(bound));
    return false;
  }
  static const KOSPlxKeyString patternKey("pattern");
  // A "pattern" that is not a string is ignored.
  if (iSchema.GetJsonType(patternKey) == KOSPlxJsonType::eString) {
    const KOSUnicodeString pattern = iSchema.OptString(patternKey);
    KOSPlxRegex expression;
    // A bad pattern and a match stopped at the engine's step limit both count as no match.
    const bool matches =
        SUCCEEDED(expression.Compile(pattern, KOSPlxRegex::kDialect)) && expression.Match(iValue) == S_OK;
    if (!matches) {
      _PushError(iName + Text(" string value doesn't match pattern ") + pattern);
      return false;
    }
  }
  return true;
}

// Limits on the whole array come first, then the elements one by one. If "items" is a list, its
// schemas go by position: with two schemas and three elements, the third element falls to
// additionalItems. If "items" is an object, that one schema serves all elements. Positions count
// from 1, in the loops as well as in error texts, so the first element of root is root[1].
bool KOSPlxJsonSchema::_ValidateJsonArray(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName,
                                          const KOSPlxJsonArray& iValue)
{
  if (!_ValidateType(iSchema, KOSPlxJsonType::eArray, iName)) return false;
  const int n = iValue.Length();
  int bound = 0;
  if (GetCount(iSchema, "maxItems", bound) && n > bound) {
    _PushError(iName + Text(" array has too many items. maxItems: ") + Decimal(bound));
    return false;
  }
  if (GetCount(iSchema, "minItems", bound) && n < bound) {
    _PushError(iName + Text(" array doesn't have enough items. minItems: ") + Decimal(bound));
    return false;
  }
  bool unique = false;
  if (iSchema.GetBoolean(KOSPlxKeyString("uniqueItems"), unique) == S_OK && unique) {
    std::unordered_set<KOSPlxJsonItem, ItemHash, ItemEqual> seen;
    for (int i = 1; i <= n; ++i) {
      KOSPlxJsonItem element;
      iValue.GetJsonItem(i, element);
      // insert returns false in second when an equal element is already in the set, so the first
      // repeat ends the check.
      if (!seen.insert(element).second) {
        _PushError(iName + Text(" should have only unique items."));
        return false;
      }
    }
  }

  static const KOSPlxKeyString additionalKey("additionalItems"), itemsKey("items");
  // Extra elements are allowed unless additionalItems is false. An object there leaves
  // extraAllowed true and supplies extraSchema instead.
  bool extraAllowed = true;
  KOSPlxJsonObject extraSchema;
  const KOSPlxJsonType::Type additional = iSchema.GetJsonType(additionalKey);
  if (additional == KOSPlxJsonType::eBoolean) iSchema.GetBoolean(additionalKey, extraAllowed);
  else if (additional == KOSPlxJsonType::eObject) iSchema.GetJsonObject(additionalKey, extraSchema);

  const KOSPlxJsonType::Type itemsKind = iSchema.GetJsonType(itemsKey);
  const KOSPlxJsonArray itemsArray = itemsKind == KOSPlxJsonType::eArray ? iSchema.OptJsonArray(itemsKey) : KOSPlxJsonArray();
  const KOSPlxJsonObject itemsObject =
      itemsKind == KOSPlxJsonType::eObject ? iSchema.OptJsonObject(itemsKey) : KOSPlxJsonObject();
  for (int i = 1; i <= n; ++i) {
    const KOSUnicodeString elementName = iName + Text("[") + Decimal(i) + Text("]");
    KOSPlxJsonObject elementSchema;
    if (itemsKind == KOSPlxJsonType::eArray) {
      if (i <= itemsArray.Length()) {
        if (itemsArray.GetJsonType(i) == KOSPlxJsonType::eObject) itemsArray.GetJsonObject(i, elementSchema);
      } else {
        elementSchema = extraSchema;
      }
    } else if (itemsKind == KOSPlxJsonType::eObject) {
      elementSchema = itemsObject;
    }
    // With two schemas in "items" and additionalItems false, extraSchema stays empty, so element 3
    // arrives here with an empty schema and is refused. When extras are allowed, an element
    // without a schema is taken as it is.
    if (elementSchema.IsEmpty()) {
      if (!extraAllowed) {
        _PushError(Text("Additional values in array are not allowed for: ") + elementName);
        return false;
      }
      continue;
    }
    KOSPlxJsonItem element;
    iValue.GetJsonItem(i, element);
    ReferenceChain chain;
    if (!_Validate(elementSchema, elementName, element, chain)) return false;
  }
  return true;
}

// Checks the number of members, then the members themselves, then the required names. The first
// failure returns, so this order decides what is reported: an object with one bad member and one
// missing member reports the bad one.
bool KOSPlxJsonSchema::_ValidateJsonObject(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName,
                                           const KOSPlxJsonObject& iValue)
{
  if (!_ValidateType(iSchema, KOSPlxJsonType::eObject, iName)) return false;
  const int n = iValue.Size();
  int bound = 0;
  if (GetCount(iSchema, "maxProperties", bound) && n > bound) {
    _PushError(Text("Invalid number of properties for the following value: ") + iName + Text(" -> maxProperties: ") +
               Decimal(bound));
    return false;
  }
  if (GetCount(iSchema, "minProperties", bound) && n < bound) {
    _PushError(Text("Invalid number of properties for the following value: ") + iName + Text(" -> minProperties: ") +
               Decimal(bound));
    return false;
  }

  static const KOSPlxKeyString propertiesKey("properties"), additionalKey("additionalProperties"),
      requiredKey("required");
  const KOSPlxJsonObject properties = iSchema.GetJsonType(propertiesKey) == KOSPlxJsonType::eObject
                                          ? iSchema.OptJsonObject(propertiesKey)
                                          : KOSPlxJsonObject();
  // Members not described in "properties" have three outcomes: they are accepted if
  // additionalProperties is true or absent, refused if it is false, and checked against
  // otherSchema if it is an object. In the last case othersAllowed stays true, so the refusing
  // branch below is passed by and hasOtherSchema decides.
  bool othersAllowed = true;
  bool hasOtherSchema = false;
  KOSPlxJsonObject otherSchema;
  const KOSPlxJsonType::Type additional = iSchema.GetJsonType(additionalKey);
  if (additional == KOSPlxJsonType::eBoolean) iSchema.GetBoolean(additionalKey, othersAllowed);
  else if (additional == KOSPlxJsonType::eObject)
    hasOtherSchema = iSchema.GetJsonObject(additionalKey, otherSchema) == S_OK;

  for (const auto& [key, value] : iValue.GetIterator()) {
    const KOSUnicodeString& keyText = key.GetString();
    const KOSUnicodeString memberName = iName + Text(".") + keyText;
    const KOSPlxJsonItem member(value);
    ReferenceChain chain;
    // An entry in "properties" that is not an object counts as no entry, and the member falls to
    // the additionalProperties rules.
    if (properties.GetJsonType(key) == KOSPlxJsonType::eObject) {
      KOSPlxJsonObject memberSchema = properties.OptJsonObject(key);
      if (!_Validate(memberSchema, memberName, member, chain)) return false;
    } else if (!othersAllowed) {
      _PushError(Text("There is an unkown property (") + keyText + Text(") on following value: ") + iName +
                 Text(" -> additionalProperties is false"));
      return false;
    } else if (hasOtherSchema) {
      if (!_Validate(otherSchema, memberName, member, chain)) return false;
    }
  }

  // The loop above sees only the members the value has, so an absent one is noticed here, by
  // asking for each required name.
  if (iSchema.GetJsonType(requiredKey) == KOSPlxJsonType::eArray) {
    const KOSPlxJsonArray required = iSchema.OptJsonArray(requiredKey);
    for (int i = 1; i <= required.Length(); ++i) {
      const KOSUnicodeString property = required.OptGetString(i);
      if (!iValue.Has(KOSPlxKeyString(property))) {
        _PushError(Text("The following required property is missing on value: ") + iName + Text(" -> ") + property +
                   Text(" is missing"));
        return false;
      }
    }
  }
  return true;
}

// No keyword beyond the type and the rules common to all kinds applies to a null; the same holds
// for booleans.
bool KOSPlxJsonSchema::_ValidateNull(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName)
{
  return _ValidateType(iSchema, KOSPlxJsonType::eNull, iName);
}

bool KOSPlxJsonSchema::_ValidateBoolean(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName)
{
  return _ValidateType(iSchema, KOSPlxJsonType::eBoolean, iName);
}

// The && keeps a value of the wrong kind away from the numeric rules, so it is reported for its
// type alone. An int converts to double without loss.
bool KOSPlxJsonSchema::_ValidateInteger(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, int iValue)
{
  return _ValidateType(iSchema, KOSPlxJsonType::eInteger, iName) && _ValidateNumeric(iSchema, iName, iValue);
}

bool KOSPlxJsonSchema::_ValidateLong(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, std::int64_t iValue)
{
  return _ValidateType(iSchema, KOSPlxJsonType::eLong, iName) &&
         _ValidateNumeric(iSchema, iName, static_cast<double>(iValue));
}

bool KOSPlxJsonSchema::_ValidateDouble(KOSPlxJsonObject& iSchema, const KOSUnicodeString& iName, double iValue)
{
  return _ValidateType(iSchema, KOSPlxJsonType::eDouble, iName) && _ValidateNumeric(iSchema, iName, iValue);
}
