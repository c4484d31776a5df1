// Kinds, readers, hash and order of a single JSON value.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"

namespace {

// A value that holds data but has no JSON kind, for the kind and hash tests.
KOSPlxAny Bytes()
{
  KOSPlxAny v;
  v.SetBytes("ab", 2);
  return v;
}

TEST(KOSPlxJsonItem, KindComesFromTheVariantAndIsNeverConverted)
{
  KOSPlxAny map;
  map.MakeEmptyMap();
  KOSPlxAny list;
  list.BuildDefaultValue(KOSPlxKind::List, true, KOSPlxKind::Void);
  struct Case {
    KOSPlxAny value;
    KOSPlxJsonType::Type type;
    const char* text;
  };
  // The last three rows hold bytes, a UUID and a key string, yet report eNull, so eNull does not
  // prove that the variant is empty. A key string is not an eString, unlike the plain "x".
  const Case cases[] = {
      {KOSPlxAny(), KOSPlxJsonType::eNull, "null"},
      {KOSPlxAny(true), KOSPlxJsonType::eBoolean, "boolean"},
      {KOSPlxAny(2.5), KOSPlxJsonType::eDouble, "double"},
      {KOSPlxAny(3), KOSPlxJsonType::eInteger, "integer"},
      {KOSPlxAny(5LL), KOSPlxJsonType::eLong, "long"},
      {KOSPlxAny("x"), KOSPlxJsonType::eString, "string"},
      {list, KOSPlxJsonType::eArray, "array"},
      {map, KOSPlxJsonType::eObject, "object"},
      {Bytes(), KOSPlxJsonType::eNull, "null"},
      {KOSPlxAny(KOSUuid()), KOSPlxJsonType::eNull, "null"},
      {KOSPlxAny(KOSPlxKeyString("id")), KOSPlxJsonType::eNull, "null"},
  };
  for (const Case& c : cases) {
    KOSPlxJsonItem item(c.value);
    EXPECT_EQ(item.GetJsonType(), c.type) << c.text;
    EXPECT_EQ(KOSPlxJsonType::ToString(item.GetJsonType()), KOSUnicodeString(c.text));
    EXPECT_TRUE(KOSPlxJsonItem::IsType(item, c.type));
  }
  // A value outside the declared kinds gets a name of its own instead of passing for "null".
  EXPECT_EQ(KOSPlxJsonType::ToString(static_cast<KOSPlxJsonType::Type>(8)), KOSUnicodeString("not_declared"));

  // An int64 5 stays long: the other typed reads fail as the variant's do.
  const KOSPlxJsonItem five(KOSPlxAny(5LL));
  std::int64_t l = 0;
  EXPECT_EQ(five.GetLong(l), S_OK);
  EXPECT_EQ(l, 5);
  int i = 42;
  double d = 4.2;
  // The expected code is taken from the variant itself, so the test holds whatever that code is.
  // Unlike the containers' GetDouble, the item's does not convert an integer; 42 and 4.2 show that
  // the outputs are not written.
  EXPECT_EQ(five.GetInteger(i), KOSPlxAny(5LL).TryGetInt(i));
  EXPECT_EQ(five.GetDouble(d), KOS_E_WRONG_KIND);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(d, 4.2);
  EXPECT_EQ(five.GetJsonType(), KOSPlxJsonType::eLong);
}

TEST(KOSPlxJsonItem, OptionalReadersFallBackOnTheirDefaults)
{
  const KOSPlxJsonItem null;
  EXPECT_EQ(null.GetJsonType(), KOSPlxJsonType::eNull);
  EXPECT_EQ(null.Hash(), 0u);
  EXPECT_EQ(null.OptString(), KOSUnicodeString(""));
  EXPECT_EQ(null.OptString("d"), KOSUnicodeString("d"));
  EXPECT_EQ(null.OptInteger(), 0);
  EXPECT_EQ(null.OptInteger(7), 7);
  EXPECT_EQ(null.OptLong(-8), -8);
  EXPECT_EQ(null.OptDouble(1.5), 1.5);
  EXPECT_FALSE(null.OptBoolean());
  EXPECT_TRUE(null.OptBoolean(true));
  // The fallback containers are valid and empty, so callers can use them without a test.
  EXPECT_TRUE(null.OptJsonArray().IsValidJsonArray());
  EXPECT_EQ(null.OptJsonArray().Length(), 0);
  EXPECT_TRUE(null.OptJsonObject().IsValidJsonObject());

  // A Boolean byte other than 1 reads as false.
  KOSPlxAny two;
  two.SetBoolean(2);
  // Starts as true so that the false below proves the read wrote it.
  bool b = true;
  EXPECT_EQ(KOSPlxJsonItem(two).GetBoolean(b), S_OK);
  EXPECT_FALSE(b);

  const KOSPlxJsonItem text(KOSPlxAny("v"));
  EXPECT_EQ(text.OptString("d"), KOSUnicodeString("v"));
  // An item does not parse text into a number; the wrong kind gives the default, just as null
  // does.
  EXPECT_EQ(text.OptInteger(7), 7);

  KOSPlxJsonArray array;
  EXPECT_EQ(text.GetJsonArray(array), KOS_E_WRONG_KIND);
  KOSPlxJsonObject object;
  object.PutInteger("k", 1);
  EXPECT_EQ(text.GetJsonObject(object), KOS_E_WRONG_KIND);
  EXPECT_TRUE(object.Has("k")) << "output untouched";
  KOSPlxJsonObject inner;
  inner.PutInteger("n", 2);
  EXPECT_EQ(KOSPlxJsonItem(inner).GetJsonObject(object), S_OK);
  EXPECT_EQ(object.OptInteger("n"), 2);
}

TEST(KOSPlxJsonItem, HashByKind)
{
  struct Case {
    KOSPlxAny value;
    unsigned int hash;
  };
  // Numbers are cut to int64 and the low 32 bits are the hash. So -3.9 becomes -3, or 0xFFFFFFFD,
  // and 0x100000007 becomes 7. 1e300 saturates at the largest int64, whose low half is all ones,
  // and -1e300 at the smallest, whose low half is 0.
  const Case cases[] = {
      {KOSPlxAny(-3.9), 0xFFFFFFFDu},
      {KOSPlxAny(5), 5u},
      {KOSPlxAny(5LL), 5u},
      {KOSPlxAny(5.7), 5u},
      {KOSPlxAny(0x100000007LL), 7u},
      {KOSPlxAny(true), 1u},
      {KOSPlxAny(false), 0u},
      // Outside the int64 range the truncation saturates; NaN gives 0.
      {KOSPlxAny(std::nan("")), 0u},
      {KOSPlxAny(1e300), 0xFFFFFFFFu},
      {KOSPlxAny(-1e300), 0u},
      {KOSPlxAny(std::numeric_limits<double>::infinity()), 0xFFFFFFFFu},
      {KOSPlxAny("abc"), KOSUnicodeString("abc").ComputeHashKey()},
      {Bytes(), 0u},
  };
  for (const Case& c : cases) {
    const KOSPlxJsonItem item(c.value);
    EXPECT_EQ(item.Hash(), c.hash) << item.ToString().ConvertToUTF8();
    EXPECT_EQ(KOSPlxJsonItem::Hash(&item), c.hash);
  }
  // The static form accepts null and gives it the same hash as a null item.
  EXPECT_EQ(KOSPlxJsonItem::Hash(nullptr), 0u);

  // Containers hash their JSON text, so the item and the array it was made from agree.
  KOSPlxJsonArray array;
  array.PutInteger(1).PutString("x");
  EXPECT_EQ(KOSPlxJsonItem(array).Hash(), KOSUnicodeString("[1,\"x\"]").ComputeHashKey());
  EXPECT_EQ(array.Hash(), KOSUnicodeString("[1,\"x\"]").ComputeHashKey());
  KOSPlxJsonObject object;
  object.PutBoolean("b", true);
  EXPECT_EQ(KOSPlxJsonItem(object).Hash(), KOSUnicodeString("{\"b\":true}").ComputeHashKey());
}

TEST(KOSPlxJsonItem, CompareAndNullPointers)
{
  const KOSPlxJsonItem one(KOSPlxAny(1)), oneL(KOSPlxAny(1LL)), oneD(KOSPlxAny(1.0)), two(KOSPlxAny(2));
  // The number 1 compares equal as integer, long and double, so 0 does not mean that the kinds
  // match.
  EXPECT_EQ(one.CompareTo(&oneL), 0);
  EXPECT_EQ(one.CompareTo(&oneD), 0);
  EXPECT_LT(one.CompareTo(&two), 0);
  EXPECT_GT(two.CompareTo(&one), 0);
  // A null pointer sorts before an item, and two null pointers are equal.
  EXPECT_EQ(one.CompareTo(nullptr), 1);
  EXPECT_EQ(KOSPlxJsonItem::Compare(nullptr, nullptr), 0);
  EXPECT_EQ(KOSPlxJsonItem::Compare(nullptr, &one), -1);
  EXPECT_EQ(KOSPlxJsonItem::Compare(&one, nullptr), 1);
  EXPECT_LT(KOSPlxJsonItem::Compare(&one, &two), 0);

  // An array compared with a value of another kind compares with [].
  KOSPlxJsonArray filled;
  filled.PutInteger(1);
  // The extra parentheses are needed: without them the line would declare a function named empty,
  // not an item.
  const KOSPlxJsonItem empty((KOSPlxJsonArray())), full(filled);
  // Since 1 counts as [] here, the empty array equals it and [1] is greater. An empty object
  // likewise equals the number 2 below, so a result of 0 is no proof of equal values.
  EXPECT_EQ(empty.CompareTo(&one), 0);
  EXPECT_GT(full.CompareTo(&one), 0);
  const KOSPlxJsonItem emptyObject((KOSPlxJsonObject()));
  EXPECT_EQ(emptyObject.CompareTo(&two), 0);

  const KOSPlxJsonArray a, b = filled;
  EXPECT_EQ(KOSPlxJsonArray::Compare(nullptr, nullptr), 0);
  EXPECT_EQ(KOSPlxJsonArray::Compare(nullptr, &a), -1);
  EXPECT_EQ(KOSPlxJsonArray::Compare(&a, nullptr), 1);
  EXPECT_LT(KOSPlxJsonArray::Compare(&a, &b), 0);
  EXPECT_EQ(a.CompareTo(nullptr), 1);
  const KOSPlxJsonObject o, p;
  EXPECT_EQ(KOSPlxJsonObject::Compare(nullptr, nullptr), 0);
  EXPECT_EQ(KOSPlxJsonObject::Compare(nullptr, &o), -1);
  EXPECT_EQ(KOSPlxJsonObject::Compare(&o, nullptr), 1);
  EXPECT_EQ(KOSPlxJsonObject::Compare(&o, &p), 0);
  EXPECT_EQ(o.CompareTo(nullptr), 1);
}

}  // namespace
