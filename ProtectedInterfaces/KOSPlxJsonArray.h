#pragma once

#include <cstdint>

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSPlxAny.h"
#include "KOSPlxFilePath.h"
#include "KOSPlxJsonType.h"
#include "KOSPlxUTF8String.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

class KOSPlxJsonItem;
class KOSPlxJsonObject;

// A JSON array: one variant of kind list. Positions run from 1 to Length().
// A failed construction or load leaves the variant unset (the array is then
// invalid) and, while the XML trace is active, writes a "QRW" trace node.
// Threads: no locking; concurrent reads as far as the variant allows, writers
// need exclusive access.
class KOSQVX_EXPORT KOSPlxJsonArray {
 public:
  // An empty, valid array that takes elements of every kind.
  KOSPlxJsonArray();
  KOSPlxJsonArray(const KOSPlxJsonArray& iOther);
  KOSPlxJsonArray& operator=(const KOSPlxJsonArray& iOther);
  // A copy of a list variant; any other kind gives an invalid array and an
  // "Error" node.
  explicit KOSPlxJsonArray(const KOSPlxAny& iValue);
  // The same with an "Info" node.
  KOSPlxJsonArray& operator=(const KOSPlxAny& iValue);
  // Parses the text; text that is not a JSON array gives an invalid array.
  explicit KOSPlxJsonArray(const KOSUnicodeString& iText);
  // Reads and parses the file; a missing or unreadable file or text that is
  // not a JSON array gives an invalid array.
  explicit KOSPlxJsonArray(const KOSPlxFilePath& iPath);
  virtual ~KOSPlxJsonArray();

  bool IsValidJsonArray() const { return _value.IsList(); }
  KOSPlxAny AsKOSPlxAny() const { return _value; }
  int Length() const { return _value.Size(); }

  // Readers by position. A failed read of the element returns its code
  // (E_INVALIDARG for a position out of range) and leaves the output alone.
  // GetLong and GetDouble coerce a copy when the direct read fails; the
  // others never convert. The array never changes.
  HRESULT GetBoolean(int iPosition, bool& oValue) const;
  HRESULT GetInteger(int iPosition, int& oValue) const;
  HRESULT GetLong(int iPosition, std::int64_t& oValue) const;
  HRESULT GetDouble(int iPosition, double& oValue) const;
  HRESULT GetString(int iPosition, KOSUnicodeString& oValue) const;
  HRESULT GetJsonItem(int iPosition, KOSPlxJsonItem& oItem) const;
  // KOS_E_WRONG_KIND (0x8004AF05) when the element is of another kind.
  HRESULT GetJsonArray(int iPosition, KOSPlxJsonArray& oArray) const;
  HRESULT GetJsonObject(int iPosition, KOSPlxJsonObject& oObject) const;
  // Null when the read fails.
  KOSPlxJsonType::Type GetJsonType(int iPosition) const;
  // Bytes kept as text (eString only) in format 64 (Base64) or 16 (hex):
  // S_OK; otherwise an assertion report and a failure code.
  HRESULT GetBinary(int iPosition, KOSBinary& oBytes, int iFormat,
                    KOSPlxJsonEncoding::eEncodingForBinary iEncodingExpected) const;
  // The string at iPosition, or "".
  KOSUnicodeString OptGetString(int iPosition) const;

  // Writers: without a position they append; with one the value is inserted
  // so that it stands at that position (1..Length()+1, or -1 to append);
  // another position stores nothing and writes an "Info" node. Each returns
  // the array.
  KOSPlxJsonArray& PutBoolean(bool iValue);
  KOSPlxJsonArray& PutBoolean(int iPosition, bool iValue);
  KOSPlxJsonArray& PutInteger(int iValue);
  KOSPlxJsonArray& PutInteger(int iPosition, int iValue);
  KOSPlxJsonArray& PutLong(std::int64_t iValue);
  KOSPlxJsonArray& PutLong(int iPosition, std::int64_t iValue);
  KOSPlxJsonArray& PutDouble(double iValue);
  KOSPlxJsonArray& PutDouble(int iPosition, double iValue);
  KOSPlxJsonArray& PutString(const KOSUnicodeString& iValue);
  KOSPlxJsonArray& PutString(int iPosition, const KOSUnicodeString& iValue);
  KOSPlxJsonArray& PutObject(KOSPlxJsonObject& iValue) { return PutJsonObject(iValue); }
  KOSPlxJsonArray& PutObject(int iPosition, KOSPlxJsonObject& iValue) { return PutJsonObject(iPosition, iValue); }
  KOSPlxJsonArray& PutJsonObject(const KOSPlxJsonObject& iValue);
  KOSPlxJsonArray& PutJsonObject(int iPosition, const KOSPlxJsonObject& iValue);
  KOSPlxJsonArray& PutArray(KOSPlxJsonArray& iValue) { return PutJsonArray(iValue); }
  KOSPlxJsonArray& PutArray(int iPosition, KOSPlxJsonArray& iValue) { return PutJsonArray(iPosition, iValue); }
  KOSPlxJsonArray& PutJsonArray(const KOSPlxJsonArray& iValue);
  KOSPlxJsonArray& PutJsonArray(int iPosition, const KOSPlxJsonArray& iValue);
  // Appends the bytes: as text (eString, format 64 or 16; another format
  // stores the fallback error text) or as a byte buffer (eBinary, format 64
  // only). Anything refused is reported and stores nothing.
  KOSPlxJsonArray& PutBinary(const KOSBinary& iBytes, int iFormat, KOSPlxJsonEncoding::eEncodingForBinary iEncoding);
  // Inserts the bytes as Base64 (64) or hexadecimal (16) text whatever the
  // encoding; another format is reported and inserts nothing.
  KOSPlxJsonArray& PutBinary(int iPosition, const KOSBinary& iBytes, int iFormat,
                             KOSPlxJsonEncoding::eEncodingForBinary iEncoding);

  // Removes the element at iPosition (later ones move down): S_OK, or
  // KOS_E_INDEX_OUT_OF_RANGE (0x8004AF03) outside 1..Length().
  HRESULT Remove(int iPosition);

  // ComputeHashKey of ToString().
  unsigned int Hash() const;
  // 1 for a null iOther, else the variants' Compare.
  int CompareTo(const KOSPlxJsonArray* iOther) const;
  // -1 (only a null), 0 (both null), 1 (only b null) or the variants' Compare.
  static int Compare(const KOSPlxJsonArray* a, const KOSPlxJsonArray* b);

  // Compact JSON text.
  KOSUnicodeString ToString() const;
  // Indented JSON text (see KOSPlxJsonItem::PrettyPrint).
  KOSUnicodeString PrettyPrint() const;

 private:
  friend class KOSPlxJsonItem;
  friend class KOSPlxJsonObject;
  HRESULT _LoadFromString(const KOSPlxUTF8String& iText);
  KOSPlxJsonArray& _AppendOrInsertAtIndex(const KOSPlxAny& iValue, int iPosition);

  KOSPlxAny _value;
};
