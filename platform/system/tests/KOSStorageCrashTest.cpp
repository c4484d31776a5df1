#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

#include "KOSStorageTestTree.h"
#include "KOSTestChild.h"
#include "KOSTestLiveChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

using namespace kosstgtest;

// A writer killed at random moments of its commits: every reopen, and a
// reader looping all along in its own process, sees one whole committed
// state, never older than the last commit the writer saw return.
TEST(KOSStorageCrash, KilledWriterLeavesOneWholeState)
{
  kostest::TempDir dir;
  const std::string path = dir.File("crash.stg");
  const std::string probe = kostest::ProgramBeside("kos_storage_probe");
  kostest::LiveChild reader(probe, {"reader", path});
  ASSERT_TRUE(reader.Started());
  std::mt19937 rng(20261228);
  int lastReported = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    kostest::LiveChild writer(probe, {"writer", path});
    ASSERT_TRUE(writer.Started());
    // Kill it while it is somewhere in the commit after the k-th.
    const int commits = 1 + static_cast<int>(rng() % 4);
    std::string line;
    for (int i = 0; i < commits; ++i) {
      ASSERT_TRUE(writer.ReadLine(line)) << "the writer stopped";
      ASSERT_EQ(line.rfind("committed ", 0), 0u) << line;
      lastReported = std::stoi(line.substr(10));
    }
    writer.Kill(SIGKILL);
    EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
    // It may have gone on past what was read: its last report counts.
    while (writer.ReadLine(line)) {
      ASSERT_EQ(line.rfind("committed ", 0), 0u) << line;
      lastReported = std::stoi(line.substr(10));
    }

    KOSStorage* root = nullptr;
    ASSERT_EQ(KOSStorage::OpenRootStg(path, KOSStorage::kRead, root, 0), S_OK);
    KOSStream* stream = nullptr;
    ASSERT_EQ(root->OpenStream("state", KOSStorage::kRead, stream), S_OK);
    std::string state, dump;
    ASSERT_EQ(ReadAll(stream, state), S_OK);
    stream->Close();
    ASSERT_EQ(DumpStorage(root, "", dump), S_OK);
    root->Close(0);
    const int n = std::stoi(state);
    EXPECT_GE(n, lastReported);
    EXPECT_LE(n, lastReported + 1);
    EXPECT_EQ(dump, Dump(CrashState(n)));
  }
  reader.CloseInput();
  std::string line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line.rfind("= read ", 0), 0u) << line;
  EXPECT_EQ(reader.Wait(), 0);
}
