// Four cache probes load random overlapping sets of vault streams through
// loading transactions into one shared cache whose size limit forces
// evictions; each round one of them is SIGKILLed at a chosen step. The
// others finish, and no load ever reads bytes that differ from the vault's.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "KOSTestLiveChild.h"
#include "KOSTestLoading.h"
#include "KOSTestTempDir.h"

namespace {

constexpr int kStreams = 2000;

class Probe {
 public:
  Probe(const std::string& iLogDir, const std::string& iRoot, const std::string& iVault)
      : _child(kostest::ProgramBeside("kosqvx_cc_probe"), {}, Env(iLogDir))
  {
    started = Ask("blstart " + iRoot).rfind("blstart 1 ", 0) == 0 && Ask("tlvault " + iVault) != "tlvault -1";
  }
  std::string Ask(const std::string& iCommand)
  {
    return Send(iCommand) ? Line() : "<not sent " + iCommand + ">";
  }
  bool Send(const std::string& iCommand) { return _child.Send(iCommand); }
  std::string Line()
  {
    std::string line;
    return _child.ReadLine(line, 900) ? line : "<no line>";
  }
  // The exit status once it ended by itself or was killed.
  int Wait() { return _child.Wait(); }
  bool started = false;

 private:
  static kostest::EnvChanges Env(const std::string& iLogDir)
  {
    ::mkdir(iLogDir.c_str(), 0700);
    return {{"QVX_POWER_IO_CONCURRENT", "2"}, {"QVX_POWER_IO_SIZE_CACHE", "1500"}, {"KOS_LOG_DIR", iLogDir}};
  }
  kostest::LiveChild _child;
};

TEST(LoadingTransactionsInFourProbes, OneKilledEachRoundNeverLeavesWrongBytes)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root"), vault = dir.File("vault");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_TRUE(kostest::WriteVaultStreams(vault, 1, 1, kStreams));
  int made = 0;
  auto newProbe = [&] {
    auto probe = std::make_unique<Probe>(dir.File("p" + std::to_string(made++)), root, vault);
    EXPECT_TRUE(probe->started);
    return probe;
  };
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < 4; ++i) probes.push_back(newProbe());

  const char* kills[] = {"prepare", "execute", "end"};
  std::mt19937 random(20261228);
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t victim = random() % probes.size();
    const char* kill = kills[round % 3];
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const std::string command = "tlload 1 " + std::to_string(random()) + " 700 " + std::to_string(kStreams) + " " +
                                  (i == victim ? kill : "none");
      ASSERT_TRUE(probes[i]->Send(command));
    }
    for (std::size_t i = 0; i < probes.size(); ++i)
      if (i != victim) EXPECT_EQ(probes[i]->Line(), "tlload 0 0") << i;
    EXPECT_EQ(probes[victim]->Line(), "<no line>") << "killed at " << kill;
    probes[victim]->Wait();
    probes[victim] = newProbe();
    // A clean under the limit evicts what no live process holds.
    EXPECT_EQ(probes[(victim + 1) % probes.size()]->Ask("blflush").rfind("blflush ", 0), 0u);
  }
  // Every stream once more, through the cache where it still is.
  EXPECT_EQ(probes[0]->Ask("tlload 1 1 " + std::to_string(kStreams) + " " + std::to_string(kStreams) + " none"),
            "tlload 0 0");
}

}  // namespace
