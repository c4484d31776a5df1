// Typed reads and writes over variants: one table of type x shape x index for
// the scalar reads, then collections, writes and the empty targets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KOSQVXPlxHelpers.h"
#include "KOSQvxLogLines.h"

namespace {

using H = KOSQVXPlxHelpers;
using K = KOSPlxKind;
using kosqvxtest::ReportsDuring;

// BuildDefaultValue fixes the element kind first and Append then adds the items. An item may be of
// another kind than the list declares; the wrong-element rows below are built that way.
KOSPlxAny List(int iElementKind, std::vector<KOSPlxAny> iItems = {})
{
  KOSPlxAny list;
  list.BuildDefaultValue(K::List, true, iElementKind);
  for (auto& item : iItems) list.Append(item);
  return list;
}

// Resize makes room for one element without giving it a value, so the list has size 1 but nothing
// to read at index 1.
KOSPlxAny UnsetElementList(int iElementKind)
{
  KOSPlxAny list = List(iElementKind);
  list.Resize(1);
  return list;
}

KOSPlxAny Enum(int iValue, const char* iKey)
{
  KOSPlxAny value;
  value.SetEnum(iValue, KOSPlxKeyString(iKey));
  return value;
}

// SetInt64 makes the variant 64 bits wide even for a small number such as 1000; the plain
// constructor with an int would give an int32, which GetTime refuses.
KOSPlxAny Long(std::int64_t iValue)
{
  KOSPlxAny value;
  value.SetInt64(iValue);
  return value;
}

KOSPlxAny Bytes(std::vector<std::uint8_t> iBytes) { return KOSPlxAny(KOSBinary(std::move(iBytes))); }

// One scalar read: its code and its output as text; the output starts dirty
// so that the reset shows.
using Reader = std::function<std::pair<HRESULT, std::string>(const KOSPlxAny&, int)>;

// One row per scalar type. wrongElement is a list declared with listKind but holding an item of
// another kind, and wrongCode is what reading index 1 of it must return. The unsetElement pair
// gives the code and text for an element that exists but has no value, since types differ there.
struct Type {
  const char* name;
  Reader read;
  std::string reset;  // the output after a reset
  int listKind;       // element kind of its lists
  KOSPlxAny scalar;
  std::string scalarText;
  KOSPlxAny wrongElement;
  HRESULT wrongCode;
  HRESULT unsetElementCode;
  std::string unsetElementText;
};

// Wraps one typed getter so that getters with different outputs fit in the same table. The rows
// name T explicitly because the getters are overloaded, and T selects which address is taken.
// iDirty is copied anew on each call, so one read cannot leave a clean output for the next.
template <class T, class Print>
Reader MakeReader(HRESULT (*iGet)(const KOSPlxAny&, T&, int), T iDirty, Print iPrint)
{
  return [=](const KOSPlxAny& v, int i) {
    T out = iDirty;
    const HRESULT hr = iGet(v, out, i);
    return std::make_pair(hr, iPrint(out));
  };
}

std::vector<Type> Types()
{
  // For a double, to_string prints six decimals, 2.5 as 2.500000, so the expected texts of the
  // Double row go through num as well.
  auto num = [](auto v) { return std::to_string(v); };
  auto text = [](const KOSUnicodeString& s) { return s.ConvertToUTF8(); };
  // Each byte is followed by a comma, so {1, 2} prints as "1,2," and an empty binary prints as an
  // empty text.
  auto bin = [](const KOSBinary& b) {
    std::string t;
    for (auto c : b.Bytes()) t += std::to_string(c) + ",";
    return t;
  };
  // Codes differ between rows on purpose. A wrong element is E_FAIL for several types, but
  // KOS_E_WRONG_KIND for Long and E_UNEXPECTED for Enum. An unset element reads as an empty string
  // with S_OK, yet gives KOS_S_EMPTY_LIST for Time and Binary.
  return {
      {"Boolean", MakeReader<bool>(&H::GetBoolean, true, [](bool b) { return std::string(b ? "true" : "false"); }),
       "false", K::Boolean, KOSPlxAny(true), "true", List(K::Boolean, {KOSPlxAny(1)}), E_FAIL, E_FAIL, "false"},
      {"Integer", MakeReader<int>(&H::GetInteger, 99, num), "0", K::Int, KOSPlxAny(7), "7",
       List(K::Int, {KOSPlxAny("x")}), E_FAIL, E_FAIL, "0"},
      {"Double", MakeReader<double>(&H::GetDouble, 9.5, num), num(0.0), K::Double, KOSPlxAny(2.5), num(2.5),
       List(K::Double, {KOSPlxAny(1)}), E_FAIL, E_FAIL, num(0.0)},
      {"Long", MakeReader<std::int64_t>(&H::GetLong, 99, num), "0", K::Int64, Long(1LL << 40), num(1LL << 40),
       List(K::Int64, {KOSPlxAny(5)}), KOS_E_WRONG_KIND, KOS_E_WRONG_KIND, "0"},
      {"String", MakeReader<KOSUnicodeString>(&H::GetString, KOSUnicodeString("dirty"), text), "", K::String,
       KOSPlxAny("s"), "s", List(K::String, {KOSPlxAny(1)}), E_FAIL, S_OK, ""},
      {"Time", MakeReader<KOSTime>(&H::GetTime, KOSTime(5), [=](const KOSTime& t) { return num(t.GetSeconds()); }),
       "0", K::Time, Long(1000), "1000", List(K::Time, {KOSPlxAny(1000)}), E_FAIL, KOS_S_EMPTY_LIST, "0"},
      {"Binary", MakeReader<KOSBinary>(&H::GetBinary, KOSBinary("z", 1), bin), "", K::Bytes, Bytes({1, 2}), "1,2,",
       List(K::Bytes, {KOSPlxAny(1)}), E_FAIL, KOS_S_EMPTY_LIST, ""},
      {"Enum", MakeReader<int>(&H::GetEnum, 99, num), "0", K::Enum, Enum(3, "K3"), "3", List(K::Enum, {KOSPlxAny(3)}),
       E_UNEXPECTED, E_UNEXPECTED, "0"},
  };
}

// Crosses each type with each shape and reads at index 0, 1 and size + 1. Indexes count from 1,
// and whenever the code is not S_OK the output must hold the reset value, never the dirty one.
TEST(KOSQVXPlxHelpers, ScalarReadsByTypeShapeAndIndex)
{
  for (const Type& t : Types()) {
    struct Shape {
      const char* name;
      KOSPlxAny value;
      // code and output at index 1 (index 0 is always E_INVALIDARG, size + 1 below)
      HRESULT code;
      std::string out;
      // Code at size + 1. For the three shapes of size 0 that index is 1 again, so code and
      // pastEnd must agree there; for a scalar, size is 1 and index 2 is refused.
      HRESULT pastEnd;
    } shapes[] = {
        {"unset", KOSPlxAny(), KOS_S_EMPTY_LIST, t.reset, KOS_S_EMPTY_LIST},
        {"scalar", t.scalar, S_OK, t.scalarText, E_INVALIDARG},
        {"empty typed list", List(t.listKind), KOS_S_EMPTY_LIST, t.reset, KOS_S_EMPTY_LIST},
        {"empty untyped list", List(K::Void), E_INVALIDARG, t.reset, E_INVALIDARG},
        {"wrong element", t.wrongElement, t.wrongCode, t.reset, E_INVALIDARG},
        {"unset element", UnsetElementList(t.listKind), t.unsetElementCode, t.unsetElementText, E_INVALIDARG},
        {"list of the scalar", List(t.listKind, {t.scalar}), S_OK, t.scalarText, E_INVALIDARG},
    };
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(t.name) + ", " + s.name);
      const int size = s.value.Size();
      // Index 0 is refused even for an unset variant, which at index 1 gives KOS_S_EMPTY_LIST: the
      // lower bound is checked before emptiness.
      EXPECT_EQ(t.read(s.value, 0), std::make_pair(E_INVALIDARG, t.reset));
      std::vector<std::string> reports = ReportsDuring([&] { EXPECT_EQ(t.read(s.value, 1), std::make_pair(s.code, s.out)); });
      // In these reads just E_UNEXPECTED comes with a report; the other failure codes, E_FAIL
      // included, stay silent. The collection reads further down do report E_FAIL.
      EXPECT_EQ(reports.size(), s.code == E_UNEXPECTED ? 1u : 0u);
      EXPECT_EQ(t.read(s.value, size + 1), std::make_pair(s.pastEnd, t.reset)) << "index " << size + 1;
    }
    // A variant of a kind the type does not take (a map).
    KOSPlxAny map;
    map.MakeEmptyMap();
    // With an entry in it the map is not empty, so the code below comes from its kind.
    map.MapSetValue(KOSPlxKeyString("k"), KOSPlxAny(1));
    EXPECT_EQ(t.read(map, 1), std::make_pair(KOS_E_WRONG_KIND, t.reset)) << t.name;
  }
}

TEST(KOSQVXPlxHelpers, ScalarReadCases)
{
  std::int64_t l = 0;
  EXPECT_EQ(H::GetLong(KOSPlxAny(-5), l, 1), S_OK);  // a lone int32 is widened
  EXPECT_EQ(l, -5);
  // Text is not parsed, even when it spells a number.
  EXPECT_EQ(H::GetLong(KOSPlxAny("5"), l, 1), KOS_E_WRONG_KIND);

  unsigned char raw = 0;
  KOSPlxAny two;
  two.SetBoolean(2);
  // Starts true so that the false expected below has to be written by the read.
  bool b = true;
  // The output type picks the overload: an unsigned char receives the stored 2 unchanged, while
  // the bool form turns the same 2 into false.
  EXPECT_EQ(H::GetBoolean(two, raw, 1), S_OK);
  EXPECT_EQ(raw, 2);
  EXPECT_EQ(H::GetBoolean(two, b, 1), S_OK);
  EXPECT_FALSE(b);  // true only for exactly 1

  int i = 5;
  // A double is not converted, although 2.0 would fit an int exactly.
  EXPECT_EQ(H::GetInteger(KOSPlxAny(2.0), i, 1), KOS_E_WRONG_KIND);
  KOSTime time(9);
  EXPECT_EQ(H::GetTime(KOSPlxAny(3), time, 1), KOS_E_WRONG_KIND);
  EXPECT_EQ(H::GetTime(List(K::Int64), time, 1), E_INVALIDARG);  // an empty list of times has element kind 17

  // Binaries: a UUID gives its 16 bytes in order; a list element is read whole.
  KOSBinary bytes;
  const KOSUuid uuid("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(H::GetBinary(KOSPlxAny(uuid), bytes, 1), S_OK);
  EXPECT_EQ(bytes, KOSBinary(uuid.GetBytes().data(), 16));
  // A binary of length zero is still a value and reads with S_OK, unlike the empty list of UUIDs
  // below, which gives KOS_S_EMPTY_LIST.
  EXPECT_EQ(H::GetBinary(Bytes({}), bytes, 1), S_OK);
  EXPECT_TRUE(bytes.IsEmpty());
  EXPECT_EQ(H::GetBinary(List(K::Uuid), bytes, 1), KOS_S_EMPTY_LIST);
  // In an untyped list the element's own kind decides how it is read: index 2 is the UUID, hence
  // 16 bytes rather than the single byte of its neighbour.
  EXPECT_EQ(H::GetBinary(List(K::Void, {Bytes({4}), KOSPlxAny(uuid)}), bytes, 2), S_OK);
  EXPECT_EQ(bytes.GetLength(), 16u);
  EXPECT_EQ(H::GetBinary(List(K::Bytes, {Bytes({4, 5})}), bytes, 1), S_OK);
  EXPECT_EQ(bytes, KOSBinary(std::vector<std::uint8_t>{4, 5}));

  // Enumerations: the three outputs, and the value-only form on other kinds.
  int value = 0;
  KOSPlxKeyString key;
  const KOSPlxAny enums = List(K::Enum, {Enum(1, "A"), Enum(2, "B")});
  EXPECT_EQ(H::GetEnum(enums, value, key, 2), S_OK);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(key, KOSPlxKeyString("B"));
  EXPECT_EQ(H::GetEnum(Enum(4, "D"), key, 1), S_OK);
  EXPECT_EQ(key, KOSPlxKeyString("D"));
  // The value-only form depends on size for a foreign kind: size 1 gives KOS_E_WRONG_KIND, while
  // the three-byte binary below gives E_UNEXPECTED for an index within its size.
  EXPECT_EQ(H::GetEnum(KOSPlxAny(1), value, 1), KOS_E_WRONG_KIND);  // size 1
  EXPECT_EQ(H::GetEnum(KOSPlxAny(1), key, 1), KOS_E_WRONG_KIND);
  // Three refusals but one report: index 2 of 3 raises it, while index 4 fails the range check and
  // the key form rejects the kind, both quietly.
  std::vector<std::string> reports = ReportsDuring([&] {
    EXPECT_EQ(H::GetEnum(Bytes({1, 2, 3}), value, 2), E_UNEXPECTED);  // size 3: index checked, then refused
    EXPECT_EQ(H::GetEnum(Bytes({1, 2, 3}), value, 4), E_INVALIDARG);
    EXPECT_EQ(H::GetEnum(Bytes({1, 2, 3}), key, 2), KOS_E_WRONG_KIND);
  });
  EXPECT_EQ(reports.size(), 1u);

  int size = -1;
  // The size of a binary is its byte count, which is why index 2 counted as in range for the three
  // bytes above.
  EXPECT_EQ(H::GetSize(Bytes({1, 2, 3}), size), S_OK);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(H::GetSize(KOSPlxAny(), size), S_OK);
  EXPECT_EQ(size, 0);
}

// Outputs follow different rules. Arrays and raw collections must be empty on entry, the system's
// lists lose their old content, and maps keep their entries and gain new ones. Callers that reuse
// an output must know which rule applies.
TEST(KOSQVXPlxHelpers, CollectionReads)
{
  // A wrong element stops the walk: the elements before it stay, one report.
  KOSPlxArray<double> doubles;
  std::vector<std::string> reports = ReportsDuring([&] {
    EXPECT_EQ(H::GetDouble(List(K::Double, {KOSPlxAny(1.0), KOSPlxAny("x"), KOSPlxAny(3.0)}), doubles), E_FAIL);
  });
  EXPECT_EQ(doubles, (KOSPlxArray<double>{1.0}));
  EXPECT_EQ(reports.size(), 1u);
  // A filled output is refused untouched.
  reports = ReportsDuring([&] { EXPECT_EQ(H::GetDouble(List(K::Double, {KOSPlxAny(2.0)}), doubles), E_INVALIDARG); });
  EXPECT_EQ(doubles, (KOSPlxArray<double>{1.0}));
  EXPECT_EQ(reports.size(), 1u);
  KOSRawColldouble rawDoubles{4.0};
  EXPECT_EQ(H::GetDouble(List(K::Double, {KOSPlxAny(2.0)}), rawDoubles), E_INVALIDARG);
  EXPECT_EQ(rawDoubles, (KOSRawColldouble{4.0}));

  // Empty or unset: the empty-list code, whatever the list's kind.
  KOSPlxArray<int> ints;
  EXPECT_EQ(H::GetInteger(KOSPlxAny(), ints), KOS_S_EMPTY_LIST);
  EXPECT_EQ(H::GetInteger(List(K::String), ints), KOS_S_EMPTY_LIST);
  EXPECT_EQ(H::GetInteger(KOSPlxAny("s"), ints), KOS_E_WRONG_KIND);
  // The reads above left ints empty, also the failed one; had one of them stored an item, this
  // call would be refused with E_INVALIDARG.
  EXPECT_EQ(H::GetInteger(KOSPlxAny(8), ints), S_OK);  // a scalar is a list of itself
  EXPECT_EQ(ints, (KOSPlxArray<int>{8}));
  KOSPlxArray<KOSBinary> binaries;
  EXPECT_EQ(H::GetBinary(Bytes({1}), binaries), KOS_E_WRONG_KIND);  // lists only

  // The system's lists are replaced whole, also when the read fails.
  KOSListValKOSUnicodeString texts{KOSUnicodeString("old")};
  reports = ReportsDuring([&] {
    // The second element, an integer, fails the read. By then "old" is gone and "a" has been
    // stored, so a failed read does not restore the previous list.
    EXPECT_EQ(H::GetString(List(K::String, {KOSPlxAny("a"), KOSPlxAny(2)}), texts), E_FAIL);
  });
  EXPECT_EQ(texts, (KOSListValKOSUnicodeString{KOSUnicodeString("a")}));
  // The unset second element becomes an empty string and still takes its place, so positions in
  // the output match those in the variant.
  EXPECT_EQ(H::GetString(List(K::String, {KOSPlxAny("b"), KOSPlxAny()}), texts), S_OK);
  EXPECT_EQ(texts, (KOSListValKOSUnicodeString{KOSUnicodeString("b"), KOSUnicodeString()}));

  // Booleans through the variant's own read; enumerations into maps, added to.
  KOSPlxArray<bool> flags;
  KOSPlxAny two;
  two.SetBoolean(2);
  // The stored 2 comes out as false, the same rule as in the scalar bool read: true needs exactly
  // 1.
  EXPECT_EQ(H::GetBoolean(List(K::Boolean, {KOSPlxAny(true), two}), flags), S_OK);
  EXPECT_EQ(flags, (KOSPlxArray<bool>{true, false}));
  H::EnumByValue byValue;
  byValue.Put(9, KOSPlxKeyString("Z"));
  EXPECT_EQ(H::GetEnum(List(K::Enum, {Enum(1, "A"), Enum(2, "B")}), byValue), S_OK);
  // One entry was there before and two were read: 1 + 2 = 3.
  EXPECT_EQ(byValue.Size(), 3);
  EXPECT_EQ(*byValue.Get(2), KOSPlxKeyString("B"));
  H::EnumByKey byKey;
  EXPECT_EQ(H::GetEnum(Enum(7, "G"), byKey), S_OK);  // a single enumeration is one pair
  EXPECT_EQ(*byKey.Get(KOSPlxKeyString("G")), 7);
  KOSPlxOrderedOSet<KOSUnicodeString> set;
  // The repeated "b" is stored once, so three elements give a set of two and the read still
  // succeeds.
  EXPECT_EQ(H::GetString(List(K::String, {KOSPlxAny("b"), KOSPlxAny("a"), KOSPlxAny("b")}), set), S_OK);
  EXPECT_EQ(set.Size(), 2);
}

// Writes a collection, checks the variant's list kind, element kind and size, then reads it back
// and compares. The setter and getter arrive as generic lambdas, because a set of overloads cannot
// be passed by name; the collection type selects the overload inside them.
template <class Collection, class Set, class Get>
void RoundTrip(const char* iName, const Collection& iValues, int iElementKind, Set iSet, Get iGet)
{
  SCOPED_TRACE(iName);
  // Starting from a string shows that the setter replaces what the variant held instead of adding
  // to it.
  KOSPlxAny variant("previous");
  ASSERT_EQ(iSet(variant, iValues), S_OK);
  EXPECT_EQ(variant.GetKind(), K::List);
  EXPECT_EQ(variant.GetExtendedKind(), iElementKind);
  EXPECT_EQ(variant.Size(), iValues.Size());
  // A fresh output is needed, since the array forms refuse one that already holds items.
  Collection back;
  // Writing no items succeeds, but reading them back gives KOS_S_EMPTY_LIST; back then stays empty
  // and still equals iValues.
  EXPECT_EQ(iGet(variant, back), iValues.Size() ? S_OK : KOS_S_EMPTY_LIST);
  EXPECT_TRUE(back == iValues);
}

TEST(KOSQVXPlxHelpers, WriteThenReadRoundTrips)
{
  // Awkward values are chosen for the round trip: b2 is an empty binary, and s2 is a single
  // non-ASCII character of two UTF-8 bytes.
  const KOSBinary b1(std::vector<std::uint8_t>{1, 2}), b2(std::vector<std::uint8_t>{});
  const KOSUnicodeString s1("a"), s2("\xc3\xa9");
  for (int n : {0, 1, 3}) {  // by appending below two items, by position from two on
    KOSPlxArray<int> ints;
    KOSPlxArray<double> doubles;
    KOSPlxArray<unsigned char> bytes;
    KOSPlxArray<bool> bools;
    KOSPlxArray<KOSUnicodeString> strings;
    KOSPlxArray<KOSTime> times;
    KOSPlxArray<KOSBinary> binaries;
    KOSRawCollint rawInts;
    KOSListValKOSTime timeList;
    KOSListValKOSBinary binaryList;
    KOSListValKOSUnicodeString stringList;
    KOSListValKOSBoolean booleanList;
    for (int i = 0; i < n; ++i) {
      ints.Append(i - 1);
      // Multiples of 0.5 are exact in binary, so the later comparison by == needs no tolerance.
      doubles.Append(i * 0.5);
      bytes.Append(static_cast<unsigned char>(i % 2));
      bools.Append(i % 2 == 0);
      strings.Append(i % 2 ? s1 : s2);
      // These seconds exceed the signed 32-bit range, so a narrowing anywhere on the way would
      // change the value; timeList below covers zero and negative times.
      times.Append(KOSTime(4102444800LL + i));
      binaries.Append(i % 2 ? b1 : b2);
      rawInts.Append(i * 7);
      timeList.Append(KOSTime(-i));
      binaryList.Append(i % 2 ? b2 : b1);
      stringList.Append(s1);
      booleanList.Append(1);
    }
    using A = KOSPlxAny;
    RoundTrip("int", ints, K::Int, [](A& v, const auto& c) { return H::SetInteger(v, c); },
              [](const A& v, auto& c) { return H::GetInteger(v, c); });
    RoundTrip("raw int", rawInts, K::Int, [](A& v, const auto& c) { return H::SetInteger(v, c); },
              [](const A& v, auto& c) { return H::GetInteger(v, c); });
    RoundTrip("double", doubles, K::Double, [](A& v, const auto& c) { return H::SetDouble(v, c); },
              [](const A& v, auto& c) { return H::GetDouble(v, c); });
    RoundTrip("boolean bytes", bytes, K::Boolean, [](A& v, const auto& c) { return H::SetBoolean(v, c); },
              [](const A& v, auto& c) { return H::GetBoolean(v, c); });
    RoundTrip("bool", bools, K::Boolean, [](A& v, const auto& c) { return H::SetBoolean(v, c); },
              [](const A& v, auto& c) { return H::GetBoolean(v, c); });
    RoundTrip("boolean list", booleanList, K::Boolean, [](A& v, const auto& c) { return H::SetBoolean(v, c); },
              [](const A& v, auto& c) { return H::GetBoolean(v, c); });
    RoundTrip("string", strings, K::String, [](A& v, const auto& c) { return H::SetString(v, c); },
              [](const A& v, auto& c) { return H::GetString(v, c); });
    RoundTrip("string list", stringList, K::String, [](A& v, const auto& c) { return H::SetString(v, c); },
              [](const A& v, auto& c) { return H::GetString(v, c); });
    // A collection of times is a list with element kind Time, whereas a single time written by
    // SetTime has kind Int64.
    RoundTrip("time", times, K::Time, [](A& v, const auto& c) { return H::SetTime(v, c); },
              [](const A& v, auto& c) { return H::GetTime(v, c); });
    RoundTrip("time list", timeList, K::Time, [](A& v, const auto& c) { return H::SetTime(v, c); },
              [](const A& v, auto& c) { return H::GetTime(v, c); });
    RoundTrip("binary", binaries, K::Bytes, [](A& v, const auto& c) { return H::SetBinary(v, c); },
              [](const A& v, auto& c) { return H::GetBinary(v, c); });
    RoundTrip("binary list", binaryList, K::Bytes, [](A& v, const auto& c) { return H::SetBinary(v, c); },
              [](const A& v, auto& c) { return H::GetBinary(v, c); });
  }

  KOSPlxOrderedOSet<KOSUnicodeString> set;
  set.Add(s2);
  set.Add(s1);
  KOSPlxAny variant;
  ASSERT_EQ(H::SetString(variant, set), S_OK);
  KOSPlxOrderedOSet<KOSUnicodeString> setBack;
  EXPECT_EQ(H::GetString(variant, setBack), S_OK);
  EXPECT_EQ(setBack.Size(), 2);

  // Pairs go in as 2, then 1, yet the final reads expect A, B and 1, 2: the written order follows
  // the maps' own order, not that of insertion.
  H::EnumByValue byValue;
  byValue.Put(2, KOSPlxKeyString("B"));
  byValue.Put(1, KOSPlxKeyString("A"));
  ASSERT_EQ(H::SetEnum(byValue, variant), S_OK);
  EXPECT_EQ(variant.GetExtendedKind(), K::Enum);
  H::EnumByKey byKey;
  EXPECT_EQ(H::GetEnum(variant, byKey), S_OK);
  EXPECT_EQ(byKey.Size(), 2);
  EXPECT_EQ(*byKey.Get(KOSPlxKeyString("A")), 1);
  // The variant already holds two pairs. The write replaces them, otherwise the reads below would
  // find four.
  ASSERT_EQ(H::SetEnum(byKey, variant), S_OK);
  KOSPlxArray<KOSPlxKeyString> keys;
  EXPECT_EQ(H::GetEnum(variant, keys), S_OK);
  EXPECT_EQ(keys, (KOSPlxArray<KOSPlxKeyString>{KOSPlxKeyString("A"), KOSPlxKeyString("B")}));
  KOSRawCollint values;
  EXPECT_EQ(H::GetEnum(variant, values), S_OK);
  EXPECT_EQ(values, (KOSRawCollint{1, 2}));

  // An empty key stops the write with what came before it.
  byValue.Put(3, KOSPlxKeyString());
  // The pairs with values 1 and 2 are written before the empty key of 3 is met, so the variant
  // ends with two elements and not untouched or cleared.
  const auto reports = ReportsDuring([&] { EXPECT_EQ(H::SetEnum(byValue, variant), E_UNEXPECTED); });
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(variant.Size(), 2);
}

TEST(KOSQVXPlxHelpers, ScalarWritesAndAppends)
{
  // The same variant takes each write in turn, so each setter must also replace a value of another
  // kind.
  KOSPlxAny v;
  int i = 0;
  double d = 0;
  bool b = false;
  KOSUnicodeString s;
  KOSTime t;
  KOSBinary bytes;
  int e = 0;
  KOSPlxKeyString key;
  EXPECT_EQ(H::SetInteger(v, 5), S_OK);
  EXPECT_EQ(H::GetInteger(v, i, 1), S_OK);
  EXPECT_EQ(i, 5);
  H::SetDouble(v, -0.0);
  EXPECT_EQ(H::GetDouble(v, d, 1), S_OK);
  // -0.0 == 0.0 is true, so only the sign bit shows whether the negative zero survived.
  EXPECT_TRUE(std::signbit(d));
  H::SetBoolean(v, true);
  EXPECT_EQ(H::GetBoolean(v, b, 1), S_OK);
  EXPECT_TRUE(b);
  H::SetString(v, KOSUnicodeString("x"));
  EXPECT_EQ(H::GetString(v, s, 1), S_OK);
  EXPECT_EQ(s, KOSUnicodeString("x"));
  H::SetTime(v, KOSTime(4102444800LL));
  // A lone time is stored as a plain 64-bit integer, so its kind alone does not tell it from a
  // Long.
  EXPECT_EQ(v.GetKind(), K::Int64);
  EXPECT_EQ(H::GetTime(v, t, 1), S_OK);
  EXPECT_EQ(t, KOSTime(4102444800LL));
  EXPECT_EQ(H::SetBinary(v, KOSBinary("ab", 2)), S_OK);
  EXPECT_EQ(H::GetBinary(v, bytes, 1), S_OK);
  EXPECT_EQ(bytes, KOSBinary("ab", 2));
  EXPECT_EQ(H::SetEnum(KOSPlxKeyString("K"), 4, v), S_OK);
  EXPECT_EQ(H::GetEnum(v, e, key, 1), S_OK);
  EXPECT_EQ(e, 4);
  EXPECT_EQ(key, KOSPlxKeyString("K"));
  std::vector<std::string> reports = ReportsDuring([&] {
    // Both the write and the append refuse an empty key, and each raises its own report, hence the
    // two counted below.
    EXPECT_EQ(H::SetEnum(KOSPlxKeyString(), 4, v), E_UNEXPECTED);
    EXPECT_EQ(H::AppendEnum(KOSPlxKeyString(), 4, v), E_UNEXPECTED);
  });
  EXPECT_EQ(reports.size(), 2u);

  // An empty variant becomes a typed list of one element.
  struct Append {
    // Each row pairs an append call with the element kind that the resulting list must have.
    const char* name;
    std::function<HRESULT(KOSPlxAny&)> append;
    int kind;
  } appends[] = {
      {"string", [](KOSPlxAny& x) { return H::AppendString(x, KOSUnicodeString("s")); }, K::String},
      {"integer", [](KOSPlxAny& x) { return H::AppendInteger(x, 1); }, K::Int},
      {"double", [](KOSPlxAny& x) { return H::AppendDouble(x, 1.5); }, K::Double},
      {"boolean", [](KOSPlxAny& x) { return H::AppendBoolean(x, true); }, K::Boolean},
      {"time", [](KOSPlxAny& x) { return H::AppendTime(x, KOSTime(3)); }, K::Time},
      {"binary", [](KOSPlxAny& x) { return H::AppendBinary(x, KOSBinary("a", 1)); }, K::Bytes},
      {"enum", [](KOSPlxAny& x) { return H::AppendEnum(KOSPlxKeyString("E"), 1, x); }, K::Enum},
  };
  for (const Append& a : appends) {
    SCOPED_TRACE(a.name);
    // Three kinds of empty must behave alike: an unset variant, an untyped list and a binary of no
    // bytes. start is a copy, so each pass appends to a fresh value.
    for (KOSPlxAny start : {KOSPlxAny(), List(K::Void), Bytes({})}) {
      ASSERT_EQ(a.append(start), S_OK);
      EXPECT_EQ(start.GetKind(), K::List);
      EXPECT_EQ(start.GetExtendedKind(), a.kind);
      EXPECT_EQ(start.Size(), 1);
      // The first append turned the variant into a list; the second must extend that list rather
      // than build a new one, so the size goes from 1 to 2.
      ASSERT_EQ(a.append(start), S_OK);
      EXPECT_EQ(start.Size(), 2);
    }
  }
  KOSPlxAny strings;
  H::AppendString(strings, KOSUnicodeString("one"));
  EXPECT_EQ(H::GetString(strings, s, 1), S_OK);
  EXPECT_EQ(s, KOSUnicodeString("one"));
}

TEST(KOSQVXPlxHelpers, EmptyTargets)
{
  // The kind asked for and the result expected. A list target has kind List and keeps the asked
  // kind as extended kind; a scalar target is Void with the kind kept the same way. Int64 is the
  // exception as a scalar: it has kind Int64 itself and extended kind Void. Binary is turned into
  // Bytes.
  struct Row {
    int kind;
    bool isList;
    int outKind, outExtended;
  } rows[] = {
      {K::Int, false, K::Void, K::Int},         {K::Int, true, K::List, K::Int},
      {K::Binary, true, K::List, K::Bytes},     {K::Bytes, false, K::Void, K::Bytes},
      {K::Time, true, K::List, K::Time},        {K::Enum, false, K::Void, K::Enum},
      {K::Map, true, K::List, K::Map},          {K::Uuid, false, K::Void, K::Uuid},
      {K::Int64, false, K::Int64, K::Void},     {K::Int64, true, K::List, K::Int64},
      {K::List, true, K::List, K::List},
  };
  for (const Row& r : rows) {
    KOSPlxAny v("previous");
    H::BuildEmptyTarget(r.kind, r.isList, v);
    EXPECT_EQ(v.GetKind(), r.outKind) << r.kind << " " << r.isList;
    EXPECT_EQ(v.GetExtendedKind(), r.outExtended) << r.kind << " " << r.isList;
    // The size check leaves out the scalar Int64 row, whose target has a kind of its own and is
    // neither a list nor Void.
    if (r.outKind == K::List || r.outKind == K::Void) {
      EXPECT_EQ(v.Size(), 0) << r.kind;
    }
  }

  KOSPlxAny list;
  H::BuildEmptyTargetList(K::Binary, 3, list);
  EXPECT_EQ(list.GetKind(), K::List);
  EXPECT_EQ(list.GetExtendedKind(), K::Bytes);
  EXPECT_EQ(list.Size(), 3);
  // Reuses the list of three: size 2 afterwards shows that the old elements are dropped, not added
  // to.
  H::BuildEmptyTargetList(K::Int64, 2, list);
  EXPECT_EQ(list.GetExtendedKind(), K::Int64);
  EXPECT_EQ(list.Size(), 2);

  KOSPlxAny element(5);
  // An element of kind Time stays unset and carries its kind as extended kind, while the String
  // element built next has kind String itself.
  H::BuildEmptyElementInsideAList(K::Time, element);
  EXPECT_TRUE(element.IsUnset());
  EXPECT_EQ(element.GetExtendedKind(), K::Time);
  H::BuildEmptyElementInsideAList(K::String, element);
  EXPECT_EQ(element.GetKind(), K::String);
  // Int64 is reported as an unknown type, yet the element is still built with kind Int64; the
  // report does not stop the call.
  const auto reports = ReportsDuring([&] { H::BuildEmptyElementInsideAList(K::Int64, element); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("***ERROR*** unknown type found on list"), std::string::npos);
  EXPECT_EQ(element.GetKind(), K::Int64);
}

TEST(KOSQVXPlxHelpersDeathTest, EmptyTargetListOfOneIsAFatalCheck)
{
  KOSPlxAny list;
  // A size of 1 fails the check iSize > 1 and ends the process, so 2 is the smallest length a
  // caller may ask for. The text is matched against the output of the dying child.
  EXPECT_DEATH(H::BuildEmptyTargetList(K::Int, 1, list), "iSize > 1");
}

}  // namespace
