// Cleaners in several processes: a switch refused while a probe appends,
// two processes asking at once and an idle process after its run, a cleaner
// killed at each step of its run, and the per-file list refusing REMOVE
// orders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KOSQvxCcCleaner.h"
#include "KOSQvxCcCleanerTestUtil.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSFile.h"
#include "KOSTestLiveChild.h"

namespace {

using kostest::CcLockOf;
using kostest::CcOrder;
using kostest::CcUnlockOf;
using kostest::Count;

// Runs cleaners in this process and in probe processes on one cache, to check what the index holds
// when another process appends, asks for a clean or dies at the same time. The fixture starts the
// probes, and Ask exchanges one command for one answer line. Tests append LOCK and UNLOCK orders,
// start a clean here or by command, then read the trace, the cache's counters and its entries. The
// step hook and the probes' "holdat" and "killat" commands stop a run at a named step, which fixes
// the order of events between processes.
std::string Ask(kostest::LiveChild& ioProbe, const std::string& iCommand, int iTimeoutSeconds = 300)
{
  std::string line;
  if (!ioProbe.Send(iCommand) || !ioProbe.ReadLine(line, iTimeoutSeconds)) return "<no answer to " + iCommand + ">";
  return line;
}

class KOSQvxCcCleanerProcesses : public ::testing::Test {
 protected:
  // A probe on the cache, its "PV2" lines in iTrace when given.
  std::unique_ptr<kostest::LiveChild> Probe(const std::string& iTrace = std::string(),
                                            const kostest::EnvChanges& iEnv = {})
  {
    // Probes without a trace file of their own share probes.trace, so a test that counts one
    // probe's lines has to name a file for it.
    kostest::EnvChanges env{{"QVX_POWER_IO_CONCURRENT", "2"}, {"KOS_TRACE_CHANNELS", "PV2"},
                            {"KOS_TRACE_FILE", iTrace.empty() ? _cache.Dir().File("probes.trace") : iTrace}};
    env.insert(env.end(), iEnv.begin(), iEnv.end());
    auto probe = std::make_unique<kostest::LiveChild>(kostest::ProgramBeside("kosqvx_cc_probe"),
                                                      std::vector<std::string>{}, env);
    EXPECT_EQ("root 1", Ask(*probe, "root " + _cache.LayoutDir()));
    EXPECT_EQ("site 0", Ask(*probe, "site " + _cache.Dir().File("cache") + " AW"));
    return probe;
  }
  // One block: LOCK of streams iFirst..iLast (id 1, 10 bytes, each its file).
  void AppendLocks(std::uint32_t iFirst, std::uint32_t iLast)
  {
    // The orders are gathered first and written by one call, so a cleaner reads them together, as
    // in "gave 3 orders".
    KOSQvxCcOrderStream block;
    ASSERT_EQ(S_OK, block.StartOrders());
    for (std::uint32_t s = iFirst; s <= iLast; ++s)
      ASSERT_EQ(S_OK, block.WriteOrder(CcLockOf(s, _cache.File(), {1}, 10).get()));
    KOSWPlxBinaryStream out;
    ASSERT_EQ(S_OK, block.EndOrders(out));
    std::int64_t after = 0;
    // NumLog is read anew for each block, so the append goes to the log that the cache's info
    // names now.
    ASSERT_EQ(S_OK, KOSQvxCcJournalWriter(_cache.Fixed(), _cache.Info().NumLog).WriteJournalsInLogFile(out, after));
  }
  HRESULT Clean()
  {
    // No launcher is involved: the result can be read as soon as Clean returns, and a step hook
    // acts in the middle of this call.
    KOSQvxCcCleaner cleaner(_cache.Fixed(), 1ull << 40, 1);
    cleaner.Clean(1);
    return cleaner.GetResult();
  }

  kostest::CcCache _cache;
  kostest::TraceReader _trace;
};

// Before the switch, once: another process appends a block.
kostest::LiveChild* sAppender = nullptr;
std::string sAppended;

void AppendBeforeSwitch(const char* iStep)
{
  if (std::string(iStep) != "before-switch" || !sAppender) return;
  // Cleared before the command is sent, so the hook acts once. The refused switch leads to a
  // second "before-switch", where another append would refuse the switch again.
  kostest::LiveChild* appender = std::exchange(sAppender, nullptr);
  // Waiting for the answer puts the block in the journal before the cleaner goes on to its switch.
  sAppended = Ask(*appender, "appendlocks 4 5");
}

TEST_F(KOSQvxCcCleanerProcesses, AnAppendBeforeTheSwitchRefusesItOnceAndTheNextCycleIndexesIt)
{
  auto appender = Probe();
  AppendLocks(1, 3);
  sAppender = appender.get();
  KOSQvxCcCleaner::SetStepHookForTest(&AppendBeforeSwitch);
  const HRESULT hr = Clean();
  KOSQvxCcCleaner::SetStepHookForTest(nullptr);
  EXPECT_TRUE(SUCCEEDED(hr)) << hr;
  EXPECT_EQ("appendlocks 0", sAppended);
  const std::string trace = _trace.Next();
  // The first cycle reads streams 1 to 3 and is refused; the second reads just the 2 appended
  // orders and switches.
  EXPECT_EQ(1, Count(trace, "SwitchDone=FALSE")) << trace;
  EXPECT_EQ(1, Count(trace, "SwitchDone=TRUE")) << trace;
  EXPECT_EQ(1, Count(trace, "starting at 0 gave 3 orders")) << trace;
  EXPECT_EQ(1, Count(trace, "gave 2 orders")) << trace;
  EXPECT_EQ(1, _cache.Info().NumSwitch);
  // Five streams of 10 bytes make 50: the repeated cycle neither lost the first block nor counted
  // it twice.
  EXPECT_EQ(50u, _cache.Info().CacheSize);
  for (std::uint32_t s = 1; s <= 5; ++s) EXPECT_EQ("10 L1", _cache.Entry(s)) << s;
}

TEST_F(KOSQvxCcCleanerProcesses, OneOfTwoProcessesRunsAndAnIdleProcessKeepsNoOtherOut)
{
  const std::string traceA = _cache.Dir().File("a.trace"), traceB = _cache.Dir().File("b.trace");
  auto a = Probe(traceA), b = Probe(traceB);
  kostest::TraceReader linesA(traceA), linesB(traceB);
  // 1099511627776 is 1ull << 40, the value that Clean passes in this process.
  EXPECT_EQ("launch 0", Ask(*a, "launch 1099511627776 1"));
  EXPECT_EQ("launch 0", Ask(*b, "launch 1099511627776 1"));
  AppendLocks(1, 2);
  EXPECT_EQ("holding", Ask(*a, "holdat prepared"));
  // The run's thread may answer first.
  ASSERT_TRUE(a->Send("tryclean 0 0"));
  std::string first, second;
  ASSERT_TRUE(a->ReadLine(first, 300));
  ASSERT_TRUE(a->ReadLine(second, 300));
  // Sorting the two lines as text puts "held prepared" before "tryclean 0", whichever was written
  // first.
  if (first > second) std::swap(first, second);
  EXPECT_EQ("held prepared", first);
  EXPECT_EQ("tryclean 0", second);
  // A is still held at "prepared" here, so B's request is sure to meet a run in progress. Its
  // answer is 0 all the same; the trace tells the refusal.
  EXPECT_EQ("tryclean 0", Ask(*b, "tryclean 0 0"));
  EXPECT_EQ(1, Count(linesB.Next(), "ABORTED Light Async"));
  EXPECT_EQ("going", Ask(*a, "go"));
  EXPECT_EQ("idle 1", Ask(*a, "waitidle"));
  EXPECT_EQ(1, Count(linesA.Next(), "STARTED Light Async"));
  EXPECT_EQ(1, _cache.Info().NumSwitch);

  // A stays idle without calling its launcher again: B's run starts.
  AppendLocks(3, 3);
  EXPECT_EQ("tryclean 0", Ask(*b, "tryclean 0 0"));
  EXPECT_EQ("idle 1", Ask(*b, "waitidle"));
  EXPECT_EQ(1, Count(linesB.Next(), "STARTED Light Async"));
  EXPECT_EQ(2, _cache.Info().NumSwitch);
  EXPECT_EQ("10 L1", _cache.Entry(3));
}

// The cases divide at the switch: a run killed before it leaves generation 1 in force, one killed
// after it leaves generation 2.
struct KillStep {
  const char* step;
  bool switched;         // the killed run had switched
  const char* recovery;  // what the next run does first
};

class KOSQvxCcCleanerKilled : public KOSQvxCcCleanerProcesses, public ::testing::WithParamInterface<KillStep> {};

TEST_P(KOSQvxCcCleanerKilled, TheNextRunRecoversAndReadersSeeOneWholeGeneration)
{
  const KillStep& s = GetParam();
  auto reader = Probe();
  // Generation 1 holds streams 1..5 locked; the journal then unlocks 1 and 2
  // and locks 6..8.
  AppendLocks(1, 5);
  ASSERT_TRUE(SUCCEEDED(Clean()));
  ASSERT_EQ(S_OK, _cache.Append({CcUnlockOf(1, 1), CcUnlockOf(2, 1)}));
  AppendLocks(6, 8);
  // Drops the lines of the clean that made generation 1; its SwitchDone=TRUE would spoil the count
  // of 1 below.
  _trace.Next();

  auto cleaner = Probe();
  EXPECT_EQ("armed", Ask(*cleaner, std::string("killat ") + s.step));
  // Sent without Ask because no answer is due: the probe dies inside the clean, so the read below
  // has to fail.
  ASSERT_TRUE(cleaner->Send("clean 1099511627776 1"));
  std::string line;
  EXPECT_FALSE(cleaner->ReadLine(line, 300)) << line;
  // 9 is the number of SIGKILL, so the probe was killed at the step and did not exit by itself.
  EXPECT_EQ(128 + 9, cleaner->Wait());

  // Another process opens one whole generation: the old or the new one.
  EXPECT_EQ(s.switched ? "gen 2 UULLLLLL." : "gen 1 LLLLL....", Ask(*reader, "genread 9"));

  // Stream 9 is new to the journal, so its L below can only come from the recovering run.
  AppendLocks(9, 9);
  ASSERT_TRUE(SUCCEEDED(Clean()));
  const std::string trace = _trace.Next();
  EXPECT_EQ(1, Count(trace, s.recovery)) << trace;
  EXPECT_EQ(1, Count(trace, "SwitchDone=TRUE")) << trace;
  // Every order once: 1 and 2 stay unlocked, nine archives of 10 bytes.
  EXPECT_EQ(std::string("gen ") + (s.switched ? "3" : "2") + " UULLLLLLL", Ask(*reader, "genread 9"));
  EXPECT_EQ(90u, _cache.Info().CacheSize);
  // What either run moved to FilesToRemove has to be gone as well, or each killed cleaner would
  // leave files behind.
  KOSDirectoryReader trash;
  ASSERT_EQ(S_OK, trash.Open(_cache.CacheDir() + "/FilesToRemove"));
  std::string name;
  int entries = 0;
  while (trash.Next(name) == S_OK) entries += name != "." && name != "..";
  EXPECT_EQ(0, entries);
}

// Kills at the first three steps, before the switch, make the next run report [Rest]. After
// "global-moved" and "copy-back" it reports [Remnant], and after "emptying-trash" the Move line is
// expected instead.
INSTANTIATE_TEST_SUITE_P(Steps, KOSQvxCcCleanerKilled,
                         ::testing::Values(KillStep{"prepared", false, "[Rest]"},
                                           KillStep{"index-file", false, "[Rest]"},
                                           KillStep{"tempo-written", false, "[Rest]"},
                                           KillStep{"global-moved", true, "[Remnant]"},
                                           KillStep{"copy-back", true, "[Remnant]"},
                                           KillStep{"emptying-trash", true, "Move of already creating index"}),
                         [](const ::testing::TestParamInfo<KillStep>& iInfo) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, so "global-moved" becomes "globalmoved".
                           std::string name;
                           for (const char* c = iInfo.param.step; *c; ++c)
                             if (*c != '-') name += *c;
                           return name;
                         });

TEST_F(KOSQvxCcCleanerProcesses, ThePerFileListRefusesRemoveOrders)
{
  // QVX_FORCE_PW is set in this probe's environment alone, so the clean has to run there and not
  // through the fixture's Clean.
  auto cleaner = Probe(std::string(), {{"QVX_FORCE_PW", "1"}});
  ASSERT_EQ(S_OK, _cache.Append({CcOrder(new KOSQvxCcRemoveIndexOrder(_cache.File()))}));
  EXPECT_EQ("clean " + std::to_string(static_cast<long>(E_FAIL)) + " 0", Ask(*cleaner, "clean 1099511627776 1"));
  // The count stays 0, so the refusal came before any new generation was put in force.
  EXPECT_EQ(0, _cache.Info().NumSwitch);
}

}  // namespace
