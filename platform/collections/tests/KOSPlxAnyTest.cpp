/*
 * Exercises the variant KOSPlxAny and the text cache KOSPlxShortTexts through their public calls.
 * ListOf and MapOf build the nested values that serve as both inputs and expectations, so most
 * container checks also depend on Append, MapSetValue and the equality operator. Several tests are
 * tables walked by one loop, where a new case is a new row. Equality ignores the numeric kind and
 * a list's element kind, so tests that care about a kind check it separately. Counted reports its
 * own destruction, which lets the first test prove that references balance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "KOSPlxAny.h"
#include "KOSPlxShortTexts.h"

namespace {

// Adds one to the caller's counter on destruction. The counter is only pointed to, so it must
// outlive the object and whatever variants still refer to it.
struct Counted : KOSPlxSharable {
  explicit Counted(int* iDeaths) : deaths(iDeaths) {}
  ~Counted() override { ++*deaths; }
  int* deaths;
};

// Starts from an empty list whose element kind is iElementKind, then appends the items in order.
// With the default, Void, the list is untyped and may mix kinds, as in ListOf({1, "x"}).
KOSPlxAny ListOf(std::initializer_list<KOSPlxAny> iItems, int iElementKind = KOSPlxKind::Void)
{
  KOSPlxAny list;
  list.BuildDefaultValue(KOSPlxKind::List, true, iElementKind);
  for (const KOSPlxAny& item : iItems) list.Append(item);
  return list;
}

KOSPlxAny MapOf(std::initializer_list<std::pair<const char*, KOSPlxAny>> iItems)
{
  KOSPlxAny map;
  // Turns the void into a map before the loop, so that MapOf({}) yields an empty map and not a
  // void.
  map.MakeEmptyMap();
  for (const auto& [key, value] : iItems) map.MapSetValue(KOSPlxKeyString(key), value);
  return map;
}

}  // namespace

// Every kind a variant can hold: how it is built, what it reports, which typed
// read accepts it, and that a copy is an equal, independent value.
TEST(KOSPlxAny, EveryKindSetGetSizeCopy)
{
  int deaths = 0;
  KOSPlxSR<Counted> object(new Counted(&deaths));
  KOSPlxAny enumeration;
  enumeration.SetEnum(7, KOSPlxKeyString("Seven"));
  KOSPlxAny boolean;
  boolean.SetBoolean(2);

  struct Row {
    const char* name;
    KOSPlxAny value;
    int kind;
    int ext;
    int size;
    std::function<bool(const KOSPlxAny&)> read;  // the matching typed read gives the value back
  };
  // Some lambdas below capture uuid, raw and object by reference, so these must stay alive for as
  // long as the rows are called.
  const KOSUuid uuid("0123456789abcdef0123456789abcdef");
  const std::uint8_t raw[3] = {1, 0, 255};
  // The size column depends on the kind: a void has 0, bytes count their length (3), a list counts
  // its elements (2), and a string is one value however long, so the two characters of the string
  // row still give 1. The vector isn't const because its last row is completed after construction.
  std::vector<Row> rows = {
      {"void", KOSPlxAny(), KOSPlxKind::Void, KOSPlxKind::Void, 0, [](const KOSPlxAny& v) { return v.IsUnset(); }},
      {"int", KOSPlxAny(-5), KOSPlxKind::Int, KOSPlxKind::Void, 1,
       [](const KOSPlxAny& v) { int o = 0; return v.TryGetInt(o) == S_OK && o == -5; }},
      {"double", KOSPlxAny(2.5), KOSPlxKind::Double, KOSPlxKind::Void, 1,
       [](const KOSPlxAny& v) { double o = 0; return v.TryGetDouble(o) == S_OK && o == 2.5; }},
      {"bytes", KOSPlxAny(KOSBinary(raw, 3)), KOSPlxKind::Bytes, KOSPlxKind::Void, 3,
       [&](const KOSPlxAny& v) { KOSBinary o; return v.TryGetBytes(o) == S_OK && o == KOSBinary(raw, 3); }},
      {"boolean byte", boolean, KOSPlxKind::Boolean, KOSPlxKind::Void, 1,
       [](const KOSPlxAny& v) {
         // The byte 2 comes back unchanged, yet the bool read gives false for it, so that read is
         // not a test for non-zero. Starting t at true proves that the read really wrote to it.
         unsigned char b = 0;
         bool t = true;
         return v.TryGetBoolean(b) == S_OK && b == 2 && v.TryGetBoolean(t) == S_OK && !t;
       }},
      {"boolean", KOSPlxAny(true), KOSPlxKind::Boolean, KOSPlxKind::Void, 1,
       [](const KOSPlxAny& v) { bool o = false; return v.TryGetBoolean(o) == S_OK && o; }},
      {"string", KOSPlxAny("h\xC3\xA9"), KOSPlxKind::String, KOSPlxKind::Void, 1,
       [](const KOSPlxAny& v) { KOSUnicodeString o; return v.TryGetString(o) == S_OK && o == KOSUnicodeString("h\xC3\xA9"); }},
      {"list", ListOf({1, 2}), KOSPlxKind::List, KOSPlxKind::Void, 2,
       [](const KOSPlxAny& v) { KOSPlxAny o; return v.Get(2, o) == S_OK && o == KOSPlxAny(2); }},
      {"int list", ListOf({1}, KOSPlxKind::Int), KOSPlxKind::List, KOSPlxKind::Int, 1,
       [](const KOSPlxAny& v) { return v.GetElementKind() == KOSPlxKind::Int; }},
      {"int64", KOSPlxAny(1LL << 40), KOSPlxKind::Int64, KOSPlxKind::Void, 1,
       [](const KOSPlxAny& v) { std::int64_t o = 0; return v.TryGetInt64(o) == S_OK && o == (1LL << 40); }},
      {"uuid", KOSPlxAny(uuid), KOSPlxKind::Uuid, KOSPlxKind::Void, 1,
       [&](const KOSPlxAny& v) { KOSUuid o = KOSUuid::Null(); return v.TryGetUuid(o) == S_OK && o == uuid; }},
      {"enumeration", enumeration, KOSPlxKind::Extended, KOSPlxKind::Enum, 1,
       [](const KOSPlxAny& v) {
         int o = 0;
         KOSPlxKeyString k;
         return v.TryGetEnum(o, k) == S_OK && o == 7 && k == KOSPlxKeyString("Seven");
       }},
      {"identifier", KOSPlxAny(KOSPlxKeyString("id")), KOSPlxKind::Identifier, KOSPlxKind::Void, 1,
       [](const KOSPlxAny& v) { KOSPlxKeyString o; return v.TryGetKeyString(o) == S_OK && o == KOSPlxKeyString("id"); }},
      {"map", MapOf({{"a", 1}}), KOSPlxKind::Map, KOSPlxKind::Void, 1,
       [](const KOSPlxAny& v) { KOSPlxAny o; return v.MapSize() == 1 && v.MapGetValue("a", o) == S_OK && o == KOSPlxAny(1); }},
      {"object", KOSPlxAny(), KOSPlxKind::Object, KOSPlxKind::Void, 1,
       [&](const KOSPlxAny& v) { KOSPlxSR<KOSPlxSharable> o; return v.TryGetObject(o) == S_OK && o == object; }},
  };
  // The object goes in here because KOSPlxAny can't be constructed from a KOSPlxSharable pointer.
  // back() finds the right row only while the object row stays last in the table.
  rows.back().value.SetObject(object.get());

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.value.GetKind(), r.kind);
    EXPECT_EQ(r.value.GetExtendedKind(), r.ext);
    EXPECT_EQ(r.value.Size(), r.size);
    EXPECT_TRUE(r.read(r.value));
    KOSPlxAny copy = r.value;
    EXPECT_TRUE(r.read(copy));
    EXPECT_EQ(KOSPlxAny::Compare(copy, r.value), 0);
    EXPECT_EQ(copy.Hash(), r.value.Hash());
    // A move must leave its source void, not merely in some valid state, which is why copy may
    // still be inspected below.
    KOSPlxAny moved = std::move(copy);
    EXPECT_TRUE(r.read(moved));
    EXPECT_TRUE(copy.IsUnset());

    // Every typed read of another kind refuses and leaves its output alone.
    int i = 42;
    double d = 4.2;
    KOSUnicodeString s("keep");
    // The row's own kind is skipped because that read succeeds and would overwrite the starting
    // value. Near relatives are refused too: an Int64 or Boolean row does not pass TryGetInt,
    // since converting is left to Coerce.
    if (r.kind != KOSPlxKind::Int) { EXPECT_EQ(r.value.TryGetInt(i), KOS_E_WRONG_KIND); }
    if (r.kind != KOSPlxKind::Double) { EXPECT_EQ(r.value.TryGetDouble(d), KOS_E_WRONG_KIND); }
    if (r.kind != KOSPlxKind::String) { EXPECT_EQ(r.value.TryGetString(s), KOS_E_WRONG_KIND); }
    EXPECT_EQ(i, 42);
    EXPECT_EQ(d, 4.2);
    EXPECT_EQ(s, KOSUnicodeString("keep"));
  }
  // The rows go first and the test's own reference last. The count reaches 1 only if the copies
  // and moves made in the loop gave back what they took; one reference too many would leave it at
  // 0.
  rows.clear();
  object.Reset();
  EXPECT_EQ(deaths, 1);  // the variants released their references
}

TEST(KOSPlxAny, CoercionTable)
{
  struct Row {
    KOSPlxAny from;
    int to;
    HRESULT hr;
    // On a refused row this repeats the source value, because a failed Coerce must leave the
    // variant as it was.
    KOSPlxAny expected;  // compared exactly: same kind and value
  };
  // Doubles are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. A value that doesn't fit is
  // refused and not clipped: 1 << 40 is 1099511627776, too large for Int but exact as a Double.
  // Text must be a number to its last character, so "4x" fails, and so does empty text. A void
  // does not coerce to 0.
  const Row rows[] = {
      {KOSPlxAny(3), KOSPlxKind::Int64, S_OK, KOSPlxAny(3LL)},
      {KOSPlxAny(3), KOSPlxKind::Double, S_OK, KOSPlxAny(3.0)},
      {KOSPlxAny(3.9), KOSPlxKind::Int64, S_OK, KOSPlxAny(3LL)},
      {KOSPlxAny(-3.9), KOSPlxKind::Int, S_OK, KOSPlxAny(-3)},
      {KOSPlxAny(1e300), KOSPlxKind::Int64, KOS_E_WRONG_KIND, KOSPlxAny(1e300)},
      {KOSPlxAny(std::nan("")), KOSPlxKind::Int, KOS_E_WRONG_KIND, KOSPlxAny(std::nan(""))},
      {KOSPlxAny(1LL << 40), KOSPlxKind::Int, KOS_E_WRONG_KIND, KOSPlxAny(1LL << 40)},
      {KOSPlxAny(1LL << 40), KOSPlxKind::Double, S_OK, KOSPlxAny(1099511627776.0)},
      {KOSPlxAny("42"), KOSPlxKind::Int, S_OK, KOSPlxAny(42)},
      {KOSPlxAny("-9000000000"), KOSPlxKind::Int64, S_OK, KOSPlxAny(-9000000000LL)},
      {KOSPlxAny("2.5"), KOSPlxKind::Double, S_OK, KOSPlxAny(2.5)},
      {KOSPlxAny("4x"), KOSPlxKind::Int, KOS_E_WRONG_KIND, KOSPlxAny("4x")},
      {KOSPlxAny(""), KOSPlxKind::Double, KOS_E_WRONG_KIND, KOSPlxAny("")},
      {KOSPlxAny(7), KOSPlxKind::String, S_OK, KOSPlxAny("7")},
      {KOSPlxAny(0.1), KOSPlxKind::String, S_OK, KOSPlxAny("0.1")},
      {KOSPlxAny(true), KOSPlxKind::Int, S_OK, KOSPlxAny(1)},
      {KOSPlxAny(2), KOSPlxKind::Boolean, S_OK, KOSPlxAny(true)},
      {KOSPlxAny("false"), KOSPlxKind::Boolean, S_OK, KOSPlxAny(false)},
      {KOSPlxAny("k"), KOSPlxKind::Identifier, S_OK, KOSPlxAny(KOSPlxKeyString("k"))},
      {KOSPlxAny(KOSPlxKeyString("12")), KOSPlxKind::Int, S_OK, KOSPlxAny(12)},
      {ListOf({1}), KOSPlxKind::Int, KOS_E_WRONG_KIND, ListOf({1})},
      {KOSPlxAny(), KOSPlxKind::Int, KOS_E_WRONG_KIND, KOSPlxAny()},
  };
  for (const Row& r : rows) {
    // Coerce works in place, so it gets a copy and the row stays intact for the trace message.
    KOSPlxAny v = r.from;
    SCOPED_TRACE(testing::Message() << "kind " << r.from.GetKind() << " to " << r.to);
    EXPECT_EQ(v.Coerce(r.to), r.hr);
    // Compare alone would accept 3.0 where 3LL is expected, because numbers of different kinds can
    // be equal. The NaN row works only because Compare treats NaN as equal to itself, unlike the
    // == of doubles.
    EXPECT_EQ(v.GetKind(), r.expected.GetKind());
    EXPECT_EQ(KOSPlxAny::Compare(v, r.expected), 0);
  }
}

// One representative per row, in ascending order; values in one row are equal.
TEST(KOSPlxAny, CompareIsATotalOrderAcrossKinds)
{
  // The number and the name pull in opposite directions here: enumA has the smaller number but the
  // later name. It stands before enumB below, so the number decides first.
  KOSPlxAny enumA, enumB;
  enumA.SetEnum(1, KOSPlxKeyString("b"));
  enumB.SetEnum(2, KOSPlxKeyString("a"));
  // NaN gets a fixed place above the other numbers and below the texts. Without one, a sort or an
  // ordered container using Compare would have no consistent order.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Bytes compare by value first and by length second, which gives {1}, then {1, 2}, then {2}.
  const std::uint8_t b1[] = {1}, b12[] = {1, 2}, b2[] = {2};
  // Integers and doubles must be compared without rounding: as a double, the largest 64-bit
  // integer, 9223372036854775807, becomes 9223372036854775808.0 and would wrongly equal the next
  // row. Adding 0LL makes the limits long long on platforms where std::int64_t is long. Lists go
  // element by element, so {1, "x"} comes before {2}. Maps go by size first: {a:1, b:2} follows
  // {b:1}, although its first entry alone would sort before {a:2}.
  const std::vector<std::vector<KOSPlxAny>> groups = {
      {KOSPlxAny()},
      {KOSPlxAny(false)},
      {KOSPlxAny(true)},
      {KOSPlxAny(-std::numeric_limits<double>::infinity())},
      {KOSPlxAny(std::numeric_limits<std::int64_t>::min() + 0LL)},
      {KOSPlxAny(-1), KOSPlxAny(-1LL), KOSPlxAny(-1.0)},
      {KOSPlxAny(0), KOSPlxAny(0LL), KOSPlxAny(0.0), KOSPlxAny(-0.0)},
      {KOSPlxAny(0.5)},
      {KOSPlxAny(1), KOSPlxAny(1LL), KOSPlxAny(1.0)},
      {KOSPlxAny(9007199254740993LL)},  // 2^53 + 1: above the nearest double
      {KOSPlxAny(9007199254740994.0), KOSPlxAny(9007199254740994LL)},
      {KOSPlxAny(std::numeric_limits<std::int64_t>::max() + 0LL)},
      {KOSPlxAny(9223372036854775808.0)},
      {KOSPlxAny(nan)},
      {KOSPlxAny("")},
      {KOSPlxAny("a")},
      {KOSPlxAny("ab")},
      {KOSPlxAny("b")},
      {KOSPlxAny(KOSPlxKeyString("a"))},
      {KOSPlxAny(KOSPlxKeyString("b"))},
      {enumA},
      {enumB},
      {KOSPlxAny(KOSUuid::Null())},
      {KOSPlxAny(KOSUuid("ffffffff-ffff-4fff-bfff-ffffffffffff"))},
      {KOSPlxAny(KOSBinary())},
      {KOSPlxAny(KOSBinary(b1, 1))},
      {KOSPlxAny(KOSBinary(b12, 2))},
      {KOSPlxAny(KOSBinary(b2, 1))},
      {ListOf({}), ListOf({}, KOSPlxKind::Int)},
      {ListOf({1}), ListOf({1.0}, KOSPlxKind::Double)},
      {ListOf({1, "x"})},
      {ListOf({2})},
      {MapOf({})},
      {MapOf({{"a", 2}})},
      {MapOf({{"b", 1}})},
      {MapOf({{"a", 1}, {"b", 2}}), MapOf({{"b", 2.0}, {"a", 1LL}})},  // key order is not content
      {MapOf({{"a", 1}, {"b", 3}})},
  };
  // Pairs a group number with a pointer into groups, which is const and outlives this vector, so
  // the pointers stay valid.
  std::vector<std::pair<std::size_t, const KOSPlxAny*>> all;
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (const KOSPlxAny& v : groups[g]) all.emplace_back(g, &v);
  for (const auto& [ga, a] : all) {
    for (const auto& [gb, b] : all) {
      const int c = KOSPlxAny::Compare(*a, *b);
      // Gives -1, 0 or 1: groups 2 and 5 yield 0 - 1 = -1. The loops visit both (a, b) and (b, a),
      // so a Compare that isn't antisymmetric fails as well.
      const int expected = (ga > gb) - (ga < gb);
      ASSERT_EQ((c > 0) - (c < 0), expected) << "groups " << ga << " and " << gb;
      // Equal values must hash alike or hashed containers would lose them. This covers 1, 1LL and
      // 1.0, and two maps filled in a different key order.
      if (expected == 0) { EXPECT_EQ(std::hash<KOSPlxAny>()(*a), std::hash<KOSPlxAny>()(*b)) << "group " << ga; }
    }
  }
}

TEST(KOSPlxAny, ListPositionsAndShapes)
{
  KOSPlxAny list;
  EXPECT_EQ(list.Append(7), S_OK);  // a void becomes an untyped list
  EXPECT_EQ(list.GetKind(), KOSPlxKind::List);
  EXPECT_EQ(list.GetExtendedKind(), KOSPlxKind::Void);
  EXPECT_EQ(list.InsertIndex(1, 5), S_OK);
  EXPECT_EQ(list.InsertIndex(3, 9), S_OK);  // one past the end appends
  // The list now holds 5, 7, 9, so position 4 would still append, while 5 would leave a gap.
  // Position 0 is refused because positions start at 1.
  EXPECT_EQ(list.InsertIndex(5, 1), E_INVALIDARG);
  EXPECT_EQ(list.InsertIndex(0, 1), E_INVALIDARG);
  EXPECT_EQ(list, ListOf({5, 7, 9}));
  // The value 99 must survive both failed reads.
  KOSPlxAny out(99);
  EXPECT_EQ(list.Get(0, out), E_INVALIDARG);
  EXPECT_EQ(list.Get(4, out), E_INVALIDARG);
  EXPECT_EQ(out, KOSPlxAny(99));
  // Removal needs an existing element, so the position one past the end, which InsertIndex
  // accepts, is an error here.
  EXPECT_EQ(list.RemoveIndex(4), E_INVALIDARG);
  // Leaves {7, 9}. The following Set replaces the 9, and as the list is untyped, a string may take
  // its place.
  EXPECT_EQ(list.RemoveIndex(1), S_OK);
  EXPECT_EQ(list.Set(2, "z"), S_OK);
  EXPECT_EQ(list, ListOf({7, "z"}));
  EXPECT_EQ(list.Append(list), S_OK);  // appending itself appends a copy of before
  EXPECT_EQ(list.Size(), 3);
  EXPECT_EQ(*list.At(3), ListOf({7, "z"}));

  // A void typed by its extended kind keeps that kind as a list.
  KOSPlxAny typed;
  typed.BuildDefaultValue(KOSPlxKind::Void, false, KOSPlxKind::String);
  typed.Append("a");
  EXPECT_EQ(typed.GetExtendedKind(), KOSPlxKind::String);
  // Grows from one element to three. The new elements are void but carry the list's element kind,
  // String.
  EXPECT_EQ(typed.Resize(3), S_OK);
  EXPECT_TRUE(typed.At(3)->IsUnset());
  EXPECT_EQ(typed.At(3)->GetExtendedKind(), KOSPlxKind::String);

  // A scalar is its own single element; appending makes a list of both.
  KOSPlxAny scalar(1.5);
  EXPECT_EQ(scalar.Get(1, out), S_OK);
  EXPECT_EQ(out, KOSPlxAny(1.5));
  EXPECT_EQ(scalar.Get(2, out), E_INVALIDARG);
  scalar.Append(2.5);
  EXPECT_EQ(scalar, ListOf({1.5, 2.5}));
  // Checked separately because equality ignores the element kind. Two doubles keep the list typed,
  // whereas the Int and the string below make it untyped.
  EXPECT_EQ(scalar.GetExtendedKind(), KOSPlxKind::Double);
  KOSPlxAny mixed(1);
  mixed.Append("x");
  EXPECT_EQ(mixed.GetExtendedKind(), KOSPlxKind::Void);
  // Get treats a scalar as a list of one, but removal does not: taking away its only element is
  // refused.
  EXPECT_EQ(KOSPlxAny(3).RemoveIndex(1), E_INVALIDARG);
}

TEST(KOSPlxAny, MapsKeepInsertionOrder)
{
  // Past the size at which lookups go through an index, and back below it.
  KOSPlxAny map;
  // 17 and 40 have no common factor, so (i * 17) % 40 gives 40 different keys in scattered order:
  // k0, k17, k34, k11 and so on. An implementation that sorted its keys would therefore fail the
  // order check.
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back("k" + std::to_string((i * 17) % 40));
    EXPECT_EQ(map.MapSetValue(keys.back(), i), S_OK);
  }
  EXPECT_EQ(map.MapSetValue(keys[3], "replaced"), S_OK);  // in place
  EXPECT_EQ(map.MapSize(), 40);
  // Removes the 13 keys at indexes 3, 6, up to 39, which leaves 27. Going from the back takes
  // entries out of the middle of the order while later ones remain.
  for (int i = 39; i >= 2; --i)
    if (i % 3 == 0) { EXPECT_EQ(map.MapRemoveValue(keys[i]), S_OK); }
  EXPECT_EQ(map.MapRemoveValue("absent"), E_FAIL);

  // Index 0 is a multiple of 3 but survives because the removal loop stops at 2, hence the i < 2
  // test.
  std::vector<std::string> expectedOrder;
  for (int i = 0; i < 40; ++i)
    if (i < 2 || i % 3 != 0) expectedOrder.push_back(keys[i]);
  std::vector<std::string> order;
  for (const auto& [key, value] : map.MapItems()) order.push_back(key.GetUTF8());
  EXPECT_EQ(order, expectedOrder);

  KOSPlxAny value;
  EXPECT_EQ(map.MapGetValue(keys[3], value), E_FAIL);  // removed (3 % 3 == 0)
  EXPECT_EQ(map.MapGetValue(keys[4], value), S_OK);
  EXPECT_EQ(value, KOSPlxAny(4));
  // A failed lookup must not touch its output, so value still holds the 4 read before.
  EXPECT_EQ(map.MapGetValue("absent", value), E_FAIL);
  EXPECT_EQ(value, KOSPlxAny(4));
  // Takes out the other 25 keys and leaves only those at indexes 0 and 1, bringing the map down to
  // a small size.
  for (int i = 39; i >= 2; --i)
    if (i % 3 != 0) { EXPECT_EQ(map.MapRemoveValue(keys[i]), S_OK); }
  EXPECT_EQ(map.MapSize(), 2);
  EXPECT_NE(map.MapFind(keys[1]), nullptr);

  KOSPlxKeyString k;
  KOSPlxAnyMapItems items = map.MapItems();
  map.MapSetValue("later", 1);  // the items keep the map as it was
  EXPECT_EQ(items.Size(), 2);
  ASSERT_TRUE(items.Next(k, value));
  EXPECT_EQ(k, KOSPlxKeyString(keys[0]));
  ASSERT_TRUE(items.Next(k, value));
  EXPECT_FALSE(items.Next(k, value));

  // A scalar is not turned into a map, unlike a void, which MapSetValue converts. Reading from it
  // is an ordinary miss, and its map size is 0.
  KOSPlxAny notMap(1);
  EXPECT_EQ(notMap.MapSetValue("a", 1), KOS_E_WRONG_KIND);
  EXPECT_EQ(notMap.MapGetValue("a", value), E_FAIL);
  EXPECT_EQ(notMap.MapSize(), 0);
}

TEST(KOSPlxAny, CopiesAreIndependent)
{
  KOSPlxAny inner = ListOf({1, 2});
  KOSPlxAny outer = MapOf({{"list", inner}, {"s", "text"}});
  KOSPlxAny copy = outer;
  KOSPlxAny list;
  // The list read out is a value of its own. Appending to it changes nothing in copy until
  // MapSetValue puts it back, and neither step may reach outer or inner, even if the storage is
  // shared internally.
  ASSERT_EQ(copy.MapGetValue("list", list), S_OK);
  list.Append(3);
  copy.MapSetValue("list", list);
  copy.MapSetValue("s", "changed");
  EXPECT_EQ(outer, MapOf({{"list", ListOf({1, 2})}, {"s", "text"}}));
  EXPECT_EQ(inner, ListOf({1, 2}));
  EXPECT_EQ(copy, MapOf({{"list", ListOf({1, 2, 3})}, {"s", "changed"}}));

  // A value given to itself, even moved, goes in as a copy of what it was.
  KOSPlxAny self = ListOf({1});
  // The argument is the very object being changed, so Append has to secure the old content before
  // it alters the list. Otherwise the result could contain itself or lose the 1.
  self.Append(std::move(self));
  EXPECT_EQ(self, ListOf({1, ListOf({1})}));
  KOSPlxAny map = MapOf({{"a", 1}});
  map.MapSetValue("me", std::move(map));
  EXPECT_EQ(map, MapOf({{"a", 1}, {"me", MapOf({{"a", 1}})}}));
}

TEST(KOSPlxAny, BuildDefaultValueTable)
{
  struct Row {
    int kind;
    bool list;
    int ext;
    int gotKind;
    int gotExt;
  };
  // With the list flag set, a plain kind becomes the element kind: Int gives a list of Int. An
  // explicit extended kind does the same for List. Without the flag, Binary is stored as Bytes,
  // Enum as Extended with Enum beside it, and Time stays a void that only remembers its kind.
  const Row rows[] = {
      {KOSPlxKind::List, true, KOSPlxKind::Void, KOSPlxKind::List, KOSPlxKind::Void},
      {KOSPlxKind::Int, true, KOSPlxKind::Void, KOSPlxKind::List, KOSPlxKind::Int},
      {KOSPlxKind::List, true, KOSPlxKind::Time, KOSPlxKind::List, KOSPlxKind::Time},
      {KOSPlxKind::Void, false, KOSPlxKind::Uuid, KOSPlxKind::Void, KOSPlxKind::Uuid},
      {KOSPlxKind::String, false, KOSPlxKind::String, KOSPlxKind::String, KOSPlxKind::Void},
      {KOSPlxKind::Binary, false, KOSPlxKind::Binary, KOSPlxKind::Bytes, KOSPlxKind::Void},
      {KOSPlxKind::Enum, false, KOSPlxKind::Enum, KOSPlxKind::Extended, KOSPlxKind::Enum},
      {KOSPlxKind::Time, false, KOSPlxKind::Time, KOSPlxKind::Void, KOSPlxKind::Time},
      {KOSPlxKind::Map, false, KOSPlxKind::Void, KOSPlxKind::Map, KOSPlxKind::Void},
      {KOSPlxKind::Int64, false, KOSPlxKind::Int64, KOSPlxKind::Int64, KOSPlxKind::Void},
  };
  for (const Row& r : rows) {
    // Starts from 5 so that content left over from the previous value would show.
    KOSPlxAny v(5);
    SCOPED_TRACE(testing::Message() << r.kind << "/" << r.list << "/" << r.ext);
    EXPECT_EQ(v.BuildDefaultValue(r.kind, r.list, r.ext), S_OK);
    EXPECT_EQ(v.GetKind(), r.gotKind);
    EXPECT_EQ(v.GetExtendedKind(), r.gotExt);
    EXPECT_LE(v.Size(), 1);
  }
  // C++ converts any object pointer to bool implicitly, so a raw object pointer could otherwise
  // turn into a Boolean unnoticed. The text arrays below must become strings for the same reason.
  static_assert(!std::is_constructible_v<KOSPlxAny, KOSPlxSharable*>);
  EXPECT_EQ(KOSPlxAny(u"x").GetKind(), KOSPlxKind::String);
  char text[] = "y";
  EXPECT_EQ(KOSPlxAny(text), KOSPlxAny("y"));

  KOSPlxAny v(5);
  // An unknown kind is rejected before anything changes, so the 5 remains.
  EXPECT_EQ(v.BuildDefaultValue(99, false, KOSPlxKind::Void), E_INVALIDARG);
  EXPECT_EQ(v, KOSPlxAny(5));
}

// A kept text is found again, shared; a text of another length or with any
// one byte changed never finds it.
TEST(KOSPlxShortTexts, EqualBytesShareTheKeptVariantOthersNever)
{
  KOSPlxShortTexts texts;
  for (std::size_t length = 0; length <= KOSPlxShortTexts::kLongest; ++length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i);
    ASSERT_EQ(texts.Find(text.data(), length), nullptr) << length;
    texts.Keep(KOSPlxAny(KOSUnicodeString(text)));
    const KOSPlxAny* kept = texts.Find(text.data(), length);
    ASSERT_NE(kept, nullptr) << length;
    EXPECT_EQ(kept->AsString()->ConvertToUTF8(), text);
    // Copying the variant must share the string and not duplicate it, so AsString gives the same
    // result for both.
    KOSPlxAny copy = *kept;
    EXPECT_EQ(copy.AsString(), kept->AsString());  // one part for both

    // Changes one position at a time: for "abc" it tries "Zbc", "aZc" and "abZ". A lookup that
    // skipped any byte would return the wrong text for one of them.
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = text;
      other[at] = 'Z';
      const KOSPlxAny* found = texts.Find(other.data(), length);
      // A miss is allowed because texts can displace one another. What may never happen is a hit
      // whose bytes differ from the text asked for.
      EXPECT_TRUE(!found || found->AsString()->ConvertToUTF8() == other) << other;
      texts.Keep(KOSPlxAny(KOSUnicodeString(other)));  // may take the same slot
      const KOSPlxAny* again = texts.Find(text.data(), length);
      EXPECT_TRUE(!again || again->AsString()->ConvertToUTF8() == text) << other;
      // Puts the text back if it was displaced, so the next changed byte is again tried against a
      // cache that holds the original.
      if (!again) texts.Keep(KOSPlxAny(KOSUnicodeString(text)));
    }
    const std::string longer = text + "x";
    const KOSPlxAny* found = texts.Find(longer.data(), longer.size());
    EXPECT_TRUE(!found || found->AsString()->ConvertToUTF8() == longer) << longer;
  }
  // One byte over the limit: Keep accepts the call but stores nothing that Find would return.
  const std::string tooLong(KOSPlxShortTexts::kLongest + 1, 'q');
  EXPECT_EQ(texts.Find(tooLong.data(), tooLong.size()), nullptr);
  texts.Keep(KOSPlxAny(KOSUnicodeString(tooLong)));
  EXPECT_EQ(texts.Find(tooLong.data(), tooLong.size()), nullptr);

  EXPECT_EQ(texts.Find("abc", 3), nullptr);
  texts.Keep(KOSPlxAny(KOSUnicodeString("abc")));
  ASSERT_NE(texts.Find("abc", 3), nullptr);
  // The text was found just before, so the miss that follows is the work of Clear.
  texts.Clear();
  EXPECT_EQ(texts.Find("abc", 3), nullptr);
}
