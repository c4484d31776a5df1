// The cache interface of the concurrent engine in several processes on one
// root: what one process sees of another's commits and ids before and after
// an index switch, processes killed while they commit, and a soak of random
// operations with a small cache.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <sys/stat.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HLMSysNetwork.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcLoadTestUtil.h"
#include "KOSQvxCcProbeTestUtil.h"
#include "KOSTestTempDir.h"

namespace {

using kostest::CcProbe;

// A cache root, the directory of its cache files and the vault of streams.
class LoadRoot {
 public:
  explicit LoadRoot(std::uint32_t iStreams)
  {
    ::mkdir(Files().c_str(), 0700);
    EXPECT_TRUE(kostest::CcLoadWriteVault(Vault(), 1, iStreams));
  }
  std::string Root() const { return _dir.File("root"); }
  std::string Files() const { return _dir.File("files"); }
  std::string Vault() const { return _dir.File("vault"); }
  std::string Log(const std::string& iName) const { return _dir.File("log-" + iName); }
  std::string File(const std::string& iName) const { return _dir.File(iName); }

  // A probe with the cache site, the vault and the engine behind the interface.
  std::unique_ptr<CcProbe> Engine(const std::string& iName, const kostest::EnvChanges& iEnv = {}) const
  {
    auto probe = std::make_unique<CcProbe>(Log(iName), iEnv);
    EXPECT_EQ("site 0", probe->Ask("site " + Files() + " AW"));
    EXPECT_EQ("vault 0", probe->Ask("vault " + Vault()));
    EXPECT_EQ("pio 1", probe->Ask("pio " + Root()));
    return probe;
  }
  // A probe with the cache site and the layout only, for cleaner runs and locks.
  std::unique_ptr<CcProbe> Layout(const std::string& iName) const
  {
    auto probe = std::make_unique<CcProbe>(Log(iName));
    EXPECT_EQ("site 0", probe->Ask("site " + Files() + " AW"));
    EXPECT_EQ("root 1", probe->Ask("root " + Root()));
    return probe;
  }
  KOSQvxCcIndexGlobalInfo Info() const
  {
    KOSQvxCcDirPathsFixed* fixed = nullptr;
    KOSQvxCcIndexGlobalInfo info;
    EXPECT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(Root()), fixed));
    if (fixed) {
      EXPECT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(fixed, info));
      fixed->Release();
    }
    return info;
  }
  // Whether the current generation's host file lists process iPid.
  bool HostFileLists(int iPid) const
  {
    KOSQvxCcDirPathsFixed* fixed = nullptr;
    EXPECT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(Root()), fixed));
    if (!fixed) return false;
    KOSQvxCcDirPathsVariable generation;
    generation.Init(fixed, Info().NumSwitch);
    KOSPlxArray<int> pids;
    KOSPlxArray<KOSUuid> ids;
    bool existed = false;
    EXPECT_EQ(S_OK, generation.ReadProcessLsIds(HLMSysNetworkInfo::GetDefaultHostName(), pids, ids, existed));
    fixed->Release();
    return pids.Locate(iPid) != 0;
  }
  // The number of cache files in each process's directory of cache files.
  std::map<std::string, int> FilesPerProcess() const
  {
    std::map<std::string, int> counts;
    for (const std::string& process : List(Files())) {
      int& n = counts[process];
      for (const std::string& name : List(Files() + "/" + process)) n += name.find(".tmp") == std::string::npos;
    }
    return counts;
  }

 private:
  static std::vector<std::string> List(const std::string& iDir)
  {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(iDir.c_str())) {
      while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      ::closedir(dir);
    }
    return names;
  }
  kostest::TempDir _dir;
};

std::string Id(const std::string& iAnswer) { return iAnswer.substr(iAnswer.rfind(' ') + 1); }

// The streams a load worker's done file lists as committed ("d") and the one
// of its open transaction ("o" without its "d").
struct Done {
  explicit Done(const std::string& iPath)
  {
    std::ifstream in(iPath);
    std::string kind;
    std::uint32_t stream = 0;
    while (in >> kind >> stream) {
      if (kind == "o") open.insert(stream);
      if (kind == "d") committed.insert(stream), open.erase(stream);
    }
  }
  std::set<std::uint32_t> committed, open;
};

// "cfindall" over a set of streams, one stream at a time: the streams found.
std::set<std::uint32_t> Found(CcProbe& ioProbe, const std::set<std::uint32_t>& iStreams)
{
  std::set<std::uint32_t> found;
  for (const std::uint32_t s : iStreams) {
    const std::string n = std::to_string(s);
    if (ioProbe.Ask("cfindall " + n + " " + n) != "cfindall 0 0") found.insert(s);
  }
  return found;
}

TEST(KOSQvxCcLoadProcesses, AnotherProcessSeesCommitsAndIdsAfterASwitchAndEvictsAGoneEnginesStreams)
{
  LoadRoot cache(1011);
  auto a = cache.Engine("a"), b = cache.Engine("b");
  auto cleaner = cache.Layout("cleaner");
  // No cleaner of their own: the switches are the test's.
  ASSERT_EQ("cinhibited", a->Ask("cinhibit 1"));
  ASSERT_EQ("cinhibited", b->Ask("cinhibit 1"));
  ASSERT_EQ("cstart 0 1", b->Ask("cstart"));  // b's first transaction: the journal is still empty
  ASSERT_EQ("cend 0 0", b->Ask("cend"));

  ASSERT_EQ("ccommits 0 1000", a->Ask("ccommits 1 1000 50", 600));
  ASSERT_EQ("cstart 0 1", a->Ask("cstart"));
  const std::string lsid = Id(a->Ask("cgetls")), dlid = Id(a->Ask("cgetdl"));
  EXPECT_EQ("cfindall 1000 1000", a->Ask("cfindall 1 1000")) << "its own commits at once";
  ASSERT_EQ("cend 0 0", a->Ask("cend"));

  ASSERT_EQ("cstart 0 1", b->Ask("cstart"));
  EXPECT_EQ("cfindall 0 0", b->Ask("cfindall 1 1000")) << "none before a switch";
  EXPECT_EQ("cisls 0", b->Ask("cisls " + lsid)) << "local-save ids are read at each outermost start";
  EXPECT_EQ("cisdl 1", b->Ask("cisdl " + dlid)) << "download ids wait for the switch";
  ASSERT_EQ("cend 0 0", b->Ask("cend"));

  ASSERT_EQ("clean 0 1", cleaner->Ask("clean 1000000000000 1", 600));
  ASSERT_EQ("cstart 0 1", b->Ask("cstart"));
  EXPECT_EQ("cfindall 1000 1000", b->Ask("cfindall 1 1000")) << "all, with their sizes, after it";
  EXPECT_EQ("cisls 0", b->Ask("cisls " + lsid));
  EXPECT_EQ("cisdl 0", b->Ask("cisdl " + dlid));
  // b's own streams, locked by its session; one also read through a lock-bytes kept open.
  for (int s = 1001; s <= 1010; ++s) ASSERT_EQ("ccommit 0", b->Ask("ccommit " + std::to_string(s)));
  EXPECT_EQ("cread 0 1", b->Ask("cread 1001 keep"));
  ASSERT_EQ("cend 0 0", b->Ask("cend"));

  // Another process's engine releases, as it goes, every download id it knows of, a's too.
  {
    auto other = cache.Engine("other");
    ASSERT_EQ("cinhibited", other->Ask("cinhibit 1"));
    ASSERT_EQ("cstart 0 1", other->Ask("cstart"));
    EXPECT_EQ("cisdl 0", other->Ask("cisdl " + dlid));
    ASSERT_EQ("ccommit 0", other->Ask("ccommit 1011"));  // its session: its last transaction
    ASSERT_EQ("cend 0 0", other->Ask("cend"));
    ASSERT_EQ("dropped", other->Ask("droppio"));
  }
  // An engine that reserved a download id but never a session releases it as it goes.
  std::string lone;
  {
    auto engine = cache.Engine("lone");
    ASSERT_EQ("cinhibited", engine->Ask("cinhibit 1"));
    ASSERT_EQ("cstart 0 1", engine->Ask("cstart"));
    lone = Id(engine->Ask("cgetdl"));
    ASSERT_EQ("cend 0 0", engine->Ask("cend"));
    ASSERT_EQ("dropped", engine->Ask("droppio"));
  }
  ASSERT_EQ("clean 0 1", cleaner->Ask("clean 1000000000000 1", 600));
  ASSERT_EQ("cstart 0 1", b->Ask("cstart"));
  EXPECT_EQ("cisdl 1", b->Ask("cisdl " + dlid)) << "released by the other engine";
  EXPECT_EQ("cisdl 1", b->Ask("cisdl " + lone)) << "released by its own engine";
  EXPECT_EQ("cisls 0", b->Ask("cisls " + lsid)) << "local-save ids are their owner's";
  ASSERT_EQ("cend 0 0", b->Ask("cend"));

  // a's engine goes: its session and its streams are released; a clean over
  // the size limit evicts them and their files, b's locked streams stay.
  std::map<std::string, int> before = cache.FilesPerProcess();
  ASSERT_EQ("dropped", a->Ask("droppio"));
  ASSERT_EQ("clean 0 1", cleaner->Ask("clean 1024 1", 600));
  std::map<std::string, int> after = cache.FilesPerProcess();
  int aFiles = -1, bFiles = -1;
  for (const auto& [process, count] : before) {
    if (count == 1000) aFiles = after[process];
    if (count == 10) bFiles = after[process];
  }
  EXPECT_EQ(0, aFiles) << "a's files are deleted";
  EXPECT_EQ(10, bFiles) << "b's stay";
  ASSERT_EQ("cstart 0 1", b->Ask("cstart"));
  EXPECT_EQ("cfindall 0 0", b->Ask("cfindall 1 1000"));
  EXPECT_EQ("cfindall 10 10", b->Ask("cfindall 1001 1010"));
  ASSERT_EQ("cend 0 0", b->Ask("cend"));
  EXPECT_EQ("cverify 10 10 0 0", b->Ask("cverify 1001 1010"));
}

// Four processes commit in a loop, each its own streams; one is killed at
// the n-th time it reaches a point: at a start, after a commit, inside the
// append of its block.
TEST(KOSQvxCcLoadProcesses, ProcessesCommittingGoOnWhenOneIsKilledAndItsSessionIsReleasedLater)
{
  constexpr int kWorkers = 4, kOps = 40;
  const kostest::EnvChanges env = {{"GetMaxLogSize", "4096"}};  // cleaners run while they commit
  for (const char* point : {"load-start", "load-commit", "append-half"}) {
    SCOPED_TRACE(point);
    LoadRoot cache(kWorkers * kOps);
    std::vector<std::unique_ptr<CcProbe>> workers;
    for (int w = 0; w < kWorkers; ++w) workers.push_back(cache.Engine("w" + std::to_string(w), env));
    auto locks = cache.Layout("locks");
    ASSERT_EQ("armed", workers[0]->Ask(std::string("killafter ") + point + " 12"));
    auto Load = [&](int w) {
      return workers[w]->Send("cload " + std::to_string(w + 1) + " " + std::to_string(kOps) + " " +
                              std::to_string(1 + w * kOps) + " " + std::to_string(kOps) + " commit " +
                              cache.File("done" + std::to_string(w)));
    };
    // The victim runs alone, so that nothing but its death can free its locks;
    // the others then append on after it. Their first transaction comes
    // before, so none of them releases its session.
    for (int w = 1; w < kWorkers; ++w) {
      ASSERT_EQ("cstart 0 1", workers[w]->Ask("cstart"));
      ASSERT_EQ("cend 0 0", workers[w]->Ask("cend"));
    }
    ASSERT_TRUE(Load(0));
    const int victimPid = workers[0]->Pid();
    EXPECT_EQ(128 + SIGKILL, workers[0]->Wait());
    // A cleaner that an idle worker's last transaction started may still hold
    // the indexing guard for the length of its run; what must not happen is a
    // lock left held for good after the death.
    for (const char* lock : {"GlobalGuard.lck", "IndexingGuard.lck", "LogGuard.lck"}) {
      EXPECT_EQ("hold 1", locks->Ask(std::string("hold ") + lock + " exclusive 10000", 600)) << lock << " freed";
      EXPECT_EQ("unheld", locks->Ask("unhold"));
    }
    for (int w = 1; w < kWorkers; ++w) ASSERT_TRUE(Load(w));
    for (int w = 1; w < kWorkers; ++w) {
      const std::string answer = workers[w]->Line(600);
      EXPECT_EQ(0u, answer.find("cload " + std::to_string(kOps) + " 0 ")) << answer;
      EXPECT_EQ(" 0 0", answer.substr(answer.size() - 4)) << answer;
    }
    for (const char* lock : {"GlobalGuard.lck", "IndexingGuard.lck", "LogGuard.lck"}) {
      EXPECT_EQ("hold 1", locks->Ask(std::string("hold ") + lock + " exclusive 3000")) << lock;
      EXPECT_EQ("unheld", locks->Ask("unhold"));
    }
    const Done victim(cache.File("done0"));
    EXPECT_EQ(std::string(point) == "load-start" ? 0u : 1u, victim.open.size());
    EXPECT_FALSE(victim.committed.empty());

    // A switch puts its session id in the host file: the next process's first
    // transaction releases it; until then its streams stay locked.
    ASSERT_EQ("cclean 0", workers[1]->Ask("cclean", 600));
    EXPECT_TRUE(cache.HostFileLists(victimPid));
    auto next = cache.Engine("next", env);
    ASSERT_EQ("cstart 0 1", next->Ask("cstart"));
    EXPECT_EQ(victim.committed, Found(*next, victim.committed)) << "its written blocks are indexed";
    EXPECT_TRUE(Found(*next, victim.open).empty()) << "its open block is not";
    ASSERT_EQ("cend 0 0", next->Ask("cend"));
    ASSERT_EQ("cclean 0", next->Ask("cclean", 600));
    ASSERT_EQ("cstart 0 1", next->Ask("cstart"));
    EXPECT_TRUE(Found(*next, victim.committed).empty()) << "its streams were evictable";
    EXPECT_FALSE(cache.HostFileLists(victimPid));
    for (int w = 1; w < kWorkers; ++w) {
      const Done other(cache.File("done" + std::to_string(w)));
      EXPECT_FALSE(other.committed.empty());
      EXPECT_EQ(other.committed, Found(*next, other.committed)) << "a live session's streams stay";
    }
    ASSERT_EQ("cend 0 0", next->Ask("cend"));
    EXPECT_GT(cache.Info().NumSwitch, 2);
  }
}

// A process killed inside its append leaves the journal's last block cut
// until the next append repairs it: a process whose first transaction comes
// before that replays the whole blocks, releases the dead session and works.
TEST(KOSQvxCcLoadProcesses, AFirstTransactionAfterAProcessDiedInsideItsAppendSucceeds)
{
  LoadRoot cache(3);
  auto victim = cache.Engine("victim");
  auto cleaner = cache.Layout("cleaner");
  ASSERT_EQ("cinhibited", victim->Ask("cinhibit 1"));
  ASSERT_EQ("cstart 0 1", victim->Ask("cstart"));
  ASSERT_EQ("ccommit 0", victim->Ask("ccommit 1"));
  ASSERT_EQ("cend 0 0", victim->Ask("cend"));
  ASSERT_EQ("clean 0 1", cleaner->Ask("clean 1000000000000 1", 600));  // its session is in the host file
  ASSERT_EQ("cstart 0 1", victim->Ask("cstart"));
  ASSERT_EQ("ccommit 0", victim->Ask("ccommit 2"));
  ASSERT_EQ("cend 0 0", victim->Ask("cend"));
  ASSERT_EQ("armed", victim->Ask("killafter append-half 1"));
  const int victimPid = victim->Pid();
  ASSERT_TRUE(victim->Send("cload 1 5 3 1 commit " + cache.File("done")));
  ASSERT_EQ(128 + SIGKILL, victim->Wait());

  auto next = cache.Engine("next");
  ASSERT_EQ("cinhibited", next->Ask("cinhibit 1"));
  EXPECT_EQ("cstart 0 1", next->Ask("cstart")) << next->ErrorLog();
  EXPECT_EQ("cfind 0 " + std::to_string(kostest::CcLoadSize(1)), next->Ask("cfind 1")) << "indexed";
  EXPECT_EQ("cfind 0 " + std::to_string(kostest::CcLoadSize(2)), next->Ask("cfind 2")) << "from the whole blocks";
  EXPECT_EQ("cfind 1 -1", next->Ask("cfind 3")) << "its cut block";
  EXPECT_NE(std::string::npos, next->Trace().find("_CleanCrashedProcessesLsid for _Hostname=" +
                                                  HLMSysNetworkInfo::GetDefaultHostName().ConvertToUTF8() +
                                                  " CurPid=" + std::to_string(victimPid)))
      << "the dead session is released";
  EXPECT_EQ("cend 0 0", next->Ask("cend"));
  EXPECT_EQ(std::string::npos, next->ErrorLog().find("QVS_PIO2_4")) << next->ErrorLog();
  ASSERT_TRUE(cache.HostFileLists(victimPid));
  ASSERT_EQ("clean 0 1", cleaner->Ask("clean 1000000000000 1", 600));
  EXPECT_FALSE(cache.HostFileLists(victimPid)) << "its session was released";
}

// Random operations from 4, then 8 processes on a small cache whose journal
// soon asks for a clean, in rounds: the processes' own cleaners switch the
// index when a round's appends stop (a cleaner replays the journal for as
// long as blocks come). One process is killed in a round and started again.
TEST(KOSQvxCcLoadProcesses, ASoakOfRandomOperationsLeavesEveryIndexedStreamWholeAndEveryHeldStreamFound)
{
  constexpr std::uint32_t kStreams = 160;
  constexpr long kOps = 100;  // per process and round
  const kostest::EnvChanges env = {{"QVX_POWER_IO_SIZE_CACHE", "48"}, {"GetMaxLogSize", "8192"}};
  LoadRoot cache(kStreams);
  std::vector<std::unique_ptr<CcProbe>> workers;
  int seed = 0;
  const auto run = [&](std::size_t iWorker) {
    ++seed;
    return workers[iWorker]->Send("cload " + std::to_string(seed) + " " + std::to_string(kOps) + " 1 " +
                                  std::to_string(kStreams) + " mixed " + cache.File("done" + std::to_string(seed)));
  };
  const auto answered = [&](std::size_t iWorker) {
    const std::string answer = workers[iWorker]->Line(900);
    EXPECT_EQ(0u, answer.find("cload " + std::to_string(kOps) + " 0 ")) << answer << workers[iWorker]->ErrorLog();
  };
  // The switch that the round's cleaners make once its appends stopped.
  const auto switched = [&](int iBefore) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (cache.Info().NumSwitch == iBefore && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing only
    return cache.Info().NumSwitch > iBefore;
  };
  const auto round = [&](std::size_t iWorkers, bool iKillOne) {
    const int before = cache.Info().NumSwitch;
    if (iKillOne) {
      ASSERT_EQ("armed", workers[iWorkers - 1]->Ask("killafter append-half 10"));
    }
    for (std::size_t w = 0; w < iWorkers; ++w) ASSERT_TRUE(run(w));
    if (iKillOne) {
      EXPECT_EQ(128 + SIGKILL, workers[iWorkers - 1]->Wait());
      workers[iWorkers - 1] = cache.Engine("again", env);
      ASSERT_TRUE(run(iWorkers - 1));
    }
    for (std::size_t w = 0; w < iWorkers; ++w) answered(w);
    EXPECT_TRUE(switched(before));
  };

  for (int w = 0; w < 4; ++w) workers.push_back(cache.Engine("w" + std::to_string(w), env));
  for (int r = 0; r < 3; ++r) round(4, r == 1);
  for (int w = 4; w < 8; ++w) workers.push_back(cache.Engine("w" + std::to_string(w), env));
  for (int r = 0; r < 3; ++r) round(8, false);
  EXPECT_GE(cache.Info().NumSwitch, 6) << "several generations passed";

  std::set<std::uint32_t> held;
  for (const auto& worker : workers) {
    std::istringstream in(worker->Ask("cheld"));
    std::string word;
    in >> word;
    for (std::uint32_t s = 0; in >> s;) held.insert(s);
  }
  EXPECT_FALSE(held.empty());
  auto checker = cache.Engine("checker", env);
  const std::string verified = checker->Ask("cverify 1 " + std::to_string(kStreams), 600);
  std::istringstream in(verified);
  std::string word;
  long found = 0, whole = 0, torn = 0, gone = 0;
  in >> word >> found >> whole >> torn >> gone;
  EXPECT_GT(found, 0) << verified;
  EXPECT_EQ(found, whole) << verified << checker->ErrorLog();
  EXPECT_EQ(0, torn + gone) << verified;
  ASSERT_EQ("cstart 0 1", checker->Ask("cstart"));
  EXPECT_EQ(held, Found(*checker, held)) << "every held stream is found";
  ASSERT_EQ("cend 0 0", checker->Ask("cend"));
}

}  // namespace
