// Writers killed by SIGKILL in the middle of commits: a fresh process must
// always find exactly one committed generation, the old or the new one.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "KOSTestTempDir.h"
#include "TagdbTestSupport.h"

namespace {

const std::string& Writer()
{
  static const std::string path = tagdbtest::HelperPath("tagdb_store_writer");
  return path;
}

// The generation a fresh process reads, or -1 with the reason in oWhy.
int CheckInFreshProcess(const std::string& iPath, std::string& oWhy)
{
  std::string out;
  const int status = tagdbtest::Run({Writer(), "check", iPath}, &out);
  oWhy = out;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atoi(out.c_str());
}

}  // namespace

TEST(TagdbCrash, KillAtEachFileChangeOfACommit)
{
  kostest::TempDir dir;
  const std::string path = dir.File("S");
  int current = 0;
  bool completed = false;
  // Order 3 and a node cache of 2: commits write many nodes, some while the
  // transaction still runs (evictions).
  for (long killAt = 1; !completed; ++killAt) {
    ASSERT_LT(killAt, 2000) << "the writer never finished";
    const int next = current + 1;
    const int status =
        tagdbtest::Run({Writer(), "write", path, std::to_string(next), std::to_string(killAt), "2", "3"});
    if (WIFEXITED(status)) {
      ASSERT_EQ(0, WEXITSTATUS(status)) << "kill at " << killAt;
      completed = true;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "kill at " << killAt;
    }
    std::string why;
    const int seen = CheckInFreshProcess(path, why);
    ASSERT_TRUE(seen == current || seen == next) << "kill at " << killAt << ": " << why;
    if (completed) EXPECT_EQ(next, seen);
    current = seen;
  }
}

TEST(TagdbCrash, RandomKillsDuringCommits)
{
  kostest::TempDir dir;
  const std::string path = dir.File("S");
  std::mt19937 rng(12345);
  // One whole commit first, so that every kill below interrupts a store with content.
  int status = tagdbtest::Run({Writer(), "write", path, "1", "-1", "2", "3"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int last = 1;
  for (int trial = 0; trial < 12; ++trial) {
    const int pid = tagdbtest::Spawn({Writer(), "loop", path, std::to_string(last + 1), "2", "3"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 120));
    ::kill(pid, SIGKILL);
    status = tagdbtest::Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    std::string why;
    const int seen = CheckInFreshProcess(path, why);
    ASSERT_GE(seen, last) << "trial " << trial << ": " << why;
    last = seen;
  }
}

// Three stores of multi-level trees with a node cache of 2, so dirty nodes are
// written in mid-transaction: each store always holds one whole generation,
// and commits are atomic per store only, so the stores may differ.
TEST(TagdbCrash, RandomKillsOfAMultiStoreWriter)
{
  kostest::TempDir dir;
  const std::string path = dir.File("S");
  std::mt19937 rng(777);
  int status = tagdbtest::Run({Writer(), "write", path, "1", "-1", "2", "3", "3"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<int> last = {1, 1, 1};
  for (int trial = 0; trial < 10; ++trial) {
    const int from = *std::max_element(last.begin(), last.end()) + 1;
    const int pid = tagdbtest::Spawn({Writer(), "loop", path, std::to_string(from), "2", "3", "3"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 150));
    ::kill(pid, SIGKILL);
    status = tagdbtest::Wait(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    std::string out;
    status = tagdbtest::Run({Writer(), "check", path, "3"}, &out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "trial " << trial << ": " << out;
    std::istringstream in(out);
    for (int i = 0; i < 3; ++i) {
      int g = -1;
      std::string rest;
      in >> g;
      std::getline(in, rest);
      ASSERT_GE(g, last[static_cast<size_t>(i)]) << "store " << i << " went back";
      last[static_cast<size_t>(i)] = g;
    }
  }
}
