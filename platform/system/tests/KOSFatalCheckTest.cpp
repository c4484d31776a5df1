/*
 * Checks that a failed fatal check names its condition, file and line and ends the process by
 * SIGABRT, while the reporting variant writes the same line and lets the program continue. Death
 * tests cover the message, and probe children cover the exit status, stderr and the log file.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "KOSFatalCheck.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

TEST(KOSFatalCheckDeathTest, NamesConditionFileAndLine)
{
  // The product is 0 whatever the seed, so the first check below fails and the last one holds.
  const int zero = static_cast<int>(::testing::UnitTest::GetInstance()->random_seed() * 0);
  EXPECT_DEATH(KOS_FATAL_CHECK(zero == 1), "Fatal check failed: \"zero == 1\" at .*KOSFatalCheckTest\\.cpp\\([0-9]+\\)");
  int* none = nullptr;
  EXPECT_DEATH(KOS_NULL_CHECK(none), "Fatal check failed: \"NULL != none\"");
  KOS_FATAL_CHECK(zero == 0);  // a held check costs nothing else
}

TEST(KOSFatalCheck, ChildDiesBySigabrtWithTheLineInStderrAndAbendLogAndNoExitCallback)
{
  // A fresh directory for each child, so that what is found in abend.log can only come from this
  // run.
  kostest::TempDir logs;
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kos_platform_probe"), {"fatal"},
                                   {{"KOS_LOG_DIR", logs.path()}});
  ASSERT_TRUE(r.KilledBy(SIGABRT)) << r.Describe();
  EXPECT_EQ(r.out, "") << "no exit callback and no destructor may run";
  const std::string line = "Fatal check failed: \"two == 3\" at ";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("KOSPlatformProbe.cpp("), std::string::npos) << r.err;
  const std::string abend = kostest::ReadFile(logs.File("abend.log"));
  EXPECT_NE(abend.find(line), std::string::npos) << abend;
  EXPECT_NE(abend.find("KOSPlatformProbe.cpp("), std::string::npos) << abend;
}

TEST(KOSFatalCheck, ReportLogsTheSameLineAndGoesOn)
{
  kostest::TempDir logs;
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kos_platform_probe"), {"report"},
                                   {{"KOS_LOG_DIR", logs.path()}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  // This output proves that the child got past the failed check, and the exit status of 0 that it
  // ended normally.
  EXPECT_NE(r.out.find("went on"), std::string::npos);
  const std::string line = "Fatal check failed: \"argc == 3\" at ";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_NE(kostest::ReadFile(logs.File("abend.log")).find(line), std::string::npos);
}

}  // namespace
