// The concurrent engine in several processes on one root: two creators at
// once, a creator killed at each step, the first replay while another
// process appends, and a process killed inside a transaction.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "HLMSysNetwork.h"
#include "KOSQvxCcDirPathsVariable.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcOrdersTestUtil.h"
#include "KOSQvxCcProbeTestUtil.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSTestTempDir.h"

namespace {

using kostest::CcStreamId;

using Probe = kostest::CcProbe;

// Its absence is how the tests see an unfinished creation: the file is missing while the creator
// is paused at "init-index" and after a kill at each of the four tested points.
std::string InfoPath(const std::string& iRoot) { return iRoot + "/ConcurrentStreamCache/CacheGlobalInformations.txt"; }

// The orders of the whole blocks of journal 0.
class Orders final : public KOSQvxCcJournalSink {
 public:
  // The whole read happens in the constructor, so the object is a snapshot: blocks appended later
  // need a new Orders. The members have their initial values before the body runs, so the
  // callbacks can fill them. Check result first, since empty sets alone do not tell a failed read
  // from a journal without such orders.
  explicit Orders(const std::string& iRoot) : KOSQvxCcJournalSink(true)
  {
    std::int64_t position = 0;
    result = KOSQvxCcReadJournal(KOSUnicodeString(iRoot + "/ConcurrentStreamCache/CumulLog_0.log"), position, *this);
  }
  HRESULT OnOrder(KOSQvxCcIndexOrder* ioOrder, int) override
  {
    // An order that is neither a LOCK nor an LSID order is passed over. Streams go into a set, so
    // a stream locked several times counts once.
    if (KOSQvxCcLockIndexOrder* lock = ioOrder->AsLock()) streams.insert(lock->GetStreamId());
    // The LSID orders are kept in journal order, so back() is the latest one, and they are held by
    // smart pointers because the tests look at them after the read has returned.
    if (KOSQvxCcLockUnlockLsidOrder* lsid = ioOrder->AsLsid()) lsids.emplace_back(ioOrder);
    return S_OK;
  }
  // The reader's own result is handed back unchanged, so this sink neither hides nor adds a
  // failure.
  HRESULT OnEnd(HRESULT iResult) override { return iResult; }
  HRESULT result = E_FAIL;
  std::set<KOSQvxStreamId> streams;
  std::vector<KOSPlxSR<KOSQvxCcIndexOrder>> lsids;
};

// One process is stopped in the middle of the creation while a second one tries the same root. The
// second must come up without creating anything, then join the generation that the first one
// finishes.
TEST(KOSQvxCcEngineProcesses, TwoCreatorsAtOnceMakeOneFirstGenerationAndBothWork)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  Probe creator(dir.File("log1")), other(dir.File("log2"));
  // The pause point is set before "engine" because the creation runs inside that command.
  ASSERT_EQ("pausing", creator.Ask("pauseat init-index"));
  // Send does not wait for an answer, which Ask would do: the "engine" answer comes only after
  // "go", and the next line from the creator is its pause message.
  ASSERT_TRUE(creator.Send("engine " + root));
  ASSERT_EQ("paused init-index", creator.Line());
  // The creator holds "GlobalGuard.lck" exclusive: the other gives up after 100 ms.
  EXPECT_EQ("engine 1", other.Ask("engine " + root));
  // The failed lock is logged, yet the engine has answered 1 above: a creation left to another
  // process does not make the engine unusable.
  EXPECT_NE(std::string::npos, other.ErrorLog().find("QVS_PIO2_0")) << other.ErrorLog();
  EXPECT_NE(std::string::npos, other.ErrorLog().find("Initial lock for dir creation has failed (lasterrno:"));
  EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(InfoPath(root))));
  // The second process is asked to start while the creation is still paused, and only then is the
  // creator let go. Its answer is read later, because it cannot be expected before the creator has
  // gone on.
  ASSERT_TRUE(other.Send("start"));
  ASSERT_TRUE(creator.Send("go"));
  EXPECT_EQ("engine 1", creator.Line());
  EXPECT_EQ("start 0 1", other.Line()) << "the other finds the file at its first transaction";
  // Both processes are now inside a transaction, as neither has ended its own yet. This works
  // because a transaction holds the global lock shared, not exclusive.
  EXPECT_EQ("start 0 1", creator.Ask("start 300"));
  ASSERT_EQ("site 0", creator.Ask("site " + dir.path() + " AW"));
  ASSERT_EQ("site 0", other.Ask("site " + dir.path() + " AW"));
  // Each process records its own stream, (1, 1) or (2, 2), so the journal shows whose block
  // arrived.
  EXPECT_EQ("record 0", creator.Ask("record 1 1"));
  EXPECT_EQ("record 0", other.Ask("record 2 2"));
  EXPECT_EQ("end 0 0", creator.Ask("end"));
  EXPECT_EQ("end 0 0", other.Ask("end"));
  EXPECT_EQ(std::string::npos, creator.ErrorLog().find("QVS_PIO2_0"));
  for (const char* path : {"CumulLog_0.log", "IndexAndJournals0/Index/PrimaryIndex",
                           "IndexAndJournals0/Index/SecondaryIndex"})
    EXPECT_TRUE(KOSQvxCcFileExists(KOSUnicodeString(root + "/ConcurrentStreamCache/" + path))) << path;
  // Read after both ends, since the orders reach the journal when the transactions close. Finding
  // both streams in journal 0 shows that the two processes share one generation.
  const Orders orders(root);
  EXPECT_EQ(S_OK, orders.result);
  EXPECT_EQ((std::set<KOSQvxStreamId>{CcStreamId(1, 1), CcStreamId(2, 2)}), orders.streams);
}

// The creation is cut at four successive points, each on a fresh root, and a second process must
// then complete whatever was left and run a normal transaction on it.
TEST(KOSQvxCcEngineProcesses, ACreatorKilledBeforeItsLastFileLeavesARootTheNextCompletes)
{
  for (const char* point : {"init-generation", "init-journal", "init-index", "init-tempo"}) {
    SCOPED_TRACE(point);
    kostest::TempDir dir;
    const std::string root = dir.File("root");
    {
      Probe creator(dir.File("log1"));
      // Armed before the engine is created, for the same reason as a pause point. The "engine"
      // command is then sent without waiting, because a killed process gives no answer.
      ASSERT_EQ("armed", creator.Ask(std::string("killat ") + point));
      ASSERT_TRUE(creator.Send("engine " + root));
      // A process ended by a signal is reported as 128 plus the signal number, so SIGKILL, which
      // is 9, gives 137. This also proves that the point was reached: a creator that ran to its
      // end would report something else.
      EXPECT_EQ(128 + SIGKILL, creator.Wait());
    }
    // This holds even for "init-tempo", the last point: the content is prepared under the name
    // with "Tempo" added, and the real name appears only by the final move.
    EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(InfoPath(root))));
    Probe next(dir.File("log2"));
    EXPECT_EQ("engine 1", next.Ask("engine " + root));
    EXPECT_EQ("start 0 1", next.Ask("start 300"));
    ASSERT_EQ("site 0", next.Ask("site " + dir.path() + " AW"));
    EXPECT_EQ("record 0", next.Ask("record 3 3"));
    EXPECT_EQ("end 0 0", next.Ask("end"));
    EXPECT_TRUE(KOSQvxCcFileExists(KOSUnicodeString(InfoPath(root))));
    EXPECT_FALSE(KOSQvxCcFileExists(KOSUnicodeString(InfoPath(root) + "Tempo")));
    // Exactly one stream, (3, 3): the journal left by the dead creator is usable and brings no
    // order of its own.
    EXPECT_EQ(1u, Orders(root).streams.size());
  }
}

// The reader's first transaction has to replay the journal while half a block is on disk. It must
// wait for the writer and then see the block whole, not fail on the half.
TEST(KOSQvxCcEngineProcesses, TheFirstReplaySucceedsWhileAnotherProcessAppendsABlock)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  Probe reader(dir.File("log1")), writer(dir.File("log2"));
  // The reader's engine comes first so that the generation and its journal exist when the writer
  // appends.
  ASSERT_EQ("engine 1", reader.Ask("engine " + root));
  ASSERT_EQ("root 1", writer.Ask("root " + root));
  ASSERT_EQ("pausing", writer.Ask("pauseat append-half"));
  ASSERT_TRUE(writer.Send("append 1 7 3"));
  ASSERT_EQ("paused append-half", writer.Line());  // half the block written, "LogGuard.lck" held
  // With "steps" the reader reports when it begins to wait. Without that line the writer could be
  // released too early, and the replay would find a finished block without the two ever having
  // overlapped.
  ASSERT_EQ("announcing", reader.Ask("steps"));
  ASSERT_TRUE(reader.Send("start 300"));
  ASSERT_EQ("at replay-wait", reader.Line());
  ASSERT_TRUE(writer.Send("go"));
  // Only the beginning of the answer is compared; what follows the result is left open.
  EXPECT_EQ(0u, writer.Line().find("append 0 "));
  EXPECT_EQ("start 0 1", reader.Line()) << reader.ErrorLog();
  EXPECT_EQ("memory 1 0 0", reader.Ask("memory")) << "the writer's whole block was replayed";
  EXPECT_EQ("end 0 0", reader.Ask("end"));
  // This is the code logged when a replay fails the first transaction, so its absence shows that
  // the half block was not taken for damage.
  EXPECT_EQ(std::string::npos, reader.ErrorLog().find("QVS_PIO2_4"));
}

// The victim closes one transaction with stream (1, 2) and is killed inside a second one holding
// (5, 5). The next process must keep the first, lose the second and release the victim's session;
// a clean must then remove the session from the files.
TEST(KOSQvxCcEngineProcesses, AProcessKilledInATransactionLosesItsOpenBlockAndItsSessionIsReleased)
{
  kostest::TempDir dir;
  const std::string root = dir.File("root");
  const KOSUnicodeString host = HLMSysNetworkInfo::GetDefaultHostName();
  ASSERT_FALSE(host.IsEmpty());
  auto victim = std::make_unique<Probe>(dir.File("log1"));
  ASSERT_EQ("site 0", victim->Ask("site " + dir.path() + " AW"));
  ASSERT_EQ("engine 1", victim->Ask("engine " + root));
  ASSERT_EQ("start 0 1", victim->Ask("start 300"));
  // Asked for inside the transaction, because reserving a lock id fails outside one. The answer
  // begins with "session 0 ", ten characters, so substr(10) leaves the id alone.
  const std::string session = victim->Ask("session");
  ASSERT_EQ(0u, session.find("session 0 ")) << session;
  const std::string sessionId = session.substr(10);
  ASSERT_EQ("record 0", victim->Ask("record 1 2"));
  ASSERT_EQ("end 0 0", victim->Ask("end"));
  // Taken while the victim still exists, as the Probe object is gone when the pid is compared.
  const int victimPid = victim->Pid();
  {
    // Its session id as the cleaner indexes it: the host file of the generation.
    KOSQvxCcDirPathsFixed* fixed = nullptr;
    ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(root), fixed));
    KOSQvxCcDirPathsVariable generation;
    generation.Init(fixed, 0);
    KOSPlxArray<int> pids;
    // The two arrays run in parallel: the pid at a position belongs to the session id at the same
    // position.
    pids.Append(victimPid);
    KOSPlxArray<KOSUuid> ids;
    ids.Append(KOSUuid(sessionId.c_str()));
    ASSERT_EQ(S_OK, generation.WriteProcessLsIds(host, pids, ids, false));
    fixed->Release();
  }
  ASSERT_EQ("start 0 1", victim->Ask("start 300"));
  ASSERT_EQ("record 0", victim->Ask("record 5 5"));
  // The transaction is still open here, so the order for (5, 5) exists only in the victim's memory
  // and dies with it.
  EXPECT_EQ(128 + SIGKILL, victim->Kill());
  victim.reset();

  Probe next(dir.File("log2"));
  ASSERT_EQ("site 0", next.Ask("site " + dir.path() + " AW"));
  ASSERT_EQ("engine 1", next.Ask("engine " + root));
  EXPECT_EQ("start 0 1", next.Ask("start 0")) << "the dead process holds no lock";
  EXPECT_EQ("lsid 0", next.Ask("lsid " + sessionId)) << "released at the first transaction";
  EXPECT_EQ("end 0 0", next.Ask("end"));

  // Built after the end above, because the release order reaches the journal with that
  // transaction's block.
  const Orders orders(root);
  EXPECT_EQ(S_OK, orders.result);
  EXPECT_TRUE(orders.streams.count(CcStreamId(1, 2)));
  EXPECT_FALSE(orders.streams.count(CcStreamId(5, 5))) << "the open block was lost with its process";
  // One reservation by the victim and one release by the next process, which asked for no session
  // of its own.
  ASSERT_EQ(2u, orders.lsids.size());
  KOSQvxCcLockUnlockLsidOrder* release = orders.lsids.back()->AsLsid();
  EXPECT_FALSE(release->IsLock());
  EXPECT_EQ(KOSUuid(sessionId.c_str()), release->GetLsid());
  // The release carries the host and pid of the dead owner, not those of the process that wrote
  // it.
  KOSUnicodeString releasedHost;
  int releasedPid = 0;
  EXPECT_TRUE(release->GetHostAndPid(releasedHost, releasedPid));
  EXPECT_EQ(host, releasedHost);
  EXPECT_EQ(victimPid, releasedPid);

  // The next clean drops the pair from the host file and unlocks its stream.
  EXPECT_EQ("trystart 0", next.Ask("trystart 1 0 -1", 300));
  KOSQvxCcDirPathsFixed* fixed = nullptr;
  ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(root), fixed));
  KOSQvxCcIndexGlobalInfo info;
  ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::GetGlobalInformation(fixed, info));
  // A number above 0 proves that the clean switched generations. The checks below must use this
  // number, because generation 0 is the old state.
  EXPECT_GT(info.NumSwitch, 0) << next.Trace();
  KOSQvxCcDirPathsVariable generation;
  generation.Init(fixed, info.NumSwitch);
  KOSPlxArray<int> pids;
  KOSPlxArray<KOSUuid> ids;
  bool existed = false;
  EXPECT_EQ(S_OK, generation.ReadProcessLsIds(host, pids, ids, existed));
  EXPECT_EQ(0, pids.Locate(victimPid)) << "the dead process's pair is gone";
  KOSQvxCcTagdbMgr index;
  ASSERT_EQ(S_OK, index.Open(generation.GetIndexDirPath()));
  KOSQvxCcStreamEntry entry;
  ASSERT_EQ(S_OK, index.GetUrlInfos(CcStreamId(1, 2), entry)) << "an unlocked stream stays indexed until evicted";
  // Without this check an entry with no urls would let the loop below pass without testing
  // anything.
  ASSERT_FALSE(entry.GetUrlInfos().IsEmpty());
  for (const KOSQvxCcUrlInfo& url : entry.GetUrlInfos())
    EXPECT_EQ(0, url.GetLockIds().Locate(KOSUuid(sessionId.c_str()))) << "still held by the dead session";
  EXPECT_FALSE(index.IsLockIdReserved(KOSUuid(sessionId.c_str()), false));
  index.CommitAndClose();
  fixed->Release();
}

}  // namespace

namespace {

// One row of the decision table. Each row gets its own root and process, since the environment is
// given at launch and the first request is special once per process.
struct CleanerCase {
  const char* name;
  kostest::EnvChanges env;
  // The first request in a process starts the cleaner whatever the other conditions are, so rows
  // about a later condition must use it up first.
  bool afterFirst;         // the process's first request is made before
  const char* setUp;       // a file made in generation 0 first, or a global CacheSize ("size")
  std::string command;
  std::string answer;
  const char* reason;      // the trace's reason, or null when nothing starts
};

TEST(KOSQvxCcEngineProcesses, TryStartCleanerDecidesFromItsCaseInOrder)
{
  const std::string kFail = std::to_string(static_cast<long>(E_FAIL));
  // In the size rows a limit of 1 becomes 1024, and 1000000 exceeds it; NotTestCleanSize turns the
  // same figures into no start. A log of 100 exceeds a limit of 10, while strategy 2 starts with a
  // log of only 5, although the trace still prints the comparison with 1048576.
  const CleanerCase cases[] = {
      {"inhibited", {}, false, nullptr, "inhibit 1", "inhibited", nullptr},
      {"synchronous while holding", {}, false, nullptr, "start 300", "start 0 1", nullptr},
      {"DontCleanPIOV2", {{"DontCleanPIOV2", ""}}, false, nullptr, "end 0 1", "end 0 0", nullptr},
      {"first end", {}, false, nullptr, "end 0 1", "end 0 0", "because first end transaction"},
      {"clean-all", {}, true, nullptr, "trystart 0 1 -1", "trystart 0", "because caller requires it with CleanAll"},
      {"CacheUrlsToDel", {}, true, "CacheUrlsToDel", "trystart 0 0 -1", "trystart 0", "because it exists"},
      {"GetMaxLogSize", {{"GetMaxLogSize", "10"}}, true, nullptr, "trystart 0 0 100", "trystart 0",
       "because log size: 100 > maxLogSize: 10"},
      {"strategy 2", {{"QVX_POWER_IO_STRATEGY", "2"}}, true, nullptr, "trystart 0 0 5", "trystart 0",
       "because log size: 5 > maxLogSize: 1048576"},
      {"size over the limit", {{"QVX_POWER_IO_SIZE_CACHE", "1"}}, true, "size", "trystart 0 0 -1", "trystart 0",
       "because cache is big 1000000 > maxCacheSize: 1024"},
      {"NotTestCleanSize", {{"QVX_POWER_IO_SIZE_CACHE", "1"}, {"NotTestCleanSize", ""}}, true, "size",
       "trystart 0 0 -1", "trystart 1", nullptr},
      {"nothing to do", {}, true, nullptr, "trystart 0 0 100", "trystart 1", nullptr},
  };
  for (const CleanerCase& c : cases) {
    SCOPED_TRACE(c.name);
    kostest::TempDir dir;
    const std::string root = dir.File("root");
    Probe probe(dir.File("log"), c.env);
    ASSERT_EQ("engine 1", probe.Ask("engine " + root));
    // Written after the engine has made its own file, which would otherwise replace the size with
    // 0, and before the process's first transaction.
    if (c.setUp && std::string(c.setUp) == "size") {
      KOSQvxCcDirPathsFixed* fixed = nullptr;
      ASSERT_EQ(S_OK, KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(root), fixed));
      KOSQvxCcIndexGlobalInfo info;
      info.CacheSize = 1000000;
      ASSERT_EQ(S_OK, KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(fixed->GetGlobalInformationPath(), info));
      fixed->Release();
    }
    if (std::string(c.name) != "inhibited") ASSERT_EQ("start 0 1", probe.Ask("start 300"));
    // This request is made while the transaction is open, so it is checked here and the rest of
    // the loop is skipped. It must fail without any launch line in the trace.
    if (std::string(c.name) == "synchronous while holding") {
      EXPECT_EQ("trystart " + kFail, probe.Ask("trystart 1 0 -1"));
      EXPECT_EQ(std::string::npos, probe.Trace().find("Try Launch clean"));
      continue;
    }
    // Rows whose command is itself an "end" keep the transaction open for it; the others close it
    // here. rfind with position 0 tests only the beginning of the string.
    if (std::string(c.name) != "inhibited" && c.command.rfind("end", 0) != 0) ASSERT_EQ("end 0 0", probe.Ask("end"));
    if (c.afterFirst) {
      ASSERT_EQ("trystart 0", probe.Ask("trystart 0 0 -1"));
      ASSERT_NE(std::string::npos, probe.Trace().find("Try Launch clean because first end transaction"));
    }
    // Made after the first request, so that the request under test is the one that meets the file.
    if (c.setUp && std::string(c.setUp) == "CacheUrlsToDel")
      ASSERT_TRUE(kostest::WriteFile(root + "/ConcurrentStreamCache/IndexAndJournals0/CacheUrlsToDel", ""));
    // The trace accumulates, and the first request has already left a launch line in it. Only the
    // text added after this length belongs to the row's command.
    const std::size_t before = probe.Trace().size();
    EXPECT_EQ(c.answer, probe.Ask(c.command));
    // The command of this row only sets the inhibition, so the request itself follows here; it
    // answers 1, as when there is nothing to do.
    if (std::string(c.name) == "inhibited") EXPECT_EQ("trystart 1", probe.Ask("trystart 0 0 -1"));
    const std::string added = probe.Trace().substr(before);
    if (c.reason) {
      EXPECT_NE(std::string::npos, added.find(std::string("Try Launch clean ") + c.reason)) << added;
    } else {
      EXPECT_EQ(std::string::npos, added.find("Try Launch clean")) << added;
    }
  }
}

}  // namespace
