// The caching business logic on recording engines: its guards, its start-up
// checks, its cache operations and the identifier lists; start-ups that fail
// or need their own environment in probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "KOSPlxLogError.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSQvxCioTransferCtx.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSTestCachingLogic.h"
#include "KOSTestProbe.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "tests/KOSTestUsageCtx.h"

namespace {

using kostest::CachingLogicOnRecorder;
using kostest::RecordingPowerIOCache;

// This is what the logic's calls answer when there is no usable cache, after a shutdown or a
// failed start. It is kept as long because those calls answer long; the exposed services answer
// HRESULT, so that comparison casts it.
constexpr long kNotAccessible = E_ACCESSDENIED;

// The log hook is a plain function without state of its own, so the counts have to live in a
// global that Records clears and reads.
std::map<std::string, int> gRecords;
void Record(int, const char*, int, const char* iKey, const std::string&) { ++gRecords[iKey]; }

// Counts the error records written while it lives, by key.
struct Records {
  // The hook in place before is kept for the destructor to put back. The counts are shared: a
  // second Records made while one is alive would clear the first one's counts.
  Records() : previous(KOSPlxLogErrorInXmlTraces.exchange(Record)) { gRecords.clear(); }
  ~Records() { KOSPlxLogErrorInXmlTraces.store(previous); }
  // Looks up without inserting, so a key that was not logged reads as 0 and the map stays as it
  // was.
  int operator[](const std::string& iKey) const { return gRecords.count(iKey) ? gRecords.at(iKey) : 0; }
  KOSPlx::LogErrorHook previous;
};

// One recorder-backed logic for the whole program, restarted per test.
CachingLogicOnRecorder& Cache()
{
  // Held by a pointer that is not deleted, so no destructor runs at program exit and the order in
  // which other statics go does not matter.
  static auto* cache = new CachingLogicOnRecorder();
  return *cache;
}

// An engine with the interface's transactions whose start-up check passes.
void Passing(RecordingPowerIOCache& ioEngine)
{
  ioEngine.useDefaults = true;
  // Answers are queued by call name and used in order; this one lets the start-up check succeed at
  // its first asking.
  ioEngine.answers["_CheckCacheIntegrity"] = {S_OK};
}

// Each test starts on a restarted logic. The prepare function must be set before the restart,
// because the restart builds the engine it is applied to. A wiped cache gets another engine, so
// tests ask Engine() again after a restart and do not keep the reference.
class CachingLogic : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Cache().SetPrepare(Passing);
    Cache().Restart();
  }
  KOSQvxPowerIOCachingBusinessLogic& Logic() { return Cache().Logic(); }
  RecordingPowerIOCache& Engine() { return Cache().Engine(); }
  // Gives the names of the engine calls from index iFirst on. Tests note calls.size() before an
  // action and pass it here afterwards. The index belongs to one engine, so no restart may come in
  // between.
  std::vector<std::string> NamesFrom(std::size_t iFirst)
  {
    const std::vector<std::string> names = Engine().Names();
    // The clamp keeps the iterator inside the list: an index past the end gives an empty vector,
    // which fails the comparison instead of reading out of bounds.
    return std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(std::min(iFirst, names.size())),
                                    names.end());
  }
};

KOSQvxResourceReference Ref(const char* iPath) { return KOSQvxResourceReference(kostest::VaultUrl(iPath), 3, "LT"); }

// Writes a cache file of the stream cache's site and gives its URL ("D1/D2/name").
KOSVVSUrl CacheFile(const std::string& iName, const std::string& iBytes)
{
  const std::filesystem::path dir = std::filesystem::path(Cache().Logic().GetStreamCachePath().ConvertToUTF8()) / "d";
  std::filesystem::create_directories(dir);
  // On disk the second level of the URL is a prefix of the file name: the URL d/1/present stands
  // for the file d/1-present. The temporary stream is closed at the end of the statement, so the
  // bytes are written before the URL is handed out.
  std::ofstream(dir / ("1-" + iName)) << iBytes;
  return kostest::CacheUrl("d/1/" + iName);
}

TEST_F(CachingLogic, GuardsNestAndLazyOnesJoinTheNextTransaction)
{
  auto depth = [&] { return Logic().GetTransactionCounter(); };
  {
    // The depths are gathered and compared as one sequence. The inner scope ends both guards
    // before the last depth is taken, which gives the final 0.
    std::vector<int> seen;
    {
      KOSQvxPowerIOAutoTransaction first;
      seen.push_back(depth());
      {
        KOSQvxPowerIOAutoTransaction second;
        seen.push_back(depth());
      }
      seen.push_back(depth());
    }
    seen.push_back(depth());
    EXPECT_EQ((std::vector<int>{1, 2, 1, 0}), seen) << "two forced guards in a row";
    // Nested guards reach the engine too: two guards make two starts and two ends, not one pair.
    // With fewer than four calls the subtraction wraps to a huge index, and NamesFrom then gives
    // an empty list.
    EXPECT_EQ(
        (std::vector<std::string>{"_StartTransaction", "_StartTransaction", "_EndTransaction", "_EndTransaction"}),
        NamesFrom(Engine().calls.size() - 4));
  }
  {
    // Made on the heap so that it can outlive the forced guard and still end before secondLazy, an
    // order that plain scopes cannot give.
    auto* lazy = new KOSQvxPowerIOAutoTransaction(0);
    EXPECT_EQ(nullptr, lazy->Held());
    EXPECT_EQ(0, depth()) << "a lazy guard alone opens nothing";
    KOSQvxPowerIOAutoTransaction secondLazy(0);
    {
      KOSQvxPowerIOAutoTransaction forced;
      // The forced guard counts 1 and the first waiting guard adds 1. Had secondLazy joined as
      // well, the depth would be 3.
      EXPECT_EQ(2, depth()) << "the waiting guard joins; the second lazy one does not";
      EXPECT_EQ(&Logic(), lazy->Held());
      EXPECT_EQ(nullptr, secondLazy.Held());
    }
    EXPECT_EQ(1, depth()) << "open until both end";
    delete lazy;
    // secondLazy is still alive here, so a depth of 0 also shows that it did not take part later
    // on.
    EXPECT_EQ(0, depth());
  }
  {
    // The reverse order of the case above: with a transaction already open, the lazy guard does
    // not wait but counts at once, so the depth is 1 + 1.
    KOSQvxPowerIOAutoTransaction forced;
    KOSQvxPowerIOAutoTransaction lazy(0);
    EXPECT_EQ(2, depth()) << "a lazy guard nests into an open transaction";
    EXPECT_EQ(&Logic(), lazy.Held());
  }
  EXPECT_EQ(0, depth());
}

TEST_F(CachingLogic, IntegrityAnswerOneAsksAgainAndTheSecondAnswerCounts)
{
  const struct {
    const char* name;
    std::deque<HRESULT> integrity;
    std::vector<std::string> checks;  // after the engine's creation
    int starts;                       // engines built by the start
  } rows[] = {
      {"0: coherency next", {0}, {"_CheckCacheIntegrity 1", "_CheckCacheCoherency 0"}, 1},
      {"1 then 0", {1, 0}, {"_CheckCacheIntegrity 1", "_CheckCacheIntegrity 0", "_CheckCacheCoherency 0"}, 1},
      {"1 then 5: wiped, on a new engine", {1, 5}, {"_CheckCacheIntegrity 1", "_CheckCacheIntegrity 0"}, 2},
      {"a failure: wiped, on a new engine", {E_FAIL}, {"_CheckCacheIntegrity 1"}, 2},
  };
  for (const auto& row : rows) {
    bool first = true;
    Cache().SetPrepare([&](RecordingPowerIOCache& ioEngine) {
      Passing(ioEngine);
      // The first engine gets the row's answers and a rebuilt one keeps the passing check. For {1,
      // 5} the first engine is asked twice and rejected, then a second one is built and passes,
      // hence 2 starts.
      if (first) ioEngine.answers["_CheckCacheIntegrity"] = row.integrity;
      first = false;
    });
    // Starts() is a running total over the whole program, so the row looks at the difference.
    const int before = Cache().Starts();
    Cache().Restart();
    EXPECT_EQ(row.starts, Cache().Starts() - before) << row.name;
    // The lambda refers to locals of this loop, and the logic outlives them. A prepare function
    // without captures has to replace it before they go.
    Cache().SetPrepare(Passing);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(S_OK, Logic().StartTransaction()) << "the cache serves (on its last engine)";
    EXPECT_EQ("_StartTransaction", Engine().Names().back());
    EXPECT_EQ(S_OK, Logic().EndTransaction());
  }
}

TEST_F(CachingLogic, WipedUnsharedCacheLosesItsFilesAndServesOnTheRebuiltEngine)
{
  const std::string streams = Logic().GetStreamCachePath().ConvertToUTF8();
  // A leftover in the stream directory; its disappearance is the proof that the files were wiped
  // and not just the index rebuilt.
  std::ofstream(streams + "/stale") << "old";
  bool first = true;
  Cache().SetPrepare([&](RecordingPowerIOCache& ioEngine) {
    Passing(ioEngine);
    if (first) ioEngine.answers["_CheckCacheIntegrity"] = {E_FAIL};
    first = false;
  });
  // Restart keeps the directory; the failed check wipes it.
  KOSQvxPowerIOCachingBusinessLogicAccess::Restart(Logic());
  EXPECT_FALSE(std::filesystem::exists(streams + "/stale"));
  // The directory itself has to be there again after the wipe, since the rebuilt engine serves
  // from it.
  EXPECT_TRUE(std::filesystem::is_directory(streams));
  const auto& wiped = Cache().choices;
  ASSERT_GE(wiped.size(), 2u);
  int site = -1;
  ASSERT_EQ(S_OK, Logic().GetVaultSiteIdentifier("PowerIOCache", site));
  EXPECT_EQ(site, wiped.back().siteId) << "the new engine has the site registered again";
  KOSUnicodeString deleteCache;
  KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(site, "FVS.DeleteCache", deleteCache);
  // A start without trouble registers the site with FALSE, as the probe test of the unshared start
  // shows; after a wipe the property reads TRUE.
  EXPECT_EQ("TRUE", deleteCache.ConvertToUTF8());
  // Taken after the restart, so the start-up calls of the rebuilt engine are left out and the
  // transaction's own call stands alone.
  const std::size_t before = Engine().calls.size();
  EXPECT_EQ(S_OK, Logic().StartTransaction());
  EXPECT_EQ((std::vector<std::string>{"_StartTransaction"}), NamesFrom(before));
  Logic().EndTransaction();
  // Drops the lambda that refers to the local flag before this test returns.
  Cache().SetPrepare(Passing);
}

TEST_F(CachingLogic, AfterShutdownCallsAreRefusedAndCountersStillAnswer)
{
  KOSQvxPowerIOCachingBusinessLogicAccess::Shutdown(Logic());
  // Made after the shutdown, so that records of the shutdown itself do not count towards the three
  // calls below.
  Records records;
  KOSUuid id;
  // A braced list is evaluated from left to right; three refused calls of different kinds give
  // three records under the same key.
  const long results[] = {Logic().StartTransaction(), Logic().AddDLId(id), Logic().CheckCacheIntegrity(1)};
  for (long result : results) EXPECT_EQ(kNotAccessible, result);
  EXPECT_EQ(3, records["QVS_PLMCache_Shutdown"]) << "one record per call";
  EXPECT_EQ(0, Logic().GetTransactionCounter());
  EXPECT_EQ(0, Logic().IsCacheEmptyAtInit());
  KOSQvxPowerIOAutoTransaction guard;
  // A guard can be made without a usable cache: it holds nothing, and its end has no transaction
  // to close.
  EXPECT_EQ(nullptr, guard.Held());
  KOSPlxArray<KOSQvxResourceReference> refs = {Ref("/a")};
  KOSPlxArray<KOSMD5> md5s;
  EXPECT_EQ(static_cast<HRESULT>(kNotAccessible), KOSQvxExposedCacheServices::GetMD5sInCache(refs, md5s))
      << "the exposed services answer instead of ending the process";
  EXPECT_EQ(0, KOSQvxExposedCacheServices::HasThisURLBeenStreamed(Ref("/a")));
}

// A lookup answering S_FALSE means a miss and leads to the creation; with other answers the
// creation is not reached and the row's create value plays no part. The result is 0 for found, 1
// for created, or a failure. E_FAIL from the creation is turned into E_UNEXPECTED and logged,
// while the other failures come back unchanged.
TEST_F(CachingLogic, FindOrCreateUrlOutcomes)
{
  const KOSVVSUrl cached = kostest::CacheUrl("d/1/found");
  const struct {
    const char* name;
    bool transferGiven;
    HRESULT find, create;
    long expected;
    bool relative, destination;  // set on the transfer context
    const char* record;
    std::vector<std::string> calls;
  } rows[] = {
      {"a transfer context given", true, S_OK, S_OK, E_FAIL, false, false, nullptr, {}},
      {"found", false, S_OK, S_OK, 0, true, false, nullptr, {"_FindUrl"}},
      {"created", false, S_FALSE, S_OK, 1, false, true, nullptr, {"_FindUrl", "_CreateUrlIntoCache"}},
      {"no disk space",
       false,
       S_FALSE,
       KOSMakeHR(0x80030070u),
       KOSMakeHR(0x80030070u),
       false,
       false,
       nullptr,
       {"_FindUrl", "_CreateUrlIntoCache"}},
      {"archive full",
       false,
       S_FALSE,
       KOSMakeHR(0x80044248u),
       KOSMakeHR(0x80044248u),
       false,
       false,
       nullptr,
       {"_FindUrl", "_CreateUrlIntoCache"}},
      {"unexpected",
       false,
       S_FALSE,
       E_FAIL,
       E_UNEXPECTED,
       false,
       false,
       "POWERIOBL01",
       {"_FindUrl", "_CreateUrlIntoCache"}},
      {"another creation failure is returned",
       false,
       S_FALSE,
       E_OUTOFMEMORY,
       E_OUTOFMEMORY,
       false,
       false,
       nullptr,
       {"_FindUrl", "_CreateUrlIntoCache"}},
      {"a failing lookup is returned", false, E_INVALIDARG, S_OK, E_INVALIDARG, false, false, nullptr, {"_FindUrl"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The recorder hands out the same URL for a hit and for a creation. What tells them apart is
    // where it lands in the transfer context: as relative URL for a hit, as destination for a
    // creation.
    Engine().cacheUrl = cached;
    Engine().answers["_FindUrl"] = {row.find};
    Engine().answers["_CreateUrlIntoCache"] = {row.create};
    KOSPlxSR<KOSQvxCioUrlUsageCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(Ref("/doc")));
    KOSQvxCioTransferCtx* transfer = row.transferGiven ? new KOSQvxCioTransferCtx(ctx.get()) : nullptr;
    // The pointer is passed by reference and may be set by the call, so the one handed in is
    // remembered for the comparison below.
    KOSQvxCioTransferCtx* const given = transfer;
    unsigned char underTransfer = 7;
    const std::size_t before = Engine().calls.size();
    Records records;
    EXPECT_EQ(row.expected, Logic().FindOrCreateUrl(*ctx, transfer, 1, underTransfer));
    EXPECT_EQ(row.calls, NamesFrom(before));
    if (row.record) {
      EXPECT_EQ(1, records[row.record]);
    }
    // A transfer context comes back from failures as well, so a caller has one to release whatever
    // the result is.
    ASSERT_NE(nullptr, transfer);
    EXPECT_TRUE(!given || given == transfer) << "a given transfer context is left as it was";
    KOSPlxSR<KOSQvxCioTransferCtx> owned(transfer);  // the caller's in every outcome
    KOSVVSUrl relative, destination;
    // The getters fail while their URL is unset, so their success shows which of the two was set.
    // In the first row neither is.
    EXPECT_EQ(row.relative, SUCCEEDED(transfer->GetRelativeUrlFoundInCache(relative)));
    EXPECT_EQ(row.destination, SUCCEEDED(transfer->GetDestinationUrl(destination)));
    if (row.relative) {
      EXPECT_EQ(cached, relative);
    }
    if (row.destination) {
      EXPECT_EQ(cached, destination);
    }
    Engine().answers.clear();
  }
}

// The rows build on one another: each size is what the earlier calls left plus this row's effect,
// so the order of the rows matters. After the last row dl1 and ls are the identifiers still
// attached, and the commits below expect just those.
TEST_F(CachingLogic, IdentifierListsAndCommitsByLockKind)
{
  KOSUuid dl1, dl2, ls, unknown, null = KOSUuid::Null();
  const struct {
    const char* name;
    std::function<long(KOSQvxPowerIOCachingBusinessLogic&)> call;
    long expected;
    int dlIds, lsIds;  // list sizes after the call
  } rows[] = {
      {"null DL id attaches nothing", [&](auto& l) { return l.AddDLId(null); }, 0, 0, 0},
      {"DL id", [&](auto& l) { return l.AddDLId(dl1); }, 0, 1, 0},
      {"the same DL id again", [&](auto& l) { return l.AddDLId(dl1); }, 0, 1, 0},
      {"another DL id", [&](auto& l) { return l.AddDLId(dl2); }, 0, 2, 0},
      {"LS id the engine knows", [&](auto& l) { return l.AddLSId(ls); }, 0, 2, 1},
      {"LS id the engine does not know",
       [&](auto& l) {
         // Queued inside the call so that it meets this row's question and not the one of the row
         // before. The answer 1 tells that the identifier was not attached.
         Engine().answers["_IsAValidLsId"] = {S_FALSE};
         return l.AddLSId(unknown);
       },
       1, 2, 1},
      {"releasing a DL id keeps it attached", [&](auto& l) { return l.ReleaseDLId(dl2); }, 0, 2, 1},
      {"detaching a DL id", [&](auto& l) { return l.DetachDLId(dl2); }, 0, 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, row.call(Logic()));
    EXPECT_EQ(row.dlIds, KOSQvxPowerIOCachingBusinessLogicAccess::DLIds(Logic()).Size());
    EXPECT_EQ(row.lsIds, Logic().GetAllLocalSaveLockIds().Size());
  }

  const KOSVVSUrl url = kostest::CacheUrl("d/1/c");
  const struct {
    eLockType kind;
    std::vector<KOSUuid> ids;
  } commits[] = {{eLockLSIds, {ls}}, {eLockDLIds, {dl1}}, {eLockNone, {}}};
  for (const auto& commit : commits) {
    EXPECT_EQ(S_OK, Logic().CommitUrlEntry(Ref("/c"), url, commit.kind));
    // A second recorder is given the expected call and writes it down in its own format. Comparing
    // the two entries covers the arguments, including the identifiers to lock with, without
    // spelling that format out here.
    RecordingPowerIOCache expected;
    expected.CommitUrlEntryAndLock(Ref("/c"), url, KOSPlxArray<KOSUuid>(commit.ids));
    EXPECT_EQ(expected.calls.back(), Engine().calls.back()) << "kind " << commit.kind;
  }

  const std::size_t before = Engine().calls.size();
  EXPECT_EQ(S_OK, Logic().ReleaseLSId(ls));
  EXPECT_EQ(0, Logic().GetAllLocalSaveLockIds().Size()) << "detached before its release";
  // The engine is asked whether it knows the identifier before it is told to release it.
  EXPECT_EQ((std::vector<std::string>{"_IsAValidLsId", "_ReleaseLSId"}), NamesFrom(before));

  Engine().answers["_GetDLId"] = {1};
  KOSUuid reserved;
  EXPECT_EQ(1, Logic().GetDLId(reserved));
  // The engine's answer 1 is passed on to the caller and also leaves the reservation flag set in
  // the logic.
  EXPECT_TRUE(KOSQvxPowerIOCachingBusinessLogicAccess::HasReservationFlag(Logic()));
  EXPECT_EQ(1, Logic().IsUrlBelongingToCache(Ref("/x"))) << "the engine answered false";
}

// Records the connection-created events of the contexts it is attached for.
class ConnectionNotifier : public KOSQvxCioNotifier {
 public:
  int GetContextNotificationMode() const override { return KOSIQvxCioNotifier::CachedConnectionCreated; }
  // Both callbacks write to one list, so it shows which of them ran and in what order.
  void S_CachedConnectionCreated(const KOSQvxCioUrlUsageCtx*) override { events.push_back("success"); }
  void E_CachedConnectionCreated(const KOSQvxCioUrlUsageCtx*, int) override { events.push_back("error"); }
  std::vector<std::string> events;
};

TEST_F(CachingLogic, ConnectionsTellTheirNotifierBothWays)
{
  const KOSVVSUrl present = CacheFile("present", "bytes");
  // This URL is made without writing a file, so opening a connection on it must fail.
  const KOSVVSUrl missing = kostest::CacheUrl("d/1/missing");
  auto* notifier = new ConnectionNotifier;  // its one reference is ours
  KOSUuid transaction;
  ASSERT_EQ(KOSQvxCuteIOTransactionsManager::GetInstance().NewStreamMgtContext(
                KOSQvxCuteIOTransactionsManager::eLoading, transaction, nullptr),
            S_OK);
  ASSERT_EQ(KOSQvxCuteIOTransactionsManager::GetInstance().AttachTransactionNotifier(transaction, notifier), S_OK);
  for (const KOSVVSUrl& url : {present, missing}) {
    KOSPlxSR<KOSQvxCioUrlUsageCtx> ctx(new KOSQvxCioUrlUsageLoadingCtx(Ref("/n")));
    // The UUID ties the context to the transaction, and the notifier is attached to that
    // transaction, not to the context.
    KOSQvxCioUrlUsageCtxAccess::SetUuid(*ctx, transaction);
    const long result = Logic().CreateUrlConnection(*ctx, url);
    EXPECT_EQ(url == present, SUCCEEDED(result));
    EXPECT_EQ(url == present, ctx->GetConnection() != nullptr);
  }
  EXPECT_EQ((std::vector<std::string>{"success", "error"}), notifier->events);
  // The transaction ends while our reference still keeps the notifier alive; the release comes
  // after it.
  KOSQvxCuteIOTransactionsManager::GetInstance().EndStreamMgtContext(transaction);
  notifier->Release();
}

// Counted are a (10), sub/b (20) and FilesToRemove/f (40), together 70. Anything named #AW is
// skipped, be it file or directory, at the root, deeper or inside the trash, and so is
// ConcurrentStreamCache apart from its FilesToRemove. The sizes add up differently for every
// selection: counting sub/#AW/c by mistake would give 470.
TEST_F(CachingLogic, SizeOnDiskSkipsItsOwnTreesButCountsTheTrash)
{
  namespace fs = std::filesystem;
  const fs::path root(Logic().GetStreamCachePath().ConvertToUTF8());
  // Files left by the start or by earlier tests would add to the total.
  fs::remove_all(root);
  const struct {
    const char* path;
    int bytes;
  } files[] = {{"a", 10},
               {"sub/b", 20},
               {"sub/#AW/c", 400},
               {"#AW", 800},
               {"sub/ConcurrentStreamCache/d", 1600},
               {"ConcurrentStreamCache/e", 3200},
               {"ConcurrentStreamCache/FilesToRemove/f", 40},
               {"ConcurrentStreamCache/FilesToRemove/#AW/g", 6400}};
  for (const auto& file : files) {
    fs::create_directories((root / file.path).parent_path());
    std::ofstream(root / file.path) << std::string(static_cast<std::size_t>(file.bytes), 'x');
  }
  EXPECT_EQ(70u, Logic().GetStreamsSizeOnDisk());
}

TEST_F(CachingLogic, MD5sOfAHitAndAMiss)
{
  const KOSVVSUrl hit = CacheFile("hit", "abc");
  Engine().cacheUrl = hit;
  // One answer per reference, in the order of refs: the first is a hit, the second a miss.
  Engine().answers["_FindUrl"] = {S_OK, S_FALSE};
  KOSPlxArray<KOSQvxResourceReference> refs = {Ref("/hit"), Ref("/miss")};
  // One element is there beforehand, to show that the call appends and does not replace.
  KOSPlxArray<KOSMD5> md5s = {KOSMD5::DEFAULT_KOSMD5};
  // One miss makes the whole call fail, yet the results are filled in for both references.
  EXPECT_EQ(E_FAIL, KOSQvxExposedCacheServices::GetMD5sInCache(refs, md5s));
  ASSERT_EQ(3, md5s.Size()) << "appended, one per reference";
  KOSMD5 expected;
  ASSERT_EQ(S_OK, KOSVVSUrlAndStreamManager::GetStreamMD5(hit, expected));
  // The array counts from 1: element 1 is the one given beforehand, 2 belongs to the hit and 3 to
  // the miss. The default value in place of the miss keeps results and references in step.
  EXPECT_TRUE(expected == md5s[2]);
  EXPECT_TRUE(KOSMD5::DEFAULT_KOSMD5 == md5s[3]);
}

// --- start-ups in probes ---

std::vector<std::string> Lines(const std::string& iText)
{
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < iText.size()) {
    // Without a further newline, end is npos and the substring takes the rest, so a last line
    // without newline is kept. "a\nb" gives two lines, "a\n" gives one, and empty text gives none.
    const std::size_t end = iText.find('\n', start);
    lines.push_back(iText.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool Has(const kostest::ProbeResult& iRun, const std::string& iLine)
{
  const std::vector<std::string> lines = Lines(iRun.out);
  // Whole lines are compared, so "engines=1" is not satisfied by "engines=10".
  return std::find(lines.begin(), lines.end(), iLine) != lines.end();
}

bool HasPrefix(const kostest::ProbeResult& iRun, const std::string& iPrefix)
{
  for (const std::string& line : Lines(iRun.out))
    if (line.rfind(iPrefix, 0) == 0) return true;
  return false;
}

kostest::ProbeResult Probe(const std::vector<std::string>& iArgs, const kostest::EnvChanges& iEnv = {})
{
  // Each run has its own process and environment, so a start that fails or aborts does not touch
  // the logic of this program.
  return kostest::RunProbe(kostest::ProgramBeside("kosqvx_caching_logic_probe"), iArgs, iEnv);
}

TEST(CachingLogicStart, UnsharedStartRegistersTheSitesAndCallsTheNetworkOnce)
{
  const auto run = Probe({"start"});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();
  for (const char* line : {"choice=concurrent", "engines=1", "network=1", "FVS.LockRequired=TRUE",
                           "FVS.DeleteCache=FALSE", "FVS.Schema=AW", "FVS.IndexVersion=#24#", "start=0",
                           "call=_CheckCacheIntegrity 1", "call=_CheckCacheCoherency 0"})
    EXPECT_TRUE(Has(run, line)) << line << "\n" << run.out;
  // The probe prints an init line for each key logged while the logic started, so none at all
  // means a start without error records.
  EXPECT_FALSE(HasPrefix(run, "init=")) << run.out;
}

TEST(CachingLogicStart, SharedCacheChecksNoIndexAndNeedsNoLock)
{
  const auto run = Probe({"start"}, {{"QVX_POWER_IO_CONCURRENT", "2"}});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();
  // The one difference in the set-up from the plain start is the variable, and it turns this
  // property from TRUE to FALSE.
  EXPECT_TRUE(Has(run, "FVS.LockRequired=FALSE")) << run.out;
  EXPECT_TRUE(Has(run, "FVS.DeleteCache=FALSE")) << run.out;
}

TEST(CachingLogicStart, RefusedSiteBuildsNothingAndLaterCallsAreRefused)
{
  const auto run = Probe({"refused"});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();
  // The site is refused before the engine factory and the network function are reached, hence both
  // zeros. The first record comes from the start, the second from the later StartTransaction,
  // whose answer is E_ACCESSDENIED printed in hexadecimal.
  for (const char* line : {"engines=0", "network=0", "init=QVS_PLMCache_Init_002 1", "start=80070005",
                           "record=QVS_PLMCache_NotAccessible 1"})
    EXPECT_TRUE(Has(run, line)) << line << "\n" << run.out;
}

TEST(CachingLogicStart, MissingNetworkFunctionCostsOneRecord)
{
  // The probe started through a link in a directory of its own finds no
  // library beside it.
  kostest::TempDir dir;
  const std::string link = dir.File("kosqvx_caching_logic_probe");
  ASSERT_EQ(0, ::symlink(kostest::ProgramBeside("kosqvx_caching_logic_probe").c_str(), link.c_str()));
  const auto run = kostest::RunProbe(link, {"start"});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();
  EXPECT_TRUE(Has(run, "init=QVS_NetworkParameters 1")) << run.out;
  EXPECT_TRUE(Has(run, "engines=1")) << run.out;
  // The missing function is logged but does not stop the start: an engine is built and
  // transactions open.
  EXPECT_TRUE(Has(run, "start=0")) << run.out;
}

TEST(CachingLogicStart, EmptyCachePathFailsTheStartAndWritesNothingHere)
{
  kostest::TempDir dir;
  const std::string notADirectory = dir.File("plain");
  std::ofstream(notADirectory) << "x";
  // A directory apart from the one with the plain file, so that the check at the end can ask for
  // it to be completely empty.
  const std::string work = dir.File("work");
  std::filesystem::create_directories(work);
  const std::string probe = kostest::ProgramBeside("kosqvx_caching_logic_probe");
  // The child runs in "work": nothing may appear there.
  const auto run = kostest::RunProbe(
      "/bin/sh", {"-c", "cd '" + work + "' && exec '" + probe + "' emptypath '" + notADirectory + "'"});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();
  for (const char* line :
       {"engines=0", "init=QVS_PLMCache_Init_001 1", "start=80070005", "record=QVS_PLMCache_NotAccessible 1"})
    EXPECT_TRUE(Has(run, line)) << line << "\n" << run.out;
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

TEST(CachingLogicStart, BuiltInEngineIsTheConcurrentOneOrTheSingleProcessOne)
{
  // The single-process engine keeps size, version, reserved ids and its
  // closed flag (0 while it runs) in the site.
  struct Case {
    const char* variable;
    const char* version;
    const char* versioningData;
  };
  for (const Case& c : {Case{"QVX_POWER_IO_NOV2=0", "FVS.IndexVersion=#24#", "FVS.CacheVersioningData=#24#"},
                        Case{"QVX_POWER_IO_NOV2=1", "FVS.IndexVersion=#21#", "FVS.CacheVersioningData=0#21#0#0"},
                        Case{"QVX_FORCE_PW=1", "FVS.IndexVersion=#21#", "FVS.CacheVersioningData=0#21#0#0"}}) {
    SCOPED_TRACE(c.variable);
    kostest::TempDir root;
    const std::string variable = c.variable;
    // Splits at the first equals sign: "QVX_FORCE_PW=1" sets QVX_FORCE_PW to "1".
    const auto eq = variable.find('=');
    const auto run = Probe({"builtin", root.path()}, {{variable.substr(0, eq), variable.substr(eq + 1)}});
    ASSERT_TRUE(run.Exited(0)) << run.Describe();
    for (const char* line : {c.version, c.versioningData, "start=0"})
      EXPECT_TRUE(Has(run, line)) << line << "\n" << run.out;
  }
}

TEST(CachingLogicStart, HelperProcessMakesNoLogic)
{
  const auto run = Probe({"helper"});
  ASSERT_TRUE(run.Exited(0)) << run.Describe();
  EXPECT_TRUE(Has(run, "held=0")) << run.out;
  // The recording factory is installed before the guard is made, so 0 shows that the guard did not
  // bring about a start.
  EXPECT_TRUE(Has(run, "engines=0")) << run.out;
}

TEST(CachingLogicStart, ReentrantAskDuringTheStartFailsANamedCheck)
{
  const auto run = Probe({"reenter"});
  EXPECT_TRUE(run.KilledBy(SIGABRT)) << run.Describe();
  // Other aborts raise the same signal; the text on the error stream pins it to the check for
  // re-entrance.
  EXPECT_NE(std::string::npos, run.err.find("re-entrant GetPowerIOEngine")) << run.err;
}

}  // namespace
