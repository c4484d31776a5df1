/*
 * Lets eight threads read, convert and copy the environment while the main thread rewrites one
 * name 2000 times, and checks that no reader meets a missing or foreign value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KOSEnv.h"

namespace {

TEST(KOSEnvThreads, EightReadersAndAWriter)
{
  ASSERT_EQ(KOSPutEnv("KOS_ENV_RACE=v0"), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const char* value = KOSGetEnv("KOS_ENV_RACE");
        // Each value written starts with 'v', so another first character means a torn or freed
        // text.
        if (value == nullptr || value[0] != 'v') badReads++;
        KOSPlxGetBoolEnvValue("KOS_ENV_RACE", false);
        KOSBuildChildEnvironment();
      }
    });
  for (int i = 1; i <= 2000; ++i) ASSERT_EQ(KOSPutEnv(("KOS_ENV_RACE=v" + std::to_string(i)).c_str()), 0);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_STREQ(KOSGetEnv("KOS_ENV_RACE"), "v2000");
}

}  // namespace
