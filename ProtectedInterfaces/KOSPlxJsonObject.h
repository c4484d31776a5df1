#pragma once

#include <cstddef>
#include <cstdint>

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxFilePath.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonType.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxOSet.h"
#include "KOSPlxUTF8String.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxJsonArray;
class KOSPlxJsonVisitor;

// A JSON object: one variant holding a map from key strings to variants, in
// the map's (insertion) order. A failed construction or load leaves the
// variant unset (the object is then invalid) and, while the XML trace is
// active, writes a "QRW" trace node.
// Threads: no locking; concurrent reads as far as the variant allows, writers
// need exclusive access.
class KOSQVX_EXPORT KOSPlxJsonObject {
 public:
  // An empty, valid object.
  KOSPlxJsonObject();
  KOSPlxJsonObject(const KOSPlxJsonObject& iOther);
  KOSPlxJsonObject& operator=(const KOSPlxJsonObject& iOther);
  // A copy of a map variant; any other kind gives an invalid object and an
  // "Error" node.
  explicit KOSPlxJsonObject(const KOSPlxAny& iValue);
  explicit KOSPlxJsonObject(const KOSPlxUTF8String& iText);
  explicit KOSPlxJsonObject(const KOSUnicodeString& iText);
  explicit KOSPlxJsonObject(const KOSPlxFilePath& iPath);
  virtual ~KOSPlxJsonObject();

  // Parses the text: S_OK when it is a JSON object; E_FAIL (0x80004005) and
  // an invalid object otherwise.
  HRESULT LoadFromString(const KOSPlxUTF8String& iText);
  // The same for a zero-terminated text; a null pointer is reported and
  // gives E_INVALIDARG with the object unchanged.
  HRESULT LoadFromChar(const char* iText);
  // The first iLength bytes of iText, showing the values to iVisitor as they
  // are read (see KOSPlxJsonVisitor); null is the plain load.
  HRESULT LoadFromChar(const char* iText, std::size_t iLength, KOSPlxJsonVisitor* iVisitor);
  // Reads and parses the whole file: E_FAIL and an invalid object for a
  // missing or unreadable file, else LoadFromString's result.
  HRESULT LoadFromFilePath(const KOSPlxFilePath& iPath);

  bool IsValidJsonObject() const { return _value.IsMap(); }
  KOSPlxAny AsKOSPlxAny() const { return _value; }
  int Size() const { return _value.MapSize(); }
  bool IsEmpty() const { return Size() == 0; }
  bool Has(const KOSPlxKeyString& iKey) const;
  // Adds the text of every key to oKeys (entries already there stay).
  void GetKeys(KOSPlxOSet<KOSUnicodeString>& oKeys) const;
  // The (key, value) pairs in map order, as the map is now.
  KOSPlxAnyMapItems GetIterator() const { return _value.MapItems(); }

  // Readers by key. A missing key gives E_FAIL (0x80004005) and leaves the
  // output alone. GetLong and GetDouble coerce a copy when the direct read
  // fails; the others never convert. The object never changes.
  HRESULT GetBoolean(const KOSPlxKeyString& iKey, bool& oValue) const;
  HRESULT GetInteger(const KOSPlxKeyString& iKey, int& oValue) const;
  HRESULT GetLong(const KOSPlxKeyString& iKey, std::int64_t& oValue) const;
  HRESULT GetDouble(const KOSPlxKeyString& iKey, double& oValue) const;
  HRESULT GetString(const KOSPlxKeyString& iKey, KOSUnicodeString& oValue) const;
  HRESULT GetJsonItem(const KOSPlxKeyString& iKey, KOSPlxJsonItem& oItem) const;
  // KOS_E_WRONG_KIND (0x8004AF05) when the value is of another kind.
  HRESULT GetJsonArray(const KOSPlxKeyString& iKey, KOSPlxJsonArray& oArray) const;
  HRESULT GetJsonObject(const KOSPlxKeyString& iKey, KOSPlxJsonObject& oObject) const;
  // Null for a missing key.
  KOSPlxJsonType::Type GetJsonType(const KOSPlxKeyString& iKey) const;
  // Bytes kept as text (eString only) in format 64 (Base64) or 16 (hex):
  // S_OK; a missing key gives its code, any other failure a report and a code.
  HRESULT GetBinary(const KOSPlxKeyString& iKey, KOSBinary& oBytes, int iFormat,
                    KOSPlxJsonEncoding::eEncodingForBinary iEncodingExpected) const;

  // The value, or the default when the read fails (OptBoolean: any non-zero
  // code; the others a negative one).
  bool OptBoolean(const KOSPlxKeyString& iKey, bool iDefault = false) const;
  int OptInteger(const KOSPlxKeyString& iKey, int iDefault = 0) const;
  std::int64_t OptLong(const KOSPlxKeyString& iKey, std::int64_t iDefault = 0) const;
  double OptDouble(const KOSPlxKeyString& iKey, double iDefault = 0.0) const;
  KOSUnicodeString OptString(const KOSPlxKeyString& iKey) const;
  KOSUnicodeString OptString(const KOSPlxKeyString& iKey, const KOSUnicodeString& iDefault) const;
  KOSPlxJsonArray OptJsonArray(const KOSPlxKeyString& iKey) const;
  KOSPlxJsonObject OptJsonObject(const KOSPlxKeyString& iKey) const;
  KOSPlxJsonItem OptJsonItem(const KOSPlxKeyString& iKey) const;
  KOSBinary OptBinary(const KOSPlxKeyString& iKey, int iFormat,
                      KOSPlxJsonEncoding::eEncodingForBinary iEncodingExpected) const;
  KOSBinary OptBinary(const KOSPlxKeyString& iKey, const KOSBinary& iDefault, int iFormat,
                      KOSPlxJsonEncoding::eEncodingForBinary iEncodingExpected) const;

  // Writers store the value under the key (added, or replacing the value
  // there) and return the object.
  KOSPlxJsonObject& PutBoolean(const KOSPlxKeyString& iKey, bool iValue);
  KOSPlxJsonObject& PutInteger(const KOSPlxKeyString& iKey, int iValue);
  KOSPlxJsonObject& PutLong(const KOSPlxKeyString& iKey, std::int64_t iValue);
  KOSPlxJsonObject& PutDouble(const KOSPlxKeyString& iKey, double iValue);
  KOSPlxJsonObject& PutString(const KOSPlxKeyString& iKey, const KOSUnicodeString& iValue);
  KOSPlxJsonObject& PutObject(const KOSPlxKeyString& iKey, KOSPlxJsonObject& iValue) { return PutJsonObject(iKey, iValue); }
  KOSPlxJsonObject& PutJsonObject(const KOSPlxKeyString& iKey, const KOSPlxJsonObject& iValue);
  KOSPlxJsonObject& PutArray(const KOSPlxKeyString& iKey, KOSPlxJsonArray& iValue) { return PutJsonArray(iKey, iValue); }
  KOSPlxJsonObject& PutJsonArray(const KOSPlxKeyString& iKey, const KOSPlxJsonArray& iValue);
  // The bytes as text (eString, format 64 or 16; another format stores the
  // fallback error text) or as a byte buffer (eBinary, format 64 only).
  // Anything refused is reported and stores nothing.
  KOSPlxJsonObject& PutBinary(const KOSPlxKeyString& iKey, const KOSBinary& iBytes, int iFormat,
                              KOSPlxJsonEncoding::eEncodingForBinary iEncoding);

  // ComputeHashKey of ToString().
  unsigned int Hash() const;
  // 1 for a null iOther, else the variants' Compare.
  int CompareTo(const KOSPlxJsonObject* iOther) const;
  // -1 (only a null), 0 (both null), 1 (only b null) or the variants' Compare.
  static int Compare(const KOSPlxJsonObject* a, const KOSPlxJsonObject* b);

  // Compact JSON text.
  KOSUnicodeString ToString() const;
  // Indented JSON text (see KOSPlxJsonItem::PrettyPrint).
  KOSUnicodeString PrettyPrint() const;

 private:
  friend class KOSPlxJsonItem;
  friend class KOSPlxJsonArray;

  KOSPlxAny _value;
};
