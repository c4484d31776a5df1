// Network statistics over the caching business logic's size table and a
// fixed clock; the switch and the exit clean-up in child processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "KOSAsyncStatsTestHelpers.h"
#include "KOSExitCallback.h"
#include "KOSPlxList.h"
#include "KOSQvsNetworkStats.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSTestCachingLogic.h"
#include "KOSTestProbe.h"

namespace {

using kosasynctest::FixedClock;

// Stamp 1 and type CATPart are part of a stream's identity, so references built here match the
// size table only because both sides use this function.
KOSQvxResourceReference Ref(const char* iPath)
{
  return KOSQvxResourceReference(KOSVVSUrl("vvs", "store", iPath), 1, "CATPart");
}

// Keeps the order of the paths and any duplicates; the order test below relies on both.
KOSPlxList<KOSQvxCioUrlUsageCtx> Contexts(const std::vector<const char*>& iPaths)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
  for (const char* path : iPaths) contexts.Append(new KOSQvxCioUrlUsageLoadingCtx(Ref(path)));
  return contexts;
}

// The caching business logic on a recording engine that knows these sizes.
kostest::CachingLogicOnRecorder& Recorder()
{
  // Built on the first call and never deleted, so no destructor takes it away while exit callbacks
  // still run.
  static auto* recorder = new kostest::CachingLogicOnRecorder([](kostest::RecordingPowerIOCache& ioEngine) {
    // The failing entry carries a size on purpose: if its 5000 bytes were counted, the totals of
    // the tests would show it.
    ioEngine.sizes = {{Ref("/a"), 1048576, S_OK},
                      {Ref("/b"), 1048576, S_OK},
                      {Ref("/small"), 1000, S_OK},
                      {Ref("/broken"), 5000, E_FAIL}};
  });
  return *recorder;
}

KOSQvxPowerIOCachingBusinessLogic& Cache() { return Recorder().Logic(); }

// Lasts until the next Restart, which SetUp calls.
void MakeCacheInaccessible() { KOSQvxPowerIOCachingBusinessLogicAccess::Shutdown(Cache()); }

class KOSQvsNetworkStatsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Recorder().Restart();
  }
};

TEST_F(KOSQvsNetworkStatsTest, CachingLogicSizes)
{
  // Start values that no successful call returns, so the checks below prove that both outputs were
  // written.
  long long size = -1;
  unsigned char exact = 0;
  EXPECT_EQ(Cache().GetSizeOfStreamByte(Ref("/a"), size, exact), S_OK);
  EXPECT_EQ(size, 1048576);
  EXPECT_EQ(exact, 1);
  // An unknown stream is not a failure: S_FALSE passes a SUCCEEDED test, and the size is set to 0.
  EXPECT_EQ(Cache().GetSizeOfStreamByte(Ref("/missing"), size, exact), S_FALSE);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(Cache().GetSizeOfStreamByte(Ref("/broken"), size, exact), E_FAIL);
  // Another stamp or late type is another stream.
  EXPECT_EQ(Cache().GetSizeOfStreamByte(KOSQvxResourceReference(KOSVVSUrl("vvs", "store", "/a"), 2, "CATPart"), size,
                                        exact),
            S_FALSE);
  MakeCacheInaccessible();
  // A marker value: once the logic is shut down, the call must leave the output as it was.
  size = 7;
  EXPECT_EQ(Cache().GetSizeOfStreamByte(Ref("/a"), size, exact), static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(size, 7);
  // Shutting the logic down does not unregister it as the engine.
  EXPECT_EQ(KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine(), &Cache());
}

// Each row plays its reports on new statistics, then compares the average and the list. The
// average is the sum of bytes times 1000 over the sum of milliseconds, or -1 when no time was
// measured.
TEST_F(KOSQvsNetworkStatsTest, Measures)
{
  // The rows need three different ids; unknown is never started.
  const KOSUuid first, second, unknown;
  struct Row {
    const char* name;
    std::function<void(KOSQvsNetworkStats&, FixedClock&)> reports;
    std::int64_t average;
    std::vector<std::pair<std::uint32_t, std::int64_t>> records;  // elapsed ms, bytes
  } rows[] = {
      {"2 MiB over 1,000 ms",
       [&](KOSQvsNetworkStats& s, FixedClock& clock) {
         // 1048576 + 1048576 = 2097152 bytes, from second 1 to second 2, give 2097152 bytes per
         // second.
         s.OnDownloadRequestStart(first, Contexts({"/a", "/b"}));
         clock.Set(2);
         s.OnDownloadRequestEnd(first, false);
       },
       2097152, {{1000, 2097152}}},
      {"10.900000 s to 11.100000 s is 200 ms",
       [&](KOSQvsNetworkStats& s, FixedClock& clock) {
         // The microseconds go down while the seconds go up: 1,000,000 - 800,000 = 200,000
         // microseconds, or 200 ms. 1000 bytes * 1000 / 200 gives 5000.
         clock.Set(10, 900000);
         s.OnDownloadRequestStart(first, Contexts({"/small"}));
         clock.Set(11, 100000);
         s.OnDownloadRequestEnd(first, false);
       },
       5000, {{200, 1000}}},
      {"a failed lone record is dropped",
       [&](KOSQvsNetworkStats& s, FixedClock& clock) {
         s.OnDownloadRequestStart(first, Contexts({"/a"}));
         clock.Set(2);
         // The true marks the download as failed, which removes its record instead of leaving one
         // with zeros.
         s.OnDownloadRequestEnd(first, true);
       },
       -1, {}},
      {"streams not in the cache count with no time, so the average stays",
       [&](KOSQvsNetworkStats& s, FixedClock& clock) {
         s.OnDownloadRequestStart(first, Contexts({"/small"}));
         s.OnDownloadRequestStart(second, Contexts({"/missing", "/other"}));
         clock.Set(2);
         s.OnDownloadRequestEnd(first, false);
         clock.Set(2, 500000);
         // 1500 ms have passed for the second request, but no stream of it has a known size.
         // Counting that time would lower the average to 1000 * 1000 / 2500 = 400.
         s.OnDownloadRequestEnd(second, false);
       },
       1000, {{1000, 1000}, {0, 0}}},
      {"a size that fails adds nothing",
       [&](KOSQvsNetworkStats& s, FixedClock& clock) {
         // One known size is enough to keep the time: 1000 bytes over 2000 ms give 500. With the
         // failed 5000 bytes it would be 3000.
         s.OnDownloadRequestStart(first, Contexts({"/broken", "/small"}));
         clock.Set(3);
         s.OnDownloadRequestEnd(first, false);
       },
       500, {{2000, 1000}}},
      {"no size at all while the cache is not accessible",
       [&](KOSQvsNetworkStats& s, FixedClock& clock) {
         // The stream is in the size table, but no size can be read, so the record ends with no
         // bytes and no time.
         MakeCacheInaccessible();
         s.OnDownloadRequestStart(first, Contexts({"/a"}));
         clock.Set(3);
         s.OnDownloadRequestEnd(first, false);
       },
       -1, {{0, 0}}},
      {"an end with no time passed counts nothing",
       [&](KOSQvsNetworkStats& s, FixedClock&) {
         s.OnDownloadRequestStart(first, Contexts({"/a"}));
         // The clock has not moved, so the 1048576 bytes are left out too; bytes without time
         // would distort the average.
         s.OnDownloadRequestEnd(first, false);
       },
       -1, {{0, 0}}},
      {"running records and unknown ids count nothing",
       [&](KOSQvsNetworkStats& s, FixedClock& clock) {
         s.OnDownloadRequestStart(first, Contexts({"/small"}));
         s.OnDownloadRequestStart(second, Contexts({"/a"}));
         clock.Set(2);
         s.OnDownloadRequestEnd(first, false);
         // Although reported as failed, an id that was never started removes nothing: the second
         // request stays in the list, still running with zeros.
         s.OnDownloadRequestEnd(unknown, true);
       },
       1000, {{1000, 1000}, {0, 0}}},
      {"uploads are not measured",
       [&](KOSQvsNetworkStats& s, FixedClock& clock) {
         s.OnUploadRequestStart(first, Contexts({"/a"}));
         clock.Set(2);
         // The upload goes through a full start and end and still leaves the download list empty.
         s.OnUploadRequestEnd(first, false);
       },
       -1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework calls this once per test, not per row. One row shuts the cache down, and later
    // rows need its sizes again.
    SetUp();
    FixedClock clock(1);
    KOSQvsNetworkStats stats;
    row.reports(stats, clock);
    EXPECT_EQ(stats.GetDownloadAverageSpeed(), row.average);
    // Held to the same number as the download getter, though only downloads leave records.
    EXPECT_EQ(stats.GetUploadAverageSpeed(), row.average);
    std::vector<std::pair<std::uint32_t, std::int64_t>> records;
    for (const KOSQvsNetworkTransactionStats& r : stats.GetDownloadRecords()) records.emplace_back(r.elapsedMs, r.bytes);
    EXPECT_EQ(records, row.records);
  }
}

TEST_F(KOSQvsNetworkStatsTest, RecordsHoldTheReferencesInOrderFromTheirStart)
{
  FixedClock clock(10, 900000);
  KOSQvsNetworkStats stats;
  const KOSUuid id;
  // The same path twice, to show that references are neither merged nor sorted.
  stats.OnDownloadRequestStart(id, Contexts({"/b", "/a", "/b"}));
  const auto records = stats.GetDownloadRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].requestId, id);
  EXPECT_EQ(records[0].start.tv_sec, 10);
  EXPECT_EQ(records[0].start.tv_usec, 900000);
  ASSERT_EQ(records[0].references.Size(), 3);
  // KOSPlxList counts from 1, while the vector of records counts from 0.
  EXPECT_EQ(records[0].references[1].GetVVSUrl().GetPath(), KOSUnicodeString("/b"));
  EXPECT_EQ(records[0].references[2].GetVVSUrl().GetPath(), KOSUnicodeString("/a"));
  EXPECT_EQ(records[0].references[3].GetVVSUrl().GetPath(), KOSUnicodeString("/b"));

  // A copy carries the records and the averages; Clear keeps the averages.
  clock.Set(11, 900000);
  stats.OnDownloadRequestEnd(id, false);
  KOSQvsNetworkStats copy(stats);
  EXPECT_EQ(copy.GetDownloadRecords().size(), 1u);
  // Three references of 1048576 bytes in 1 s: the repeated path is counted twice.
  EXPECT_EQ(copy.GetDownloadAverageSpeed(), 3145728);
  copy.Clear();
  EXPECT_EQ(copy.GetDownloadRecords().size(), 0u);
  EXPECT_EQ(copy.GetDownloadAverageSpeed(), 3145728);
  // An end for an unknown id only recomputes.
  copy.OnDownloadRequestEnd(KOSUuid(), false);
  EXPECT_EQ(copy.GetDownloadAverageSpeed(), -1);
  // Assignment brings back both list and average, which also shows that clearing the copy left the
  // source alone.
  copy = stats;
  EXPECT_EQ(copy.GetDownloadAverageSpeed(), 3145728);
  EXPECT_EQ(copy.GetDownloadRecords().size(), 1u);
}

TEST_F(KOSQvsNetworkStatsTest, KeepsTheFiftyNewest)
{
  FixedClock clock(1);
  KOSQvsNetworkStats stats;
  std::vector<KOSUuid> ids(60);
  // Starts alone do not trim the list, so all 60 running records are still there.
  for (const KOSUuid& id : ids) stats.OnDownloadRequestStart(id, Contexts({"/small"}));
  EXPECT_EQ(stats.GetDownloadRecords().size(), 60u);
  clock.Set(2);
  // An end cuts the list to 50 by dropping the oldest ten, so record i is ids[i + 10] and the last
  // one is ids[59], the request just ended.
  stats.OnDownloadRequestEnd(ids[59], false);
  const auto records = stats.GetDownloadRecords();
  ASSERT_EQ(records.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(records[i].requestId, ids[i + 10]);
  EXPECT_EQ(records[49].elapsedMs, 1000u);
  // Only the ended record has bytes and time; the 49 still running add nothing.
  EXPECT_EQ(stats.GetDownloadAverageSpeed(), 1000);
  // The oldest are gone: their ends change nothing.
  stats.OnDownloadRequestEnd(ids[0], false);
  EXPECT_EQ(stats.GetDownloadRecords().size(), 50u);
}

TEST_F(KOSQvsNetworkStatsTest, ClockGoingBackIsLoggedAndCountsNothing)
{
  const std::string logged = "QVSSTATISTICS: Unexpected network transaction stats computation. Ignoring it";
  FixedClock clock(100, 500);
  KOSQvsNetworkStats stats;
  const KOSUuid id;
  stats.OnDownloadRequestStart(id, Contexts({"/a"}));
  // One microsecond back is enough. In whole milliseconds the difference would vanish and look
  // like an end with no time passed.
  clock.Set(100, 499);
  stats.OnDownloadRequestEnd(id, false);
  EXPECT_EQ(kosasynctest::ErrorLogLinesEndingWith(logged), 1);
  // Unlike a failed download, the record stays, with zeros.
  ASSERT_EQ(stats.GetDownloadRecords().size(), 1u);
  EXPECT_EQ(stats.GetDownloadRecords()[0].elapsedMs, 0u);
  EXPECT_EQ(stats.GetDownloadRecords()[0].bytes, 0);
  EXPECT_EQ(stats.GetDownloadAverageSpeed(), -1);
}

// Child side of the tests below: the switch case, or what Clear left at exit.

int PrintRecordsAtExit(int)
{
  std::printf("records at exit: %zu\n", KOSQvsNetworkStats::Get().GetDownloadRecords().size());
  // Flushed at once, since the process is already on its way out and the parent searches this
  // output.
  std::fflush(stdout);
  return 0;
}

TEST(KOSQvsNetworkStats, SwitchTurnsReportsOff)
{
  // Without the variable this is the parent, which runs this one test again in a child process
  // that has it set.
  if (!std::getenv("NO_QVS_NETWORKS_STATS")) {
    const auto run = kostest::RunProbe(kostest::ProgramBeside("kosasync_statistics_tests"),
                                       {"--gtest_filter=KOSQvsNetworkStats.SwitchTurnsReportsOff"},
                                       {{"NO_QVS_NETWORKS_STATS", ""}});
    EXPECT_TRUE(run.Exited(0)) << run.Describe();
    // The exit code alone would also be 0 if the filter matched no test.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    return;
  }
  // Gives the stream a known size, so the empty result below comes from the switch and not from a
  // missing cache.
  Recorder();
  FixedClock clock(1);
  KOSQvsNetworkStats& stats = KOSQvsNetworkStats::Get();
  const KOSUuid id;
  stats.OnDownloadRequestStart(id, Contexts({"/a"}));
  clock.Set(2);
  stats.OnDownloadRequestEnd(id, false);
  EXPECT_EQ(stats.GetDownloadRecords().size(), 0u);
  EXPECT_EQ(stats.GetDownloadAverageSpeed(), -1);
}

TEST(KOSQvsNetworkStats, OneInstanceClearedAtExit)
{
  if (!std::getenv("KOSASYNC_STATS_EXIT_CHILD")) {
    // The switch is taken out of the child's environment, as with it the two starts below would
    // leave no records.
    const auto run = kostest::RunProbe(kostest::ProgramBeside("kosasync_statistics_tests"),
                                       {"--gtest_filter=KOSQvsNetworkStats.OneInstanceClearedAtExit"},
                                       {{"KOSASYNC_STATS_EXIT_CHILD", "1"}, {"NO_QVS_NETWORKS_STATS", std::nullopt}});
    EXPECT_TRUE(run.Exited(0)) << run.Describe();
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("records at exit: 0\n"), std::string::npos) << run.out;
    return;
  }
  KOSQvsNetworkStats& stats = KOSQvsNetworkStats::Get();
  EXPECT_EQ(&KOSQvsNetworkStats::Get(), &stats);
  EXPECT_EQ(stats.GetDownloadAverageSpeed(), -1);
  // Priority 4 runs after the statistics' own clean-up (3).
  hlm::internal::v1::exit_callback(&PrintRecordsAtExit, 4);
  // Never ended, so both records are still running when the process exits.
  stats.OnDownloadRequestStart(KOSUuid(), Contexts({"/a", "/b"}));
  stats.OnDownloadRequestStart(KOSUuid(), Contexts({"/a"}));
  // Two records here make the zero printed at exit proof of the clean-up.
  EXPECT_EQ(stats.GetDownloadRecords().size(), 2u);
}

}  // namespace
