// Download threads reporting at once while another thread reads the average.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KOSPlxList.h"
#include "KOSQvsNetworkStats.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSTestCachingLogic.h"

namespace {

TEST(KOSQvsNetworkStatsThreads, ConcurrentReportsKeepListAndAverageConsistent)
{
  const KOSQvxResourceReference ref(KOSVVSUrl("vvs", "store", "/s"), 1, "CATPart");
  kostest::CachingLogicOnRecorder cache(
      [&](kostest::RecordingPowerIOCache& ioEngine) { ioEngine.sizes = {{ref, 4096, S_OK}}; });
  KOSQvsNetworkStats& stats = KOSQvsNetworkStats::Get();
  // The instance is shared by the whole process, so records of earlier tests may still be in it.
  stats.Clear();

  constexpr int kThreads = 8;
  constexpr int kRequests = 200;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::int64_t average = stats.GetDownloadAverageSpeed();
      // 4096 bytes per request and at least 1 ms for a measured one.
      if (average < -1 || average > 4096 * 1000) badReads.fetch_add(1);
      // An end leaves at most 50 records, and each of the 8 reporters can have one more started
      // since, which makes 58.
      if (stats.GetDownloadRecords().size() > 50u + kThreads) badReads.fetch_add(1);
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const KOSUuid id;
        KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
        contexts.Append(new KOSQvxCioUrlUsageLoadingCtx(ref));
        stats.OnDownloadRequestStart(id, contexts);
        // Every fifth request fails, shifted by the thread number: 40 of 200 in each thread.
        stats.OnDownloadRequestEnd(id, (i + t) % 5 == 0);
      }
    });
  }
  for (std::thread& r : reporters) r.join();
  // Set only after the reporters have joined, so the reader keeps reading through all their
  // reports.
  done = true;
  reader.join();

  EXPECT_EQ(badReads.load(), 0);
  const auto records = stats.GetDownloadRecords();
  EXPECT_LE(records.size(), 50u);
  std::int64_t bytes = 0, elapsed = 0;
  for (const KOSQvsNetworkTransactionStats& r : records) {
    // A request that ends within the same millisecond must count neither time nor bytes.
    EXPECT_EQ(r.elapsedMs == 0, r.bytes == 0);
    bytes += r.bytes;
    elapsed += r.elapsedMs;
  }
  // Recomputed from the final list, multiplying before the division as integers truncate; -1 when
  // no request took a measurable time.
  EXPECT_EQ(stats.GetDownloadAverageSpeed(), elapsed > 0 ? bytes * 1000 / elapsed : -1);
  stats.Clear();
}

}  // namespace
