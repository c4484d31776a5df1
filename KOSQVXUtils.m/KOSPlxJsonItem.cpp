/*
 * Holds one JSON value of any type in a variant and offers typed reads, hashing, ordering and text
 * output. TypeOf maps the variant's kind to a JSON type, and hashing, comparing and indented
 * printing branch on that type. Arrays and objects become items by handing over their variant, and
 * come back through wrapper constructors whose result is checked for validity. ToString lets the
 * text stream format the variant, whereas PrettyPrint builds the indented text itself by recursion
 * and writes it to the stream raw.
 */
#include "KOSPlxJsonItem.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxKind.h"
#include "KOSPlxTextStream.h"

KOSUnicodeString KOSPlxJsonType::ToString(Type iType)
{
  switch (iType) {
    case eNull: return "null";
    case eBoolean: return "boolean";
    case eDouble: return "double";
    case eInteger: return "integer";
    case eLong: return "long";
    case eString: return "string";
    case eArray: return "array";
    case eObject: return "object";
  }
  // Reached for a value that is none of the enumerators.
  return "not_declared";
}

KOSPlxJsonItem::KOSPlxJsonItem() = default;
KOSPlxJsonItem::KOSPlxJsonItem(const KOSPlxAny& iValue) : _value(iValue) {}
KOSPlxJsonItem::KOSPlxJsonItem(const KOSPlxJsonItem& iOther) : _value(iOther._value) {}
KOSPlxJsonItem::KOSPlxJsonItem(const KOSPlxJsonArray& iArray) : _value(iArray._value) {}
KOSPlxJsonItem::KOSPlxJsonItem(const KOSPlxJsonObject& iObject) : _value(iObject._value) {}
KOSPlxJsonItem& KOSPlxJsonItem::operator=(const KOSPlxJsonItem& iOther)
{
  _value = iOther._value;
  return *this;
}
KOSPlxJsonItem::~KOSPlxJsonItem() = default;

KOSPlxJsonType::Type KOSPlxJsonItem::TypeOf(const KOSPlxAny& iValue)
{
  // Maps are recognized by IsMap before the switch, which has no case for them.
  if (iValue.IsMap()) return KOSPlxJsonType::eObject;
  switch (iValue.GetKind()) {
    case KOSPlxKind::Boolean: return KOSPlxJsonType::eBoolean;
    case KOSPlxKind::Double: return KOSPlxJsonType::eDouble;
    case KOSPlxKind::Int: return KOSPlxJsonType::eInteger;
    case KOSPlxKind::Int64: return KOSPlxJsonType::eLong;
    case KOSPlxKind::String: return KOSPlxJsonType::eString;
    case KOSPlxKind::List: return KOSPlxJsonType::eArray;
    // Kinds without a case above count as null, so they also hash to 0 and print as null when
    // indented.
    default: return KOSPlxJsonType::eNull;
  }
}

HRESULT KOSPlxJsonItem::GetBoolean(bool& oValue) const { return _value.TryGetBoolean(oValue); }
HRESULT KOSPlxJsonItem::GetInteger(int& oValue) const { return _value.TryGetInt(oValue); }
// Reads the variant directly. The long and double reads of the array and object classes go through
// KOSPlxJsonValueReads instead, so the conversions they accept need not be the same.
HRESULT KOSPlxJsonItem::GetLong(std::int64_t& oValue) const { return _value.TryGetInt64(oValue); }
HRESULT KOSPlxJsonItem::GetDouble(double& oValue) const { return _value.TryGetDouble(oValue); }
HRESULT KOSPlxJsonItem::GetString(KOSUnicodeString& oValue) const { return _value.TryGetString(oValue); }

HRESULT KOSPlxJsonItem::GetJsonArray(KOSPlxJsonArray& oArray) const
{
  // The constructor does the kind check. With tracing active, asking for an array on another kind
  // therefore leaves an error entry as well as the returned code.
  KOSPlxJsonArray array(_value);
  if (!array.IsValidJsonArray()) return KOS_E_WRONG_KIND;
  // Assigned after the check, so oArray keeps its content on failure.
  oArray = array;
  return S_OK;
}

HRESULT KOSPlxJsonItem::GetJsonObject(KOSPlxJsonObject& oObject) const
{
  KOSPlxJsonObject object(_value);
  // Same scheme as GetJsonArray: a value that is not a map is traced by the constructor and
  // refused here.
  if (!object.IsValidJsonObject()) return KOS_E_WRONG_KIND;
  oObject = object;
  return S_OK;
}

bool KOSPlxJsonItem::OptBoolean(bool iDefault) const
{
  bool value = false;
  // Only S_OK counts; the other Opt reads with a default accept each success code.
  return GetBoolean(value) == S_OK ? value : iDefault;
}

int KOSPlxJsonItem::OptInteger(int iDefault) const
{
  int value = 0;
  return FAILED(GetInteger(value)) ? iDefault : value;
}

std::int64_t KOSPlxJsonItem::OptLong(std::int64_t iDefault) const
{
  std::int64_t value = 0;
  return FAILED(GetLong(value)) ? iDefault : value;
}

double KOSPlxJsonItem::OptDouble(double iDefault) const
{
  double value = 0.0;
  return FAILED(GetDouble(value)) ? iDefault : value;
}

KOSUnicodeString KOSPlxJsonItem::OptString() const { return OptString(KOSUnicodeString()); }

KOSUnicodeString KOSPlxJsonItem::OptString(const KOSUnicodeString& iDefault) const
{
  KOSUnicodeString value;
  // The default replaces failed reads alone; a stored empty string is returned as it is.
  return FAILED(GetString(value)) ? iDefault : value;
}

KOSPlxJsonArray KOSPlxJsonItem::OptJsonArray() const
{
  KOSPlxJsonArray array(_value);
  // The fallback is a valid empty array, not the invalid wrapper, so a caller can loop over the
  // result without a check.
  return array.IsValidJsonArray() ? array : KOSPlxJsonArray();
}

KOSPlxJsonObject KOSPlxJsonItem::OptJsonObject() const
{
  KOSPlxJsonObject object(_value);
  return object.IsValidJsonObject() ? object : KOSPlxJsonObject();
}

namespace {

// A double truncated toward zero to 64 bits: NaN gives 0 and values beyond
// the range saturate, since the plain cast is undefined there.
std::int64_t TruncateToInt64(double iValue)
{
  // This test has to come first: comparisons with NaN are false, so it would pass both limits
  // below and reach the cast.
  if (std::isnan(iValue)) return 0;
  // 2^63 is exact as a double; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  // The limit itself is already one too large, as the largest 64-bit value is 2^63 - 1; hence >=.
  if (iValue >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // Here the comparison is strict, because -2^63 fits and can be cast.
  if (iValue < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(iValue);
}

}  // namespace

unsigned int KOSPlxJsonItem::Hash() const
{
  // Numbers hash by value, not by type: integer 3, long 3 and double 3.7 all give 3, and true
  // collides with 1. Equal hashes therefore do not mean equal items.
  switch (GetJsonType()) {
    case KOSPlxJsonType::eNull: return 0;
    case KOSPlxJsonType::eBoolean: return OptBoolean(false) ? 1u : 0u;
    case KOSPlxJsonType::eDouble: {
      double value = 0.0;
      GetDouble(value);
      // The detour through the unsigned 64-bit type keeps the low 32 bits in a defined way: -1.0
      // becomes -1 and then 4294967295.
      return static_cast<unsigned int>(static_cast<std::uint64_t>(TruncateToInt64(value)));
    }
    case KOSPlxJsonType::eInteger: {
      int value = 0;
      GetInteger(value);
      return static_cast<unsigned int>(value);
    }
    case KOSPlxJsonType::eLong: {
      std::int64_t value = 0;
      GetLong(value);
      // Keeps the low 32 bits, so 4294967301, which is 2^32 + 5, hashes to 5.
      return static_cast<unsigned int>(static_cast<std::uint64_t>(value));
    }
    case KOSPlxJsonType::eString: {
      const KOSUnicodeString* text = _value.AsString();
      return text ? text->ComputeHashKey() : 0u;
    }
    // Containers hash their JSON text, so the cost grows with the whole content.
    case KOSPlxJsonType::eArray: return KOSPlxJsonArray(_value).Hash();
    case KOSPlxJsonType::eObject: return KOSPlxJsonObject(_value).Hash();
  }
  return 0;
}

// A null pointer hashes to 0, the same as a JSON null.
unsigned int KOSPlxJsonItem::Hash(const KOSPlxJsonItem* iItem) { return iItem ? iItem->Hash() : 0u; }

int KOSPlxJsonItem::CompareTo(const KOSPlxJsonItem* iOther) const
{
  if (!iOther) return 1;
  // The type of this item alone selects the comparison.
  switch (GetJsonType()) {
    case KOSPlxJsonType::eArray: {
      const KOSPlxJsonArray mine(_value), theirs(iOther->_value);
      // An other item that is not an array is replaced by an empty list, so an empty array against
      // a string is compared as two empty lists.
      return KOSPlxAny::Compare(mine._value, theirs.IsValidJsonArray() ? theirs._value : KOSPlxJsonArray()._value);
    }
    case KOSPlxJsonType::eObject: {
      const KOSPlxJsonObject mine(_value), theirs(iOther->_value);
      // The object case follows the same rule, with an empty map standing in for an item of
      // another type.
      return KOSPlxAny::Compare(mine._value,
                                theirs.IsValidJsonObject() ? theirs._value : KOSPlxJsonObject()._value);
    }
    default: return KOSPlxAny::Compare(_value, iOther->_value);
  }
}

int KOSPlxJsonItem::Compare(const KOSPlxJsonItem* a, const KOSPlxJsonItem* b)
{
  // b may be null here; CompareTo handles that and gives 1.
  if (a) return a->CompareTo(b);
  return b ? -1 : 0;
}

KOSUnicodeString KOSPlxJsonItem::ToString() const
{
  KOSPlxTextStream stream;
  stream.StartMemory();
  stream << json_mode << _value;
  KOSUnicodeString text = stream.ToString();
  stream.Close();
  return text;
}

KOSUnicodeString KOSPlxJsonItem::PrettyPrint() const { return _PrettyPrintValue(_value); }

KOSUnicodeString KOSPlxJsonItem::_PrettyPrintValue(const KOSPlxAny& iValue)
{
  KOSPlxTextStream stream;
  stream.StartMemory();
  stream << json_mode;
  // Depth 0 without a leading line break, so the text starts with the value itself.
  _PrettyPrint(stream, KOSPlxJsonItem(iValue), 0, false);
  KOSUnicodeString text = stream.ToString();
  stream.Close();
  return text;
}

namespace {

const std::string& IndentUnit()
{
  static const KOSPlxKeyString unit("  ");
  return unit.GetUTF8();
}

void NewLine(std::string& ioOut, int iDepth)
{
  ioOut.push_back('\n');
  // One unit is two spaces: depth 2 gives a line break and four spaces.
  for (int i = 0; i < iDepth; ++i) ioOut += IndentUnit();
}

void AppendJsonString(std::string& ioOut, std::string_view iUTF8)
{
  ioOut.push_back('"');
  // Writes the content between the quotes, which are added here.
  KOSPlxTextStream::AppendJsonStringBody(ioOut, iUTF8);
  ioOut.push_back('"');
}

template <typename T>
void AppendInteger(std::string& ioOut, T iValue)
{
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars always has
  // room and its error code needs no check. It writes no terminator, hence the length from the end
  // pointer.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, iValue).ptr;
  ioOut.append(digits, static_cast<std::size_t>(end - digits));
}

// The indented form of one value, appended to ioOut. Walks the variant in
// place: no copy of a container or an element per level.
void AppendPretty(std::string& ioOut, const KOSPlxAny& iValue, int iDepth)
{
  switch (KOSPlxJsonItem::TypeOf(iValue)) {
    case KOSPlxJsonType::eNull: ioOut += "null"; return;
    case KOSPlxJsonType::eBoolean: {
      bool value = false;
      // A read that fails prints as false.
      ioOut += iValue.TryGetBoolean(value) == S_OK && value ? "true" : "false";
      return;
    }
    case KOSPlxJsonType::eDouble: {
      double number = 0.0;
      iValue.TryGetDouble(number);
      // The text stream's JSON form of a double: JSON has no form for NaN or
      // the infinities.
      if (std::isfinite(number)) KOSPlxTextStream::AppendDouble(ioOut, number);
      else ioOut += "null";
      return;
    }
    case KOSPlxJsonType::eInteger: {
      int number = 0;
      iValue.TryGetInt(number);
      AppendInteger(ioOut, number);
      return;
    }
    case KOSPlxJsonType::eLong: {
      std::int64_t number = 0;
      iValue.TryGetInt64(number);
      AppendInteger(ioOut, number);
      return;
    }
    case KOSPlxJsonType::eString: {
      const KOSUnicodeString* text = iValue.AsString();
      AppendJsonString(ioOut, text ? text->ConvertToUTF8() : std::string());
      return;
    }
    case KOSPlxJsonType::eArray: {
      const int n = iValue.Size();
      // Empty containers stay on one line, without a break between the brackets.
      if (n == 0) {
        ioOut += "[]";
        return;
      }
      // For [1,[2]] at depth 0, the 1 and the inner bracket are indented by two spaces and the 2
      // by four; the inner closing bracket returns to two and the outer one to none.
      ioOut.push_back('[');
      for (int i = 1; i <= n; ++i) {
        NewLine(ioOut, iDepth + 1);
        // Dereferenced without a check, because i stays within 1 to Size().
        AppendPretty(ioOut, *iValue.At(i), iDepth + 1);
        if (i < n) ioOut.push_back(',');
      }
      NewLine(ioOut, iDepth);
      ioOut.push_back(']');
      return;
    }
    case KOSPlxJsonType::eObject: {
      const KOSPlxAnyMapItems items = iValue.MapItems();
      if (items.Size() == 0) {
        ioOut += "{}";
        return;
      }
      ioOut.push_back('{');
      NewLine(ioOut, iDepth + 1);
      // The range gives no index, so this flag puts the comma before each member except the first;
      // the array loop puts it after each except the last.
      bool first = true;
      for (const auto& [key, member] : items) {
        if (!first) {
          ioOut.push_back(',');
          NewLine(ioOut, iDepth + 1);
        }
        first = false;
        AppendJsonString(ioOut, key.GetUTF8());
        // No space follows the colon, so a member reads "a":1.
        ioOut.push_back(':');
        AppendPretty(ioOut, member, iDepth + 1);
      }
      NewLine(ioOut, iDepth);
      ioOut.push_back('}');
      return;
    }
  }
}

}  // namespace

void KOSPlxJsonItem::_PrettyPrintNewLine(KOSPlxTextStream& ioStream, int iDepth)
{
  // Goes through NewLine so that stream and string output share one indentation.
  std::string text;
  NewLine(text, iDepth);
  ioStream.WriteRaw(text);
}

void KOSPlxJsonItem::_PrettyPrint(KOSPlxTextStream& ioStream, const KOSPlxJsonItem& iItem, int iDepth, bool iNewLine)
{
  // AppendPretty never starts with a line break, so a caller that wants the value on its own line
  // asks for it here.
  if (iNewLine) _PrettyPrintNewLine(ioStream, iDepth);
  std::string text;
  AppendPretty(text, iItem._value, iDepth);
  // The text is finished JSON with its strings already escaped, so it must be written raw;
  // escaping it again would corrupt it.
  ioStream.WriteRaw(text);
}
