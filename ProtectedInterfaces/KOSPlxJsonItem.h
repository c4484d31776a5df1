#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxJsonType.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxJsonArray;
class KOSPlxJsonObject;
class KOSPlxTextStream;

// One JSON value of any kind, held as one variant. Its readers never convert:
// each returns the variant's typed read code as it is. Copies copy the
// variant (copy-on-write, so O(1)).
// Threads: no locking; concurrent reads as far as the variant allows, writers
// need exclusive access.
class KOSQVX_EXPORT KOSPlxJsonItem {
 public:
  // A null value.
  KOSPlxJsonItem();
  KOSPlxJsonItem(const KOSPlxAny& iValue);
  KOSPlxJsonItem(const KOSPlxJsonItem& iOther);
  KOSPlxJsonItem(const KOSPlxJsonArray& iArray);
  KOSPlxJsonItem(const KOSPlxJsonObject& iObject);
  KOSPlxJsonItem& operator=(const KOSPlxJsonItem& iOther);
  virtual ~KOSPlxJsonItem();

  // A copy of the variant.
  KOSPlxAny AsKOSPlxAny() const { return _value; }
  KOSPlxJsonType::Type GetJsonType() const { return TypeOf(_value); }
  static bool IsType(KOSPlxJsonItem& iItem, KOSPlxJsonType::Type iType) { return iItem.GetJsonType() == iType; }
  static bool IsType(KOSPlxAny& iValue, KOSPlxJsonType::Type iType) { return TypeOf(iValue) == iType; }
  // The JSON kind of a variant (a map is an object first).
  static KOSPlxJsonType::Type TypeOf(const KOSPlxAny& iValue);

  // Typed reads: S_OK, or the variant's failure code with the output as the
  // variant left it. No conversion.
  HRESULT GetBoolean(bool& oValue) const;
  HRESULT GetInteger(int& oValue) const;
  HRESULT GetLong(std::int64_t& oValue) const;
  HRESULT GetDouble(double& oValue) const;
  HRESULT GetString(KOSUnicodeString& oValue) const;
  // S_OK with the value as a container; KOS_E_WRONG_KIND (0x8004AF05), output
  // untouched, for another kind (which also writes the container's "Error"
  // trace node while the XML trace is active).
  HRESULT GetJsonArray(KOSPlxJsonArray& oArray) const;
  HRESULT GetJsonObject(KOSPlxJsonObject& oObject) const;

  // The value, or the default when the read fails (OptBoolean: on any
  // non-zero code; the others on a negative one).
  bool OptBoolean(bool iDefault = false) const;
  int OptInteger(int iDefault = 0) const;
  std::int64_t OptLong(std::int64_t iDefault = 0) const;
  double OptDouble(double iDefault = 0.0) const;
  KOSUnicodeString OptString() const;
  KOSUnicodeString OptString(const KOSUnicodeString& iDefault) const;
  // The value as a container, or a new empty one.
  KOSPlxJsonArray OptJsonArray() const;
  KOSPlxJsonObject OptJsonObject() const;

  // Hash by kind: null 0, Boolean 1/0, a double truncated to 64 bits (NaN 0,
  // out of range saturated) then its low 32 bits, integers their low 32 bits,
  // a string its ComputeHashKey, a container the ComputeHashKey of its
  // compact text. So 5, 5L and 5.7 hash alike.
  unsigned int Hash() const;
  // 0 for a null pointer.
  static unsigned int Hash(const KOSPlxJsonItem* iItem);
  // 1 for a null iOther; containers compare as containers (a value of another
  // kind becomes an empty one); otherwise the variants' Compare.
  int CompareTo(const KOSPlxJsonItem* iOther) const;
  // a->CompareTo(b); -1 when only a is null, 0 when both are.
  static int Compare(const KOSPlxJsonItem* a, const KOSPlxJsonItem* b);

  // Compact JSON text, written by the text stream in JSON mode.
  KOSUnicodeString ToString() const;
  // Indented JSON text: two spaces per level, one element or member a line,
  // no final line feed.
  KOSUnicodeString PrettyPrint() const;

 private:
  friend class KOSPlxJsonArray;
  friend class KOSPlxJsonObject;

  // Writes iItem at depth iDepth, after a line break when iNewLine.
  static void _PrettyPrint(KOSPlxTextStream& ioStream, const KOSPlxJsonItem& iItem, int iDepth, bool iNewLine);
  // A line feed and iDepth indentation units.
  static void _PrettyPrintNewLine(KOSPlxTextStream& ioStream, int iDepth);
  static KOSUnicodeString _PrettyPrintValue(const KOSPlxAny& iValue);

  KOSPlxAny _value;
};
