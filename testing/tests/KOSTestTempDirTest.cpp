/*
 * Eight threads each make a TempDir and use a file of the same name in it, and the recorded paths
 * must all differ.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KOSTestTempDir.h"

// Fixtures are made from several threads in thread-heavy tests.
TEST(KOSTestTempDir, ThreadsGetDistinctDirectories)
{
  std::vector<std::string> paths(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&paths, i] {
      kostest::TempDir dir;
      // Each thread writes only its own preallocated element, so no lock is needed.
      paths[i] = dir.path();
      EXPECT_TRUE(kostest::WriteFile(dir.File("f"), "x"));
      EXPECT_EQ(kostest::ReadFile(dir.File("f")), "x");
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 8u);
}
