// The identifier services in several cache probes on one root: what one
// process reserves decides what another one's cleaner may evict, a killed
// process's local-save id outlives it, another process sees local-save ids
// at its next transaction, and the kind of cache each start got.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"

namespace {

class Probe {
 public:
  // Processes share the root ("QVX_POWER_IO_CONCURRENT" 2) unless iShared is false.
  Probe(const std::string& iLogDir, kostest::EnvChanges iEnv = {}, bool iShared = true)
      : _child(kostest::ProgramBeside("kosqvx_cc_probe"), {}, With(iLogDir, std::move(iEnv), iShared))
  {
  }
  std::string Ask(const std::string& iCommand, int iTimeoutSeconds = 600)
  {
    std::string line;
    if (!_child.Send(iCommand) || !_child.ReadLine(line, iTimeoutSeconds)) return "<no answer to " + iCommand + ">";
    return line;
  }
  void Start(const std::string& iRoot) { EXPECT_EQ(0u, Ask("blstart " + iRoot).rfind("blstart 1 ", 0)); }
  // The id of an answer "<command> <hr> <id>" whose hr is 0.
  std::string Id(const std::string& iCommand)
  {
    std::istringstream in(Ask(iCommand));
    std::string word, hr, id;
    in >> word >> hr >> id;
    EXPECT_EQ("0", hr) << iCommand;
    return id;
  }
  // "<found> <bytes>" of idfound.
  std::pair<long, long> Found(int iA, int iFirst, int iLast)
  {
    std::istringstream in(Ask("idfound " + std::to_string(iA) + " " + std::to_string(iFirst) + " " +
                              std::to_string(iLast)));
    std::string word;
    long found = -1, bytes = -1;
    in >> word >> found >> bytes;
    return {found, bytes};
  }
  int Exit()
  {
    _child.CloseInput();
    return _child.Wait();
  }
  int Kill()
  {
    _child.Kill(SIGKILL);
    return _child.Wait();
  }

 private:
  static kostest::EnvChanges With(const std::string& iLogDir, kostest::EnvChanges iEnv, bool iShared)
  {
    ::mkdir(iLogDir.c_str(), 0700);
    if (iShared) iEnv.emplace_back("QVX_POWER_IO_CONCURRENT", "2");
    iEnv.emplace_back("KOS_LOG_DIR", iLogDir);
    iEnv.emplace_back("KOS_VVS_MANAGED_DIRECTORY", "");  // not the runner's
    return iEnv;
  }
  kostest::LiveChild _child;
};

// Streams (a, first..last) weigh 1000 + b bytes each.
long Bytes(int iFirst, int iLast)
{
  long bytes = 0;
  for (int b = iFirst; b <= iLast; ++b) bytes += 1000 + b;
  return bytes;
}

TEST(IdentifiersAcrossProcesses, AKilledProcessesLocalSaveIdKeepsItsStreamsThroughCleansUntilReleased)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  Probe a(dir.File("a")), b(dir.File("b"));
  a.Start(root);
  b.Start(root);
  const std::string lsid = a.Id("idreservels");
  EXPECT_EQ("idaddls 0", a.Ask("idaddls " + lsid));
  a.Ask("blguard");
  EXPECT_EQ("blcommit 200 0", a.Ask("blcommit 1 1 200 0"));
  a.Ask("blunguard");
  b.Ask("blguard");
  EXPECT_EQ("blcommit 1000 0", b.Ask("blcommit 2 1 1000 2"));
  b.Ask("blunguard");
  // A clean lists the processes' session ids, so that a later start finds the dead one's.
  EXPECT_EQ(0u, b.Ask("blflush").rfind("blflush ", 0));
  EXPECT_EQ(0, b.Exit());
  EXPECT_EQ(128 + SIGKILL, a.Kill());

  constexpr long kLimitKB = 600;
  Probe c(dir.File("c"), {{"QVX_POWER_IO_SIZE_CACHE", std::to_string(kLimitKB)}});
  c.Start(root);  // frees the dead process's session id
  EXPECT_EQ(0u, c.Ask("blflush").rfind("blflush ", 0));
  EXPECT_EQ("idbelongs 0", c.Ask("idbelongs " + lsid)) << "it names a session image, not a process";
  EXPECT_EQ(std::make_pair(200L, Bytes(1, 200)), c.Found(1, 1, 200)) << "locked by the local-save id";
  const auto [others, othersBytes] = c.Found(2, 1, 1000);
  EXPECT_LT(others, 1000) << "the unlocked streams are evicted";
  EXPECT_GT(others, 0) << "only down to the limit";
  EXPECT_LE(Bytes(1, 200) + othersBytes, kLimitKB * 1024) << "down to the limit";

  EXPECT_EQ("idreleasels 1", c.Ask("idreleasels " + lsid)) << "released; no managed directory to unlock";
  EXPECT_EQ("idclean 0", c.Ask("idclean"));
  EXPECT_EQ("idbelongs 1", c.Ask("idbelongs " + lsid));
  EXPECT_EQ(std::make_pair(0L, 0L), c.Found(1, 1, 200));
}

TEST(IdentifiersAcrossProcesses, StreamsOfAReservedDownloadIdSurviveAnotherProcessesCleanUntilItsRelease)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  Probe loader(dir.File("loader")), cleaner(dir.File("cleaner"));
  loader.Start(root);
  cleaner.Start(root);
  const std::string dlid = loader.Id("idreservedl");
  loader.Ask("blguard");
  EXPECT_EQ("blcommit 20 0", loader.Ask("blcommit 3 1 20 1"));
  loader.Ask("blunguard");
  // Reading them opens and closes their connections: the session's own lock goes.
  EXPECT_EQ("blfind 20 20", loader.Ask("blfind 3 1 20"));
  EXPECT_EQ("idclean 0", cleaner.Ask("idclean"));
  EXPECT_EQ(std::make_pair(20L, Bytes(1, 20)), cleaner.Found(3, 1, 20));
  EXPECT_EQ("idreleasedl 0", loader.Ask("idreleasedl " + dlid));
  EXPECT_EQ("idclean 0", cleaner.Ask("idclean"));
  EXPECT_EQ(std::make_pair(0L, 0L), cleaner.Found(3, 1, 20));
}

TEST(IdentifiersAcrossProcesses, LocalSaveIdsReservedOrReleasedElsewhereAreSeenAtTheNextTransaction)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  // No cleaner runs, so no switch carries them.
  const kostest::EnvChanges noClean = {{"DontCleanPIOV2", "1"}};
  Probe saver(dir.File("saver"), noClean), other(dir.File("other"), noClean);
  saver.Start(root);
  other.Start(root);
  const std::string lsid = saver.Id("idreservels");
  EXPECT_EQ("idbelongs 0", other.Ask("idbelongs " + lsid));
  EXPECT_EQ("idreleasels 1", saver.Ask("idreleasels " + lsid));
  EXPECT_EQ("idbelongs 1", other.Ask("idbelongs " + lsid));
}

TEST(IdentifiersAcrossProcesses, CheckOfTheCacheInUse)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  // The single-process engine: a root without index is rebuilt at start-up.
  const kostest::EnvChanges single = {{"QVX_POWER_IO_NOV2", "1"}};
  {
    Probe first(dir.File("first"), single, false);
    first.Start(root);
    EXPECT_EQ("idcheck 0 1 0 1", first.Ask("idcheck"));
    EXPECT_EQ(0, first.Exit());
  }
  Probe second(dir.File("second"), single, false);
  second.Start(root);
  EXPECT_EQ("idcheck 0 0 0 0", second.Ask("idcheck"));
  Probe third(dir.File("third"), single, false);
  third.Start(root);
  EXPECT_EQ("idcheck 0 2 0 2", third.Ask("idcheck")) << "the main root is the second one's";
  // The concurrent engine: every process shares the main root.
  Probe shared(dir.File("shared"));
  shared.Start(dir.File("concurrent"));
  EXPECT_EQ("idcheck 0 0 0 0", shared.Ask("idcheck"));
  // A transient cache is a fallback, whatever its index.
  Probe transient(dir.File("transient"), {{"PLMCacheMustBeTransient", "1"}});
  transient.Start(dir.File("concurrent"));
  EXPECT_EQ("idcheck 0 2 0 2", transient.Ask("idcheck"));
}

}  // namespace
