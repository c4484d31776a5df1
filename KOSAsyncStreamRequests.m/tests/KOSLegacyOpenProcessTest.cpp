// Three processes take the legacy opening path over overlapping lists into
// one cache; one is SIGKILLed while its download is under way. The others
// complete, and a fresh process then opens every stream from the cache with
// the vault's bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "KOSLegacyDownloadTestSupport.h"
#include "KOSTestLiveChild.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"

namespace {

constexpr int kSet = 9;
constexpr int kLast = 179;

kostest::EnvChanges Env(const std::string& iSites)
{
  return {{"KOS_LEGACY_SITES", iSites},
          {"NUX_USE_LEGACY_OPEN_CONNECTIONS", "1"},
          {"QVX_POWER_IO_CONCURRENT", "2"},
          {"QVX_PARALLEL_BUCKET", "10"}};
}

TEST(LegacyOpenInThreeProcesses, OneKilledMidWayTheOthersCompleteAndTheCacheHoldsTheVaultBytes)
{
  kostest::TempDir dir;
  const std::string sites = dir.File("sites");
  ASSERT_TRUE(legacytest::WriteStreams(sites, "wpt", "A", kSet, 0, kLast));
  const std::string probe = kostest::ProgramBeside("kos_legacy_downloader_probe");

  // The victim's streams are all in the others' lists too.
  kostest::LiveChild first(probe, {"share", "0", "119", "run"}, Env(sites));
  kostest::LiveChild victim(probe, {"share", "30", "149", "victim"}, Env(sites));
  kostest::LiveChild second(probe, {"share", "60", std::to_string(kLast), "run"}, Env(sites));
  ASSERT_TRUE(first.Started() && victim.Started() && second.Started());

  std::string line;
  ASSERT_TRUE(victim.ReadLine(line, 300)) << "the victim never completed a packet";
  EXPECT_EQ("mid", line);
  victim.Kill(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, victim.Wait());

  for (auto* survivor : {&first, &second}) {
    std::vector<std::string> lines;
    for (int i = 0; i < 2 && survivor->ReadLine(line, 300); ++i) lines.push_back(line);
    EXPECT_EQ((std::vector<std::string>{"= 0", "read 120"}), lines);
    EXPECT_EQ(0, survivor->Wait());
  }

  const kostest::ProbeResult fresh =
      kostest::RunProbe(probe, {"share", "0", std::to_string(kLast), "fresh"}, Env(sites), 300);
  ASSERT_TRUE(fresh.Exited(0)) << fresh.Describe();
  EXPECT_EQ("cached 180\n= 0\nread 180\ntransfers 0\n", fresh.out) << fresh.err;
}

}  // namespace
