// The caching business logic on the concurrent engine, in several cache
// probes sharing one root ("QVX_POWER_IO_CONCURRENT" 2): streams committed by
// one are found by the others after the cleaner's switch, threads mix the
// logic's calls, a probe killed inside a transaction, and a start-up check
// that times out on a shared cache.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "KOSTestLiveChild.h"
#include "KOSTestTempDir.h"

namespace {

class Probe {
 public:
  explicit Probe(const std::string& iLogDir, kostest::EnvChanges iEnv = {})
      : _child(kostest::ProgramBeside("kosqvx_cc_probe"), {}, With(iLogDir, std::move(iEnv)))
  {
  }
  std::string Ask(const std::string& iCommand, int iTimeoutSeconds = 300)
  {
    std::string line;
    if (!_child.Send(iCommand) || !_child.ReadLine(line, iTimeoutSeconds)) return "<no answer to " + iCommand + ">";
    return line;
  }
  // The cache path of the logic, from the answer to "blstart"; the logic
  // served a transaction unless iMayNotServe.
  std::string Start(const std::string& iRoot, bool iMayNotServe = false)
  {
    const std::string answer = Ask("blstart " + iRoot);
    if (!iMayNotServe) EXPECT_EQ(0u, answer.rfind("blstart 1 ", 0)) << answer;
    return answer.size() > 10 ? answer.substr(10) : std::string();
  }
  bool Send(const std::string& iCommand) { return _child.Send(iCommand); }
  std::string Line(int iTimeoutSeconds = 600)
  {
    std::string line;
    return _child.ReadLine(line, iTimeoutSeconds) ? line : "<no line>";
  }
  int Kill()
  {
    _child.Kill(SIGKILL);
    return _child.Wait();
  }
  int Wait() { return _child.Wait(); }

 private:
  static kostest::EnvChanges With(const std::string& iLogDir, kostest::EnvChanges iEnv)
  {
    ::mkdir(iLogDir.c_str(), 0700);
    iEnv.emplace_back("QVX_POWER_IO_CONCURRENT", "2");
    iEnv.emplace_back("KOS_LOG_DIR", iLogDir);
    return iEnv;
  }
  kostest::LiveChild _child;
};

TEST(CachingLogicOnTheConcurrentEngine, StreamsCommittedByOneAreFoundByTheOthersWithTheirBytes)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  Probe a(dir.File("a"));
  a.Start(root);
  EXPECT_EQ("blguard 1", a.Ask("blguard"));
  EXPECT_EQ(0u, a.Ask("bldlid").rfind("bldlid 0 ", 0));
  EXPECT_EQ("blcommit 1000 0", a.Ask("blcommit 1 1 1000"));
  EXPECT_EQ("blfind 1000 1000", a.Ask("blfind 1 1 1000")) << "its own commits, before any switch";
  EXPECT_EQ("blunguard 0", a.Ask("blunguard"));
  EXPECT_EQ(0u, a.Ask("blflush").rfind("blflush ", 0));

  Probe b(dir.File("b")), c(dir.File("c"));
  b.Start(root);
  c.Start(root);
  EXPECT_EQ("blwaitfind 1000 1000", b.Ask("blwaitfind 1 1 1000 240"));
  EXPECT_EQ("blfind 1000 1000", c.Ask("blfind 1 1 1000"));
}

TEST(CachingLogicOnTheConcurrentEngine, ThreadsOfThreeProcessesMixFindsCommitsAndGuards)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  std::vector<std::unique_ptr<Probe>> probes;
  for (const char* name : {"a", "b", "c"}) {
    probes.push_back(std::make_unique<Probe>(dir.File(name)));
    probes.back()->Start(root);
  }
  // All three at once, each with eight threads.
  for (std::size_t i = 0; i < probes.size(); ++i) ASSERT_TRUE(probes[i]->Send("blmix 8 25 " + std::to_string(i + 1)));
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ("blmix 0", probes[i]->Line()) << i;
}

TEST(CachingLogicOnTheConcurrentEngine, ProbeKilledInsideATransactionLeavesNoOrdersAndItsSessionGoes)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  Probe killed(dir.File("killed"));
  killed.Start(root);
  killed.Ask("blguard");
  EXPECT_EQ("blcommit 5 0", killed.Ask("blcommit 2 1 5"));
  killed.Ask("blunguard");
  const std::string session = killed.Ask("blsession 2 1");
  ASSERT_EQ(0u, session.rfind("blsession ", 0)) << session;
  const std::string id = session.substr(10);
  killed.Ask("blguard");
  EXPECT_EQ("blcommit 45 0", killed.Ask("blcommit 2 6 50"));
  Probe other(dir.File("other"));
  other.Start(root);
  EXPECT_EQ("bllsid 0", other.Ask("bllsid " + id)) << "the live process's session id is reserved";
  killed.Kill();

  // The other one goes on within its transaction's time-out.
  EXPECT_EQ("blguard 1", other.Ask("blguard"));
  EXPECT_EQ("blcommit 10 0", other.Ask("blcommit 3 1 10"));
  EXPECT_EQ("blunguard 0", other.Ask("blunguard"));
  other.Ask("blflush");
  EXPECT_EQ("blwaitfind 5 5", other.Ask("blwaitfind 2 1 5 240")) << "what its ended transaction committed";
  EXPECT_EQ("blfind 0 0", other.Ask("blfind 2 6 50")) << "its open transaction's orders never appear";

  Probe later(dir.File("later"));
  later.Start(root);
  // Its start-up releases the dead process's id; a clean carries the release.
  EXPECT_EQ(0u, later.Ask("blflush").rfind("blflush ", 0));
  EXPECT_NE("bllsid 0", later.Ask("bllsid " + id)) << "the dead process's session id is released";
}

TEST(CachingLogicOnTheConcurrentEngine, SharedCacheWhoseCheckTimesOutIsKept)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  std::string streams;
  {
    Probe first(dir.File("first"));
    streams = first.Start(root);
    first.Ask("blguard");
    EXPECT_EQ("blcommit 3 0", first.Ask("blcommit 4 1 3"));
    first.Ask("blunguard");
    first.Ask("blflush");
  }
  ASSERT_FALSE(streams.empty());
  const std::string marker = streams + "/kept";
  std::ofstream(marker) << "saved";
  Probe holder(dir.File("holder"));
  EXPECT_EQ("root 1", holder.Ask("root " + streams));
  EXPECT_EQ("hold 1", holder.Ask("hold GlobalGuard.lck exclusive 100"));
  Probe starting(dir.File("starting"));
  starting.Start(root, true);  // its first transaction waits for the lock too
  EXPECT_TRUE(std::filesystem::exists(marker)) << "nothing removed";
  EXPECT_NE(std::string::npos, kostest::ReadFile(dir.File("starting") + "/error.log").find("QVS_PLMCache_Init_005"));
  holder.Ask("unhold");
  EXPECT_EQ("blfind 3 3", starting.Ask("blfind 4 1 3")) << "the kept cache still serves";
}

}  // namespace
