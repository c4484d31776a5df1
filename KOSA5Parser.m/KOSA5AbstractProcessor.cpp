/*
 * Gives processors an identity made of their field values, through a hash and a three-way
 * comparison, and records their failures on a row. Each Hash() reads the same fields as the
 * matching Cmp(), so processors that compare equal also hash alike.
 */
#include "KOSA5AbstractProcessor.h"

#include "KOSA5CsvRow.h"

namespace {

template <class T>
int CompareInts(T a, T b)
{
  return a < b ? -1 : (a > b ? 1 : 0);
}

int CompareKeys(const KOSPlxKeyString& a, const KOSPlxKeyString& b)
{
  if (a == b) return 0;
  int c = a.Compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

KOSPlxAny ErrorMap(const KOSUnicodeString& iMessage)
{
  KOSPlxAny error;
  error.MapSetValue(KOSPlxKeyString("error"), KOSPlxAny(iMessage));
  return error;
}

}  // namespace

std::uint32_t KOSA5AbstractProcessor::Hash() const
{
  // Unsigned arithmetic simply wraps. Kind 2 with both selectors 0 gives 33, then 1023, then
  // 31713, before the name is mixed in.
  std::uint32_t h = 31u + static_cast<std::uint32_t>(_kind);
  h = h * 31u + static_cast<std::uint32_t>(_first);
  h = h * 31u + static_cast<std::uint32_t>(_second);
  return h * 31u + _name.GetHashKey();
}

int KOSA5AbstractProcessor::Cmp(const KOSPlxSharable* iOther) const
{
  const auto* other = dynamic_cast<const KOSA5AbstractProcessor*>(iOther);
  // dynamic_cast yields null for a null argument too, so null and a foreign type both give 1.
  if (!other) return 1;
  if (int c = CompareInts(_kind, other->_kind)) return c;
  if (int c = CompareInts(_first, other->_first)) return c;
  if (int c = CompareInts(_second, other->_second)) return c;
  return CompareKeys(_name, other->_name);
}

void KOSA5AbstractProcessor::HandleError(KOSA5::CsvRow& ioRow, const KOSUnicodeString& iMessage)
{
  ioRow.AddProcessingError(this, ErrorMap(iMessage));
}

std::uint32_t KOSA5AttrAbstractProcessor::Hash() const
{
  return (_typeName.GetHashKey() * 31u + _attrName.GetHashKey()) * 31u + static_cast<std::uint32_t>(_classification);
}

int KOSA5AttrAbstractProcessor::Cmp(const KOSPlxSharable* iOther) const
{
  const auto* other = dynamic_cast<const KOSA5AttrAbstractProcessor*>(iOther);
  if (!other) return 1;
  // The first difference decides: type name, then attribute name, then classification.
  if (int c = CompareKeys(_typeName, other->_typeName)) return c;
  if (int c = CompareKeys(_attrName, other->_attrName)) return c;
  return CompareInts(_classification, other->_classification);
}

void KOSA5AttrAbstractProcessor::HandleError(KOSA5::CsvRow& ioRow, const KOSUnicodeString& iMessage)
{
  ioRow.AddProcessingError(this, ErrorMap(iMessage));
}
