/*
 * Eight threads match against one compiled KOSPlxRegex at the same time, each call with its own
 * groups object, and the shared count of wrong answers must end at zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KOSPlxRegex.h"

TEST(KOSPlxRegexThreads, EightThreadsShareOneCompiledPattern)
{
  KOSPlxRegex re;
  ASSERT_EQ(S_OK, re.Compile("(.*): (.*)", 1));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&re, &wrong, t] {
      for (int i = 0; i < 500; ++i) {
        // Thread number and index make each text unique, so captures mixed up between threads
        // would show as a wrong name.
        const std::string name = "H" + std::to_string(t) + "_" + std::to_string(i);
        KOSPlxRegexGroups groups;
        if (re.Match(KOSUnicodeString(name + ": " + std::to_string(i)), groups) != S_OK ||
            groups.GetUTF8(1) != name || groups.GetUTF8(2) != std::to_string(i))
          ++wrong;
        if (re.Match(KOSUnicodeString(name)) != S_FALSE) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}
