/*
 * Pins down how KOSPlxJson turns text into KOSPlxAny values and how json_mode output turns them
 * back into text. A typical test parses a fixture or literal, checks the HRESULT and error text,
 * then writes the value with Compact and compares it, sometimes after parsing it once more.
 * Numbers are compared by kind and bit pattern where rounding matters. The later tests attach a
 * visitor, which is handed values as they are completed and can take them, change them or leave
 * whole objects out of the result.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "KOSPlxAny.h"
#include "KOSPlxJson.h"
#include "KOSPlxTextFileReader.h"
#include "KOSPlxTextStream.h"
#include "KOSTestJsonNumbers.h"

namespace {

const std::string kFixtures = KOS_JSON_FIXTURES;

// Returns bare file names in whatever order readdir gives them. A directory that cannot be opened
// yields an empty list, so callers have to check the count or their loops would pass without
// testing anything.
std::vector<std::string> Files(const std::string& iDir)
{
  std::vector<std::string> names;
  if (DIR* d = ::opendir(iDir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).ends_with(".json")) names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

KOSPlxUTF8String Load(const std::string& iPath)
{
  KOSPlxTextFileReader reader{KOSUnicodeString(iPath)};
  KOSPlxUTF8String text;
  // A read failure is recorded but does not stop the test, since the ASSERT macros cannot be used
  // in a function that returns a value. The caller goes on with whatever text holds.
  EXPECT_EQ(S_OK, reader.ReadAll(text)) << iPath;
  return text;
}

std::string Compact(const KOSPlxAny& iValue)
{
  // The stream has to be started in memory before it is written to, and json_mode has to precede
  // the value, because outside that mode variants and keys are written differently.
  KOSPlxTextStream s;
  s.StartMemory();
  s << json_mode << iValue;
  return s.ToUTF8String().str();
}

TEST(KOSPlxJson, FixturesAreAcceptedOrRefused)
{
  const std::vector<std::string> valid = Files(kFixtures + "/valid");
  const std::vector<std::string> invalid = Files(kFixtures + "/invalid");
  // Lower bounds on the file counts keep a wrong fixture path from looking like a pass.
  ASSERT_GE(valid.size(), 5u);
  ASSERT_GE(invalid.size(), 20u);
  for (const std::string& name : valid) {
    KOSPlxJson parser;
    KOSPlxAny value;
    EXPECT_EQ(S_OK, parser.parse(Load(kFixtures + "/valid/" + name), value)) << name << ": " << parser.GetErrorText().str();
    EXPECT_TRUE(parser.GetErrorText().IsEmpty());
  }
  for (const std::string& name : invalid) {
    KOSPlxJson parser;
    // The value starts out set, so IsUnset after the parse proves that a failure clears the output
    // rather than merely leaving it alone.
    KOSPlxAny value(7);
    const KOSPlxUTF8String text = Load(kFixtures + "/invalid/" + name);
    EXPECT_EQ(E_FAIL, parser.parse(text, value)) << name;
    EXPECT_TRUE(value.IsUnset()) << name;
    EXPECT_FALSE(parser.GetErrorText().IsEmpty()) << name;
    // Equality is allowed because a text that stops too early has its error just past the last
    // byte.
    EXPECT_LE(parser.GetErrorOffset(), text.GetLength()) << name;
  }
}

TEST(KOSPlxJson, ErrorsSayWhere)
{
  // Offsets count bytes from zero. In "[1,2,]" byte 5 is the bracket standing where a value was
  // due. In the duplicate case byte 10 is the colon after the second "a", so the key has been read
  // in full before it is refused. In "[1] x" byte 4 is the stray x after the finished value.
  const struct {
    const char* text;
    std::size_t offset;
    const char* says;
  } cases[] = {
      {"[1,2,]", 5, "(at offset 5)"},
      {"{\"a\":1,\"a\":2}", 10, "\"a\" appears twice"},
      {"[1] x", 4, "(at offset 4)"},
  };
  for (const auto& c : cases) {
    KOSPlxJson parser;
    KOSPlxAny value;
    EXPECT_EQ(E_FAIL, parser.parse(std::string_view(c.text), value)) << c.text;
    EXPECT_EQ(c.offset, parser.GetErrorOffset()) << c.text;
    EXPECT_NE(std::string::npos, parser.GetErrorText().str().find(c.says)) << parser.GetErrorText().str();
  }
  KOSPlxJson parser;
  KOSPlxAny value;
  EXPECT_EQ(E_INVALIDARG, parser.ParseLargeJsonString(nullptr, value));
  EXPECT_EQ(S_OK, parser.ParseLargeJsonString("{\"k\":[true]}", value));
  EXPECT_TRUE(parser.GetErrorText().IsEmpty()) << "a success clears the last error";

  // A view ends where it ends, whatever follows it in memory.
  const std::string text = "[1,2]]";
  // Five bytes make a complete array, four lack the closing bracket, and the full six carry one
  // bracket too many.
  EXPECT_EQ(S_OK, parser.parse(std::string_view(text).substr(0, 5), value));
  EXPECT_EQ(E_FAIL, parser.parse(std::string_view(text).substr(0, 4), value));
  EXPECT_EQ(E_FAIL, parser.parse(std::string_view(text), value));
}

TEST(KOSPlxJson, NumberKinds)
{
  KOSPlxJson parser;
  KOSPlxAny list;
  ASSERT_EQ(S_OK, parser.parse(Load(kFixtures + "/valid/numbers.json"), list));
  // The rows stand in the order of the fixture's elements. A whole number gets the narrowest kind
  // that holds it: 2147483647 is Int, 2147483648 is Int64. Whole-valued doubles are written with
  // ".0", which keeps them doubles when the text is read again.
  const struct {
    int kind;
    const char* text;
  } expected[] = {
      {KOSPlxKind::Int, "2147483647"},          {KOSPlxKind::Int64, "2147483648"},
      {KOSPlxKind::Int, "-2147483648"},         {KOSPlxKind::Int64, "-2147483649"},
      {KOSPlxKind::Int64, "9223372036854775807"}, {KOSPlxKind::Double, "9223372036854775808.0"},
      {KOSPlxKind::Int64, "-9223372036854775808"}, {KOSPlxKind::Double, "-9223372036854775808.0"},
      {KOSPlxKind::Double, "1.0"},              {KOSPlxKind::Double, "100.0"},
      {KOSPlxKind::Int, "0"},                   {KOSPlxKind::Int, "0"},
      {KOSPlxKind::Double, "0.01"},             {KOSPlxKind::Double, "1e+23"},
  };
  ASSERT_EQ(static_cast<int>(std::size(expected)), list.Size());
  // List elements are numbered from 1 and the expected rows from 0, hence the i - 1.
  for (int i = 1; i <= list.Size(); ++i) {
    EXPECT_EQ(expected[i - 1].kind, list.At(i)->GetKind()) << "element " << i;
    EXPECT_EQ(expected[i - 1].text, Compact(*list.At(i))) << "element " << i;
  }
}

TEST(KOSPlxJson, KeyOrderAndTextsSurviveARoundTrip)
{
  for (const char* name : {"key_order.json", "strings.json", "scalar.json", "null.json"}) {
    const KOSPlxUTF8String text = Load(kFixtures + "/valid/" + name);
    KOSPlxJson parser;
    KOSPlxAny value;
    ASSERT_EQ(S_OK, parser.parse(text, value)) << name;
    const std::string written = Compact(value);
    KOSPlxAny again;
    ASSERT_EQ(S_OK, parser.parse(std::string_view(written), again)) << written;
    EXPECT_EQ(value, again) << name;
    EXPECT_EQ(written, Compact(again)) << "one value, one text: " << name;
  }
  KOSPlxJson parser;
  KOSPlxAny value;
  ASSERT_EQ(S_OK, parser.parse(Load(kFixtures + "/valid/key_order.json"), value));
  EXPECT_EQ("{\"z\":1,\"a\":2,\"m\":{\"y\":true,\"b\":null},\"e\":[],\"o\":{}}", Compact(value));
  ASSERT_EQ(S_OK, parser.parse(Load(kFixtures + "/valid/strings.json"), value));
  // The second character lies outside the 16-bit range: it is a surrogate pair in the UTF-16 value
  // and the four bytes F0 9F 98 80 in the UTF-8 output.
  EXPECT_EQ(KOSUnicodeString(u"\u00e9\U0001F600"), *value.At(1)->AsString());
  EXPECT_EQ("[\"\xC3\xA9\xF0\x9F\x98\x80\",\"a\\\"b\\\\c/d\",\"\\n\\t\\u0001\",\"\",\"\xC3\xA9t\xC3\xA9 "
            "\xE6\x97\xA5\xE6\x9C\xAC\"]",
            Compact(value));
}

TEST(KOSPlxJson, DeepNestingIsRefusedWithoutRecursion)
{
  for (const char* open : {"[", "{\"a\":"}) {
    const bool map = open[0] == '{';
    std::string deep;
    // The text is well formed apart from its depth, so the depth limit is the one reason to refuse
    // it. At 100000 levels, a parser that called itself for each level could run out of stack
    // instead of returning E_FAIL.
    for (int i = 0; i < 100000; ++i) deep += open;
    deep += "1";
    deep += std::string(100000, map ? '}' : ']');
    KOSPlxJson parser;
    KOSPlxAny value;
    EXPECT_EQ(E_FAIL, parser.parse(std::string_view(deep), value));
    EXPECT_NE(std::string::npos, parser.GetErrorText().str().find("nesting deeper than 512"));
  }
  // Tests the exact edge: kMaxDepth nested arrays are accepted, and one more pair of brackets
  // around them is refused.
  const std::string atLimit = std::string(KOSPlxJson::kMaxDepth, '[') + std::string(KOSPlxJson::kMaxDepth, ']');
  const std::string beyond = "[" + atLimit + "]";
  KOSPlxJson parser;
  KOSPlxAny value;
  EXPECT_EQ(S_OK, parser.parse(std::string_view(atLimit), value));
  EXPECT_EQ(E_FAIL, parser.parse(std::string_view(beyond), value));
}

TEST(KOSPlxJson, RandomDoublesRoundTripBitExact)
{
  // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 random(20261227);
  KOSPlxAny list;
  list.BuildDefaultValue(KOSPlxKind::Void, true, KOSPlxKind::Void);
  // Hand-picked edges come first: both zeros, the smallest normal and subnormal numbers, the
  // largest finite ones, and a literal of 2^53 + 1, which has no double of its own.
  std::vector<double> values = {0.0, -0.0, DBL_MIN, -DBL_MIN, DBL_MAX, -DBL_MAX, DBL_TRUE_MIN, -DBL_TRUE_MIN,
                                DBL_MIN / 3, 1.0, 2.0, 1e300, 5e-324, 0.1, 1.0 / 3, 9007199254740993.0};
  while (values.size() < 100000) {
    const std::uint64_t bits = random();
    // The mask keeps the sign and the 52 fraction bits and clears the exponent, which gives a
    // subnormal or a zero. Evenly spread random bits would hit that range about once in a thousand
    // draws.
    double d = std::bit_cast<double>(values.size() % 4 == 0 ? bits & 0x800FFFFFFFFFFFFFull : bits);  // subnormals too
    // NaN and infinity are written as null and could not come back as doubles, so they are dropped
    // and the loop draws again.
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) list.Append(KOSPlxAny(d));
  const std::string text = Compact(list);

  KOSPlxJson parser;
  parser.ActivateConsistentDoubleUnstream();
  KOSPlxAny back;
  ASSERT_EQ(S_OK, parser.parse(std::string_view(text), back)) << parser.GetErrorText().str();
  ASSERT_EQ(list.Size(), back.Size());
  // Mismatches are counted rather than reported singly, which keeps a general failure from
  // printing a hundred thousand messages.
  int wrong = 0;
  for (int i = 1; i <= back.Size(); ++i) {
    double d = 0;
    // Bits are compared instead of values because 0.0 == -0.0 is true and would hide a lost sign.
    if (back.At(i)->GetKind() != KOSPlxKind::Double || back.At(i)->TryGetDouble(d) != S_OK ||
        std::bit_cast<std::uint64_t>(d) != std::bit_cast<std::uint64_t>(values[static_cast<std::size_t>(i - 1)]))
      ++wrong;
  }
  EXPECT_EQ(0, wrong);
  EXPECT_EQ(text, Compact(back));
}

TEST(KOSPlxJson, NumberTextsReadAsTheNearestValue)
{
  // The close cases rest on rounding to nearest. 2.4703282292062328e-324 lies just above half the
  // smallest subnormal and rounds up to it, while 5E-325 lies below that half and becomes zero.
  // 9007199254740993.0 is midway between two doubles and goes to the even one, 2^53. "-0" has
  // neither point nor exponent, so it is an int and loses its sign, unlike "-0.0".
  const struct {
    const char* text;
    // The kind, then the decimal value for integers or the sixteen hex digits of the bit pattern
    // for doubles. 8000000000000000 is therefore negative zero.
    const char* expected;
  } cases[] = {
      // Zero with any exponent and sign.
      {"0e40", "double 0000000000000000"}, {"0E100", "double 0000000000000000"},
      {"-0e41", "double 8000000000000000"}, {"0.000e41", "double 0000000000000000"},
      {"-0.0", "double 8000000000000000"}, {"-0", "int 0"},
      // Subnormals, and magnitudes below them: a signed zero.
      {"5E-325", "double 0000000000000000"}, {"57e-326", "double 0000000000000000"},
      {"-5e-325", "double 8000000000000000"}, {"2.2250738585072014e-330", "double 0000000000000000"},
      {"2.2250738585072014e-338", "double 0000000000000000"}, {"2.4703282292062328e-324", "double 0000000000000001"},
      {"4.9406564584124654e-324", "double 0000000000000001"}, {"2.2250738585072011e-308", "double 000FFFFFFFFFFFFF"},
      // Integer limits and one past them.
      {"2147483647", "int 2147483647"}, {"2147483648", "int64 2147483648"},
      {"-2147483648", "int -2147483648"}, {"-2147483649", "int64 -2147483649"},
      {"9223372036854775807", "int64 9223372036854775807"}, {"9223372036854775808", "double 43E0000000000000"},
      {"-9223372036854775808", "int64 -9223372036854775808"}, {"-9223372036854775809", "double C3E0000000000000"},
      // 17 digits round trip; the largest double.
      {"0.30000000000000004", "double 3FD3333333333334"}, {"9007199254740993.0", "double 4340000000000000"},
      {"1.7976931348623157e308", "double 7FEFFFFFFFFFFFFF"},
      // Beyond the largest double.
      {"1.7976931348623159e308", "refused"}, {"-1e309", "refused"}, {"1e99999999999", "refused"},
  };
  for (const auto& c : cases) {
    KOSPlxJson parser;
    KOSPlxAny value;
    const HRESULT hr = parser.parse(std::string_view(c.text), value);
    EXPECT_EQ(c.expected, hr == S_OK ? kostest::DescribeNumber(value) : "refused") << c.text;
    if (FAILED(hr)) {
      // A refusal has to be about magnitude; a syntax error on one of these texts would also be
      // E_FAIL but fails here.
      EXPECT_NE(std::string::npos, parser.GetErrorText().str().find("too big")) << c.text;
    }
  }
}

// Numbers whose values were computed apart (testing/fixtures), read bit for
// bit inside an array and as object members.
TEST(KOSPlxJson, NumberFixtureReadsBitForBit)
{
  const std::vector<kostest::JsonNumber> numbers = kostest::LoadJsonNumbers(KOS_JSON_NUMBERS);
  ASSERT_GT(numbers.size(), 1000u);
  std::string array = "[", object = "{";
  // These pointers refer into numbers, which must not grow or be reordered while they are in use.
  std::vector<const kostest::JsonNumber*> kept;
  for (const kostest::JsonNumber& n : numbers) {
    // Refused numbers are parsed alone, because one of them inside the big array would make the
    // whole parse fail.
    if (n.expected == "refused") {
      KOSPlxJson parser;
      KOSPlxAny value;
      EXPECT_EQ(E_FAIL, parser.parse(std::string_view("[" + n.text + "]"), value)) << n.text;
      continue;
    }
    array += (kept.empty() ? "" : ",") + n.text;
    // Members are named by their index among the kept numbers. That keeps the names unique, as
    // duplicates would be refused, and lets the check below find member i by its number.
    object += std::string(kept.empty() ? "" : ",") + "\"" + std::to_string(kept.size()) + "\":" + n.text;
    kept.push_back(&n);
  }
  array += "]";
  object += "}";
  KOSPlxJson parser;
  KOSPlxAny list, map;
  ASSERT_EQ(S_OK, parser.parse(std::string_view(array), list)) << parser.GetErrorText().str();
  ASSERT_EQ(S_OK, parser.parse(std::string_view(object), map)) << parser.GetErrorText().str();
  ASSERT_EQ(static_cast<int>(kept.size()), list.Size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->expected, kostest::DescribeNumber(*list.At(static_cast<int>(i) + 1))) << kept[i]->text;
    const KOSPlxAny* member = map.MapFind(KOSPlxKeyString(std::to_string(i)));
    ASSERT_NE(nullptr, member);
    EXPECT_EQ(kept[i]->expected, kostest::DescribeNumber(*member)) << kept[i]->text;
  }
}

TEST(KOSPlxJson, KindsWithoutAJsonFormWriteNull)
{
  KOSPlxAny map;
  map.MakeEmptyMap();
  KOSPlxAny bytes;
  bytes.SetBytes("ab", 2);
  KOSPlxAny enumeration;
  enumeration.SetEnum(3, KOSPlxKeyString("three"));
  map.MapSetValue(KOSPlxKeyString("void"), KOSPlxAny());
  map.MapSetValue(KOSPlxKeyString("bytes"), bytes);
  map.MapSetValue(KOSPlxKeyString("uuid"), KOSPlxAny(KOSUuid()));
  map.MapSetValue(KOSPlxKeyString("enum"), enumeration);
  map.MapSetValue(KOSPlxKeyString("nan"), KOSPlxAny(std::nan("")));
  map.MapSetValue(KOSPlxKeyString("inf"), KOSPlxAny(-std::numeric_limits<double>::infinity()));
  map.MapSetValue(KOSPlxKeyString("id"), KOSPlxAny(KOSPlxKeyString("name")));
  map.MapSetValue(KOSPlxKeyString("flag"), KOSPlxAny(false));
  // The value needs more than 32 bits, so this test relies on a 64-bit long.
  map.MapSetValue(KOSPlxKeyString("long"), KOSPlxAny(static_cast<long>(-5000000000)));
  map.MapSetValue(KOSPlxKeyString("k\"\\\x1f"), KOSPlxAny("v\b\f\r"));
  const std::string text = Compact(map);
  EXPECT_EQ("{\"void\":null,\"bytes\":null,\"uuid\":null,\"enum\":null,\"nan\":null,\"inf\":null,\"id\":\"name\","
            "\"flag\":false,\"long\":-5000000000,\"k\\\"\\\\\\u001f\":\"v\\b\\f\\r\"}",
            text);
  KOSPlxJson parser;
  KOSPlxAny back;
  // Just the result is checked, since the kinds written as null cannot be recovered from the text.
  EXPECT_EQ(S_OK, parser.parse(std::string_view(text), back));

  KOSPlxTextStream s;
  s.StartMemory();
  s.IncreaseIndentation(2);
  // MapFind gives a pointer, so [0] is the member itself. The newline makes the stream put its two
  // spaces of indentation before the number, and the key appears without quotes.
  s << "\n" << map.MapFind(KOSPlxKeyString("long"))[0] << KOSPlxKeyString(" key");
  EXPECT_EQ("\n  -5000000000 key", s.ToUTF8String().str()) << "variants and keys outside JSON mode";
}

}  // namespace

namespace {

// Takes the elements of "rows" arrays (depth 2) and every member named
// "drop", noting where each sat; "seen" holds what it saw.
struct Taker : KOSPlxJsonVisitor {
  // The 3 is the deepest level shown to Visit; the flag decides whether an object whose members
  // were all taken appears as an empty one.
  explicit Taker(bool iEmptiesLeftOut = false) : KOSPlxJsonVisitor(3, iEmptiesLeftOut) {}
  bool Visit(const Path& iPath, KOSPlxAny& ioValue) override
  {
    const int depth = iPath.Depth();
    std::string where = std::to_string(depth);
    // Writes one step per level: "{" or "[", the key (empty in an array), "#" and the count at
    // that level. "2{rows#1[#0" is thus an element of the array "rows", which has one root member
    // before it.
    for (int l = 0; l < depth; ++l)
      where += std::string(iPath.IsObject(l) ? "{" : "[") + iPath.Key(l).GetUTF8() + "#" +
               std::to_string(iPath.Count(l));
    // Looks up a root member that is already finished, so the entry for "first" itself has no such
    // note. The root value has no enclosing level to ask, hence the depth test.
    const KOSPlxAny* before = depth > 0 ? iPath.MemberValue(0, KOSPlxKeyString("first")) : nullptr;
    seen.push_back(where + (before ? " first=" + Compact(*before) : "") + " " + Compact(ioValue));
    // Returning false takes the value out of the result; returning true keeps it, including
    // changes made through ioValue.
    if (depth == 2 && !iPath.IsObject(1) && iPath.Key(0) == KOSPlxKeyString("rows")) return false;
    if (depth > 0 && iPath.IsObject(depth - 1) && iPath.Key(depth - 1) == KOSPlxKeyString("drop")) return false;
    if (depth == 1 && iPath.Key(0) == KOSPlxKeyString("empty")) ioValue.MakeEmptyMap();
    return true;
  }
  std::vector<std::string> seen;
};

}  // namespace

TEST(KOSPlxJson, AVisitorSeesValuesWhereTheySitAndMayTakeThem)
{
  KOSPlxJson parser;
  Taker taker;
  parser.SetVisitor(&taker);
  KOSPlxAny value;
  ASSERT_EQ(S_OK, parser.parse(std::string_view(R"({"first":1,"rows":[{"a":[[1]]},2,[3]],"drop":4,"empty":[5],)"
                                                R"("kept":{"drop":{"x":6},"y":7}})"),
                               value));
  // Deeper than 3 levels nothing is shown; what was taken is gone, a taken
  // member is left unset.
  EXPECT_EQ(R"({"first":1,"rows":[],"drop":null,"empty":{},"kept":{"drop":null,"y":7}})", Compact(value));
  // Values arrive when complete, so contents come before their container and the root comes last
  // at depth 0. The inner [1] would be at depth 4 and is seen just as part of [[1]]. The elements
  // of "rows" each show "[#0" because taken elements leave the array and do not raise its count. A
  // taken member does raise it, as its key stays: "empty" is #3 with "drop" before it.
  EXPECT_EQ(taker.seen, (std::vector<std::string>{
                            "1{first#0 1",
                            "3{rows#1[#0{a#0 first=1 [[1]]",
                            "2{rows#1[#0 first=1 {\"a\":[[1]]}",
                            "2{rows#1[#0 first=1 2",
                            "3{rows#1[#0[#0 first=1 3",
                            "2{rows#1[#0 first=1 [3]",
                            "1{rows#1 first=1 []",
                            "1{drop#2 first=1 4",
                            "2{empty#3[#0 first=1 5",
                            "1{empty#3 first=1 [5]",
                            "3{kept#4{drop#0{x#0 first=1 6",
                            "2{kept#4{drop#0 first=1 {\"x\":6}",
                            "2{kept#4{y#1 first=1 7",
                            "1{kept#4 first=1 {\"drop\":null,\"y\":7}",
                            "0 {\"first\":1,\"rows\":[],\"drop\":null,\"empty\":{},\"kept\":{\"drop\":null,\"y\":7}}",
                        }));
  // A taken member still counts for the duplicate check, and refusals stay.
  for (const char* text : {R"({"drop":1,"drop":2})", R"({"rows":[1,2],"rows":[]})", R"({"kept":{"drop":1,"drop":1}})"}) {
    KOSPlxAny refused;
    EXPECT_EQ(E_FAIL, parser.parse(std::string_view(text), refused)) << text;
    EXPECT_TRUE(refused.IsUnset());
    EXPECT_NE(std::string::npos, parser.GetErrorText().str().find("appears twice")) << text;
  }
}

TEST(KOSPlxJson, AVisitorMayHaveAnObjectWhoseMembersItTookAllShownEmpty)
{
  // With the flag on, "a" loses its one member and becomes {}. "b" keeps "y", so its taken "drop"
  // remains as null in both runs.
  for (const bool empties : {false, true}) {
    KOSPlxJson parser;
    Taker taker(empties);
    parser.SetVisitor(&taker);
    KOSPlxAny value;
    ASSERT_EQ(S_OK, parser.parse(std::string_view(R"({"a":{"drop":1},"b":{"drop":2,"y":3},"c":{}})"), value));
    EXPECT_EQ(Compact(value), empties ? R"({"a":{},"b":{"drop":null,"y":3},"c":{}})"
                                      : R"({"a":{"drop":null},"b":{"drop":null,"y":3},"c":{}})");
    ASSERT_GE(taker.seen.size(), 2u);
    // Entry 0 is the "drop" inside "a"; entry 1 is "a" itself, shown after its members.
    EXPECT_EQ(taker.seen[1], empties ? "1{a#0 {}" : R"(1{a#0 {"drop":null})");
    KOSPlxAny refused;
    // Keys of taken members must still be remembered until the object closes, or this duplicate
    // would slip through.
    EXPECT_EQ(E_FAIL, parser.parse(std::string_view(R"({"a":{"drop":1,"drop":2}})"), refused)) << empties;
  }
}

namespace {

// Takes objects when they close: members of "take" objects are moved out and
// the object left out, "empty" objects become empty, others are kept.
struct Closer : KOSPlxJsonVisitor {
  // The 2 is the deepest level at which Close is called. The object {"e":4} sits at depth 3 and so
  // stays an ordinary value of its parent's member "d".
  Closer() : KOSPlxJsonVisitor(0, false, 2) {}
  bool Visit(const Path&, KOSPlxAny&) override { return true; }
  Closing Close(const Path& iPath, Member* ioFirst, Member* ioLast) override
  {
    // Close is not called for the root, so depth is at least 1 and depth - 1 names a real level.
    const int depth = iPath.Depth();
    const KOSPlxAny* before = iPath.MemberValue(0, KOSPlxKeyString("first"));
    std::string where = std::to_string(depth) + (iPath.IsObject(depth - 1) ? "{" + iPath.Key(depth - 1).GetUTF8() : "[") +
                        (before ? " first=" + Compact(*before) : "");
    // An array element has no key and is treated like "take", which is why the objects in "rows"
    // are removed.
    const KOSPlxKeyString key = iPath.IsObject(depth - 1) ? iPath.Key(depth - 1) : KOSPlxKeyString("take");
    for (Member* member = ioFirst; member != ioLast; ++member) {
      where += " " + member->first.GetUTF8();
      // Moving the values out is harmless to the result because the same key test makes Close
      // return LeaveOut below.
      if (key == KOSPlxKeyString("take")) taken.push_back(std::move(member->second));
    }
    seen.push_back(where);
    if (key == KOSPlxKeyString("take")) return Closing::LeaveOut;
    return key == KOSPlxKeyString("empty") ? Closing::Empty : Closing::Keep;
  }
  std::vector<std::string> seen;
  std::vector<KOSPlxAny> taken;
};

}  // namespace

TEST(KOSPlxJson, AVisitorMayTakeObjectsWholeWhenTheyClose)
{
  KOSPlxJson parser;
  Closer closer;
  parser.SetVisitor(&closer);
  KOSPlxAny value;
  ASSERT_EQ(S_OK, parser.parse(std::string_view(R"({"first":1,"take":{"a":"x","b":[2]},"rows":[{"c":3},{"d":{"e":4}}],)"
                                                R"("empty":{"f":5},"kept":{"g":6}})"),
                               value));
  // Objects deeper than 2 levels and the root never come to Close; what
  // was left out keeps its key in an object and is gone from an array.
  EXPECT_EQ(R"({"first":1,"take":null,"rows":[],"empty":{},"kept":{"g":6}})", Compact(value));
  EXPECT_EQ(closer.seen, (std::vector<std::string>{"1{take first=1 a b", "2[ first=1 c", "2[ first=1 d", "1{empty first=1 f",
                                                   "1{kept first=1 g"}));
  std::vector<std::string> taken;
  for (const KOSPlxAny& v : closer.taken) taken.push_back(Compact(v));
  // The first two come from "take" in member order, then "c" and "d" from the two array elements.
  EXPECT_EQ(taken, (std::vector<std::string>{"\"x\"", "[2]", "3", "{\"e\":4}"}));
  KOSPlxAny refused;
  // Duplicates are refused inside an object that would be taken, and also for a second "take"
  // after the first was left out.
  EXPECT_EQ(E_FAIL, parser.parse(std::string_view(R"({"take":{"a":1,"a":2}})"), refused));
  EXPECT_EQ(E_FAIL, parser.parse(std::string_view(R"({"take":{"a":1},"take":{}})"), refused));
}
