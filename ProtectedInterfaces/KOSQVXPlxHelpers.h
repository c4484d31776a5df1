#pragma once

#include <cstdint>

#include "KOSBinary.h"
#include "KOSHResult.h"
#include "KOSListVal.h"
#include "KOSPlxAny.h"
#include "KOSPlxArray.h"
#include "KOSPlxKeyString.h"
#include "KOSPlxOMap.h"
#include "KOSPlxOrderedOSet.h"
#include "KOSQvxExport.h"
#include "KOSTime.h"
#include "KOSUnicodeString.h"

// Typed reads and writes over KOSPlxAny. Positions are 1-based; a variant that
// is not a list reads as a list of one element, itself.
//
// Scalar reads reset the output first, then answer: E_INVALIDARG for an index
// below 1 or above the size; KOS_S_EMPTY_LIST (success) for an unset variant
// or an empty list of the type's own element kind; KOS_E_WRONG_KIND for a
// variant of a kind the type does not accept; the type's wrong-element code
// (E_FAIL; KOS_E_WRONG_KIND for Long; E_UNEXPECTED with an assertion report
// for Enum) for an element of another kind; S_OK otherwise. Accepted kinds
// and element kinds: Boolean 3/8 of 3, Integer 0/8 of 0, Double 1/8 of 1,
// Long 0/8/14 of 14 (a lone int32 is widened), String 4/8 of 4 (an unset
// element is ""), Time 8/14 of 14 seconds (empty lists and unset elements of
// element kind 17 give KOS_S_EMPTY_LIST), Binary 2/8/16 (a UUID gives its 16
// bytes), Enum 8/12 of the enumeration.
//
// Collection reads refuse a non-empty output array, set or raw collection
// (E_INVALIDARG with a report; maps are added to), answer KOS_S_EMPTY_LIST
// for an unset variant or any empty list, then read every element with the
// scalar read; the first failure ends the walk with a report and its code,
// what was read staying in the output. The system library's value lists are
// replaced whole with what was read.
//
// Writes make the variant the value, or a list of the type's element kind
// (Binary 2, Boolean 3, Double 1, Enum 20, Integer 0, String 4, Time 17 with
// int64 seconds); appends turn an empty variant into such a list first.
// Binaries over 0x7FFFFFFF bytes give E_INVALIDARG; an empty enumeration key
// gives E_UNEXPECTED with a report. What a failed collection write wrote
// before its failure stays.
//
// Stateless; a variant needs the usual exclusion of its writers.
class KOSQVX_EXPORT KOSQVXPlxHelpers {
 public:
  KOSQVXPlxHelpers() = delete;

  using EnumByValue = KOSPlxOMap<int, KOSPlxKeyString>;
  using EnumByKey = KOSPlxOMap<KOSPlxKeyString, int>;

  // ---- Scalar reads
  static HRESULT GetBinary(const KOSPlxAny& iValue, KOSBinary& oValue, int iIndex);
  static HRESULT GetBoolean(const KOSPlxAny& iValue, unsigned char& oValue, int iIndex);
  // true only when the stored Boolean is exactly 1.
  static HRESULT GetBoolean(const KOSPlxAny& iValue, bool& oValue, int iIndex);
  static HRESULT GetDouble(const KOSPlxAny& iValue, double& oValue, int iIndex);
  // A variant of another kind than 8 and 12 gives KOS_E_WRONG_KIND when its
  // size is 1; with another size the index is checked, then E_UNEXPECTED.
  static HRESULT GetEnum(const KOSPlxAny& iValue, int& oValue, int iIndex);
  static HRESULT GetEnum(const KOSPlxAny& iValue, KOSPlxKeyString& oKey, int iIndex);
  static HRESULT GetEnum(const KOSPlxAny& iValue, int& oValue, KOSPlxKeyString& oKey, int iIndex);
  static HRESULT GetInteger(const KOSPlxAny& iValue, int& oValue, int iIndex);
  static HRESULT GetLong(const KOSPlxAny& iValue, std::int64_t& oValue, int iIndex);
  static HRESULT GetString(const KOSPlxAny& iValue, KOSUnicodeString& oValue, int iIndex);
  static HRESULT GetTime(const KOSPlxAny& iValue, KOSTime& oValue, int iIndex);

  // ---- Collection reads
  static HRESULT GetBinary(const KOSPlxAny& iValue, KOSPlxArray<KOSBinary>& oValues);
  static HRESULT GetBinary(const KOSPlxAny& iValue, KOSListValKOSBinary& oValues);
  static HRESULT GetBoolean(const KOSPlxAny& iValue, KOSPlxArray<unsigned char>& oValues);
  static HRESULT GetBoolean(const KOSPlxAny& iValue, KOSPlxArray<bool>& oValues);
  static HRESULT GetBoolean(const KOSPlxAny& iValue, KOSListValKOSBoolean& oValues);
  static HRESULT GetDouble(const KOSPlxAny& iValue, KOSPlxArray<double>& oValues);
  static HRESULT GetDouble(const KOSPlxAny& iValue, KOSRawColldouble& oValues);
  static HRESULT GetEnum(const KOSPlxAny& iValue, KOSPlxArray<int>& oValues);
  static HRESULT GetEnum(const KOSPlxAny& iValue, KOSPlxArray<KOSPlxKeyString>& oKeys);
  static HRESULT GetEnum(const KOSPlxAny& iValue, KOSRawCollint& oValues);
  static HRESULT GetEnum(const KOSPlxAny& iValue, EnumByValue& ioMap);
  static HRESULT GetEnum(const KOSPlxAny& iValue, EnumByKey& ioMap);
  static HRESULT GetInteger(const KOSPlxAny& iValue, KOSPlxArray<int>& oValues);
  static HRESULT GetInteger(const KOSPlxAny& iValue, KOSRawCollint& oValues);
  static HRESULT GetString(const KOSPlxAny& iValue, KOSPlxArray<KOSUnicodeString>& oValues);
  static HRESULT GetString(const KOSPlxAny& iValue, KOSPlxOrderedOSet<KOSUnicodeString>& oValues);
  static HRESULT GetString(const KOSPlxAny& iValue, KOSListValKOSUnicodeString& oValues);
  static HRESULT GetTime(const KOSPlxAny& iValue, KOSPlxArray<KOSTime>& oValues);
  static HRESULT GetTime(const KOSPlxAny& iValue, KOSListValKOSTime& oValues);

  // The variant's size. S_OK.
  static HRESULT GetSize(const KOSPlxAny& iValue, int& oSize);

  // ---- Scalar writes
  static HRESULT SetBinary(KOSPlxAny& oVariant, const KOSBinary& iValue);
  static HRESULT SetBoolean(KOSPlxAny& oVariant, unsigned char iValue);
  static HRESULT SetBoolean(KOSPlxAny& oVariant, bool iValue);
  static HRESULT SetDouble(KOSPlxAny& oVariant, double iValue);
  static HRESULT SetEnum(const KOSPlxKeyString& iKey, int iValue, KOSPlxAny& oVariant);
  static HRESULT SetInteger(KOSPlxAny& oVariant, int iValue);
  static HRESULT SetString(KOSPlxAny& oVariant, const KOSUnicodeString& iValue);
  static HRESULT SetTime(KOSPlxAny& oVariant, const KOSTime& iValue);

  // ---- Collection writes
  static HRESULT SetBinary(KOSPlxAny& oVariant, const KOSPlxArray<KOSBinary>& iValues);
  static HRESULT SetBinary(KOSPlxAny& oVariant, const KOSListValKOSBinary& iValues);
  static HRESULT SetBoolean(KOSPlxAny& oVariant, const KOSPlxArray<unsigned char>& iValues);
  static HRESULT SetBoolean(KOSPlxAny& oVariant, const KOSPlxArray<bool>& iValues);
  static HRESULT SetBoolean(KOSPlxAny& oVariant, const KOSListValKOSBoolean& iValues);
  static HRESULT SetDouble(KOSPlxAny& oVariant, const KOSPlxArray<double>& iValues);
  static HRESULT SetDouble(KOSPlxAny& oVariant, const KOSRawColldouble& iValues);
  static HRESULT SetEnum(const EnumByValue& iMap, KOSPlxAny& oVariant);
  static HRESULT SetEnum(const EnumByKey& iMap, KOSPlxAny& oVariant);
  static HRESULT SetInteger(KOSPlxAny& oVariant, const KOSPlxArray<int>& iValues);
  static HRESULT SetInteger(KOSPlxAny& oVariant, const KOSRawCollint& iValues);
  static HRESULT SetString(KOSPlxAny& oVariant, const KOSPlxArray<KOSUnicodeString>& iValues);
  static HRESULT SetString(KOSPlxAny& oVariant, const KOSPlxOrderedOSet<KOSUnicodeString>& iValues);
  static HRESULT SetString(KOSPlxAny& oVariant, const KOSListValKOSUnicodeString& iValues);
  static HRESULT SetTime(KOSPlxAny& oVariant, const KOSPlxArray<KOSTime>& iValues);
  static HRESULT SetTime(KOSPlxAny& oVariant, const KOSListValKOSTime& iValues);

  // ---- Appends
  static HRESULT AppendBinary(KOSPlxAny& ioVariant, const KOSBinary& iValue);
  static HRESULT AppendBoolean(KOSPlxAny& ioVariant, unsigned char iValue);
  static HRESULT AppendBoolean(KOSPlxAny& ioVariant, bool iValue);
  static HRESULT AppendDouble(KOSPlxAny& ioVariant, double iValue);
  static HRESULT AppendEnum(const KOSPlxKeyString& iKey, int iValue, KOSPlxAny& ioVariant);
  static HRESULT AppendInteger(KOSPlxAny& ioVariant, int iValue);
  static HRESULT AppendString(KOSPlxAny& ioVariant, const KOSUnicodeString& iValue);
  static HRESULT AppendTime(KOSPlxAny& ioVariant, const KOSTime& iValue);

  // ---- Empty targets. Column kinds 0, 1, 3, 4, 16, 20, 23, 26 map to
  // themselves, 2 and 21 to 2, 17 to 17; other kinds are unmapped.
  // The empty value of a kind: for a mapped kind a list (iIsList) or an unset
  // value whose extended kind is the mapped kind; an unmapped kind's default
  // value with that kind as extended kind.
  static void BuildEmptyTarget(int iKind, bool iIsList, KOSPlxAny& oVariant);
  // A list of iSize default elements; iSize must be at least 2 (fatal check).
  static void BuildEmptyTargetList(int iKind, int iSize, KOSPlxAny& oVariant);
  // One empty element of a list: unset with the mapped kind (a string kind
  // gives ""); an unmapped kind is reported and built as its own default.
  static void BuildEmptyElementInsideAList(int iKind, KOSPlxAny& oVariant);

 private:
  static void _BuildEmptyKindAndExtendedKindTarget(int iKind, bool iIsList, int& oKind, int& oExtendedKind);
};
