// Three processes take the legacy opening path over overlapping lists into
// one cache, from a directory vault and from a vault that nginx serves; one
// is SIGKILLed while its download is under way. The others complete, and a
// fresh process then opens every stream from the cache with the vault's bytes.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "KOSLegacyDownloadTestSupport.h"
#include "KOSTestLiveChild.h"
#include "KOSTestNginx.h"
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

struct VaultKind {
  const char* name;
  bool served;  // by nginx, else a directory
};

class LegacyOpenInThreeProcesses : public ::testing::TestWithParam<VaultKind> {};

TEST_P(LegacyOpenInThreeProcesses, OneKilledMidWayTheOthersCompleteAndTheCacheHoldsTheVaultBytes)
{
  kostest::TempDir dir;
  const std::string sites = dir.File("sites");
  kostest::EnvChanges env = Env(sites);
  std::unique_ptr<kostest::Nginx> nginx;
  if (GetParam().served) {
    nginx = std::make_unique<kostest::Nginx>();
    ASSERT_TRUE(nginx->Start()) << nginx->Error();
    for (int i = 0; i <= kLast; ++i)
      ASSERT_TRUE(nginx->Serve("@A/" + std::to_string(kSet) + "/s" + std::to_string(i), kostest::VaultBytes(kSet, i)));
    env.emplace_back("KOS_LEGACY_WPT_SERVER", nginx->Url(""));
  } else {
    ASSERT_TRUE(legacytest::WriteStreams(sites, "wpt", "A", kSet, 0, kLast));
  }
  const std::string probe = kostest::ProgramBeside("kos_legacy_downloader_probe");

  // The victim's streams are all in the others' lists too.
  kostest::LiveChild first(probe, {"share", "0", "119", "run"}, env);
  kostest::LiveChild victim(probe, {"share", "30", "149", "victim"}, env);
  kostest::LiveChild second(probe, {"share", "60", std::to_string(kLast), "run"}, env);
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
      kostest::RunProbe(probe, {"share", "0", std::to_string(kLast), "fresh"}, env, 300);
  ASSERT_TRUE(fresh.Exited(0)) << fresh.Describe();
  EXPECT_EQ("cached 180\n= 0\nread 180\ntransfers 0\n", fresh.out) << fresh.err;
}

INSTANTIATE_TEST_SUITE_P(Vaults, LegacyOpenInThreeProcesses,
                         ::testing::Values(VaultKind{"Directory", false}, VaultKind{"Nginx", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
