#pragma once

#include <cstdint>

#include "KOSPlxKeyString.h"
#include "KOSPlxSharable.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

namespace KOSA5 {
class CsvRow;
}

// Base of the callers' row post-processors; identity is by kind, selectors
// and name (Hash, Cmp), not by address. Read-only once built.
class KOSQVX_EXPORT KOSA5AbstractProcessor : public KOSPlxSharable {
 public:
  explicit KOSA5AbstractProcessor(int iKind) : _kind(iKind) {}
  KOSA5AbstractProcessor(const KOSA5AbstractProcessor&) = default;
  ~KOSA5AbstractProcessor() override = default;
  virtual HRESULT Process(KOSA5::CsvRow& ioRow) = 0;
  virtual HRESULT Reset() = 0;

  std::uint32_t Hash() const override;
  // Null is below any processor; then kind, selectors, name.
  int Cmp(const KOSPlxSharable* iOther) const override;
  // {"error": iMessage} becomes ioRow's processing error for this processor.
  void HandleError(KOSA5::CsvRow& ioRow, const KOSUnicodeString& iMessage);
  static int RecordReadTargetIdDefaultValue() { return 0; }

  int GetKind() const { return _kind; }
  int GetFirstSelector() const { return _first; }
  int GetSecondSelector() const { return _second; }
  const KOSPlxKeyString& GetName() const { return _name; }

 protected:
  std::int32_t _kind;
  std::int32_t _first = 0;
  std::int32_t _second = 0;
  KOSPlxKeyString _name;
};

// Base of the callers' attribute post-processors; identity by type name,
// attribute name and classification.
class KOSQVX_EXPORT KOSA5AttrAbstractProcessor : public KOSPlxSharable {
 public:
  KOSA5AttrAbstractProcessor(const KOSPlxKeyString& iTypeName, const KOSPlxKeyString& iAttrName, int iClassification)
      : _typeName(iTypeName), _attrName(iAttrName), _classification(iClassification)
  {
  }
  KOSA5AttrAbstractProcessor(const KOSA5AttrAbstractProcessor&) = default;
  ~KOSA5AttrAbstractProcessor() override = default;
  virtual HRESULT Process(KOSA5::CsvRow& ioRow) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Flush() = 0;

  std::uint32_t Hash() const override;
  int Cmp(const KOSPlxSharable* iOther) const override;
  // {"error": iMessage} becomes ioRow's attribute processing error.
  void HandleError(KOSA5::CsvRow& ioRow, const KOSUnicodeString& iMessage);

  const KOSPlxKeyString& GetTypeName() const { return _typeName; }
  const KOSPlxKeyString& GetAttrName() const { return _attrName; }
  int GetClassification() const { return _classification; }

 private:
  KOSPlxKeyString _typeName;
  KOSPlxKeyString _attrName;
  std::int32_t _classification;
};
