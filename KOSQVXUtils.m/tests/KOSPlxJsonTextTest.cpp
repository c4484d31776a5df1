// Compact and indented JSON text, and what survives a reload.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"

namespace {

// Plain UTF-8 text, so that a failed comparison prints readably.
std::string Pretty(const KOSPlxJsonItem& iItem) { return iItem.PrettyPrint().ConvertToUTF8(); }

TEST(KOSPlxJsonText, PrettyPrintForm)
{
  KOSPlxJsonArray b;
  b.PutBoolean(true).PutString("x");
  KOSPlxJsonObject object;
  object.PutInteger("a", 1).PutJsonArray("b", b).PutJsonObject("c", KOSPlxJsonObject());
  // Two spaces per level, no space after the colon, empty containers on one line and no newline at
  // the end.
  EXPECT_EQ(object.PrettyPrint().ConvertToUTF8(),
            "{\n  \"a\":1,\n  \"b\":[\n    true,\n    \"x\"\n  ],\n  \"c\":{}\n}");

  KOSPlxJsonArray nested;
  nested.PutJsonArray(KOSPlxJsonArray());
  // Raw bytes have no JSON form, so the table below expects null for them.
  KOSPlxAny bytes;
  bytes.SetBytes("\x01\x02", 2);
  struct Case {
    KOSPlxJsonItem item;
    const char* text;
  };
  // 9007199254740993 is 2^53 + 1, which no double can hold, so it would come out changed if
  // integers were written through one. The lowest int is spelled as a subtraction because
  // 2147483648 does not fit an int. 2.0 keeps its fraction, and NaN, which JSON cannot express,
  // becomes null.
  const Case cases[] = {
      {KOSPlxJsonArray(), "[]"},
      {KOSPlxJsonObject(), "{}"},
      {nested, "[\n  []\n]"},
      {KOSPlxJsonItem(bytes), "null"},
      {KOSPlxJsonItem(KOSPlxAny(9007199254740993LL)), "9007199254740993"},
      {KOSPlxJsonItem(KOSPlxAny(-2147483647 - 1)), "-2147483648"},
      {KOSPlxJsonItem(KOSPlxAny(2.0)), "2.0"},
      {KOSPlxJsonItem(KOSPlxAny(std::nan(""))), "null"},
      {KOSPlxJsonItem(KOSPlxAny(false)), "false"},
      {KOSPlxJsonItem(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Pretty(c.item), c.text);

  // Objects inside arrays and arrays of objects.
  KOSPlxJsonObject inner;
  inner.PutInteger("k", 1).PutInteger("l", 2);
  KOSPlxJsonArray list;
  list.PutJsonObject(inner).PutInteger(3);
  KOSPlxJsonObject outer;
  outer.PutJsonArray("list", list);
  EXPECT_EQ(outer.PrettyPrint().ConvertToUTF8(),
            "{\n  \"list\":[\n    {\n      \"k\":1,\n      \"l\":2\n    },\n    3\n  ]\n}");
  // The array's own printer and the generic item's must agree.
  EXPECT_EQ(list.PrettyPrint(), KOSPlxJsonItem(list).PrettyPrint());
}

TEST(KOSPlxJsonText, StringsAndKeysReloadUnchanged)
{
  // Quotes, short escapes, control characters without a short form, characters of several UTF-8
  // bytes up to one outside the basic plane, and the empty string, which is also a legal key.
  const char* texts[] = {"quote \" and \\ backslash", "line\nfeed\ttab\r\b\f", "\x01\x1f end", "/ é ∑ 😀", ""};
  for (const char* text : texts) {
    KOSPlxJsonObject object;
    // Each text serves as key and as value, so both paths are escaped. A text equal to "a" would
    // clash with the array's key below.
    object.PutString(KOSPlxKeyString(text), text);
    KOSPlxJsonArray array;
    array.PutString(text);
    object.PutJsonArray("a", array);
    for (const KOSUnicodeString& written : {object.ToString(), object.PrettyPrint()}) {
      KOSPlxJsonObject back;
      ASSERT_EQ(back.LoadFromString(KOSPlxUTF8String(written)), S_OK) << written.ConvertToUTF8();
      EXPECT_EQ(back.OptString(KOSPlxKeyString(text)), KOSUnicodeString(text));
      EXPECT_EQ(back.OptJsonArray("a").OptGetString(1), KOSUnicodeString(text));
      EXPECT_EQ(back.CompareTo(&object), 0);
    }
  }
  // Both forms escape alike.
  KOSPlxJsonArray one;
  one.PutString("a\"\\\n\x01");
  EXPECT_EQ(one.ToString().ConvertToUTF8(), "[\"a\\\"\\\\\\n\\u0001\"]");
  EXPECT_EQ(one.PrettyPrint().ConvertToUTF8(), "[\n  \"a\\\"\\\\\\n\\u0001\"\n]");
}

// Comparing bits tells -0.0 from 0.0, which == treats as equal. memcpy reads them without breaking
// the aliasing rules.
std::uint64_t Bits(double d)
{
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(KOSPlxJsonText, DoublesSurviveBothWritersBitExact)
{
  // Includes the smallest subnormal, the smallest normal and the largest double, negative zero,
  // and whole numbers that could be mistaken for integers.
  std::vector<double> values = {2.0, 1e300, 5e-324, -0.0, 0.1, 1.0 / 3, -123456.789, 1e-7, 9007199254740993.0,
                                1.7976931348623157e308, 2.2250738585072014e-308, 1e21, 123456789012345680.0};
  // A fixed seed gives the same sequence on each run, so a failing value can be reproduced.
  std::mt19937_64 random(20261227);
  for (int i = 0; i < 2000; ++i) {
    double d;
    const std::uint64_t bits = random();
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaN have no JSON number, so they could not come back as doubles.
    if (std::isfinite(d)) values.push_back(d);
  }
  KOSPlxJsonArray array;
  KOSPlxJsonObject object;
  for (std::size_t i = 0; i < values.size(); ++i) {
    array.PutDouble(values[i]);
    // The index as key ties each member to its value, whatever order the object keeps.
    object.PutDouble(KOSPlxKeyString(std::to_string(i)), values[i]);
  }
  KOSPlxJsonObject holder;
  holder.PutJsonArray("a", array).PutJsonObject("o", object);

  for (const KOSUnicodeString& text : {holder.ToString(), holder.PrettyPrint()}) {
    KOSPlxJsonObject back;
    ASSERT_EQ(back.LoadFromString(KOSPlxUTF8String(text)), S_OK);
    const KOSPlxJsonArray a = back.OptJsonArray("a");
    const KOSPlxJsonObject o = back.OptJsonObject("o");
    // Stops here on a short array, before the loop reads past its end.
    ASSERT_EQ(a.Length(), static_cast<int>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const KOSPlxKeyString key(std::to_string(i));
      double fromArray = 0, fromObject = 0;
      // The type is checked as well as the value: 2.0 written as "2" would reload as an integer.
      // Array positions are one above the vector's index.
      ASSERT_EQ(a.GetJsonType(static_cast<int>(i) + 1), KOSPlxJsonType::eDouble) << values[i];
      ASSERT_EQ(o.GetJsonType(key), KOSPlxJsonType::eDouble) << values[i];
      a.GetDouble(static_cast<int>(i) + 1, fromArray);
      o.GetDouble(key, fromObject);
      EXPECT_EQ(Bits(fromArray), Bits(values[i])) << values[i];
      EXPECT_EQ(Bits(fromObject), Bits(values[i])) << values[i];
    }
    // One value, one text.
    EXPECT_EQ(back.ToString(), holder.ToString());
    EXPECT_EQ(back.PrettyPrint(), holder.PrettyPrint());
  }
  EXPECT_EQ(KOSPlxJsonItem(KOSPlxAny(2.0)).ToString(), KOSUnicodeString("2.0"));
}

TEST(KOSPlxJsonText, CompactTextOfAReloadIsTheSame)
{
  const char* text = "{\"n\":null,\"b\":false,\"i\":-7,\"l\":-9223372036854775808,\"d\":1.5e-10,"
                     "\"s\":\"\\u0000x\",\"a\":[[],{},[1,[2]]],\"o\":{\"z\":{\"y\":[]}}}";
  // The compact text of this first load is the reference, not the literal above, whose spelling of
  // numbers and escapes need not be kept.
  KOSPlxJsonObject object;
  ASSERT_EQ(object.LoadFromString(text), S_OK);
  const KOSUnicodeString compact = object.ToString();
  KOSPlxJsonObject again;
  ASSERT_EQ(again.LoadFromString(KOSPlxUTF8String(compact)), S_OK);
  EXPECT_EQ(again.ToString(), compact);
  EXPECT_EQ(again.Hash(), object.Hash());
  // The lowest 64-bit integer needs the long type, while -7 fits the smaller one; a reload must
  // keep that distinction.
  EXPECT_EQ(again.GetJsonType("l"), KOSPlxJsonType::eLong);
  EXPECT_EQ(again.GetJsonType("i"), KOSPlxJsonType::eInteger);
  // Indentation is whitespace only, so loading the indented text must lead back to the same
  // compact text.
  KOSPlxJsonObject pretty;
  ASSERT_EQ(pretty.LoadFromString(KOSPlxUTF8String(object.PrettyPrint())), S_OK);
  EXPECT_EQ(pretty.ToString(), compact);
}

}  // namespace
