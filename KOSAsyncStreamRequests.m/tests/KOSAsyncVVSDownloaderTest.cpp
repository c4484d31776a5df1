// The legacy vault downloader on the concurrent cache and directory vaults:
// what the notifier hears and when. The multi-threaded one needs the
// downloader library (its tests are beside it).
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncTasksServices_NG.h"
#include "KOSAsyncVVSDownloader.h"
#include "KOSLegacyDownloadTestSupport.h"
#include "KOSLegacyStreamDownloader.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSStreamsLoaderTestSupport.h"
#include "KOSTestDownloadNotifier.h"
#include "KOSTestProbe.h"

namespace {

using legacytest::Contexts;
using legacytest::Streams;

std::string SitesRoot() { return loadertest::Root() + "/vvsdownloader"; }

// Runs once before the first test of the program. The object is not deleted here, since GoogleTest
// takes ownership of a registered environment.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    loadertest::SetUpCacheAndVault();
    ASSERT_TRUE(legacytest::RegisterSites(SitesRoot()));
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

using kostest::Heard;
using kostest::RecordingNotifier;

KOSPlxVector<KOSQvxCioUrlUsageCtx> Vector(const kostest::Contexts& iContexts)
{
  KOSPlxVector<KOSQvxCioUrlUsageCtx> vector;
  for (const auto& context : iContexts) vector.Append(context.get());
  return vector;
}

// Works out the expected content from the context's own set and index, so a stream delivered to
// the wrong context shows up as different bytes.
std::string Served(const KOSQvxCioUrlUsageCtx& iContext)
{
  const auto [set, index] = legacytest::SetAndIndex(iContext);
  return kostest::VaultBytes(set, index);
}

// Each context heard of exactly once: ready with its served bytes, or failed.
void ExpectEachOnce(const std::map<const KOSQvxCioUrlUsageCtx*, Heard>& iHeard, const kostest::Contexts& iContexts,
                    int& oReady)
{
  oReady = 0;
  for (const auto& context : iContexts) {
    const auto found = iHeard.find(context.get());
    // A fatal assertion in a helper leaves only the helper. The calling test goes on, with oReady
    // holding the count reached so far, so its own check on the count normally fails too.
    ASSERT_NE(found, iHeard.end()) << "a context never reported";
    const Heard& heard = found->second;
    // One report of either kind passes here. Tests that expect no failure must also compare oReady
    // with the number of streams.
    EXPECT_EQ(1, heard.ready + heard.failed) << "reported " << heard.ready << " ready, " << heard.failed << " failed";
    if (heard.ready == 1) {
      ++oReady;
      EXPECT_EQ(Served(*context), heard.bytes);
    }
  }
}

KOSPlxSR<RecordingNotifier> NewNotifier() { return KOSPlxSR<RecordingNotifier>(new RecordingNotifier); }

KOSPlxSR<KOSAsyncVVSDownloaderLegacy> NewLegacy(KOSIVVSDownloadNotifier& iNotifier)
{
  KOSAsyncVVSDownloader* made = new KOSAsyncVVSDownloaderLegacy(iNotifier);
  made->AddRef();
  // Adopt takes over the reference added just above instead of adding one, so the returned pointer
  // is the one owner. ACompletionAfterTheDownloaderIsGoneOnlyReports depends on this to let the
  // downloader go.
  return KOSPlxSR<KOSAsyncVVSDownloaderLegacy>::Adopt(static_cast<KOSAsyncVVSDownloaderLegacy*>(made));
}

// Caches streams by opening them in-process once.
void Cache(const kostest::Contexts& iContexts)
{
  ASSERT_EQ(S_OK, KOSLegacyStreamDownloader().OpenConnectionsZOLTASide(nullptr, legacytest::List(iContexts)));
}

// Legacy ------------------------------------------------------------------------------------

class VVSDownloaderLegacy : public ::testing::Test {
 protected:
  // Waits for the tasks still running, so that one started by a test does not go on into the next.
  void TearDown() override { KOSAsyncTasksServices_NG().WaitAllAsyncTasks(); }
  KOSPlxSR<RecordingNotifier> _notifier = NewNotifier();
};

TEST_F(VVSDownloaderLegacy, AnEmptyVectorGivesOne)
{
  const KOSPlxSR<KOSAsyncVVSDownloaderLegacy> downloader = NewLegacy(*_notifier);
  // The answer is 1 and not S_OK: a caller can tell "nothing to do" from "started", though both
  // pass a SUCCEEDED test.
  EXPECT_EQ(1, downloader->SetUrls(KOSPlxVector<KOSQvxCioUrlUsageCtx>()));
  EXPECT_EQ(0u, _notifier->Count());
}

TEST_F(VVSDownloaderLegacy, CachedStreamsAreReadyWithSpeedZeroBeforeSetUrlsReturns)
{
  Cache(Streams(SitesRoot(), "wpt", "A", 10, 0, 4));
  // New contexts for the streams just cached: the ones used for caching have already been opened.
  // The bounds are inclusive, so 0 to 4 makes the five reports expected below.
  const kostest::Contexts urls = Contexts("wpt", "A", 10, 0, 4);
  const KOSPlxSR<KOSAsyncVVSDownloaderLegacy> downloader = NewLegacy(*_notifier);
  // The message queue is not read between this call and the snapshot, so whatever was heard came
  // from within SetUrls.
  EXPECT_EQ(S_OK, downloader->SetUrls(Vector(urls)));
  EXPECT_EQ(0, downloader->RunningTasks()) << "no task for cached streams";
  const auto heard = _notifier->Snapshot();
  int ready = 0;
  ExpectEachOnce(heard, urls, ready);
  EXPECT_EQ(5, ready);
  for (const auto& [context, what] : heard) EXPECT_EQ(0u, what.speed);
}

TEST_F(VVSDownloaderLegacy, MissingStreamsAreDownloadedByATaskThatReportsAtItsCompletion)
{
  Cache(Streams(SitesRoot(), "wpt", "A", 11, 0, 1));
  kostest::Contexts urls = Contexts("wpt", "A", 11, 0, 1);  // cached
  // Streams 2 to 6 are not cached. With the two cached ones in front, urls holds 7 contexts, and
  // the downloaded ones start at index 2.
  for (const auto& url : Streams(SitesRoot(), "wpt", "A", 11, 2, 6)) urls.push_back(url);
  const KOSPlxSR<KOSAsyncVVSDownloaderLegacy> downloader = NewLegacy(*_notifier);
  EXPECT_EQ(S_OK, downloader->SetUrls(Vector(urls)));
  // Without a helper process the task runs in place: its completion came
  // within the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Reading the messages is what lets a completion be delivered to this thread; merely sleeping
  // would not do it. The deadline turns a lost completion into a failed assertion instead of a
  // hang.
  while (downloader->RunningTasks() > 0 && std::chrono::steady_clock::now() < deadline)
    KOSQvxCommandAsyncBase::ForceReadingMessages(true);
  ASSERT_EQ(0, downloader->RunningTasks());
  const auto heard = _notifier->Snapshot();
  int ready = 0;
  ExpectEachOnce(heard, urls, ready);
  EXPECT_EQ(7, ready);
  std::vector<unsigned int> speeds;
  // Starts at 2 to leave out the cached streams, whose speed is 0 and not that of the task.
  for (std::size_t i = 2; i < urls.size(); ++i) speeds.push_back(heard.at(urls[i].get()).speed);
  EXPECT_EQ(std::vector<unsigned int>(speeds.size(), speeds[0]), speeds) << "one speed for the task's streams";
}

TEST_F(VVSDownloaderLegacy, DownloadUrlsAndWaitReportsEveryStreamBeforeItReturns)
{
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 12, 0, 3);
  const KOSPlxSR<KOSAsyncVVSDownloaderLegacy> downloader = NewLegacy(*_notifier);
  // No message is read after this call, so the four reports and the end of the task must all have
  // come before it returned.
  EXPECT_EQ(S_OK, downloader->DownloadUrlsAndWait(Vector(urls)));
  EXPECT_EQ(0, downloader->RunningTasks());
  int ready = 0;
  ExpectEachOnce(_notifier->Snapshot(), urls, ready);
  EXPECT_EQ(4, ready);
}

TEST_F(VVSDownloaderLegacy, ACompletionAfterTheDownloaderIsGoneOnlyReports)
{
  const kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 13, 0, 7);
  // The notifier lets the last reference to the downloader go at the first
  // report of the completion: the rest of it must touch nothing of it.
  class Releasing : public RecordingNotifier {
   public:
    using RecordingNotifier::OnUrlReady;
    HRESULT OnUrlReady(KOSQvxCioUrlUsageCtx& iContext, KOSILockBytes2& iLockBytes, unsigned int iSpeed) override
    {
      // Let go before recording, so the rest of this completion already runs without the
      // downloader. At later reports the pointer is null and the assignment does nothing.
      downloader = nullptr;
      return RecordingNotifier::OnUrlReady(iContext, iLockBytes, iSpeed);
    }
    HRESULT OnUrlFailed(KOSQvxCioUrlUsageCtx& iContext) override
    {
      downloader = nullptr;
      return RecordingNotifier::OnUrlFailed(iContext);
    }
    KOSPlxSR<KOSAsyncVVSDownloaderLegacy> downloader;
  };
  const KOSPlxSR<Releasing> notifier(new Releasing);
  // A plain pointer on purpose: a counted one here would keep the downloader alive and the case
  // would never arise. It must not be used after SetUrls, since the completion may already have
  // come within that call.
  KOSAsyncVVSDownloaderLegacy* downloader = nullptr;
  notifier->downloader = NewLegacy(*notifier);
  downloader = notifier->downloader.get();
  EXPECT_EQ(S_OK, downloader->SetUrls(Vector(urls)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Watches the notifier's own reference, not RunningTasks, as the downloader may no longer exist
  // to be asked.
  while (notifier->downloader && std::chrono::steady_clock::now() < deadline)
    KOSQvxCommandAsyncBase::ForceReadingMessages(true);
  EXPECT_FALSE(notifier->downloader) << "the downloader is gone";
  int ready = 0;
  ExpectEachOnce(notifier->Snapshot(), urls, ready);
  EXPECT_EQ(8, ready);
}

// The speed is in KB per second, from KB and milliseconds: 1000 KB in 500 ms gives 2000. Fractions
// are cut, so 3 KB in 2000 ms is 1.5 and gives 1. A time of zero or less gives 0 instead of a
// division, and a result too large for the type stops at UINT_MAX.
TEST(VVSDownloaderLegacySpeed, NoTimeMeasuredGivesZero)
{
  const struct Row {
    long long kb;
    long ms;
    unsigned int speed;
  } rows[] = {{100, 0, 0u}, {100, -3, 0u}, {0, 0, 0u}, {0, 250, 0u}, {1000, 500, 2000u}, {3, 2000, 1u},
              {LLONG_MAX, 1, UINT_MAX}};
  for (const Row& row : rows)
    EXPECT_EQ(row.speed, KOSAsyncVVSDownloaderLegacy::SpeedOf(row.kb, row.ms)) << row.kb << " KB in " << row.ms;
}

// Cases in a child -----------------------------------------------------------------------

struct ChildCase {
  // Serves both as the test's name and as its directory, so it must be unique and made of
  // characters that GoogleTest accepts in a name.
  const char* name;
  const char* command;
  kostest::EnvChanges env;
  const char* expected;  // the probe's output
};

class InAChild : public ::testing::TestWithParam<ChildCase> {};

// Runs the probe in a process of its own, because the cases differ by environment variables and
// test hooks that must not reach the other tests.
TEST_P(InAChild, ProbeAnswers)
{
  const ChildCase& c = GetParam();
  kostest::EnvChanges env = c.env;
  // Each case has its own directory for cache and vaults. The "onmain" cases use the same streams,
  // and in a shared cache one would find those of the other already there.
  env.emplace_back("KOS_LEGACY_SITES", SitesRoot() + "/" + c.name);
  const kostest::ProbeResult probe = kostest::RunProbe(kostest::ProgramBeside("kos_vvs_downloader_probe"), {c.command}, env);
  // The probe's other exit codes, such as 3 when its sites or cached streams cannot be set up,
  // stop the case here before the output is compared.
  ASSERT_TRUE(probe.Exited(0)) << probe.Describe();
  EXPECT_EQ(c.expected, probe.out) << probe.err;
}

// For the two commands that install a checkout hook, "cancel" and "destroy".
const kostest::EnvChanges kHooks = {{"KOS_DEVELOPMENT_STAGE", "1"}, {"VKM_UQT_IN", "in"}, {"UQT_LOG_NAME", "log"}};

// In the expected text, "set" and "wait" are followed by the result in hexadecimal and the number
// of contexts heard of so far; then comes one r (ready) or f (failed) per report, in the order of
// the streams. With reports on the main thread, the counts at return are 0 and 3; without it they
// are 3 and 6, the reports having come within the calls.
INSTANTIATE_TEST_SUITE_P(
    Downloader, InAChild,
    ::testing::Values(
        ChildCase{"OnMainReturnsBeforeAnyReport",
                  "onmain",
                  {{"QVS_USE_LEGACY_ASYNC_VVS_DOWNLOADER", "1"}, {"QVS_LEGACY_ASYNC_VVS_DOWNLOADER_ON_MAIN", "1"}},
                  "legacy 1\nset 0 heard 0\nthen r r r\nwait 0 heard 3\nthen r r r\n"},
        ChildCase{"LegacyReportsWithinTheCalls",
                  "onmain",
                  {{"QVS_USE_LEGACY_ASYNC_VVS_DOWNLOADER", "1"}},
                  "legacy 1\nset 0 heard 3\nthen r r r\nwait 0 heard 6\nthen r r r\n"},
        ChildCase{"MultiThreadedByDefault", "onmain", {}, "legacy 0\n"},
        // Cancelled contexts (status 2) fail; the others share one speed.
        ChildCase{"CancelledStreamsFail", "cancel", kHooks, "= 0\nheard r r r f f\nspeeds 1\n"},
        // The last reference goes while the task runs: it is terminated, and
        // its completion reports without the downloader (ASan in the child).
        ChildCase{"DestroyedWhileItsTaskRuns", "destroy", kHooks, "= 0\ngone 1\nheard r r r r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
