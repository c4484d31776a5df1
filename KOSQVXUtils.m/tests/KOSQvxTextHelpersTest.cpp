// UTF-8 buffers, URL escaping, the UTC stamp, the database doubles and the
// toolbox switches.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "KOSEnv.h"
#include "KOSPLMTimeHelper.h"
#include "KOSQVXDBAbstractionServices.h"
#include "KOSQVXStringHelper.h"
#include "KOSQVXToolboxEnv.h"
#include "KOSQVXUrlHelper.h"
#include "KOSSysTime.h"

namespace {

std::string Escape(const KOSUnicodeString& iText) { return KOSQVXUrlHelper::Escape(iText).ConvertToUTF8(); }

TEST(KOSQVXUrlHelper, Escape)
{
  EXPECT_EQ(Escape(KOSUnicodeString("a b")), "a%20b");
  EXPECT_EQ(Escape(KOSUnicodeString("100%")), "100%25");
  EXPECT_EQ(Escape(KOSUnicodeString("a/b?c=1&d=2")), "a%2Fb%3Fc%3D1%26d%3D2");
  EXPECT_EQ(Escape(KOSUnicodeString("%20")), "%2520");  // "%" first: no code is escaped twice
  EXPECT_EQ(Escape(KOSUnicodeString("AZaz09-_")), "AZaz09-_");
  // The bytes c3 a9 are one character, U+00E9, and must come out unchanged rather than as two byte
  // codes.
  EXPECT_EQ(Escape(KOSUnicodeString("\xc3\xa9t\xc3\xa9")), "\xc3\xa9t\xc3\xa9");  // non-ASCII stays
  EXPECT_EQ(Escape(KOSUnicodeString("`")), "`");  // the grave accent is not in the table

  struct Row {
    char c;
    const char* code;
  } rows[] = {
      {'%', "%25"}, {' ', "%20"}, {'!', "%21"}, {'"', "%22"}, {'#', "%23"}, {'$', "%24"}, {'&', "%26"},
      {'(', "%28"}, {')', "%29"}, {'*', "%2A"}, {'+', "%2B"}, {',', "%2C"}, {'.', "%2E"}, {'/', "%2F"},
      {':', "%3A"}, {';', "%3B"}, {'<', "%3C"}, {'=', "%3D"}, {'>', "%3E"}, {'?', "%3F"}, {'@', "%40"},
      {'[', "%5B"}, {'\\', "%5C"}, {']', "%5D"}, {'^', "%5E"}, {'\'', "%27"}, {'{', "%7B"}, {'|', "%7C"},
      {'}', "%7D"}, {'~', "%7E"},
  };
  for (const Row& r : rows) EXPECT_EQ(Escape(KOSUnicodeString(std::string(1, r.c))), r.code) << r.c;
  // Every other printable ASCII character stays.
  for (char c = 0x20; c < 0x7F; ++c) {
    // The expectation for the unlisted characters is derived from the same rows, so a new row
    // moves its character from one check to the other.
    bool inTable = false;
    for (const Row& r : rows) inTable |= r.c == c;
    if (!inTable) {
      EXPECT_EQ(Escape(KOSUnicodeString(std::string(1, c))), std::string(1, c)) << c;
    }
  }
  EXPECT_EQ(KOSQVXUrlHelper::s()._at, KOSUnicodeString("@"));
  // Both calls must yield the same object, not an equal copy.
  EXPECT_EQ(&KOSQVXUrlHelper::s(), &KOSQVXUrlHelper::s());
}

TEST(KOSQVXStringHelper, Utf8Buffers)
{
  // An empty string still yields an allocated, terminated buffer, so callers can read and delete[]
  // it without a special case.
  char* buffer = KOSQVXStringHelper::ConvertToUTF8(KOSUnicodeString());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer[0], '\0');
  delete[] buffer;

  // Preset to a bogus pointer and a wrong size, so the checks below show that both outputs are
  // written even for empty text.
  char* out = reinterpret_cast<char*>(1);
  std::size_t size = 99;
  KOSQVXStringHelper::ConvertToUTF8(KOSUnicodeString(), out, size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(out[0], '\0');
  delete[] out;

  // One byte for "a" and four for U+1F600 make a size of 5: the terminator isn't counted, and the
  // surrogate pair becomes one sequence, not two of three bytes.
  const KOSUnicodeString smiley(u"a\U0001F600");  // a surrogate pair
  KOSQVXStringHelper::ConvertToUTF8(smiley, out, size);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(out, "a\xf0\x9f\x98\x80");
  delete[] out;
  // The same bytes, but this buffer is released with free() where the one above needs delete[];
  // the two must not be mixed.
  KOSQVXStringHelper::ConvertToUTF8_M(smiley, out, size);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(out, "a\xf0\x9f\x98\x80");
  std::free(out);

  // Byte strings are taken as UTF-8 in both directions: two bytes on one side are one character on
  // the other.
  EXPECT_EQ(KOSQVXStringHelper::CSToCUS(KOSString("\xc3\xa9")), KOSUnicodeString(u"\u00e9"));
  EXPECT_EQ(KOSQVXStringHelper::CUSToCS(KOSUnicodeString(u"\u00e9")), KOSString("\xc3\xa9"));
}

TEST(KOSPLMTimeHelper, UtcStampWithFixedClock)
{
  // Microseconds are cut to milliseconds and padded to three digits: 12345 gives 12, written
  // "012", and 999999 stays 999 instead of rounding up into the next second.
  struct Row {
    std::int64_t seconds;
    std::int32_t micros;
    const char* text;
  } rows[] = {
      {1709622489, 12345, "[2024-03-05T07:08:09.012Z]"},
      {4102444800, 999999, "[2100-01-01T00:00:00.999Z]"},  // past 2038
      {0, 0, "[1970-01-01T00:00:00.000Z]"},
  };
  for (const Row& r : rows) {
    const HLMSysTimeOfDay fixed{r.seconds, r.micros};
    KOSSysSetFixedTimeOfDay(&fixed);
    EXPECT_EQ(KOSPLMTimeHelper::BuildUTCTimeWithMillisecond().ConvertToUTF8(), r.text);
  }
  // About 4.6e18 seconds is a year far beyond what an int can hold, so a fixed text is expected
  // instead of a stamp.
  const HLMSysTimeOfDay beyond{std::numeric_limits<std::int64_t>::max() / 2, 0};
  KOSSysSetFixedTimeOfDay(&beyond);
  EXPECT_EQ(KOSPLMTimeHelper::BuildUTCTimeWithMillisecond().ConvertToUTF8(), "unable to build time with milliseconds");
  KOSSysSetFixedTimeOfDay(nullptr);
}

TEST(KOSQVXDBAbstractionServices, IsAlmostEqual)
{
  // The next double above 1.0, so the pair lies exactly one step apart.
  const double next = std::nextafter(1.0, 2.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  // The tolerance counts steps between neighbouring bit patterns. 1.0 and its neighbour match at 1
  // but not at 0, and two steps fail at 1. Equal values match even at -1, and 0.0 matches -0.0 at
  // 0 although their patterns differ, so plain equality has to count apart from the distance.
  struct Row {
    double a, b;
    int ulps;
    bool equal;
  } rows[] = {
      {1.0, next, 1, true},
      {1.0, next, 0, false},
      {next, 1.0, 1, true},
      {1.0, std::nextafter(next, 2.0), 1, false},
      {0.0, -0.0, 0, true},
      {tiny, -tiny, 1, false},  // across the sign the patterns lie 2^63 apart
      {tiny, -tiny, std::numeric_limits<int>::max(), false},
      {1.0, -1.0, std::numeric_limits<int>::max(), false},
      {DBL_MAX, -DBL_MAX, std::numeric_limits<int>::max(), false},
      {-DBL_MAX, DBL_MAX, 1, false},
      {DBL_MAX, inf, 1, true},  // neighbouring patterns
      {-DBL_MAX, -inf, 1, true},
      {nan, 1.0, std::numeric_limits<int>::max(), false},
      {nan, nan, 0, true},  // the same pattern
      {1.0, 1.0, -1, true},
      {1.0, next, -1, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(KOSQVXDBAbstractionServices::IsAlmostEqual(r.a, r.b, r.ulps), r.equal)
        << r.a << " " << r.b << " " << r.ulps;
}

TEST(KOSQVXDBAbstractionServices, DoubleTexts)
{
  // A marker value: a failed parse must leave the caller's variable as it was.
  double value = 42.0;
  EXPECT_EQ(KOSQVXDBAbstractionServices::GetDoubleFromCEncodedString(KOSUnicodeString(), value), E_FAIL);
  EXPECT_EQ(value, 42.0);
  // The whole text has to be a number in C form: letters, trailing characters, a leading space and
  // a decimal comma are each refused.
  for (const char* bad : {"abc", "1.5x", " 1", "1,5"}) {
    EXPECT_EQ(KOSQVXDBAbstractionServices::GetDoubleFromCEncodedString(KOSUnicodeString(bad), value), E_FAIL) << bad;
    EXPECT_EQ(value, 42.0);
  }
  KOSUnicodeString text;
  EXPECT_EQ(KOSQVXDBAbstractionServices::GetCEncodedDouble(2.0, text), S_OK);
  // A whole number keeps its ".0", and 0.1 comes out in its short form rather than with 17 digits.
  EXPECT_EQ(text, KOSUnicodeString("2.0"));
  KOSQVXDBAbstractionServices::GetCEncodedDouble(0.1, text);
  EXPECT_EQ(text, KOSUnicodeString("0.1"));

  // The fixed seed repeats the same values in each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  std::vector<double> values = {0.0, -0.0, std::numeric_limits<double>::denorm_min(), DBL_MAX, -DBL_MAX,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns spread over the exponents and both signs, which random decimal values
    // would hardly do. NaNs are left out because their exact bits aren't expected to survive the
    // text.
    const double d = std::bit_cast<double>(random());
    if (!std::isnan(d)) values.push_back(d);
  }
  for (double d : values) {
    KOSQVXDBAbstractionServices::GetCEncodedDouble(d, text);
    double back = 0;
    ASSERT_EQ(KOSQVXDBAbstractionServices::GetDoubleFromCEncodedString(text, back), S_OK) << text.ConvertToUTF8();
    // Compares bits because == would let -0.0 come back as 0.0 unnoticed.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text.ConvertToUTF8();
  }
  // For NaN only the kind of value is checked, not its bits.
  KOSQVXDBAbstractionServices::GetCEncodedDouble(std::numeric_limits<double>::quiet_NaN(), text);
  EXPECT_EQ(KOSQVXDBAbstractionServices::GetDoubleFromCEncodedString(text, value), S_OK);
  EXPECT_TRUE(std::isnan(value));
}

TEST(KOSQVXToolboxEnv, FlagsAndResetRereadsTheOverride)
{
  // This reference is kept across the reset below, so reset() has to renew the content while the
  // object stays at its address.
  const KOSQVXToolboxEnv& env = KOSQVXToolboxEnv::s();
  EXPECT_EQ(&env, &KOSQVXToolboxEnv::s());
  EXPECT_EQ(env.GetConsistentDoubleFlag(), 1);
  EXPECT_EQ(env.GetTypedListsFlag(), 1);
  // Holds only if the variable was unset when the instance was first built in this process.
  EXPECT_EQ(env.GetForceIsLastVersion(), KOSUnicodeString());
  ASSERT_EQ(KOSPutEnv("InternalOnly_DoNotUse_ForceIsLastVersion=forced"), 0);
  EXPECT_EQ(env.GetForceIsLastVersion(), KOSUnicodeString());  // read once, at construction
  KOSQVXToolboxEnv::reset();
  // Read through the old reference, which now shows the value set above.
  EXPECT_EQ(env.GetForceIsLastVersion(), KOSUnicodeString("forced"));
  EXPECT_EQ(env.GetConsistentDoubleFlag(), 1);
  EXPECT_EQ(env.GetTypedListsFlag(), 1);
}

}  // namespace
