// The streams loader, its loading contexts and the stream access over the
// concurrent cache and a directory vault, with test stages.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSAsyncLibrary.h"
#include "KOSQvsNetworkStats.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSQvxCioAccess.h"
#include "KOSQvxCioAccessInternal.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSStreamsLoaderTestSupport.h"
#include "KOSTestCachingLogic.h"
#include "KOSTestProbe.h"
#include "KOSVVSUtils.h"
#include "KOSVVSEnv.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSVVSFaultInjection.h"
#include "KOSTestTempDir.h"

namespace {

using loadertest::Count;
using loadertest::Depth;
using loadertest::ErrorLog;
using loadertest::Outcome;
using loadertest::Stages;
using kostest::VaultRef;
using kostest::VaultUrl;

// Googletest calls SetUp once before the first test, so the tests of this program share one cache
// and one vault. State left in the cache by one test is visible to the next, which is why tests
// choose their own stream sets.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { loadertest::SetUpCacheAndVault(); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Brackets a test with the test stages and a check of the cache's transaction counter. A loading
// context raises the counter by one while it is unresolved, so a context that is leaked or left
// unresolved shows up as a difference in TearDown.
class StreamsLoader : public ::testing::Test {
 protected:
  void SetUp() override
  {
    _depth = Depth();
    Stages::Get().Install();
  }
  void TearDown() override
  {
    // Uninstall comes before the check because it joins the launch threads. Their contexts are
    // then settled and their levels given back when the counter is read.
    Stages::Get().Uninstall();
    EXPECT_EQ(_depth, Depth()) << "every loading context released its level";
  }
  // Builds contexts for streams 0 to iCount - 1 of one set; Contexts(1, 2) refers to VaultRef(1,
  // 0) and VaultRef(1, 1). A different iSet gives different streams, which keeps tests from
  // meeting each other's cached data. Nothing is written to the vault here.
  static kostest::Contexts Contexts(int iSet, int iCount)
  {
    std::vector<KOSQvxResourceReference> refs;
    for (int i = 0; i < iCount; ++i) refs.push_back(VaultRef(iSet, i));
    return kostest::NewContexts(refs);
  }
  int _depth = 0;
};

// Loading contexts ------------------------------------------------------------

TEST_F(StreamsLoader, LoadingContextHoldsOneLevelUntilResolved)
{
  // Traces the counter through two contexts: +1 and +2 on creation, +1 after the first resolution,
  // back to the start after the second. Both objects are still alive at the end, so it is the
  // resolution that gives the level back and not the destructor.
  kostest::Contexts urls = Contexts(1, 2);
  KOSPlxSR<KOSAsyncStreamLoadingCtx> ok(new KOSAsyncStreamLoadingCtx(urls[0].get(), "Stream Loading"));
  EXPECT_EQ(_depth + 1, Depth());
  KOSPlxSR<KOSAsyncStreamLoadingCtx> ko(new KOSAsyncStreamLoadingCtx(urls[1].get(), "Stream Loading"));
  EXPECT_EQ(_depth + 2, Depth());
  EXPECT_TRUE(ok->HoldsTransactionLevel());

  // An empty optional means that the continuation has not run, which a plain result could not tell
  // apart from an outcome.
  std::optional<KOSStreamLoadingResult> okResult, koResult;
  // The continuation is attached before the resolution and uses the inline executor, so okResult
  // is filled by the time ResolveToSuccess returns. With a queued executor the assertions below
  // would run too early.
  ok->GetFuture().OnResult("keep", KOSAsyncLibrary::GetInlineExecutor(),
                           [&](KOSStreamLoadingResult&& r) { okResult.emplace(std::move(r)); });
  ko->GetFuture().OnResult("keep", KOSAsyncLibrary::GetInlineExecutor(),
                           [&](KOSStreamLoadingResult&& r) { koResult.emplace(std::move(r)); });
  ok->ResolveToSuccess();
  EXPECT_EQ(_depth + 1, Depth());
  ASSERT_TRUE(okResult && okResult->IsValue()) << "inline continuations run inside the resolution";
  EXPECT_EQ(urls[0].get(), okResult->GetValue().urlCtx.get());
  EXPECT_FALSE(ok->GetUrlCtx()) << "the loading context lets go of the usage context";

  ko->ResolveToFailure("Failed to load from cache");
  EXPECT_EQ(_depth, Depth());
  ASSERT_TRUE(koResult && koResult->IsError());
  EXPECT_EQ(urls[1].get(), koResult->GetError().urlCtx.get());
  EXPECT_EQ("Failed to load from cache", koResult->GetError().error.ConvertToUTF8());
  EXPECT_FALSE(ko->GetUrlCtx());

  // A second resolution is reported and changes nothing.
  const int asserts = Count(ErrorLog(), "a stream loading context is resolved once");
  ok->ResolveToFailure("again");
  ko->ResolveToSuccess();
  // The error log grows over the whole run, so the test compares with an earlier count instead of
  // expecting exactly two lines. One line comes from failing a succeeded context, the other from
  // succeeding a failed one.
  EXPECT_EQ(asserts + 2, Count(ErrorLog(), "a stream loading context is resolved once"));
  EXPECT_EQ(_depth, Depth());
  EXPECT_TRUE(okResult->IsValue());
}

// Covers the destructor's path: when the last reference goes without a resolution, the waiting
// continuation still gets an error that carries the usage context, and the level is released.
// Without this a caller would wait forever on a lost stream.
TEST_F(StreamsLoader, LoadingContextDroppedUnresolvedFailsAndReleasesItsLevel)
{
  kostest::Contexts urls = Contexts(1, 1);
  // Declared outside the block because the continuation writes to it while the block's end
  // destroys the loading context.
  std::optional<KOSStreamLoadingResult> result;
  {
    KOSPlxSR<KOSAsyncStreamLoadingCtx> lost(new KOSAsyncStreamLoadingCtx(urls[0].get(), "Stream Loading"));
    lost->GetFuture().OnResult("keep", KOSAsyncLibrary::GetInlineExecutor(),
                               [&](KOSStreamLoadingResult&& r) { result.emplace(std::move(r)); });
    EXPECT_EQ(_depth + 1, Depth());
  }
  EXPECT_EQ(_depth, Depth());
  ASSERT_TRUE(result && result->IsError());
  EXPECT_EQ(urls[0].get(), result->GetError().urlCtx.get());
}

// Load and LoadAsync ---------------------------------------------------------------

TEST_F(StreamsLoader, EmptyListsReturnAtOnceAndTouchNothing)
{
  // Both counters are process-wide and may already be above zero from earlier tests, so they are
  // taken as baselines and compared again at the end.
  const int dlIds = KOSQvxPowerIOCachingBusinessLogicAccess::DLIds(KOSQvxPowerIOCachingBusinessLogic::Get()).Size();
  const std::uint64_t transfers = KOSVVSFaultInjection::GetTransferCount();
  const KOSPlxList<KOSQvxCioUrlUsageCtx> empty;
  KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(empty);
  EXPECT_EQ(0, result.status);
  EXPECT_TRUE(result.loaded.IsEmpty());
  EXPECT_TRUE(result.errors.IsEmpty());
  EXPECT_TRUE(KOSStreamsLoader::LoadAsync(empty).empty());

  KOSQvxCioAccess access;
  KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
  EXPECT_EQ(S_OK, access.OpenConnections(nullptr, empty));
  EXPECT_EQ(S_OK, access.OpenConnections(nullptr, empty, canceled));
  // The cast picks the overload with a completion callback; a bare nullptr would not name its
  // type. Together these calls take an empty list through the different forms of OpenConnections.
  EXPECT_EQ(S_OK, access.OpenConnections(nullptr, empty, static_cast<KOSIAsyncTaskCompletionCallBackBase*>(nullptr)));
  EXPECT_EQ(S_OK, access.OpenConnections(nullptr, KOSListPtrKOSQvxCioUrlUsageCtx()));
  // A notifier normally sends the call to the legacy downloader, as NotifierTakesTheLegacyPath
  // shows. With an empty list the call has to return S_OK before that choice matters.
  KOSIQvxCioNotifier_var notifier(new KOSQvxCioNotifierAdapter);
  EXPECT_EQ(S_OK, access.OpenConnections(notifier.get(), empty)) << "no legacy path for nothing";
  EXPECT_TRUE(canceled.IsEmpty());
  EXPECT_EQ(0, Stages::Get().Launches());
  EXPECT_EQ(dlIds, KOSQvxPowerIOCachingBusinessLogicAccess::DLIds(KOSQvxPowerIOCachingBusinessLogic::Get()).Size());
  EXPECT_EQ(transfers, KOSVVSFaultInjection::GetTransferCount());
}

// One row of the OpenConnections table: the i-th outcome is planned for the i-th stream, and the
// row gives the status and canceled list that must follow.
struct OpenCase {
  const char* name;
  std::vector<Outcome> outcomes;
  HRESULT expected;
  std::vector<int> canceled;  // indexes expected in the out list
};

class OpenTable : public StreamsLoader, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTable, StatusAndCanceledContexts)
{
  const OpenCase& c = GetParam();
  // The rows share set 2. That works because SetUp installs the stages again for each row, which
  // clears the plans of the row before.
  kostest::Contexts urls = Contexts(2, static_cast<int>(c.outcomes.size()));
  for (std::size_t i = 0; i < urls.size(); ++i)
    Stages::Get().SetPlan(urls[i]->GetUrlOfSDToOpen(), {c.outcomes[i], "planned failure"});
  KOSPlxList<KOSQvxCioUrlUsageCtx> canceled;
  // The outcomes reach the result by two routes: a failed future turns the status into E_FAIL,
  // while a canceled stream resolves to success and is recognized by the status on its usage
  // context.
  EXPECT_EQ(c.expected, KOSQvxCioAccess().OpenConnections(nullptr, loadertest::List(urls), canceled));
  ASSERT_EQ(static_cast<int>(c.canceled.size()), canceled.Size());
  // Expected indexes count from 0 and the list counts from 1. For {0, 2}, position 1 must hold
  // urls[0] and position 2 must hold urls[2], so the order of the input is checked too.
  for (std::size_t i = 0; i < c.canceled.size(); ++i)
    EXPECT_EQ(urls[static_cast<std::size_t>(c.canceled[i])].get(), canceled.Get(static_cast<int>(i) + 1));
  // The list goes out as a single launch, however many streams it has.
  EXPECT_EQ(1, Stages::Get().Launches());
}

// The last row mixes the cases: streams 0 and 2 are canceled and listed, stream 1 loads, and
// stream 3 fails and alone makes the status E_FAIL. In the third row the canceled stream is the
// whole request, so the out list stays empty and the status is S_OK.
INSTANTIATE_TEST_SUITE_P(
    Access, OpenTable,
    ::testing::Values(OpenCase{"AllLoaded", {Outcome::Success, Outcome::Success}, S_OK, {}},
                      OpenCase{"OneFailed", {Outcome::Success, Outcome::Fail, Outcome::Success}, E_FAIL, {}},
                      OpenCase{"SingleCanceledIsNotListed", {Outcome::Cancel}, S_OK, {}},
                      OpenCase{"CanceledOfSeveralAreListed",
                               {Outcome::Cancel, Outcome::Success, Outcome::CancelWithFallback, Outcome::Fail},
                               E_FAIL,
                               {0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamsLoader, LoadAsyncGivesOneFuturePerInputInOrderWithRepeats)
{
  // The five inputs are streams 0, 1, 2, then the context of stream 1 again, then a new context
  // for stream 0. Index 2 fails by its plan and indexes 3 and 4 fail as repeats, which gives
  // errors from index 2 on.
  kostest::Contexts urls = Contexts(3, 3);
  urls.push_back(urls[1]);  // the same context again
  urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(VaultRef(3, 0)));  // the same stream, another context
  Stages::Get().SetPlan(urls[2]->GetUrlOfSDToOpen(), {Outcome::Fail, "third fails"});
  std::vector<KOSStreamLoadingFuture> futures = KOSStreamsLoader::LoadAsync(loadertest::List(urls));
  ASSERT_EQ(urls.size(), futures.size());
  // Sized before the continuations are attached, because they write to results[i] by reference.
  // Growing the vector later would move the elements under them.
  std::vector<std::optional<KOSStreamLoadingResult>> results(urls.size());
  for (std::size_t i = 0; i < futures.size(); ++i)
    futures[i].OnResult("keep", KOSAsyncLibrary::GetMainThreadExecutor(),
                        [&results, i](KOSStreamLoadingResult&& r) { results[i].emplace(std::move(r)); });
  // The test stages resolve inline, so the launched streams are settled by now. What is still
  // pending is the delivery, which the main thread's executor queues.
  EXPECT_FALSE(results[0].has_value()) << "continuations wait for the main thread's drain";
  // Reads messages until the call no longer returns S_OK. The queued continuations run inside
  // these calls, on this thread, so results needs no lock.
  while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == S_OK) {
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    // A result carries its usage context on both branches. Comparing pointers proves that a repeat
    // gets back the context it was given and not that of the first load.
    KOSQvxCioUrlUsageCtx* got =
        results[i]->IsValue() ? results[i]->GetValue().urlCtx.get() : results[i]->GetError().urlCtx.get();
    EXPECT_EQ(urls[i].get(), got) << i;
    // The repeats wait for the first load of their stream, which leaves no
    // connection to share here.
    EXPECT_EQ(i >= 2, results[i]->IsError()) << i;
    if (i >= 3) {
      EXPECT_EQ(results[i]->GetError().error.ConvertToUTF8(), KOSStreamsLoader::kNoConnectionForSameUrl) << i;
    }
  }
}

// A listener of the request notifier's end events.
struct EndListener : KOSPlxEventListener {
  // Holds copies, because the events are examined after the load has ended and the listener has
  // been removed.
  std::vector<KOSPlxEventContext> ends;
  void Receive(KOSPlxEventContext& iContext) override
  {
    // Other events of the notifier are dropped, so the number of entries is the number of requests
    // that ended.
    if (iContext.event.value == KOSQvxAsyncRequestNotifier::Event_End) ends.push_back(iContext);
  }
};

// Counts the download records that mention a stream. A record can hold several references and the
// inner loop adds one for each match, so a stream listed twice in one record counts twice.
int RecordsOf(const KOSQvxResourceReference& iRef)
{
  int n = 0;
  for (const auto& record : KOSQvsNetworkStats::Get().GetDownloadRecords())
    for (int i = 1; i <= record.references.Size(); ++i) n += record.references[i] == iRef;
  return n;
}

std::vector<std::string> StreamsDownloadDirectories(const std::string& iRoot)
{
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(iRoot)) {
    const std::string name = entry.path().filename().string();
    // The suffix has 16 characters. Asking for a longer name requires something in front of it and
    // also keeps the unsigned subtraction from wrapping on short names.
    if (name.size() > 16 && name.compare(name.size() - 16, 16, "_StreamsDownload") == 0) found.push_back(name);
  }
  return found;
}

// One row of the table that crosses "some or all streams fail" with "main thread or worker
// thread". The thread decides whether trace directory, end event and statistics appear at all; the
// failures decide what the statistics keep.
struct MainThreadCase {
  const char* name;
  bool allFail;
  bool onWorker;
};

class MainThreadTable : public StreamsLoader, public ::testing::WithParamInterface<MainThreadCase> {};

TEST_P(MainThreadTable, TraceDirectoryEndEventAndStatistics)
{
  const MainThreadCase& c = GetParam();
  // A directory of its own for each row, so that the directories counted later come from this load
  // alone.
  const std::string traces = loadertest::Root() + "/traces_" + c.name;
  ::mkdir(traces.c_str(), 0700);
  ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(traces)));
  // Gives the rows the sets 10, 11, 12 and 13. The statistics last as long as the process, and a
  // shared set would let RecordsOf find the record of another row.
  const int set = 10 + (c.allFail ? 1 : 0) + (c.onWorker ? 2 : 0);
  kostest::Contexts urls = Contexts(set, 3);
  // Either all three streams fail or just the middle one, so the loaded and failed counts are 0
  // and 3, or 2 and 1. The status is 1 in both cases.
  for (std::size_t i = 0; i < urls.size(); ++i)
    if (c.allFail || i == 1) Stages::Get().SetPlan(urls[i]->GetUrlOfSDToOpen(), {Outcome::Fail, "no"});
  EndListener listener;
  KOSQvxAsyncRequestNotifier::get().AddListener(listener);

  KOSStreamsLoader::LoadingResult result;
  if (c.onWorker) {
    // The join comes before result is read, which makes the worker's write visible here and lets
    // the lambda capture locals by reference.
    std::thread worker([&] { result = KOSStreamsLoader::Load(loadertest::List(urls)); });
    worker.join();
  } else {
    result = KOSStreamsLoader::Load(loadertest::List(urls));
  }
  // The listener is a local object, so it is removed before the first assertion that could leave
  // the test early. The trace directory is reset at this point for the same reason.
  KOSQvxAsyncRequestNotifier::get().RemoveListener(listener);
  KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString());

  EXPECT_EQ(1, result.status);
  EXPECT_EQ(c.allFail ? 0 : 2, result.loaded.Size());
  EXPECT_EQ(c.allFail ? 3 : 1, result.errors.Size());
  const std::vector<std::string> made = StreamsDownloadDirectories(traces);
  // Off the main thread the load itself gives the same counts, but it leaves no directory, sends
  // no end event and passes no trace directory to the launch.
  if (c.onWorker) {
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(listener.ends.empty());
    EXPECT_FALSE(Stages::Get().LastTraceDirectory().has_value());
    EXPECT_EQ(0, RecordsOf(urls[0]->GetSDRefToOpen())) << "no statistics off the main thread";
    return;
  }
  ASSERT_EQ(1u, made.size());
  // Compares lengths only: 5 characters before the 16 of the suffix make 21. The digits themselves
  // are not fixed by the test.
  EXPECT_EQ(made[0].size(), std::string("00000_StreamsDownload").size()) << made[0];
  ASSERT_TRUE(Stages::Get().LastTraceDirectory().has_value());
  // The directory found on disk must be the one handed to the launch stage, not merely one of the
  // same form.
  EXPECT_EQ(traces + "/" + made[0], Stages::Get().LastTraceDirectory()->ConvertToUTF8());
  ASSERT_EQ(1u, listener.ends.size());
  // The size checks are assertions that stop the test, because the lines after them index into the
  // event's data.
  ASSERT_GE(listener.ends[0].info.Size(), 1);
  const KOSPlxAny& end = listener.ends[0].info[0];
  ASSERT_EQ(5, end.Size());
  int type = -1;
  KOSPlxKeyString typeName;
  ASSERT_EQ(S_OK, end.At(1)->TryGetEnum(type, typeName));
  EXPECT_EQ(KOSQvxAsyncRequestNotifier::requestType_WPT, type);
  // The statistics keep a finished request and drop a failed one: failed only
  // when every stream failed.
  EXPECT_EQ(c.allFail ? 0 : 1, RecordsOf(urls[0]->GetSDRefToOpen()));
}

INSTANTIATE_TEST_SUITE_P(Loader, MainThreadTable,
                         ::testing::Values(MainThreadCase{"SomeFail", false, false},
                                           MainThreadCase{"AllFail", true, false},
                                           MainThreadCase{"SomeFailOnWorker", false, true},
                                           MainThreadCase{"AllFailOnWorker", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamsLoader, DumpOfUrlsAndStreamsAfterADownloadOnTheMainThread)
{
  const std::string traces = loadertest::Root() + "/traces_dump";
  ::mkdir(traces.c_str(), 0700);
  ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(traces)));
  // Writes streams 0 and 1 of set 15. Stream 0 needs its file for the Connect plan below.
  ASSERT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), 15, 0, 1));
  kostest::Contexts urls = Contexts(15, 3);
  Stages::Get().SetPlan(urls[0]->GetUrlOfSDToOpen(), {Outcome::Connect, ""});  // 1 loads without connection
  Stages::Get().SetPlan(urls[2]->GetUrlOfSDToOpen(), {Outcome::Fail, "no"});
  // The switch is process-wide, so it is on just for this load and is turned off before the first
  // expectation.
  KOSVVSUtils::SetDumpUrlsAndStreamsForTest(true);
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
  KOSVVSUtils::SetDumpUrlsAndStreamsForTest(false);
  KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString());
  EXPECT_EQ(2, result.loaded.Size());
  const std::string vault = urls[0]->GetUrlOfSDToOpen().ToUnicodeString().ConvertToUTF8();
  // Two streams load but the dump counts one, because stream 1 succeeds without a connection. The
  // same URL stands on both sides of the arrow: the connection of stream 0 was opened straight on
  // the vault's URL.
  EXPECT_EQ("# " + std::to_string(::getpid()) + " 1 downloaded\n" + vault + " -> " + vault + "\n",
            loadertest::ReadText(traces + "/UrlsAndStreams.txt"));
}

// Uses no fixture, so the test stages are not installed here. The statements run in a child
// process that is expected to die, and the parent goes on with its own state untouched.
TEST(StreamsLoaderDeathTest, NullContextsStopTheProcess)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  list.Append(static_cast<KOSQvxCioUrlUsageCtx*>(nullptr));
  EXPECT_DEATH(KOSStreamsLoader::Load(list), "Fatal check failed");
  // The steps sit in a lambda because the comma in the declaration of two lists would split the
  // macro's arguments. The offline switch is set inside it, so that change stays in the child
  // process.
  auto split = [&list] {
    KOSQvxOnlineOfflineSwitch::SetOfflineInitDoneForTest(true);
    KOSPlxList<KOSQvxCioUrlUsageCtx> cached, notCached;
    KOSQvxCioAccessInternal::_IsParallelDownloadSupported(list, cached, notCached);
  };
  EXPECT_DEATH(split(), "NULL != urlCxt");
}

TEST_F(StreamsLoader, FailureReportCountsIdenticalTexts)
{
  kostest::Contexts urls = Contexts(20, 9);
  // "same" occurs five times and not in a row (indexes 0, 1, 2, 4 and 6), so the report has to
  // group by text and not by neighbors. "other" and "third" occur once, and the two null entries
  // load: 7 errors, 2 loaded.
  const char* texts[] = {"same", "same", "same", "other", "same", "third", "same", nullptr, nullptr};
  for (std::size_t i = 0; i < urls.size(); ++i)
    if (texts[i]) Stages::Get().SetPlan(urls[i]->GetUrlOfSDToOpen(), {Outcome::Fail, texts[i]});
  const std::string before = ErrorLog();
  KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(7, result.errors.Size());
  EXPECT_EQ(2, result.loaded.Size());
  for (int i = 1; i <= result.errors.Size(); ++i) EXPECT_NE(nullptr, result.errors[i].urlCtx.get());
  // Keeps just what this load appended to the log. The three counted lines then stand for the
  // three different texts, not for the seven failures.
  const std::string log = ErrorLog().substr(before.size());
  EXPECT_EQ(3, Count(log, "KOSStreamsLoader: ")) << log;
  EXPECT_EQ(1, Count(log, "KOSStreamsLoader: 5 stream failed with the following error: same\n")) << log;
  EXPECT_EQ(1, Count(log, "KOSStreamsLoader: 1 stream failed with the following error: other\n")) << log;
  EXPECT_EQ(1, Count(log, "KOSStreamsLoader: 1 stream failed with the following error: third\n")) << log;
}

TEST_F(StreamsLoader, BuiltInStagesSettleEveryFuture)
{
  Stages::Get().Uninstall();  // the loader's own stages
  // Set 30 is not written to the vault, so both of its streams fail in-process. The two contexts
  // added below use the downloader protocols "wpt" and "broda" and go through packets instead,
  // which brings both built-in routes into one load.
  kostest::Contexts urls = Contexts(30, 2);
  urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(KOSVVSUrl("wpt", "Store", "/x/1"), 1, "LT"));
  urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(KOSVVSUrl("broda", "Store", "/x/2"), 1, "LT"));
  KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
  EXPECT_EQ(1, result.status);
  // Stops the test unless four errors exist, since the indexes 1 to 4 are read next. The errors
  // are in input order: two vault streams, then the two packet streams.
  ASSERT_EQ(4, result.errors.Size());
  EXPECT_EQ("Failed to load from local vault", result.errors[1].error.ConvertToUTF8()) << "in-process";
  EXPECT_EQ("Failed to load from local vault", result.errors[2].error.ConvertToUTF8());
  // Cut into packets for the downloader library, whose copy fails streams
  // that no vault site of its process is in charge of, each with a text.
  for (int i : {3, 4}) {
    const std::string text = result.errors[i].error.ConvertToUTF8();
    EXPECT_FALSE(text.empty()) << i;
    EXPECT_NE(KOSStreamsLoader::kPacketInternalError, text) << i;
  }
  Stages::Get().Install();
}

// Streams without caching and in-process loading ----------------------------------------

// The results of futures that settled already (an inline continuation runs at
// once on a settled future).
std::vector<std::optional<KOSStreamLoadingResult>> SettledNow(std::vector<KOSStreamLoadingFuture>& ioFutures)
{
  // One slot per future, filled during OnResult when the future has settled. The continuation
  // refers to this local vector, so the function needs settled futures: a later one would write to
  // a vector that is gone.
  std::vector<std::optional<KOSStreamLoadingResult>> results(ioFutures.size());
  for (std::size_t i = 0; i < ioFutures.size(); ++i)
    ioFutures[i].OnResult("keep", KOSAsyncLibrary::GetInlineExecutor(),
                          [&results, i](KOSStreamLoadingResult&& r) { results[i].emplace(std::move(r)); });
  return results;
}

TEST_F(StreamsLoader, CachingDisabledContextsOpenFromTheVaultBeforeLoadAsyncReturns)
{
  Stages::Get().Uninstall();  // the loader's own stages
  ASSERT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), 80, 0, 1));
  kostest::Contexts urls = Contexts(80, 3);  // stream 2 is not in the vault
  for (const auto& url : urls) static_cast<KOSQvxCioUrlUsageLoadingCtx*>(url.get())->DisableCaching(true);
  // Taken before the load, so that an unchanged value afterwards shows that the streams came from
  // the vault without a transfer.
  const std::uint64_t transfers = KOSVVSFaultInjection::GetTransferCount();

  std::vector<KOSStreamLoadingFuture> futures = KOSStreamsLoader::LoadAsync(loadertest::List(urls));
  // No wait and no message loop stands between LoadAsync and this call. A future that was still
  // pending would leave its slot empty and fail the checks below.
  std::vector<std::optional<KOSStreamLoadingResult>> results = SettledNow(futures);
  ASSERT_EQ(3u, results.size());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(results[i] && results[i]->IsValue()) << i;
    // Reading through the installed connection proves that the bytes are the vault's, which a
    // successful result alone would not show.
    EXPECT_EQ(kostest::VaultBytes(80, i), kostest::ReadThroughConnection(*urls[i])) << i;
    EXPECT_FALSE(KOSQvxExposedCacheServices::HasThisURLBeenStreamed(urls[i]->GetSDRefToOpen())) << "nothing cached";
  }
  ASSERT_TRUE(results[2] && results[2]->IsError());
  EXPECT_EQ(KOSStreamsLoader::kFailedToOpenWithoutCaching, results[2]->GetError().error.ConvertToUTF8());
  EXPECT_EQ(transfers, KOSVVSFaultInjection::GetTransferCount()) << "nothing downloaded";

  // Off the main thread the opening is a task of the load's own executor.
  kostest::Contexts again = Contexts(80, 2);
  for (const auto& url : again) static_cast<KOSQvxCioUrlUsageLoadingCtx*>(url.get())->DisableCaching(true);
  KOSStreamsLoader::LoadingResult result;
  std::thread worker([&] { result = KOSStreamsLoader::Load(loadertest::List(again)); });
  worker.join();
  EXPECT_EQ(0, result.status);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(kostest::VaultBytes(80, i), kostest::ReadThroughConnection(*again[i])) << i;
  EXPECT_EQ(transfers, KOSVVSFaultInjection::GetTransferCount());
  Stages::Get().Install();
}

// One row of the in-process table. A code is planted on one stream while the text is expected of
// all three, which is how the table expresses "all or nothing".
struct InProcessCase {
  const char* name;
  int set;
  unsigned code;  // planted on the second stream; 0: none
  const char* text;  // of every stream; "" when they load
};

class InProcessTable : public StreamsLoader, public ::testing::WithParamInterface<InProcessCase> {};

TEST_P(InProcessTable, AnotherProtocolLoadsInProcessAllOrNothing)
{
  const InProcessCase& c = GetParam();
  const int set = c.set;
  ASSERT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), set, 0, 2));
  kostest::Contexts urls = Contexts(set, 3);  // "VAULT": neither downloader's protocol
  // The fault sits on the middle stream, so the load has good streams both before and after the
  // bad one. They must fail too, with the same text.
  if (c.code) KOSVVSFaultInjection::Set(urls[1]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::Fail, c.code, KOSUuid::Null()});
  // The loader's stages, but packets are watched.
  Stages::Get().Uninstall();
  int cut = 0;
  KOSStreamsLoaderStages stages;
  // Only this stage is replaced; the others stay unset and the loader keeps its own for them. The
  // stage returns no packets and adds up the contexts it is given, so a stream sent the wrong way
  // makes cut greater than zero.
  stages.cutPackets = [&cut](const KOSStreamsLoaderStages::Contexts& iContexts) {
    cut += iContexts.Size();
    return std::vector<KOSStreamsDownloadPacket>();
  };
  KOSStreamsLoader::SetStages(stages);
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
  // Faults and stages are global, so both are put back before the checks, some of which can end
  // the test.
  KOSVVSFaultInjection::Clear();
  Stages::Get().Install();

  EXPECT_EQ(0, cut) << "never in a packet";
  if (!*c.text) {
    EXPECT_EQ(0, result.status);
    ASSERT_EQ(3, result.loaded.Size());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kostest::VaultBytes(set, i), kostest::ReadThroughConnection(*urls[i])) << i;
    return;
  }
  ASSERT_EQ(3, result.errors.Size());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(c.text, result.errors[i].error.ConvertToUTF8()) << i;
}

// The sets 81 to 84 keep the rows apart: the streams loaded by the first row cannot be found in
// the cache by the rows that must fail. The last row shows that a code without a text of its own
// falls back to the general vault failure.
INSTANTIATE_TEST_SUITE_P(
    Loader, InProcessTable,
    ::testing::Values(InProcessCase{"Loads", 81, 0, ""},
                      InProcessCase{"DiskFull", 82, 0x80030070u, KOSStreamsLoader::kNotEnoughSpace},
                      InProcessCase{"ArchiveFull", 83, 0x80044248u, KOSStreamsLoader::kArchiveFull},
                      InProcessCase{"OtherFailure", 84, 0x80070005u, KOSStreamsLoader::kFailedToLoadFromLocalVault}),
    [](const auto& info) { return std::string(info.param.name); });

// Pointed data -----------------------------------------------------------------------

struct PointedCase {
  const char* name;
  const char* bytes;  // the vault stream's bytes; null: no stream (its opening fails)
  HRESULT urlCode;
  const char* url;
  HRESULT dataCode;
  const char* path;
};

TEST_F(StreamsLoader, PointedUrlsAndLocalData)
{
  // A description names either a URL or a local file, so a query that does not match it answers
  // S_FALSE, as it does for plain bytes. A damaged description is an error for both queries.
  const std::vector<PointedCase> cases = {
      {"plain", "bytes", S_FALSE, "", S_FALSE, ""},
      {"url", "KOSVVS-DESCRIPTION 1\nurl=VAULT://Store/a/b\n", S_OK, "VAULT://Store/a/b", S_FALSE, ""},
      {"file", "KOSVVS-DESCRIPTION 1\npath=/data/f\nsize=3\n", S_FALSE, "", S_OK, "/data/f"},
      {"damaged", "KOSVVS-DESCRIPTION 1\nwhat=1\n", KOSVVS_E_BAD_DESCRIPTION, "", KOSVVS_E_BAD_DESCRIPTION, ""},
  };
  ::mkdir((loadertest::VaultRoot() + "/@Store").c_str(), 0700);
  ::mkdir((loadertest::VaultRoot() + "/@Store/50").c_str(), 0700);
  kostest::Contexts urls = Contexts(50, static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(kostest::WriteFile(loadertest::VaultRoot() + "/@Store/50/s" + std::to_string(i), cases[i].bytes));
    // These queries read the stream's content, so the plan must be Connect. Success would settle
    // the future without a connection to read from.
    Stages::Get().SetPlan(urls[i]->GetUrlOfSDToOpen(), {Outcome::Connect, ""});
  }
  KOSQvxCioAccess access;
  KOSPlxArray<KOSVVSUrl> pointed;
  KOSPlxArray<long> codes;
  ASSERT_EQ(S_OK, access.GetPointedUrls(loadertest::List(urls), pointed, codes));
  KOSPlxList<FileDescriptionData> data;
  KOSPlxArray<long> dataCodes;
  // The outputs run parallel to the input and count from 1: cases[i] is found at position i + 1. A
  // stream without local data keeps its place with a null entry, so later positions do not shift.
  ASSERT_EQ(S_OK, access.GetPointedLocalData(loadertest::List(urls), data, dataCodes));
  ASSERT_EQ(static_cast<int>(cases.size()), pointed.Size());
  ASSERT_EQ(static_cast<int>(cases.size()), data.Size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].urlCode, codes[at]);
    EXPECT_EQ(std::string(cases[i].url), pointed[at].ToUnicodeString().ConvertToUTF8());
    EXPECT_EQ(cases[i].dataCode, dataCodes[at]);
    if (*cases[i].path) {
      ASSERT_NE(nullptr, data.Get(at));
      EXPECT_EQ(cases[i].path, data.Get(at)->GetPath().ConvertToUTF8());
    } else {
      EXPECT_EQ(nullptr, data.Get(at));
    }
  }

  // Refusals: an empty list, outputs not empty; a failed opening as it came.
  KOSPlxArray<KOSVVSUrl> none;
  KOSPlxArray<long> noCodes;
  EXPECT_EQ(E_FAIL, access.GetPointedUrls(KOSPlxList<KOSQvxCioUrlUsageCtx>(), none, noCodes));
  // The outputs filled above serve as the non-empty ones, each call having one filled and one
  // empty. The calls are refused, so noCodes can be used again in the next one.
  EXPECT_EQ(E_FAIL, access.GetPointedUrls(loadertest::List(urls), pointed, noCodes));
  EXPECT_EQ(E_FAIL, access.GetPointedUrls(loadertest::List(urls), none, codes));
  EXPECT_EQ(E_FAIL, access.GetPointedLocalData(loadertest::List(urls), data, noCodes));
  // Replaces the Connect plan of the first stream. One failed opening among four makes the whole
  // query fail, and the outputs stay empty instead of holding partial results.
  Stages::Get().SetPlan(urls[0]->GetUrlOfSDToOpen(), {Outcome::Fail, "gone"});
  EXPECT_EQ(E_FAIL, access.GetPointedUrls(loadertest::List(urls), none, noCodes));
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_TRUE(noCodes.IsEmpty());
}

// The legacy path -----------------------------------------------------------------------

TEST_F(StreamsLoader, NotifierTakesTheLegacyPath)
{
  // The legacy downloader does not use the test stages and their plans, so the two streams have to
  // exist in the vault.
  ASSERT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), 60, 0, 1));
  kostest::Contexts urls = Contexts(60, 2);
  KOSIQvxCioNotifier_var notifier(new KOSQvxCioNotifierAdapter);
  const std::string line = "QVS_CUTEIOACCESS: KOSIQvxCioNotifier is deprecated and is not supposed to be passed in!\n";
  // The count is compared before and after, because the log may already hold this line from an
  // earlier call.
  const int before = Count(ErrorLog(), line);
  EXPECT_EQ(S_OK, KOSQvxCioAccess().OpenConnections(notifier.get(), loadertest::List(urls)));
  EXPECT_EQ(before + 1, Count(ErrorLog(), line));
  EXPECT_EQ(0, Stages::Get().Launches()) << "the legacy downloader opened them, not the loader";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(kostest::VaultBytes(60, i), kostest::ReadThroughConnection(*urls[i])) << i;
}

// One row of the parallel-download test. notCached tells how far the sorting came before an
// unsupported context stopped it.
struct ParallelCase {
  const char* name;
  std::vector<const char*> protocols;
  bool broda;      // both "broda" flags of the vault on
  bool largeFile;  // the vault keeps large files
  bool supported;
  int notCached;
};

class ParallelTable : public StreamsLoader, public ::testing::WithParamInterface<ParallelCase> {};

TEST_P(ParallelTable, ParallelDownloadTestAndSplit)
{
  const ParallelCase& c = GetParam();
  // This switch, the "broda" flags and the large-file answer are process-wide. They are set before
  // the split and put back at the end, or later tests would run under this row's settings.
  KOSQvxOnlineOfflineSwitch::SetOfflineInitDoneForTest(true);
  KOSVVSEnv::env().SetBrodaForTest(c.broda, c.broda);
  if (c.largeFile) KOSVVSUrlAndStreamManager::SetLargeFileAnswerForTest([](const KOSVVSUrl&) -> HRESULT { return S_FALSE; });
  kostest::Contexts urls;
  for (std::size_t i = 0; i < c.protocols.size(); ++i)
    urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(
        KOSVVSUrl(c.protocols[i], "Store", ("/par/" + std::string(c.name) + std::to_string(i)).c_str()), 1, "LT"));
  KOSPlxList<KOSQvxCioUrlUsageCtx> cached, notCached;
  // The contexts are sorted one after the other into the two lists. None of these streams has been
  // loaded, so cached must stay empty.
  EXPECT_EQ(c.supported, KOSQvxCioAccessInternal::_IsParallelDownloadSupported(loadertest::List(urls), cached, notCached));
  EXPECT_EQ(0, cached.Size());
  EXPECT_EQ(c.notCached, notCached.Size()) << "contexts sorted before a stop stay";
  KOSVVSUrlAndStreamManager::SetLargeFileAnswerForTest(nullptr);
  KOSVVSEnv::env().SetBrodaForTest(false, false);
  KOSQvxOnlineOfflineSwitch::SetOfflineInitDoneForTest(false);
}

// In "BrodaOff" the second context stops the split, so one context has been sorted and the third
// is not looked at. "OtherProtocol" and "LargeFile" stop at their first context and leave 0.
INSTANTIATE_TEST_SUITE_P(
    Access, ParallelTable,
    ::testing::Values(ParallelCase{"AllWpt", {"wpt", "wpt"}, false, false, true, 2},
                      ParallelCase{"BrodaOff", {"wpt", "broda", "wpt"}, false, false, false, 1},
                      ParallelCase{"BrodaOn", {"wpt", "broda"}, true, false, true, 2},
                      ParallelCase{"OtherProtocol", {"VAULT"}, true, false, false, 0},
                      ParallelCase{"LargeFile", {"wpt"}, false, true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One row for the probe program: the command it gets, the line it must write to the error log and
// the answer it must print.
struct SwitchCase {
  const char* name;
  const char* command;
  const char* line;  // "" when none
  const char* answer;
};

class LegacySwitch : public ::testing::TestWithParam<SwitchCase> {};

// The environment variable is given to the child alone, so the OpenConnections calls of this
// process are not affected. The child's report is read back from the error log and its answer from
// its standard output.
TEST_P(LegacySwitch, InAChild)
{
  const SwitchCase& c = GetParam();
  // The log's length before the child starts, so that the lines of earlier tests are cut off
  // below.
  const std::string before = ErrorLog();
  const kostest::ProbeResult probe = kostest::RunProbe(kostest::ProgramBeside("kos_streams_loader_probe"),
                                                       {c.command}, {{"NUX_USE_LEGACY_OPEN_CONNECTIONS", "0"}});
  ASSERT_TRUE(probe.Exited(0)) << probe.Describe();
  EXPECT_EQ(std::string(c.answer) + "\n", probe.out);
  const std::string log = ErrorLog().substr(before.size());
  EXPECT_EQ(1, Count(log, std::string("QVS_CUTEIOACCESS: ") + c.line + "\n")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Access, LegacySwitch,
    ::testing::Values(SwitchCase{"WithoutNotifier", "legacy", "Using the legacy KOSQvxCioAccess::OpenConnections()",
                                 "= 00000000"},
                      SwitchCase{"WithNotifier", "legacy-notifier",
                                 "Using the legacy KOSQvxCioAccess::OpenConnections() passing in a not null "
                                 "KOSIQvxCioNotifier",
                                 "= 00000000"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the load in the probe with tracing to a file, so the file holds the trace of that one
// process. The final line must be the completion line, which shows that nothing is traced after
// the load has reported its status.
TEST(StreamsLoaderTrace, LoadTraceEndsWithItsStatus)
{
  const std::string file = loadertest::Root() + "/vvs.trace";
  const kostest::ProbeResult probe =
      kostest::RunProbe(kostest::ProgramBeside("kos_streams_loader_probe"), {"trace"},
                        {{"KOS_TRACE_CHANNELS", "VVS"}, {"KOS_TRACE_FILE", file}});
  ASSERT_TRUE(probe.Exited(0)) << probe.Describe();
  const std::string trace = loadertest::ReadText(file);
  EXPECT_NE(std::string::npos, trace.find("KOSStreamsLoader::Load for 3 urls")) << trace;
  EXPECT_NE(std::string::npos, trace.find("Starting download of 3 urls in parallel")) << trace;
  const std::string last = "KOSStreamsLoader::Load completed with HR = 1 \n";
  // Must stop the test when the trace is too short: the subtraction below is unsigned and would
  // wrap, and substr would then throw.
  ASSERT_GE(trace.size(), last.size());
  EXPECT_EQ(last, trace.substr(trace.size() - last.size())) << trace;
}

}  // namespace
