/*
 * Checks the library's environment functions, partly in this process and partly by running a probe
 * program whose output is compared as text. Values put through the library live beside the process
 * environment, and a child sees them only if it is started with the block the library builds. The
 * table tests start a new child for each row, so no row can inherit a setting from the one before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KOSEnv.h"
#include "KOSTestProbe.h"

namespace {

std::string Probe() { return kostest::ProgramBeside("kos_platform_probe"); }

TEST(KOSEnv, PutIsSeenByGetKeepsEarlierPointersAndReachesChildren)
{
  ASSERT_EQ(KOSGetEnv("NUX_XML_TRACE"), nullptr);
  ASSERT_EQ(KOSPutEnv("NUX_XML_TRACE=first"), 0);
  // The pointer is kept across the next put of the same name, which must neither free nor
  // overwrite the text it points to.
  const char* earlier = KOSGetEnv("NUX_XML_TRACE");
  ASSERT_STREQ(earlier, "first");
  ASSERT_EQ(KOSPutEnv("NUX_XML_TRACE=E:\\traces"), 0);
  EXPECT_STREQ(KOSGetEnv("NUX_XML_TRACE"), "E:\\traces");
  EXPECT_STREQ(earlier, "first");
  EXPECT_EQ(std::getenv("NUX_XML_TRACE"), nullptr) << "the process environment itself is left alone";

  // A child started with the library's environment block sees the value.
  kostest::EnvChanges block;
  for (const std::string& entry : KOSBuildChildEnvironment()) {
    // Split at the first equals sign, so a value may itself contain one.
    const auto eq = entry.find('=');
    block.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  const auto r = kostest::RunProbe(Probe(), {"getenv", "NUX_XML_TRACE"}, block);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "E:\\traces\n");
}

TEST(KOSEnv, WorksWhileModulesLoad)
{
  const auto r = kostest::RunProbe(Probe(), {"atload"}, {{"KOS_READ_AT_LOAD", "early"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "1 loaded early\n");
}

TEST(KOSEnv, MalformedPutsAreRefused)
{
  // A null text, a text without an equals sign and an empty name are refused with -1. An empty
  // value is legal and reads back as "", which differs from the null of an unset name.
  EXPECT_EQ(KOSPutEnv(nullptr), -1);
  EXPECT_EQ(KOSPutEnv("NO_EQUALS"), -1);
  EXPECT_EQ(KOSPutEnv("=value"), -1);
  EXPECT_EQ(KOSPutEnv("KOS_ENV_TEST_EMPTY="), 0);
  EXPECT_STREQ(KOSGetEnv("KOS_ENV_TEST_EMPTY"), "");
  EXPECT_EQ(KOSGetEnv(nullptr), nullptr);
  EXPECT_EQ(KOSGetEnv(""), nullptr);
}

// One child per row: the switch as the child's own environment gives it.
TEST(KOSEnv, BooleanAndIntegerTexts)
{
  struct Row {
    const char* text;  // nullptr: unset
    const char* expected;  // bool(default false) bool(default true) int(default -99)
  };
  // An empty text counts as unset here, and an unrecognised one yields the caller's default. "01"
  // is no boolean word, so both defaults come back (0 and 1), yet as an integer it is 1. Blanks
  // around a number are accepted, while trailing letters or a value too large for a 32-bit int
  // give -99.
  const Row rows[] = {
      {nullptr, "0 1 -99"}, {"", "0 1 -99"},     {"1", "1 1 1"},       {"0", "0 0 0"},
      {"TrUe", "1 1 -99"},  {"yes", "1 1 -99"},  {"ON", "1 1 -99"},    {"False", "0 0 -99"},
      {"NO", "0 0 -99"},    {"oFF", "0 0 -99"},  {"01", "0 1 1"},      {"word", "0 1 -99"},
      {"42", "0 1 42"},     {" -7 ", "0 1 -7"},  {"12abc", "0 1 -99"}, {"99999999999", "0 1 -99"},
  };
  for (const Row& row : rows) {
    const auto r = kostest::RunProbe(Probe(), {"switch", "KOS_TEST_SWITCH"},
                                     {{"KOS_TEST_SWITCH", row.text ? std::optional<std::string>(row.text) : std::nullopt}});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, std::string(row.expected) + "\n") << "text: " << (row.text ? row.text : "(unset)");
  }
}

TEST(KOSEnv, DevelopmentStageAndTypedRecord)
{
  struct Row {
    kostest::EnvChanges env;
    const char* expected;  // stage, mode, VKM_UQT_IN, UQT_LOG_NAME
  };
  // A dash stands for an unset name. The stage takes "1" but not "true", unlike the boolean switch
  // above, and the mode goes from 0 to 1 to 3 as the two names are set.
  const Row rows[] = {
      {{{"KOS_DEVELOPMENT_STAGE", std::nullopt}, {"VKM_UQT_IN", std::nullopt}, {"UQT_LOG_NAME", std::nullopt}}, "0 0 - -"},
      {{{"KOS_DEVELOPMENT_STAGE", "1"}, {"VKM_UQT_IN", "in"}, {"UQT_LOG_NAME", std::nullopt}}, "1 1 in -"},
      {{{"KOS_DEVELOPMENT_STAGE", "true"}, {"VKM_UQT_IN", "in"}, {"UQT_LOG_NAME", "log"}}, "0 3 in log"},
  };
  for (const Row& row : rows) {
    const auto r = kostest::RunProbe(Probe(), {"stage"}, row.env);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.out, std::string(row.expected) + "\n");
  }
}

}  // namespace
