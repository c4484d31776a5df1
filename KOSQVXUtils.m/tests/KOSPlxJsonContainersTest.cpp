// Readers, writers, positions and loads of JSON objects and arrays.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"
#include "KOSTestJsonNumbers.h"
#include "KOSTestTempDir.h"

namespace {

// GetLong and GetDouble convert between kinds for the length of the read only. After each
// conversion the stored kind is read again to show that the object itself did not change.
TEST(KOSPlxJsonObject, ReadersCoerceOnlyACopy)
{
  KOSPlxJsonObject object;
  object.PutInteger("i", 3).PutString("s", "12").PutString("t", "x").PutBoolean("b", true).PutDouble("d", 2.9);
  double d = 0;
  std::int64_t l = 0;
  EXPECT_EQ(object.GetDouble("i", d), S_OK);
  EXPECT_EQ(d, 3.0);
  EXPECT_EQ(object.GetLong("i", l), S_OK);
  EXPECT_EQ(l, 3);
  EXPECT_EQ(object.GetJsonType("i"), KOSPlxJsonType::eInteger);
  // The fraction is dropped, not rounded: 2.9 reads as 2.
  EXPECT_EQ(object.GetLong("d", l), S_OK);
  EXPECT_EQ(l, 2);
  EXPECT_EQ(object.GetJsonType("d"), KOSPlxJsonType::eDouble);
  EXPECT_EQ(object.OptLong("s"), 12);
  EXPECT_EQ(object.GetJsonType("s"), KOSPlxJsonType::eString);
  // A failed coercion returns the first read's code and keeps the output.
  l = 77;
  EXPECT_EQ(object.GetLong("t", l), KOS_E_WRONG_KIND);
  EXPECT_EQ(l, 77);
  int i = 0;
  EXPECT_EQ(object.GetInteger("d", i), KOS_E_WRONG_KIND) << "GetInteger never converts";
  // The double that GetLong accepted above is no integer for OptInteger, so the default 9 comes
  // back.
  EXPECT_EQ(object.OptInteger("d", 9), 9);
  EXPECT_TRUE(object.OptBoolean("b"));
  EXPECT_EQ(object.OptDouble("t", 0.5), 0.5);

  // Missing keys.
  EXPECT_FALSE(object.Has("none"));
  EXPECT_TRUE(object.Has("i"));
  // A missing key gives E_FAIL, while a key with an unsuitable value gives KOS_E_WRONG_KIND, so
  // callers can tell the two apart.
  EXPECT_EQ(object.GetDouble("none", d), E_FAIL);
  KOSPlxJsonItem item(KOSPlxAny(1));
  EXPECT_EQ(object.GetJsonItem("none", item), E_FAIL);
  EXPECT_EQ(object.GetJsonType("none"), KOSPlxJsonType::eNull);
  EXPECT_EQ(object.OptJsonItem("none").GetJsonType(), KOSPlxJsonType::eNull);
  EXPECT_EQ(object.OptString("none", "d"), KOSUnicodeString("d"));
  EXPECT_EQ(object.OptString("none"), KOSUnicodeString(""));

  // Containers of the wrong kind.
  KOSPlxJsonObject child;
  child.PutInteger("n", 1);
  object.PutJsonObject("o", child);
  KOSPlxJsonArray array;
  array.PutInteger(4);
  EXPECT_EQ(object.GetJsonArray("o", array), KOS_E_WRONG_KIND);
  EXPECT_EQ(array.Length(), 1) << "output untouched";
  EXPECT_EQ(object.GetJsonArray("none", array), E_FAIL);
  EXPECT_EQ(object.GetJsonObject("i", child), KOS_E_WRONG_KIND);
  // The Opt readers hide the wrong kind behind an empty container: "o" holds an object and so
  // reads as an array of length 0, and the integer "i" reads as an object of size 0.
  EXPECT_EQ(object.OptJsonArray("o").Length(), 0);
  EXPECT_EQ(object.OptJsonObject("o").OptInteger("n"), 1);
  EXPECT_EQ(object.OptJsonObject("i").Size(), 0);
}

TEST(KOSPlxJsonObject, WritersReplaceKeepOrderAndChain)
{
  KOSPlxJsonObject object;
  EXPECT_TRUE(object.IsValidJsonObject());
  EXPECT_TRUE(object.IsEmpty());
  // The second put of "b" changes the value but keeps the key's first place, so the text starts
  // with "b":2 and the size is 3, not 4. The value 1LL << 40 is 1099511627776, too large for 32
  // bits.
  object.PutInteger("b", 1).PutLong("a", 1LL << 40).PutString("c", "x").PutInteger("b", 2);
  EXPECT_EQ(object.Size(), 3);
  EXPECT_EQ(object.ToString(), KOSUnicodeString("{\"b\":2,\"a\":1099511627776,\"c\":\"x\"}"));
  EXPECT_EQ(object.GetJsonType("a"), KOSPlxJsonType::eLong);

  KOSPlxOSet<KOSUnicodeString> keys;
  keys.Add("z");
  keys.Add("a");
  // GetKeys adds to the set without clearing it. The set starts as z, a; the object offers b, a,
  // c; a is already there, so the result is z, a, b, c. Positions start at 1, which puts b third.
  object.GetKeys(keys);
  ASSERT_EQ(keys.Size(), 4);
  EXPECT_EQ(keys[1], KOSUnicodeString("z"));
  EXPECT_EQ(keys[3], KOSUnicodeString("b"));
  EXPECT_EQ(keys[4], KOSUnicodeString("c"));

  int n = 0;
  for (const auto& [key, value] : object.GetIterator()) {
    (void)value;
    EXPECT_EQ(key.GetString(), n == 0 ? KOSUnicodeString("b") : n == 1 ? KOSUnicodeString("a") : KOSUnicodeString("c"));
    ++n;
  }
  // Shows that the loop visited all three members; without it an iterator that stopped early would
  // pass.
  EXPECT_EQ(n, 3);

  // An object put into itself holds its earlier state.
  object.PutJsonObject("self", object);
  // The copy was taken before "self" was added, so it has the three earlier members and no cycle
  // arises.
  EXPECT_EQ(object.OptJsonObject("self").Size(), 3);
  KOSPlxJsonArray array;
  array.PutInteger(1);
  object.PutArray("arr", array);
  array.PutInteger(2);
  EXPECT_EQ(object.OptJsonArray("arr").Length(), 1) << "a put stores a copy";
}

TEST(KOSPlxJsonArray, InsertPositionsAndRemove)
{
  // Positions start at 1. For length 2, positions 1 and 2 insert before the element there, while 3
  // (length + 1) and -1 append. Positions 0, -2 and 4 leave the array as it was.
  struct Case {
    int position;
    const char* result;
  };
  // Into [7, 8] (length 2).
  const Case cases[] = {
      {-1, "[7,8,5]"}, {3, "[7,8,5]"}, {1, "[5,7,8]"}, {2, "[7,5,8]"},
      {0, "[7,8]"},    {-2, "[7,8]"},  {4, "[7,8]"},
  };
  for (const Case& c : cases) {
    KOSPlxJsonArray array;
    array.PutInteger(7).PutInteger(8);
    // With two arguments the position comes first and the value second. The array itself is
    // returned even for a refused position, so a chain carries on and only the contents show the
    // refusal.
    KOSPlxJsonArray& same = array.PutInteger(c.position, 5);
    EXPECT_EQ(&same, &array);
    EXPECT_EQ(array.ToString(), KOSUnicodeString(c.result)) << c.position;
  }
  KOSPlxJsonArray one;
  one.PutInteger(7).PutInteger(1, 5);
  EXPECT_EQ(one.ToString(), KOSUnicodeString("[5,7]"));

  KOSPlxJsonArray mixed;
  mixed.PutBoolean(true).PutLong(5).PutDouble(2.0).PutString("s").PutJsonArray(one).PutJsonObject(KOSPlxJsonObject());
  // Each put sees the positions left by the one before: "first" goes to the front, false to the
  // end, 0.5 to second place, and then -1 to the front, pushing "first" to second and 0.5 to
  // third. In PutBoolean the -1 is a position, in PutLong it is the value.
  mixed.PutString(1, "first").PutBoolean(-1, false).PutDouble(2, 0.5).PutLong(1, -1);
  EXPECT_EQ(mixed.ToString(), KOSUnicodeString("[-1,\"first\",0.5,true,5,2.0,\"s\",[5,7],{},false]"));
  // The ten elements gain an eleventh, a copy of the array as it was. The text is then checked
  // only up to the start of that copy.
  mixed.PutJsonArray(mixed);
  EXPECT_EQ(mixed.Length(), 11);
  EXPECT_EQ(mixed.ToString().ConvertToUTF8().find("[-1,\"first\",0.5,true,5,2.0,\"s\",[5,7],{},false,[-1,"), 0u);

  KOSPlxJsonArray removing;
  removing.PutInteger(1).PutInteger(2).PutInteger(3);
  // Valid positions run from 1 to the length. Later elements move down after a removal: the first
  // Remove(2) takes the 2 from [1,2,3], the second takes the 3 from [1,3]. Once Remove(1) has
  // emptied the array, position 1 is out of range, yet the array remains valid.
  EXPECT_EQ(removing.Remove(0), KOS_E_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(removing.Remove(4), KOS_E_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(removing.Remove(2), S_OK);
  EXPECT_EQ(removing.ToString(), KOSUnicodeString("[1,3]"));
  EXPECT_EQ(removing.Remove(2), S_OK);
  EXPECT_EQ(removing.Remove(1), S_OK);
  EXPECT_EQ(removing.Remove(1), KOS_E_INDEX_OUT_OF_RANGE);
  EXPECT_TRUE(removing.IsValidJsonArray());
}

TEST(KOSPlxJsonArray, ReadersByPosition)
{
  // The loader picks the integer kind by size: 3 becomes eInteger, while 5000000000 does not fit
  // 32 bits and becomes eLong, which GetInteger refuses.
  const KOSPlxJsonArray array(KOSUnicodeString("[3, \"x\", true, [1], {\"k\":2}, 4.5, 5000000000]"));
  ASSERT_TRUE(array.IsValidJsonArray());
  EXPECT_EQ(array.Length(), 7);
  double d = 0;
  std::int64_t l = 0;
  int i = 0;
  EXPECT_EQ(array.GetDouble(1, d), S_OK);
  EXPECT_EQ(d, 3.0);
  EXPECT_EQ(array.GetLong(1, l), S_OK);
  EXPECT_EQ(l, 3);
  EXPECT_EQ(array.GetJsonType(1), KOSPlxJsonType::eInteger);
  EXPECT_EQ(array.GetJsonType(7), KOSPlxJsonType::eLong);
  EXPECT_EQ(array.GetInteger(7, i), KOS_E_WRONG_KIND);
  EXPECT_EQ(array.GetLong(6, l), S_OK);
  EXPECT_EQ(l, 4);
  EXPECT_EQ(array.OptGetString(2), KOSUnicodeString("x"));
  // A number is not turned into text. The wrong kind and a position past the end both give the
  // empty string, so OptGetString cannot tell them apart.
  EXPECT_EQ(array.OptGetString(1), KOSUnicodeString(""));
  EXPECT_EQ(array.OptGetString(99), KOSUnicodeString(""));
  bool b = false;
  EXPECT_EQ(array.GetBoolean(3, b), S_OK);
  EXPECT_TRUE(b);
  KOSPlxJsonArray inner;
  KOSPlxJsonObject object;
  EXPECT_EQ(array.GetJsonArray(4, inner), S_OK);
  EXPECT_EQ(inner.ToString(), KOSUnicodeString("[1]"));
  EXPECT_EQ(array.GetJsonArray(5, inner), KOS_E_WRONG_KIND);
  EXPECT_EQ(array.GetJsonObject(5, object), S_OK);
  EXPECT_EQ(object.OptInteger("k"), 2);
  EXPECT_EQ(array.GetJsonObject(4, object), KOS_E_WRONG_KIND);
  KOSPlxJsonItem item;
  EXPECT_EQ(array.GetJsonItem(6, item), S_OK);
  EXPECT_EQ(item.GetJsonType(), KOSPlxJsonType::eDouble);
  // Just before the start, just past the end, and -1, which means append for the writers but has
  // no special meaning for readers. The code is E_INVALIDARG, not the E_FAIL an object gives for a
  // missing key. Setting d again on each pass shows that a failed read does not write it.
  for (int bad : {0, 8, -1}) {
    d = 1.25;
    EXPECT_EQ(array.GetDouble(bad, d), E_INVALIDARG) << bad;
    EXPECT_EQ(d, 1.25);
    EXPECT_EQ(array.GetJsonType(bad), KOSPlxJsonType::eNull);
  }
}

TEST(KOSPlxJsonLoad, TextsAndFiles)
{
  KOSPlxJsonObject object;
  EXPECT_EQ(object.LoadFromString("{\"a\":[1,2],\"b\":{}}"), S_OK);
  EXPECT_TRUE(object.IsValidJsonObject());
  EXPECT_EQ(object.ToString(), KOSUnicodeString("{\"a\":[1,2],\"b\":{}}"));
  // A failed load does not keep the earlier contents: the object turns invalid and "a" is gone.
  // The next load that succeeds makes the same object usable again.
  EXPECT_EQ(object.LoadFromString("[1]"), E_FAIL);
  EXPECT_FALSE(object.IsValidJsonObject()) << "invalid even though it held a map";
  EXPECT_EQ(object.GetJsonType("a"), KOSPlxJsonType::eNull);
  EXPECT_EQ(object.LoadFromChar("{\"x\":1}"), S_OK);
  EXPECT_EQ(object.OptInteger("x"), 1);
  EXPECT_EQ(object.LoadFromChar("{\"x\":"), E_FAIL);
  EXPECT_FALSE(object.IsValidJsonObject());
  // Constructors return no code, so the validity test is how a caller learns that the text, file
  // or variant did not fit.
  EXPECT_TRUE(KOSPlxJsonObject(KOSUnicodeString("{}")).IsValidJsonObject());
  EXPECT_FALSE(KOSPlxJsonObject(KOSPlxUTF8String("nul")).IsValidJsonObject());

  EXPECT_FALSE(KOSPlxJsonArray(KOSUnicodeString("{}")).IsValidJsonArray());
  EXPECT_FALSE(KOSPlxJsonArray(KOSUnicodeString("[1,")).IsValidJsonArray());
  EXPECT_TRUE(KOSPlxJsonArray(KOSUnicodeString("[]")).IsValidJsonArray());
  EXPECT_FALSE(KOSPlxJsonArray(KOSPlxAny(1)).IsValidJsonArray());
  EXPECT_FALSE(KOSPlxJsonObject(KOSPlxAny(1)).IsValidJsonObject());
  KOSPlxJsonArray assigned;
  assigned = KOSPlxAny("x");
  EXPECT_FALSE(assigned.IsValidJsonArray());
  // An array made invalid by assignment recovers when a variant holding a list is assigned.
  assigned = KOSPlxJsonArray(KOSUnicodeString("[2]")).AsKOSPlxAny();
  EXPECT_EQ(assigned.ToString(), KOSUnicodeString("[2]"));

  kostest::TempDir tmp;
  // The trailing newline is accepted, and the space after the colon is not kept when the object is
  // written out.
  kostest::WriteFile(tmp.File("o.json"), "{\"k\": [true]}\n");
  kostest::WriteFile(tmp.File("a.json"), "[{\"k\":1}]");
  EXPECT_EQ(object.LoadFromFilePath(KOSPlxFilePath(tmp.File("o.json").c_str())), S_OK);
  EXPECT_EQ(object.ToString(), KOSUnicodeString("{\"k\":[true]}"));
  // A readable file with the wrong kind of root fails with the same E_FAIL as a missing file.
  EXPECT_EQ(object.LoadFromFilePath(KOSPlxFilePath(tmp.File("a.json").c_str())), E_FAIL);
  EXPECT_EQ(KOSPlxJsonObject(KOSPlxFilePath(tmp.File("o.json").c_str())).Size(), 1);
  EXPECT_EQ(object.LoadFromFilePath(KOSPlxFilePath(tmp.File("missing.json").c_str())), E_FAIL);
  EXPECT_EQ(KOSPlxJsonArray(KOSPlxFilePath(tmp.File("a.json").c_str())).ToString(), KOSUnicodeString("[{\"k\":1}]"));
  EXPECT_FALSE(KOSPlxJsonArray(KOSPlxFilePath(tmp.File("o.json").c_str())).IsValidJsonArray());
  EXPECT_FALSE(KOSPlxJsonArray(KOSPlxFilePath(tmp.File("missing.json").c_str())).IsValidJsonArray());
  // A directory exists but cannot be read as a file.
  EXPECT_EQ(object.LoadFromFilePath(KOSPlxFilePath(tmp.path().c_str())), E_FAIL);
  EXPECT_FALSE(KOSPlxJsonArray(KOSPlxFilePath(tmp.path().c_str())).IsValidJsonArray());
}

// Numbers whose values were computed apart (testing/fixtures) load bit for
// bit through the array and object loaders; one beyond the largest double is
// refused.
TEST(KOSPlxJsonLoad, NumberFixtureLoadsBitForBit)
{
  const std::vector<kostest::JsonNumber> numbers = kostest::LoadJsonNumbers(KOS_JSON_NUMBERS);
  // Stops a missing or shortened fixture from passing simply because the loops have little or
  // nothing to check.
  ASSERT_GT(numbers.size(), 1000u);
  std::string array = "[", object = "{";
  std::vector<const kostest::JsonNumber*> kept;
  for (const kostest::JsonNumber& n : numbers) {
    // Refused numbers are loaded one by one, since a single one would make the whole combined text
    // fail.
    if (n.expected == "refused") {
      EXPECT_FALSE(KOSPlxJsonArray(KOSUnicodeString("[" + n.text + "]")).IsValidJsonArray()) << n.text;
      KOSPlxJsonObject refused;
      EXPECT_EQ(refused.LoadFromChar(("{\"v\":" + n.text + "}").c_str()), E_FAIL) << n.text;
      continue;
    }
    array += (kept.empty() ? "" : ",") + n.text;
    // The key is the number's index in kept, read before the push, so the first kept number has
    // key "0".
    object += std::string(kept.empty() ? "" : ",") + "\"" + std::to_string(kept.size()) + "\":" + n.text;
    // The pointers stay valid because numbers is const and never resized.
    kept.push_back(&n);
  }
  array += "]";
  object += "}";
  const KOSPlxJsonArray loaded{KOSUnicodeString(array)};
  // Must stop the test on a mismatch, as the loop below dereferences what At returns for each kept
  // number.
  ASSERT_EQ(loaded.Length(), static_cast<int>(kept.size()));
  KOSPlxJsonObject fromString, fromChar;
  ASSERT_EQ(fromString.LoadFromString(KOSPlxUTF8String(object)), S_OK);
  ASSERT_EQ(fromChar.LoadFromChar(object.c_str()), S_OK);
  const KOSPlxAny list = loaded.AsKOSPlxAny();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const KOSPlxKeyString key(std::to_string(i));
    // List positions start at 1 while kept and the keys start at 0: i = 0 compares At(1) and key
    // "0" with kept[0].
    EXPECT_EQ(kostest::DescribeNumber(*list.At(static_cast<int>(i) + 1)), kept[i]->expected) << kept[i]->text;
    KOSPlxJsonItem a, b;
    ASSERT_EQ(fromString.GetJsonItem(key, a), S_OK);
    ASSERT_EQ(fromChar.GetJsonItem(key, b), S_OK);
    EXPECT_EQ(kostest::DescribeNumber(a.AsKOSPlxAny()), kept[i]->expected) << kept[i]->text;
    EXPECT_EQ(kostest::DescribeNumber(b.AsKOSPlxAny()), kept[i]->expected) << kept[i]->text;
  }
}

}  // namespace
