// Several cache probes on one cache root: the global information replaced
// under a reader, a writer killed between its two steps, and an exclusive
// request getting through shared holders that follow each other.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>

#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"

namespace {

// A cache probe on iRoot with the cache shared between processes.
std::unique_ptr<kostest::LiveChild> Probe(const std::string& iRoot)
{
  auto probe = std::make_unique<kostest::LiveChild>(kostest::ProgramBeside("kosqvx_cc_probe"),
                                                    std::vector<std::string>{},
                                                    kostest::EnvChanges{{"QVX_POWER_IO_CONCURRENT", "2"}});
  std::string line;
  EXPECT_TRUE(probe->Send("root " + iRoot));
  EXPECT_TRUE(probe->ReadLine(line));
  EXPECT_EQ("root 1", line);
  return probe;
}

std::string Ask(kostest::LiveChild& ioProbe, const std::string& iCommand, int iTimeoutSeconds = 120)
{
  std::string line;
  if (!ioProbe.Send(iCommand) || !ioProbe.ReadLine(line, iTimeoutSeconds)) return "<no answer to " + iCommand + ">";
  return line;
}

TEST(KOSQvxCcGlobalInformation, AReaderSeesOneWholeRecordWhileTenThousandMovesReplaceIt)
{
  kostest::TempDir dir;
  auto writer = Probe(dir.path());
  auto reader = Probe(dir.path());
  ASSERT_EQ("writeinfo 0", Ask(*writer, "writeinfo 0"));
  ASSERT_TRUE(reader->Send("readuntil 10000"));
  EXPECT_EQ("moves 0", Ask(*writer, "moves 10000 0", 600));
  std::string line;
  ASSERT_TRUE(reader->ReadLine(line, 600));
  std::istringstream answer(line);
  std::string word;
  long reads = 0, broken = -1;
  answer >> word >> reads >> broken;
  EXPECT_EQ("read", word) << line;
  EXPECT_GT(reads, 0) << line;
  EXPECT_EQ(0, broken) << line;
}

TEST(KOSQvxCcGlobalInformation, AWriterKilledBeforeItsMoveLeavesTheRecordItReplaced)
{
  kostest::TempDir dir;
  auto writer = Probe(dir.path());
  ASSERT_EQ("writeinfo 0", Ask(*writer, "writeinfo 7"));
  ASSERT_EQ("armed", Ask(*writer, "killat tempo-written"));
  ASSERT_TRUE(writer->Send("moves 3 1"));
  EXPECT_EQ(128 + SIGKILL, writer->Wait());

  KOSQvxCcDirPathsFixed* fixed = nullptr;
  ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(dir.path()), fixed));
  KOSQvxCcIndexGlobalInfo info;
  EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(fixed, info));
  EXPECT_EQ(7, info.NumSwitch);
  EXPECT_EQ(7000u, info.CacheSize);
  // The next writer replaces the leftover "Tempo" file.
  auto next = Probe(dir.path());
  EXPECT_EQ("moves 0", Ask(*next, "moves 2 1"));
  EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(fixed, info));
  EXPECT_EQ(2, info.NumSwitch);
  fixed->Release();
}

TEST(KOSIQvxCcMutexProcesses, AWaitingExclusiveRequestGetsThroughBackToBackSharedHolders)
{
  kostest::TempDir dir;
  auto a = Probe(dir.path());
  auto b = Probe(dir.path());
  auto switcher = Probe(dir.path());
  ASSERT_EQ("hold 1", Ask(*a, "hold GlobalGuard.lck shared 0"));
  // The index switch waits up to 60 s for the lock.
  ASSERT_TRUE(switcher->Send("hold GlobalGuard.lck exclusive 6000"));

  // Shared transactions of two processes overlap so that one is always open;
  // once the exclusive request waits, the next one is refused.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  kostest::LiveChild* holder = a.get();
  kostest::LiveChild* other = b.get();
  std::string refused;
  while (refused.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::string got = Ask(*other, "hold GlobalGuard.lck shared 0");
    if (got != "hold 1") {
      refused = got;
      break;
    }
    ASSERT_EQ("unheld", Ask(*holder, "unhold"));
    std::swap(holder, other);
  }
  EXPECT_EQ("hold 0", refused) << "shared holders kept the exclusive request out";
  ASSERT_EQ("unheld", Ask(*holder, "unhold"));
  std::string line;
  ASSERT_TRUE(switcher->ReadLine(line, 120));
  EXPECT_EQ("hold 1", line);
  // Held exclusive: shared requests wait; released: they pass again.
  EXPECT_EQ("hold 0", Ask(*a, "hold GlobalGuard.lck shared 1"));
  ASSERT_EQ("unheld", Ask(*switcher, "unhold"));
  EXPECT_EQ("hold 1", Ask(*a, "hold GlobalGuard.lck shared 0"));
  EXPECT_EQ("hold 1", Ask(*b, "hold GlobalGuard.lck shared 0"));
}

}  // namespace
