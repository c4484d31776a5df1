// Path syntax, step parsing and reads, and the assertion report of each failure.

#include <gtest/gtest.h>

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonItem.h"
#include "KOSPlxJsonObject.h"
#include "KOSPlxJsonPath.h"
#include "KOSQvxAssertCount.h"

namespace {

KOSPlxJsonObject Doc()
{
  return KOSPlxJsonObject(KOSUnicodeString(
      R"({"lifeCycle":{"startTime":{"timestampMs":1234567890123}},"a":[10,{"b":"x"}],"s":"text"})"));
}

TEST(KOSPlxJsonPath, Syntax)
{
  for (const char* text : {"$", "$[]", "$['']", "$[a]", "$['a']x", "['a']", "$['a'", "$[-1]", "$['a'] ", " $[1]"})
    EXPECT_FALSE(KOSPlxJsonPath::IsJsonPath(KOSUnicodeString(text))) << text;
  for (const char* text : {"$['a'][2]", "$[0]", "$['a]b']", "$['lifeCycle']['startTime']['timestampMs']", "$['a b']"})
    EXPECT_TRUE(KOSPlxJsonPath::IsJsonPath(KOSUnicodeString(text))) << text;
}

TEST(KOSPlxJsonPath, ReadsAlongKeysAndPositions)
{
  KOSPlxJsonItem out;
  ASSERT_EQ(KOSPlxJsonPath::Read(Doc(), KOSUnicodeString("$['lifeCycle']['startTime']['timestampMs']"), out), S_OK);
  std::int64_t ms = 0;
  ASSERT_EQ(out.GetLong(ms), S_OK);
  EXPECT_EQ(ms, 1234567890123);

  ASSERT_EQ(KOSPlxJsonPath::Read(Doc(), KOSUnicodeString("$['a'][2]['b']"), out), S_OK);
  EXPECT_EQ(out.OptString(), KOSUnicodeString("x"));

  KOSPlxJsonArray array(KOSUnicodeString(R"([["p","q"]])"));
  ASSERT_EQ(KOSPlxJsonPath::Read(array, KOSUnicodeString("$[1][2]"), out), S_OK);
  EXPECT_EQ(out.OptString(), KOSUnicodeString("q"));
  EXPECT_EQ(KOSPlxJsonPath::Read(array, KOSUnicodeString("$[0]"), out), E_INVALIDARG) << "positions start at 1";
}

// Each failure leaves out as it was and writes at least one assertion report
// from the path's own source file.
TEST(KOSPlxJsonPath, FailuresAreReportedAndLeaveOutAlone)
{
  struct Case {
    const char* path;
    HRESULT code;
    bool reported;
  };
  const Case cases[] = {
      {"$['a']x", E_INVALIDARG, false},           // no path: refused before any step
      {"$['a'][0]", E_INVALIDARG, true},         // positions start at 1
      {"$[1]", KOS_E_WRONG_KIND, true},           // index step on an object
      {"$['a]b']", E_INVALIDARG, true},           // the first "]" cuts the quoted key
      {"$['missing']", E_FAIL, true},             // missing key
      {"$['a']['b']", KOS_E_WRONG_KIND, true},    // key step on an array
      {"$['s'][1]", KOS_E_WRONG_KIND, true},      // index step on a string
      {"$['a'][3]", E_INVALIDARG, true},          // beyond the end
  };
  for (const Case& c : cases) {
    KOSPlxJsonItem out(KOSPlxAny(KOSUnicodeString("before")));
    const int reports = AssertReportsNaming("KOSPlxJsonPath.cpp");
    EXPECT_EQ(KOSPlxJsonPath::Read(Doc(), KOSUnicodeString(c.path), out), c.code) << c.path;
    EXPECT_EQ(out.OptString(), KOSUnicodeString("before")) << c.path;
    EXPECT_EQ(AssertReportsNaming("KOSPlxJsonPath.cpp") > reports, c.reported) << c.path;
  }
}

// Digits beyond the int range add no step (they are skipped, as a failed
// conversion is), so the path reads the container itself.
TEST(KOSPlxJsonPath, OverflowingPositionAddsNoStep)
{
  KOSPlxJsonItem out;
  ASSERT_EQ(KOSPlxJsonPath::Read(Doc(), KOSUnicodeString("$['a'][99999999999999999999]"), out), S_OK);
  EXPECT_EQ(out.GetJsonType(), KOSPlxJsonType::eArray);
}

TEST(KOSPlxJsonPathElement, Steps)
{
  const KOSPlxJsonPathElement none;
  EXPECT_EQ(none.GetKind(), 0);
  EXPECT_EQ(none.GetIndex(), -1);
  KOSPlxJsonItem item(Doc()), out;
  EXPECT_EQ(none.Read(item, out), E_INVALIDARG);

  // Input and output may be the same item.
  const KOSPlxJsonPathElement key(KOSUnicodeString("a")), second(2);
  EXPECT_EQ(key.GetIndex(), -1);
  EXPECT_TRUE(second.GetName().IsEmpty());
  ASSERT_EQ(key.Read(item, item), S_OK);
  ASSERT_EQ(second.Read(item, item), S_OK);
  EXPECT_EQ(item.GetJsonType(), KOSPlxJsonType::eObject);
}

}  // namespace
