// The multi-threaded vault downloader over a real nginx, in a program linked
// as a host is: every context reported once, from the thread that settled
// it, and two processes on one cache over overlapping lists.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncStreamFoundationTestSupport.h"
#include "KOSAsyncVVSDownloader.h"
#include "KOSTestLiveChild.h"
#include "KOSTestNginx.h"
#include "KOSTestTempDir.h"
#include "KOSTestDownloadNotifier.h"
#include "KOSTestProbe.h"
#include "KOSVVSFaultInjection.h"

namespace {

using asftest::Root;

// Sets the cache root once for the two tests that download in this process; their prefixes "mt"
// and "wait" keep their streams apart in it. The two-process test gives its probes a cache of
// their own.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { asftest::UseCache(Root() + "/cache"); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

using kostest::Heard;
using kostest::RecordingNotifier;

// Each test has its own nginx and registers "wpt" for that server's URL. The site is taken away in
// TearDown, before the fixture's server member is destroyed, so the next test can register the
// same name for another URL.
class VVSDownloaderOverNginx : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(_nginx.Start()) << _nginx.Error();
    ASSERT_TRUE(asftest::RegisterVault("wpt", "FVS.VaultURL", _nginx.Url("")));
    ASSERT_EQ(S_OK, KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteFromName(KOSUnicodeString("wpt"), _site));
  }
  void TearDown() override
  {
    KOSVVSFaultInjection::Clear();
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(_site);
  }
  // Contexts of "<prefix><i>", i in [0, iCount); those not in iMissing served.
  asftest::Contexts Streams(const std::string& iPrefix, int iCount, const std::set<int>& iMissing)
  {
    asftest::Contexts urls;
    for (int i = 0; i < iCount; ++i) {
      const std::string name = iPrefix + std::to_string(i);
      if (!iMissing.count(i)) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning the contexts cannot do.
        EXPECT_TRUE(_nginx.Serve("@Store/" + name, asftest::Bytes(name)));
      }
      urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(asftest::StreamUrl("wpt", name), 1, "LT"));
    }
    return urls;
  }
  // Keeps the order of the contexts. The Contexts argument must stay alive in the test, since the
  // results are later looked up by these same pointers.
  static KOSPlxVector<KOSQvxCioUrlUsageCtx> Vector(const asftest::Contexts& iContexts)
  {
    KOSPlxVector<KOSQvxCioUrlUsageCtx> vector;
    for (const auto& context : iContexts) vector.Append(context.get());
    return vector;
  }
  kostest::Nginx _nginx;
  int _site = -1;
};

// 100 streams, 3 of them missing and 2 cancelled. Both the vector and the caller's reference to
// the downloader are given up while downloads may still be running, and each context must still be
// reported exactly once.
TEST_F(VVSDownloaderOverNginx, SetUrlsReportsEachContextOnceFromTheThreadThatSettledIt)
{
  const std::set<int> missing = {7, 40, 77}, cancelled = {20, 60};
  const asftest::Contexts urls = Streams("mt", 100, missing);
  for (int i : cancelled) KOSVVSFaultInjection::Set(urls[i]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::Cancel});
  const KOSPlxSR<RecordingNotifier> notifier = KOSPlxSR<RecordingNotifier>(new RecordingNotifier);
  KOSAsyncVVSDownloader* downloader = nullptr;
  ASSERT_EQ(S_OK, KOSAsyncVVSDownloader::CreateWithNotifier(*notifier, downloader));
  {
    // The caller's vector goes right after the call.
    KOSPlxVector<KOSQvxCioUrlUsageCtx> vector = Vector(urls);
    EXPECT_EQ(S_OK, downloader->SetUrls(vector));
  }
  downloader->Release();  // the continuations hold what they need
  // Waits until as many contexts as were handed in have been heard. A timeout has to end the test
  // here, because the loop below looks each of them up.
  ASSERT_TRUE(notifier->WaitFor(urls.size()));
  const auto heard = notifier->Snapshot();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    // at throws for a context that was never reported, so a lost report cannot pass as one with
    // zero counts.
    const Heard& what = heard.at(urls[static_cast<std::size_t>(i)].get());
    if (missing.count(i) || cancelled.count(i)) {
      EXPECT_EQ(0, what.ready);
      // The notifier hears a cancelled stream as failed, the same as a missing one, whereas the
      // streams loader counts it as loaded.
      EXPECT_EQ(1, what.failed);
    } else {
      EXPECT_EQ(1, what.ready);
      EXPECT_EQ(0, what.failed);
      // The expected bytes are computed again from the name, so content delivered to the wrong
      // context is caught too.
      EXPECT_EQ(asftest::Md5(asftest::Bytes("mt" + std::to_string(i))), asftest::Md5(what.bytes));
      EXPECT_NE(std::this_thread::get_id(), what.thread) << "a downloaded stream is reported by its downloader";
    }
  }
}

// The blocking form: 12 streams, of which 3 is missing and 5 is cancelled. Unlike SetUrls, it must
// have made all its reports by the time it returns, and from the caller's own thread.
TEST_F(VVSDownloaderOverNginx, DownloadUrlsAndWaitReportsAfterItsLoadOnTheCallingThread)
{
  const asftest::Contexts urls = Streams("wait", 12, {3});
  KOSVVSFaultInjection::Set(urls[5]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::Cancel});
  const KOSPlxSR<RecordingNotifier> notifier = KOSPlxSR<RecordingNotifier>(new RecordingNotifier);
  // Lives on the stack, so it ends with the test and is not released by hand like the one from
  // CreateWithNotifier.
  KOSAsyncVVSDownloaderMT downloader(*notifier);
  EXPECT_EQ(S_OK, downloader.DownloadUrlsAndWait(Vector(urls)));
  // Taken with no wait before it, on purpose: a report arriving after the return would be missing
  // from the count checked next.
  const auto heard = notifier->Snapshot();
  ASSERT_EQ(urls.size(), heard.size()) << "everything reported before the return";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(i);
    const Heard& what = heard.at(urls[i].get());
    EXPECT_EQ(1, what.ready + what.failed);
    // The condition covers both comparisons: 1 for streams 3 and 5, otherwise 0. With the sum of 1
    // checked above, this also fixes the ready count.
    EXPECT_EQ(i == 3 || i == 5 ? 1 : 0, what.failed);
    EXPECT_EQ(std::this_thread::get_id(), what.thread);
  }
}

// The lists are s0-s119 and s40-s159, which is why 160 streams are served. The 80 shared streams
// may be wanted by both processes at once, and each process must still report all of its own 120.
TEST(VVSDownloaderSharedCache, TwoProcessesOverOverlappingListsEachReportEveryContextOnce)
{
  kostest::Nginx nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.Error();
  for (int i = 0; i < 160; ++i)
    ASSERT_TRUE(nginx.Serve("@Store/s" + std::to_string(i), asftest::Bytes("s" + std::to_string(i))));
  kostest::TempDir dir;
  const kostest::EnvChanges shared{{"QVX_POWER_IO_CONCURRENT", "2"}};
  const std::string probe = kostest::ProgramBeside("kos_async_stream_foundation_probe");
  const std::string cache = dir.File("cache");
  // s40..s119 are in both lists.
  kostest::LiveChild first(probe, {"notify", cache, nginx.Url(""), "0", "120"}, shared);
  kostest::LiveChild second(probe, {"notify", cache, nginx.Url(""), "40", "120"}, shared);
  // Both processes have to reach their downloads before either result is read; the pointers let
  // one loop serve both children.
  for (kostest::LiveChild* child : {&first, &second}) {
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 120));
    EXPECT_EQ("loading", line);
  }
  for (kostest::LiveChild* child : {&first, &second}) {
    std::string line;
    ASSERT_TRUE(child->ReadLine(line, 600));
    // In the probe's notify mode the numbers are ready, failed, not as served and reported twice,
    // so the last one must be 0 here, unlike the single end event of the load mode.
    EXPECT_EQ("= 120 0 0 0", line);
    EXPECT_EQ(0, child->Wait());
  }
}

}  // namespace
