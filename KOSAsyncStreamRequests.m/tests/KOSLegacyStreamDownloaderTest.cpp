// The legacy stream downloader on the concurrent cache and directory vaults,
// its packets run as tasks of the task platform; environment and test-hook
// cases run in the probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "KOSAsyncTasksServices_NG.h"
#include "KOSLegacyDownloadTestSupport.h"
#include "KOSLegacyStreamDownloader.h"
#include "KOSPlxEventController.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSStreamsLoaderTestSupport.h"
#include "KOSTestProbe.h"
#include "KOSVVSFaultInjection.h"

namespace {

using legacytest::List;
using legacytest::NewCallBack;
using legacytest::Record;
using legacytest::Streams;

// Runs the legacy downloader on streams of registered sites and checks what it returns, what its
// completion callbacks record and whether the streams can then be read. One environment prepares
// the cache, the vault and the sites for the whole program, so each test that downloads takes a
// set number of its own and finds none of its streams already loaded by another. The fixture
// counts end events and open transactions around each test, and a watch placed on the packet task
// creator counts launches or refuses them. Cases that depend on environment variables start a
// probe program and compare its printed output.
std::string SitesRoot() { return loadertest::Root() + "/legacy"; }

// Googletest owns the object registered below and runs SetUp once, before the first test. A fatal
// failure here keeps the tests from running on missing sites.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    loadertest::SetUpCacheAndVault();
    ASSERT_TRUE(legacytest::RegisterSites(SitesRoot()));
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Counts the end events of file-server downloads (logical tasks send their own).
struct EndListener : KOSPlxEventListener {
  int ends = 0;
  void Receive(KOSPlxEventContext& iContext) override
  {
    // The size test comes before info[0] is read, so an end event without information is ignored.
    if (iContext.event.value != KOSQvxAsyncRequestNotifier::Event_End || iContext.info.Size() < 1) return;
    const KOSPlxAny& end = iContext.info[0];
    int type = -1;
    KOSPlxKeyString name;
    // The conditions go from cheap to specific: the field count guards the access to the field,
    // the conversion must succeed, and only then is type meaningful. It starts at -1, so a failed
    // conversion leaves no request type behind.
    if (end.Size() == 5 && SUCCEEDED(end.At(1)->TryGetEnum(type, name)) &&
        type == KOSQvxAsyncRequestNotifier::requestType_WPT)
      ++ends;
  }
};

// Googletest builds a new fixture object for each test, so the end count starts at zero and the
// downloader is fresh. Static state, such as the packet task creator and the injected faults,
// outlives that object and has to be reset in TearDown.
class LegacyDownloader : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The count is a baseline, not assumed to be zero: TearDown only requires that the test leaves
    // as many transactions as it found.
    _transactions = KOSQvxCuteIOTransactionsManagerAccess::Count();
    KOSQvxAsyncRequestNotifier::get().AddListener(_ends);
  }
  void TearDown() override
  {
    // The listener is a member of the fixture and must be unregistered before the fixture is
    // destroyed. TearDown also runs after a failed ASSERT, so leaving a test early does not skip
    // this.
    KOSQvxAsyncRequestNotifier::get().RemoveListener(_ends);
    // An empty creator replaces the one a CreationWatch installed. That one captured a watch local
    // to the test body, which is already destroyed at this point.
    KOSLegacyStreamDownloader::SetPacketTaskCreator({});
    KOSVVSFaultInjection::Clear();
    EXPECT_EQ(_transactions, KOSQvxCuteIOTransactionsManagerAccess::Count()) << "every transaction ended";
  }
  // Counts the contexts whose stream cannot be read back. Zero means the whole list was
  // downloaded, and a count equal to the list size means nothing was.
  static int Unreadable(const kostest::Contexts& iContexts)
  {
    return static_cast<int>(std::count_if(iContexts.begin(), iContexts.end(),
                                          [](const auto& c) { return !legacytest::ReadsItsStream(*c); }));
  }

  std::size_t _transactions = 0;
  EndListener _ends;
  KOSLegacyStreamDownloader _downloader;
};

// In-process opening ------------------------------------------------------------------

TEST_F(LegacyDownloader, InProcessOpeningLoadsTheListInOneTransaction)
{
  // The last two arguments are inclusive bounds: 0 to 2 gives three contexts.
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 1, 0, 2);
  ASSERT_EQ(3u, urls.size());
  EXPECT_EQ(S_OK, _downloader.OpenConnectionsZOLTASide(nullptr, List(urls)));
  EXPECT_EQ(0, Unreadable(urls));
  for (const auto& url : urls) EXPECT_TRUE(KOSQvxExposedCacheServices::HasThisURLBeenStreamed(url->GetSDRefToOpen()));
  EXPECT_EQ(0, _ends.ends) << "no end event of its own";
}

// The name becomes the suffix of the test name, so it must be unique and made of letters and
// digits.
struct FailureCase {
  const char* name;
  unsigned code;
};

class InProcessFailures : public LegacyDownloader, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InProcessFailures, TheTransactionCodeReachesTheCaller)
{
  const FailureCase& c = GetParam();
  // The low hexadecimal digit of the code selects the set: 0x80030070 gives 2, 0x80044248 gives 10
  // and 0x80004005 gives 7. Results lie between 2 and 17, clear of the sets used by the other
  // tests. A new code ending in the same digit as an existing one would share its set.
  const int set = 2 + static_cast<int>(c.code & 0xF);
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", set, 0, 2);
  // The fault is put on the middle stream of three, so the failure has to come through from inside
  // the list and not from its first or last element.
  KOSVVSFaultInjection::Set(urls[1]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::Fail, c.code, KOSUuid::Null()});
  EXPECT_EQ(KOSMakeHR(c.code), _downloader.OpenConnectionsZOLTASide(nullptr, List(urls)));
}

INSTANTIATE_TEST_SUITE_P(Codes, InProcessFailures,
                         ::testing::Values(FailureCase{"DiskFull", 0x80030070u}, FailureCase{"ArchiveFull", 0x80044248u},
                                           FailureCase{"Other", 0x80004005u}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LegacyDownloader, EmptyListsDoNothing)
{
  const KOSPlxList<KOSQvxCioUrlUsageCtx> empty;
  auto record = std::make_shared<Record>();
  // Starting from null makes the later check meaningful: the id can only be non-null if a call
  // wrote one for an empty list.
  KOSUuid id = KOSUuid::Null();
  EXPECT_EQ(S_OK, _downloader.OpenConnectionsZOLTASide(nullptr, empty));
  EXPECT_EQ(S_OK, _downloader.FastOpenConnectionWithControl(empty, NewCallBack(record).get()));
  EXPECT_EQ(S_OK, _downloader.FastOpenConnection(empty, &id, NewCallBack(record).get()));
  EXPECT_EQ(S_OK, _downloader.FastOpenConnection(empty, nullptr, nullptr));
  EXPECT_TRUE(id.IsNull()) << "no logical task";
  EXPECT_EQ(0, _ends.ends);
  EXPECT_TRUE(record->ends.empty());
}

// Packets under control -------------------------------------------------------------

// Counts the packet tasks made and those still running at each creation.
struct CreationWatch {
  // Only successful creations count here, so made + 1 is the ordinal of the packet being
  // attempted, even after refusals.
  int made = 0;
  int completed = 0;
  int mostRunning = 0;
  std::vector<int> refused;  // creations (1-based) that fail
  bool refuseForever = false;  // a refused creation also fails when tried again
  // Counts refused attempts too, so calls minus made is the number of refusals.
  int calls = 0;
  std::vector<KOSUuid> ids;

  // Must be called before the download. Both the record and the static creator keep a pointer to
  // this watch, so it has to live until the last packet task has completed.
  void Install(const std::shared_ptr<Record>& ioRecord)
  {
    ioRecord->onCompleted = [this](KOSAsyncTaskContextBase_NG&) { ++completed; };
    KOSLegacyStreamDownloader::SetPacketTaskCreator(
        [this](KOSUuid& oId, const KOSPlxList<KOSQvxCioUrlUsageCtx>& iContexts, bool iNotify,
               KOSIAsyncTaskCompletionCallBackBase& iCallBack, const KOSUuid& iParent) {
          ++calls;
          const int ordinal = made + 1;
          // A refusal leaves made unchanged, so the next attempt has the same ordinal. With
          // refused = {5}, four creations succeed, and each later attempt is again number 5.
          if (std::find(refused.begin(), refused.end(), ordinal) != refused.end()) {
            // Removing the ordinal makes the refusal happen once: a second attempt with the same
            // number goes through. With refuseForever it stays in the list and blocks for good.
            if (!refuseForever) refused.erase(std::find(refused.begin(), refused.end(), ordinal));
            oId = KOSUuid::Null();
            return E_OUTOFMEMORY;
          }
          // Accepted creations go to the downloader's own function, so the packets under watch are
          // real tasks.
          const HRESULT hr = KOSLegacyStreamDownloader::CreatePacketTask(oId, iContexts, iNotify, iCallBack, iParent);
          if (SUCCEEDED(hr)) {
            ++made;
            ids.push_back(oId);
            // Measured right after a creation, when the number running can reach a new peak. With
            // four launched and none completed it is 4, and a fifth launched after one completion
            // gives 5 - 1 = 4 again.
            mostRunning = std::max(mostRunning, made - completed);
          }
          return hr;
        });
  }
};

TEST_F(LegacyDownloader, SixPacketsRunAtMostFourAtATimeAndAllComplete)
{
  // Sizes are not known: packets of the default bucket (100).
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 20, 0, 599);
  ASSERT_EQ(600u, urls.size());
  auto record = std::make_shared<Record>();
  CreationWatch watch;
  watch.Install(record);
  EXPECT_EQ(S_OK, _downloader.FastOpenConnectionWithControl(List(urls), NewCallBack(record).get()));
  // 600 streams in packets of 100 make six tasks.
  EXPECT_EQ(6, watch.made);
  EXPECT_EQ(4, watch.mostRunning) << "four at once, then one per completion";
  ASSERT_EQ(6u, record->ends.size());
  for (KOSAsyncTaskStatus status : record->ends) EXPECT_EQ(S_TASK_OK, status);
  EXPECT_EQ(std::vector<int>(6, 100), record->packetSizes) << "each completion carries its packet's contexts";
  EXPECT_EQ(0, record->unreadable);
  EXPECT_EQ(0, Unreadable(urls));
  EXPECT_TRUE(record->destroyed) << "released at the end of the call";
  // One end event covers the whole call, not one for each of the six packets.
  EXPECT_EQ(1, _ends.ends);
}

TEST_F(LegacyDownloader, PacketsNeverMixStores)
{
  // Three streams of store A and two of store B would fit together in one packet of 100, so
  // getting two packets can only come from the split by store.
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 21, 0, 2);
  for (const auto& url : Streams(SitesRoot(), "wpt", "B", 21, 0, 1)) urls.push_back(url);
  auto record = std::make_shared<Record>();
  EXPECT_EQ(S_OK, _downloader.FastOpenConnectionWithControl(List(urls), NewCallBack(record).get()));
  std::vector<std::string> stores = record->stores;
  std::sort(stores.begin(), stores.end());  // the order of the stores is not fixed
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), stores);
  EXPECT_EQ(0, Unreadable(urls));
}

TEST_F(LegacyDownloader, AFunctionalErrorOfOnePacketFailsTheCall)
{
  // 150 streams make two packets, one of 100 and one of 50.
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 22, 0, 149);
  KOSVVSFaultInjection::Set(urls[120]->GetUrlOfSDToOpen(), {KOSVVSFaultInjection::Kind::Fail, 0x80004005, KOSUuid::Null()});
  auto record = std::make_shared<Record>();
  EXPECT_EQ(E_FAIL, _downloader.FastOpenConnectionWithControl(List(urls), NewCallBack(record).get()));
  ASSERT_EQ(2u, record->ends.size()) << "the other packet still ran";
  // The statuses are counted instead of compared by position, because the order in which the two
  // packets complete is not fixed.
  EXPECT_EQ(1, std::count(record->ends.begin(), record->ends.end(), E_TASK_FUNC_ERROR));
  EXPECT_EQ(1, std::count(record->ends.begin(), record->ends.end(), S_TASK_OK));
}

TEST_F(LegacyDownloader, APacketNeverLaunchedIsNoSuccess)
{
  // The fifth packet can never be made: once the four others ended nothing
  // is left to launch it.
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 23, 0, 599);
  auto record = std::make_shared<Record>();
  CreationWatch watch;
  watch.refused = {5};
  watch.refuseForever = true;
  watch.Install(record);
  EXPECT_EQ(E_FAIL, _downloader.FastOpenConnectionWithControl(List(urls), NewCallBack(record).get()));
  EXPECT_EQ(4, watch.made);
  EXPECT_EQ(4u, record->ends.size());
  // Four packets of 100 streams were run, so 400 contexts can be read and 200 cannot.
  EXPECT_EQ(400, 600 - Unreadable(urls));
}

TEST_F(LegacyDownloader, ARefusedFirstLaunchReturnsAtOnceWhileLaunchedPacketsEndWithWhatTheyHold)
{
  auto record = std::make_shared<Record>();
  CreationWatch watch;
  // The third creation belongs to the first launch, which goes up to four packets. The refusal is
  // dropped after one use, so a further attempt would succeed and show up in made and calls.
  watch.refused = {3};
  watch.Install(record);
  // Declared outside the block so that the result is checked after the caller's contexts and
  // callback reference are gone.
  HRESULT hr = S_OK;
  {
    // Neither the caller's contexts nor its callback outlive the call here:
    // the packets launched keep them.
    kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 24, 0, 399);
    KOSPlxSR<KOSIAsyncTaskCompletionCallBackBase> callBack = NewCallBack(record);
    hr = _downloader.FastOpenConnectionWithControl(List(urls), callBack.get());
  }
  EXPECT_EQ(E_FAIL, hr) << "no task id";
  EXPECT_EQ(2, watch.made);
  EXPECT_EQ(3, watch.calls) << "nothing launched after the refusal";
  // The failed call returned without waiting, so the two packets may still be running. This wait
  // must come before the record is read and before the watch goes out of scope. Any success code
  // is accepted, not just S_OK.
  EXPECT_EQ(S_OK, KOSAsyncTasksServices_NG().WaitAllAsyncTasks() >= 0 ? S_OK : E_FAIL);
  ASSERT_EQ(2u, record->ends.size()) << "the two launched packets ran to their end";
  for (KOSAsyncTaskStatus status : record->ends) EXPECT_EQ(S_TASK_OK, status);
  EXPECT_EQ((std::vector<int>{100, 100}), record->packetSizes);
  EXPECT_EQ(0, record->unreadable) << "their contexts were still there";
  EXPECT_TRUE(record->destroyed) << "released once the logical task ended";
  EXPECT_EQ(1, _ends.ends);
}

// Builders ------------------------------------------------------------------------------

TEST_F(LegacyDownloader, BuildersUnderOneLogicalTaskThatItWaits)
{
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 30, 0, 149);
  for (const auto& url : Streams(SitesRoot(), "wpt", "B", 30, 0, 9)) urls.push_back(url);
  auto record = std::make_shared<Record>();
  // With a null id pointer the call itself starts the logical task and waits for it, so the record
  // and the streams can be checked straight away. Compare the next test, where an output id leaves
  // the start to the caller.
  EXPECT_EQ(S_OK, _downloader.FastOpenConnection(List(urls), nullptr, NewCallBack(record).get()));
  ASSERT_EQ(1u, record->ends.size()) << "the logical task's completion only";
  EXPECT_EQ(S_TASK_OK, record->ends[0]);
  EXPECT_EQ(0, Unreadable(urls));
  EXPECT_EQ(1, _ends.ends);
}

TEST_F(LegacyDownloader, WithAnOutputIdTheLogicalTaskIsLeftUnstarted)
{
  kostest::Contexts urls = Streams(SitesRoot(), "wpt", "A", 31, 0, 4);
  auto record = std::make_shared<Record>();
  KOSUuid id = KOSUuid::Null();
  ASSERT_EQ(S_OK, _downloader.FastOpenConnection(List(urls), &id, NewCallBack(record).get()));
  ASSERT_FALSE(id.IsNull());
  KOSAsyncTasksServices_NG services;
  // Starts as true so that the expected false must come from the service and not from the initial
  // value.
  bool started = true;
  ASSERT_EQ(S_OK, services.IsAsyncTaskStarted(id, started));
  EXPECT_FALSE(started);
  EXPECT_EQ(5, Unreadable(urls)) << "nothing downloaded yet";
  EXPECT_EQ(1, _ends.ends) << "the end event all the same";
  EXPECT_TRUE(record->ends.empty());

  // The caller starts it.
  ASSERT_TRUE(SUCCEEDED(services.StartAsyncTaskAndWait(id)));
  EXPECT_EQ(1u, record->ends.size());
  EXPECT_EQ(0, Unreadable(urls));
}

// Cases in a child -----------------------------------------------------------------------

struct ChildCase {
  // Serves as the test name and as the name of the case's directory under the sites root, so it
  // must be unique and valid for both.
  const char* name;
  std::vector<std::string> args;
  kostest::EnvChanges env;
  const char* expected;  // the probe's output
};

class InAChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(InAChild, ProbeAnswers)
{
  const ChildCase& c = GetParam();
  kostest::EnvChanges env = c.env;
  // A directory for each case keeps its sites and trace file apart from those of the other child
  // processes.
  const std::string sites = SitesRoot() + "/" + c.name;
  env.emplace_back("KOS_LEGACY_SITES", sites);
  env.emplace_back("KOS_TRACE_CHANNELS", "VVS");
  env.emplace_back("KOS_TRACE_FILE", sites + "/vvs.trace");
  const kostest::ProbeResult probe =
      kostest::RunProbe(kostest::ProgramBeside("kos_legacy_downloader_probe"), c.args, env);
  // The exit code is asserted first: the output of a probe that crashed or failed would only give
  // a misleading text difference.
  ASSERT_TRUE(probe.Exited(0)) << probe.Describe();
  EXPECT_EQ(c.expected, probe.out) << probe.err;
}

const kostest::EnvChanges kHooks = {{"KOS_DEVELOPMENT_STAGE", "1"}, {"VKM_UQT_IN", "in"}, {"UQT_LOG_NAME", "log"}};
const kostest::EnvChanges kLegacy = {{"NUX_USE_LEGACY_OPEN_CONNECTIONS", "1"}};

// The first list is taken by value, so shared constants such as kLegacy stay unchanged. Entries of
// the second list follow those of the first, and a name present in both would appear twice.
kostest::EnvChanges Join(kostest::EnvChanges iA, const kostest::EnvChanges& iB)
{
  iA.insert(iA.end(), iB.begin(), iB.end());
  return iA;
}

// Each row gives the probe arguments, the extra environment and the exact output. In the packet
// rows the sizes must add up to the stream count, as 50 + 100 + 100 for 250. Rows that differ in
// one variable show its effect: NotInvertOrderOpenConnection turns "cached download" into
// "download cached". When isSupported is FALSE, the two cache counters need not add up to nbUrls,
// as in the broda row with 0 and 1 for three urls.
INSTANTIATE_TEST_SUITE_P(
    Downloader, InAChild,
    ::testing::Values(
        ChildCase{"NoIntelligentPackets", {"packets", "250", "1", "PacketSize:FALSE"}, {{"NoIntelligentPackets", "1"}},
                  "= 0\npackets 50 100 100\nstores A\ntrace PacketSize:FALSE\n"},
        ChildCase{"IntelligentPackets", {"packets", "250", "1", "PacketSize:TRUE"}, {}, "= 0\npackets 50 100 100\nstores A\ntrace PacketSize:TRUE\n"},
        ChildCase{"OneGroupWithoutStoreSplit",
                  {"packets", "6", "2", "Store:bidStoreName"},
                  {{"doNotSplitUrlsWithStoreCriteria", "1"}},
                  "= 0\npackets 3 3\nstores A B\ntrace Store:bidStoreName\n"},
        ChildCase{"HookCancelsTheLastContexts", {"hook", "5", "2"}, kHooks,
                  "= 0\nconnected 1 1 1 0 0\ncanceled 4 5\n"},
        ChildCase{"CacheFillingValues", {"perfo"}, {{"VVS_PERFOLOG", "1"}},
                  "record Begin CacheFilling_0\n"
                  "record End CacheFilling_0 Status FillingEmptyCache KBytesDownloaded 1 CacheSizeInKBytes *\n"
                  "record Begin CacheFilling_1\n"
                  "record End CacheFilling_1 Status UpdatingCache KBytesDownloaded 0 CacheSizeInKBytes *\n"},
        ChildCase{"EmptyListsTraceNothing", {"empty"}, {}, "= 0\n"},
        // The legacy path of the stream access.
        ChildCase{"CachedFirst", {"order"}, kLegacy,
                  "= 0\nread 5\nline _IsParallelDownloadSupported: nbUrls=5 isSupported=TRUE "
                  "DeactivateForLargeFile=FALSE DeactNotM1=FALSE NbInCache=2 NbNotInCache=3\norder cached download\n"},
        ChildCase{"CachedLast", {"order"}, Join(kLegacy, {{"NotInvertOrderOpenConnection", "1"}}),
                  "= 0\nread 5\nline _IsParallelDownloadSupported: nbUrls=5 isSupported=TRUE "
                  "DeactivateForLargeFile=FALSE DeactNotM1=FALSE NbInCache=2 NbNotInCache=3\norder download cached\n"},
        ChildCase{"BrodaOffOpensAllInProcess", {"broda"}, kLegacy,
                  "= 0\nread 3\nline _IsParallelDownloadSupported: nbUrls=3 isSupported=FALSE "
                  "DeactivateForLargeFile=FALSE DeactNotM1=TRUE NbInCache=0 NbNotInCache=1\nin-process 3\n"},
        ChildCase{"TwoStoresSplit", {"twostores"}, {},
                  "line _IsParallelDownloadSupported: nbUrls=2 isSupported=TRUE DeactivateForLargeFile=FALSE "
                  "DeactNotM1=FALSE NbInCache=0 NbNotInCache=2\n"},
        ChildCase{"TwoStoresWithoutStoreSplit", {"twostores"}, {{"doNotSplitUrlsWithStoreCriteria", "1"}},
                  "line _IsParallelDownloadSupported: nbUrls=2 isSupported=FALSE DeactivateForLargeFile=FALSE "
                  "DeactNotM1=FALSE NbInCache=0 NbNotInCache=1\n"},
        ChildCase{"NestedCallOpensInProcess", {"nested"}, kLegacy, "= 0\nnested = 0\nread 5\nsplits 1\n"},
        ChildCase{"CanceledInTheOutList", {"canceled", "3"}, Join(kLegacy, kHooks), "= 0\ncanceled 3\n"},
        ChildCase{"OneNotCachedLeavesTheOutList", {"canceled", "1"}, Join(kLegacy, kHooks), "= 0\ncanceled\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
