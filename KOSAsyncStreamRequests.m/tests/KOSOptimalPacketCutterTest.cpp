// The packet cutter: the balancing of one store and protocol, the limits and
// their setters, and the legacy buckets of vault requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KOSOptimalPacketCutter.h"
#include "KOSTestProbe.h"

namespace {

// Exercises the cutter by two routes: Balance works on plain sizes and returns member indexes with
// totals, while CutPackets works on contexts and fills a vector of requests. The helpers build
// size lists and contexts, and CutSizes reduces the requests to their stream counts for
// comparison. Limits are changed through setters on a cutter local to the test, or through
// environment variables given to a child process. Sizes are in bytes, and a negative one stands
// for unknown.
constexpr long long MiB = 1024 * 1024;

// The index only makes the url distinct. The size is set by hand, so no stream has to exist.
KOSPlxSR<KOSQvxCioUrlUsageCtx> Ctx(int iIndex, long long iSize)
{
  KOSPlxSR<KOSQvxCioUrlUsageCtx> context(new KOSQvxCioUrlUsageLoadingCtx(
      KOSVVSUrl(KOSPlxKeyString("wpt"), KOSPlxKeyString("A"), KOSUnicodeString("/s" + std::to_string(iIndex))), 1,
      KOSUnicodeString("LT")));
  context->SetStreamSize(iSize);
  return context;
}

// Takes the list by value and returns it extended, so calls can build mixed lists: {10, 20} with
// 250 times -1 gives 252 entries. The count must not be negative, since it is cast to an unsigned
// type.
std::vector<long long> Repeat(std::vector<long long> iSizes, int iCount, long long iSize)
{
  iSizes.insert(iSizes.end(), static_cast<std::size_t>(iCount), iSize);
  return iSizes;
}

TEST(KOSOptimalPacketCutter, BalancingTable)
{
  const KOSOptimalPacketCutter cutter{KOSPlxList<KOSQvxCioUrlUsageCtx>()};
  // Streams are taken by increasing size. {60, 41} with a limit of 100 becomes 41 then 60, and
  // since 101 is too much, each is alone. {5, 200, 300, 5} gives 5 + 5 = 10, then 200 and 300
  // alone because they exceed the limit by themselves. Unknown sizes come last, in packets of 100
  // streams with a total of 0.
  const struct Row {
    const char* name;
    std::vector<long long> sizes;
    std::int64_t maxTaskSize;  // 0: the default
    // Parallel to totals: one entry per packet, in the order Balance returns them.
    std::vector<std::size_t> counts;
    std::vector<std::int64_t> totals;
  } rows[] = {
      {"empty", {}, 0, {}, {}},
      {"three of 60 MiB", Repeat({}, 3, 60 * MiB), 0, {1, 1, 1}, {60 * MiB, 60 * MiB, 60 * MiB}},
      {"ten of 5 MiB", Repeat({}, 10, 5 * MiB), 0, {10}, {50 * MiB}},
      {"250 unknown after the sized", Repeat({10, 20}, 250, -1), 0, {2, 100, 100, 50}, {30, 0, 0, 0}},
      {"exactly the space left joins", {60, 40}, 100, {2}, {100}},
      {"one byte more starts a packet", {60, 41}, 100, {1, 1}, {41, 60}},
      {"a stream larger than the task alone, later ones too", {5, 200, 300, 5}, 100, {2, 1, 1}, {10, 200, 300}},
  };
  for (const Row& row : rows) {
    // A new cutter for each row, because the setter ignores 0 and a limit set by an earlier row
    // would otherwise remain.
    KOSOptimalPacketCutter sized{KOSPlxList<KOSQvxCioUrlUsageCtx>()};
    sized.SetMaxTaskSize(row.maxTaskSize);
    const auto cuts = sized.Balance(row.sizes);
    std::vector<std::size_t> counts;
    std::vector<std::int64_t> totals;
    for (const auto& cut : cuts) {
      counts.push_back(cut.members.size());
      totals.push_back(cut.size);
    }
    EXPECT_EQ(counts, row.counts) << row.name;
    EXPECT_EQ(totals, row.totals) << row.name;
    // Every stream in exactly one packet.
    std::vector<int> all;
    for (const auto& cut : cuts) all.insert(all.end(), cut.members.begin(), cut.members.end());
    // Sorting the members of all packets must give 0 to n - 1. A lost stream, a duplicate or an
    // invalid index would break the equality.
    std::sort(all.begin(), all.end());
    std::vector<int> expected(row.sizes.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(all, expected) << row.name;
  }
  // Sorted by increasing size within the sized packets.
  const auto cuts = cutter.Balance({30, 10, 20});
  ASSERT_EQ(cuts.size(), 1u);
  // Members are indexes into the input, not sizes: 10 is at index 1, 20 at index 2 and 30 at index
  // 0.
  EXPECT_EQ(cuts[0].members, (std::vector<int>{1, 2, 0}));
}

TEST(KOSOptimalPacketCutter, LimitsAndTheirSetters)
{
  KOSOptimalPacketCutter cutter{KOSPlxList<KOSQvxCioUrlUsageCtx>()};
  EXPECT_EQ(cutter.GetMaxNbThreads(), 4);
  EXPECT_EQ(cutter.GetMaxTaskSize(), 100 * MiB);
  EXPECT_EQ(cutter.GetMinTaskSize(), 10 * MiB);
  EXPECT_EQ(cutter.GetMaxNbStreams(), 1000);
  // Zero and negative values must leave the limits as they were, which the same four checks after
  // the loop confirm.
  for (const long long ignored : {0LL, -1LL, -100LL}) {
    cutter.SetMaxNbThreads(static_cast<int>(ignored));
    cutter.SetMaxNbStreams(static_cast<int>(ignored));
    cutter.SetMaxTaskSize(ignored);
    cutter.SetMinTaskSize(ignored);
  }
  EXPECT_EQ(cutter.GetMaxNbThreads(), 4);
  EXPECT_EQ(cutter.GetMaxTaskSize(), 100 * MiB);
  EXPECT_EQ(cutter.GetMinTaskSize(), 10 * MiB);
  EXPECT_EQ(cutter.GetMaxNbStreams(), 1000);
  cutter.SetMaxNbThreads(2);
  cutter.SetMaxNbStreams(3);
  cutter.SetMaxTaskSize(5);
  cutter.SetMinTaskSize(1);
  EXPECT_EQ(cutter.GetMaxNbThreads(), 2);
  EXPECT_EQ(cutter.GetMaxNbStreams(), 3);
  EXPECT_EQ(cutter.GetMaxTaskSize(), 5);
  EXPECT_EQ(cutter.GetMinTaskSize(), 1);
  // The stream count limits a sized packet.
  std::vector<std::size_t> counts;
  // The sizes add up to 1, under the limit of 5, so only the limit of 3 streams can cut here. It
  // also shows that 0 is a known size: the stream of size 1 shares a packet with a zero.
  for (const auto& cut : cutter.Balance({0, 0, 0, 0, 1})) counts.push_back(cut.members.size());
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 2}));
}

TEST(KOSOptimalPacketCutter, StreamCountFromTheEnvironmentInAChild)
{
  // Five streams of 1000 bytes are far below the default task size, so the 2,2,1 split comes from
  // the variable alone.
  const auto r = kostest::RunProbe(kostest::ProgramBeside("kosqvx_stream_requests_probe"), {"balance", "5", "1000"},
                                   {{"StreamCut_MaxNbStreams", "2"}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.out, "packets 2,2,1\n");
  // Two streams of 300 bytes make 600, over the limit of 500, so each gets its own packet.
  const auto big = kostest::RunProbe(kostest::ProgramBeside("kosqvx_stream_requests_probe"), {"balance", "3", "300"},
                                     {{"StreamCut_MaxTaskSize", "500"}});
  ASSERT_TRUE(big.Exited(0)) << big.Describe();
  EXPECT_EQ(big.out, "packets 1,1,1\n");
}

std::vector<int> CutSizes(const std::vector<long long>& iSizes, int iThreads = 0)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
  for (std::size_t i = 0; i < iSizes.size(); ++i) contexts.Append(Ctx(static_cast<int>(i), iSizes[i]));
  KOSOptimalPacketCutter cutter(contexts);
  // The default argument 0 is ignored by the setter, which leaves the usual limit of 4 threads.
  cutter.SetMaxNbThreads(iThreads);
  KOSPlxVector<KOSAsyncVVSRequest> requests;
  // Success is expected even when no request is produced, as for an empty list or an unknown size.
  EXPECT_EQ(cutter.CutPackets(requests), S_OK);
  std::vector<int> sizes;
  for (const auto& request : requests) {
    EXPECT_TRUE(request->IsFinal());
    sizes.push_back(request->GetListOfUrlUsageCtx().Size());
  }
  return sizes;
}

TEST(KOSOptimalPacketCutter, LegacyBuckets)
{
  // Below the minimum task size every stream goes to the first bucket.
  EXPECT_EQ(CutSizes(Repeat({}, 6, MiB)), std::vector<int>{6});
  EXPECT_EQ(CutSizes({}), std::vector<int>{});
  // One stream of unknown size: no request at all.
  EXPECT_EQ(CutSizes({MiB, -1, MiB}), std::vector<int>{});
  // Large streams open buckets up to the number of threads, then go to the
  // smallest one; largest bucket first.
  EXPECT_EQ(CutSizes(Repeat({}, 6, 20 * MiB)), (std::vector<int>{2, 2, 1, 1}));
  // The thread limit of 2 does not bound the number of requests: these streams total 223 MiB, more
  // than two tasks of the default 100 MiB could hold, and three requests are expected.
  EXPECT_EQ(CutSizes({90 * MiB, 60 * MiB, 50 * MiB, 12 * MiB, 11 * MiB}, 2), (std::vector<int>{1, 2, 2}));

  // A request already in the out vector: E_FAIL and nothing added.
  KOSPlxList<KOSQvxCioUrlUsageCtx> contexts;
  // A single small stream of known size would normally be cut without trouble, so the failure
  // below is due to the vector not being empty.
  contexts.Append(Ctx(1, MiB));
  KOSOptimalPacketCutter cutter(contexts);
  KOSPlxVector<KOSAsyncVVSRequest> requests;
  requests.Append(new KOSAsyncVVSRequest());
  EXPECT_EQ(cutter.CutPackets(requests), E_FAIL);
  EXPECT_EQ(requests.Size(), 1);
}

}  // namespace
