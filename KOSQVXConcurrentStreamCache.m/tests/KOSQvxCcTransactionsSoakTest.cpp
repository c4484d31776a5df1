// Four cache probes on one shared cache whose size limit forces evictions mix
// asynchronous loads (both forms), saves (both forms), local saves under one
// reserved local-save id and unloads, round after round; every other round
// one of them is SIGKILLed inside a save and started again. Then a fresh
// probe reads everything back: each stream that a finished save or local
// save logged has its logged MD5, every locally saved stream is still
// cached, and every vault stream reads as the vault's bytes.
// "KOS_SOAK_ROUNDS" sets the rounds (a long soak); the default is short.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "KOSTestLiveChild.h"
#include "KOSTestSaving.h"
#include "KOSTestTempDir.h"

namespace {

constexpr int kStreams = 400;     // vault set 1
constexpr int kPerSave = 8;       // streams per save or local save
constexpr int kProbes = 4;

class Probe {
 public:
  Probe(const std::string& iLogDir, const std::string& iRoot, const std::string& iVault)
      : _child(kostest::ProgramBeside("kosqvx_cc_probe"), {}, Env(iLogDir))
  {
    started = Ask("blstart " + iRoot).rfind("blstart 1 ", 0) == 0 && Ask("tlvault " + iVault) != "tlvault -1";
  }
  std::string Ask(const std::string& iCommand) { return Send(iCommand) ? Line() : "<not sent>"; }
  bool Send(const std::string& iCommand) { return _child.Send(iCommand); }
  std::string Line()
  {
    std::string line;
    return _child.ReadLine(line, 900) ? line : "<no line>";
  }
  int Wait() { return _child.Wait(); }
  bool started = false;

 private:
  static kostest::EnvChanges Env(const std::string& iLogDir)
  {
    ::mkdir(iLogDir.c_str(), 0700);
    return {{"QVX_POWER_IO_CONCURRENT", "2"}, {"QVX_POWER_IO_SIZE_CACHE", "300"}, {"KOS_LOG_DIR", iLogDir}};
  }
  kostest::LiveChild _child;
};

int Rounds()
{
  const char* text = std::getenv("KOS_SOAK_ROUNDS");
  const int rounds = text ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 8;
}

// What a command answers when it went through ("<command> 0 ...").
bool Succeeded(const std::string& iAnswer, const std::string& iCommand)
{
  return iAnswer.rfind(iCommand + " 0 ", 0) == 0;
}

TEST(TransactionsSoak, MixedTransactionsWithKillsKeepEveryStreamAsItsSource)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root"), vault = dir.File("vault");
  ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
  ASSERT_TRUE(kostest::WriteVaultStreams(vault, 1, 1, kStreams));
  int made = 0;
  std::string lsid;
  auto newProbe = [&] {
    auto probe = std::make_unique<Probe>(dir.File("p" + std::to_string(made++)), root, vault);
    EXPECT_TRUE(probe->started);
    if (!lsid.empty()) EXPECT_EQ(probe->Ask("idaddls " + lsid), "idaddls 0");
    return probe;
  };
  std::vector<std::unique_ptr<Probe>> probes;
  for (int i = 0; i < kProbes; ++i) probes.push_back(newProbe());
  const std::string reserved = probes[0]->Ask("idreservels");
  ASSERT_EQ(reserved.rfind("idreservels 0 ", 0), 0u) << reserved;
  lsid = reserved.substr(std::string("idreservels 0 ").size());
  for (auto& probe : probes) ASSERT_EQ(probe->Ask("idaddls " + lsid), "idaddls 0");

  // Probe slot p saves set 100 + p and locally saves set 200 + p; the logs
  // outlive the probes of a slot.
  std::vector<std::string> saveLogs, localLogs;
  std::vector<int> lastLocal(kProbes, 0);  // first stream of the slot's last finished local save
  for (int p = 0; p < kProbes; ++p) {
    saveLogs.push_back(dir.File("save" + std::to_string(p) + ".log"));
    localLogs.push_back(dir.File("local" + std::to_string(p) + ".log"));
  }
  std::mt19937 random(20261228);
  const int rounds = Rounds();
  int finished = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int first = round * kPerSave + 1, last = first + kPerSave - 1;
    const std::string range = std::to_string(first) + " " + std::to_string(last) + " " + std::to_string(round) + " ";
    const int victim = round % 2 == 1 ? static_cast<int>(random() % kProbes) : -1;
    std::vector<std::string> commands(kProbes);
    for (int p = 0; p < kProbes; ++p) {
      const std::string save = std::to_string(100 + p) + " " + range + saveLogs[p];
      const std::string local = std::to_string(200 + p) + " " + range + localLogs[p];
      if (p == victim) {
        // Killed inside a save: once its bytes are written, or once committed.
        const char* kill = (round / 2) % 2 ? "end" : "prepare";
        commands[p] = (round / 2) % 3 == 2 ? "local-save " + local + " " + kill : "save " + save + " " + kill;
        continue;
      }
      switch ((round + p) % 4) {
        case 0:
          commands[p] = "async-load 1 " + std::to_string(random()) + " 40 " + std::to_string(kStreams) +
                        (round % 2 ? " helper -" : " callback -");
          break;
        case 1: commands[p] = "save " + save + (round % 3 == 1 ? " none async" : " none"); break;
        case 2: commands[p] = "local-save " + local + " none"; break;
        default:
          // Unloads streams of its own that no eviction can take: its last local save.
          commands[p] = lastLocal[p] ? "unload " + std::to_string(200 + p) + " " + std::to_string(lastLocal[p]) +
                                           " " + std::to_string(lastLocal[p] + kPerSave - 1) + " ls -"
                                     : "async-load 1 " + std::to_string(random()) + " 40 " +
                                           std::to_string(kStreams) + " callback -";
      }
    }
    for (int p = 0; p < kProbes; ++p) ASSERT_TRUE(probes[p]->Send(commands[p])) << p;
    for (int p = 0; p < kProbes; ++p) {
      const std::string answer = probes[p]->Line();
      const std::string name = commands[p].substr(0, commands[p].find(' '));
      if (p == victim) {
        EXPECT_EQ(answer, "<no line>") << commands[p];
        probes[p]->Wait();
        continue;
      }
      EXPECT_TRUE(Succeeded(answer, name)) << commands[p] << " -> " << answer;
      if (name == "async-load") EXPECT_EQ(answer.rfind("async-load 0 0 ", 0), 0u) << "no wrong bytes: " << answer;
      if (name == "local-save" && Succeeded(answer, name)) lastLocal[p] = first;
      finished += Succeeded(answer, name);
    }
    if (victim >= 0) probes[victim] = newProbe();
    // A clean under the limit evicts what no live process holds.
    EXPECT_EQ(probes[round % kProbes]->Ask("blflush").rfind("blflush ", 0), 0u);
  }
  EXPECT_GT(finished, 0);

  std::unique_ptr<Probe> reader = newProbe();
  for (int p = 0; p < kProbes; ++p) {
    const std::string saved = reader->Ask("lsverify " + saveLogs[p]);
    EXPECT_TRUE(Succeeded(saved, "lsverify")) << saved;
    // "lsverify 0 <streams> <local saves not cached> <wrong MD5s> <downloads>"
    std::istringstream s(saved);
    std::string word;
    int hr = -1, streams = 0, notCached = -1, wrong = -1;
    s >> word >> hr >> streams >> notCached >> wrong;
    EXPECT_EQ(wrong, 0) << saved;
    const std::string local = reader->Ask("lsverify " + localLogs[p]);
    std::istringstream l(local);
    hr = -1, streams = 0, notCached = -1, wrong = -1;
    l >> word >> hr >> streams >> notCached >> wrong;
    EXPECT_EQ(hr, 0) << local;
    EXPECT_EQ(notCached, 0) << "every locally saved stream is cached: " << local;
    EXPECT_EQ(wrong, 0) << local;
  }
  EXPECT_EQ(reader->Ask("tlload 1 1 " + std::to_string(kStreams) + " " + std::to_string(kStreams) + " none"),
            "tlload 0 0");
}

}  // namespace
