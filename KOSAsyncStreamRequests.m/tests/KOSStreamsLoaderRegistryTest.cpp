// The load-once registry and the cache pass on the concurrent cache and a
// directory vault, with a packet stage that transfers into the cache for
// real; the commit lock kinds; CutPacketsV2 with the test downloaders.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "KOSOptimalPacketCutter.h"
#include "KOSPlxLogError.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxSessionHolders.h"
#include "KOSStreamsRegistryTestSupport.h"
#include "KOSTestProbe.h"

namespace {

using kostest::VaultRef;
using registrytest::Keep;
using registrytest::Outcome;
using registrytest::TransferStage;

// Checks that streams asked for more than once are transferred once, that a committed stream opens
// from the cache, which commit lock a stream gets, and how a load is cut into packets. The
// environment prepares one cache and vault for the whole program. The Registry fixture then puts a
// scripted transfer stage under the loader, and its tests hold that stage, start loads, release it
// and compare what settled. Cases that need another environment or an earlier process run in a
// probe program, whose printed line is compared. Tests share the cache, so each uses stream set
// numbers of its own.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    // Processes share the cache (probes inherit it).
    ::setenv("QVX_POWER_IO_CONCURRENT", "2", 1);
    // Runs after the variable is set, so the setup and the probes started later see the same
    // value.
    loadertest::SetUpCacheAndVault();
  }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string Probe() { return kostest::ProgramBeside("kosqvx_stream_requests_probe"); }

// Installs the transfer stage around each test. The stage is a single shared object, so a test
// must release what it holds before it ends.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Taken before the test creates a loading context, so TearDown can tell whether a level was
    // left open.
    _depth = loadertest::Depth();
    TransferStage::Get().Install();
  }
  void TearDown() override
  {
    TransferStage::Get().Uninstall();
    EXPECT_EQ(_depth, loadertest::Depth()) << "every loading context released its level";
    EXPECT_EQ(0, TransferStage::Get().Overlaps());
  }
  // Streams 0..iCount-1 of set iSet, written to the vault.
  static kostest::Contexts Streams(int iSet, int iCount)
  {
    // EXPECT and not ASSERT, because a gtest ASSERT can't be used in a function that returns a
    // value. The last index is inclusive: a count of 2 writes streams 0 and 1.
    EXPECT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), iSet, 0, iCount - 1));
    std::vector<KOSQvxResourceReference> refs;
    for (int i = 0; i < iCount; ++i) refs.push_back(VaultRef(iSet, i));
    return kostest::NewContexts(refs);
  }
  // Builds a new context for a stream that Streams already wrote, so two separate contexts name
  // the same stream.
  static kostest::Contexts Again(int iSet, int iIndex) { return kostest::NewContexts({VaultRef(iSet, iIndex)}); }
  int _depth = 0;
};

TEST_F(Registry, OneStreamTwiceInAListIsTransferredOnce)
{
  kostest::Contexts urls = Streams(100, 2);
  urls.push_back(Again(100, 0)[0]);
  std::vector<int> order;  // which input settled, in settling order
  // Holding the stage keeps the transfers open until every continuation is attached; otherwise a
  // stream could settle first and the recorded order would mean nothing.
  TransferStage::Get().Hold();
  std::vector<KOSStreamLoadingFuture> futures = KOSStreamsLoader::LoadAsync(loadertest::List(urls));
  ASSERT_EQ(3u, futures.size());
  // The inline executor runs the continuation where the stream settles, so order shows the real
  // sequence. A failure is stored as -1 and so breaks the comparison below.
  for (std::size_t i = 0; i < futures.size(); ++i)
    futures[i].OnResult("order", KOSAsyncLibrary::GetInlineExecutor(),
                        [&order, i](KOSStreamLoadingResult&& r) { order.push_back(r.IsValue() ? int(i) : -1); });
  // The checks below read order without waiting, so they rely on everything having settled when
  // Release returns.
  TransferStage::Get().Release();
  EXPECT_EQ(1, TransferStage::Get().Transfers(urls[0]->GetUrlOfSDToOpen()));
  // Three inputs but two transfers: one for stream 0, shared by inputs 0 and 2, and one for stream
  // 1.
  EXPECT_EQ(2, TransferStage::Get().TotalTransfers());
  // The waiting one is settled by the first's continuation, before the
  // first's own future completes.
  EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
  const std::string entry = registrytest::ConnectedUrl(*urls[0]);
  // Checked first, since two missing connections would also compare equal on the next line.
  EXPECT_FALSE(entry.empty());
  EXPECT_EQ(entry, registrytest::ConnectedUrl(*urls[2]));
  EXPECT_EQ(kostest::VaultBytes(100, 0), kostest::ReadThroughConnection(*urls[2]));
  EXPECT_EQ(KOSQvxCioUrlUsageCtx::Transferred, urls[2]->GetTransactionStatus());
}

TEST_F(Registry, SecondLoadOfAStreamStillLoadingWaitsForIt)
{
  kostest::Contexts first = Streams(101, 1), second = Again(101, 0);
  TransferStage::Get().Hold();
  auto firstFutures = KOSStreamsLoader::LoadAsync(loadertest::List(first));
  auto secondFutures = KOSStreamsLoader::LoadAsync(loadertest::List(second));
  const auto firstSlot = Keep(firstFutures)[0], secondSlot = Keep(secondFutures)[0];
  // Must be read before Release: it shows that the second load really waits and was not answered
  // at once.
  EXPECT_FALSE(secondSlot->settled);
  TransferStage::Get().Release();
  EXPECT_EQ(1, TransferStage::Get().TotalTransfers());
  ASSERT_TRUE(firstSlot->settled && secondSlot->settled);
  EXPECT_TRUE(firstSlot->success && secondSlot->success);
  EXPECT_EQ(registrytest::ConnectedUrl(*first[0]), registrytest::ConnectedUrl(*second[0]));
  EXPECT_EQ(kostest::VaultBytes(101, 0), kostest::ReadThroughConnection(*second[0]));

  // The line of the second load, in a process of its own with the trace on.
  const std::string traceFile = std::string(std::getenv("KOS_TEST_ROOT")) + "/twice.trace";
  // Uses set 102 because set 101 has already been loaded here, and passes the trace settings to
  // the probe alone, so this process's own loads stay out of the counted text.
  const auto r = kostest::RunProbe(Probe(), {"twice", "102"},
                                   {{"KOS_TRACE_CHANNELS", "VVS"}, {"KOS_TRACE_FILE", traceFile}});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ("= transfers 1 first 1 second 1\n", r.out);
  const std::string trace = loadertest::ReadText(traceFile);
  EXPECT_EQ(1, loadertest::Count(trace, "[KOSStreamsLoader] URL: " +
                                            kostest::VaultUrl(102, 0).ToUnicodeString().ConvertToUTF8() +
                                            " is already being loaded. It will not be loaded again, ongoing loading "
                                            "will notify once finished..."))
      << trace;
}

TEST_F(Registry, WaitersShareTheFirstLoadsOutcome)
{
  // Each row gives the first load's planned outcome and what its waiters must then report. A
  // cancelled stream counts as a success with status Canceled. Without a connection the first load
  // still succeeds, but its waiters fail with the loader's own text, as they have nothing to
  // share.
  const struct Row {
    const char* name;
    Outcome first;
    bool success;
    const char* text;
    KOSQvxCioUrlUsageCtx::TransactionStatus status;
  } rows[] = {
      {"failed", Outcome::Fail, false, "the vault said no", KOSQvxCioUrlUsageCtx::NotSet},
      {"cancelled", Outcome::Cancel, true, "", KOSQvxCioUrlUsageCtx::Canceled},
      {"no connection", Outcome::NoConnection, false, KOSStreamsLoader::kNoConnectionForSameUrl,
       KOSQvxCioUrlUsageCtx::Transferred},
  };
  // Each row takes the next set, 110 to 112, so no row meets a stream that an earlier row loaded.
  int set = 110;
  for (const Row& row : rows) {
    kostest::Contexts first = Streams(set, 1), second = Again(set, 0), third = Again(set, 0);
    ++set;
    TransferStage::Get().SetPlan(first[0]->GetUrlOfSDToOpen(), row.first, "the vault said no");
    TransferStage::Get().Hold();
    auto firstFutures = KOSStreamsLoader::LoadAsync(loadertest::List(first));
    // Two waiters in one list, to show that the outcome reaches every waiter and not just one.
    kostest::Contexts waiting{second[0], third[0]};
    auto waitingFutures = KOSStreamsLoader::LoadAsync(loadertest::List(waiting));
    const auto firstSlot = Keep(firstFutures)[0];
    const auto waitingSlots = Keep(waitingFutures);
    TransferStage::Get().Release();
    EXPECT_EQ(1, TransferStage::Get().Transfers(first[0]->GetUrlOfSDToOpen())) << row.name;
    for (const auto& slot : waitingSlots) {
      ASSERT_TRUE(slot->settled) << row.name;
      EXPECT_EQ(row.success, slot->success) << row.name;
      EXPECT_EQ(row.text, slot->text) << row.name;
      EXPECT_EQ(row.status, slot->urlCtx->GetTransactionStatus()) << row.name;
      EXPECT_EQ(nullptr, slot->urlCtx->GetConnection()) << row.name;
    }
    // True for the cancelled and the no-connection rows; in the latter the first load and its
    // waiters differ.
    EXPECT_EQ(row.first != Outcome::Fail, firstSlot->success) << row.name;
  }
}

TEST_F(Registry, StreamsWithoutIdentifierNeverWaitForEachOther)
{
  // Both have the zero identifier; sharing it they would share one outcome.
  kostest::Contexts urls;
  for (const char* path : {"/../x", "/../y"})
    urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(KOSVVSUrl("broda", "svc", path), 1, "LT"));
  // Precondition of the test: if these paths did yield an identifier, the checks below would prove
  // nothing about streams without one.
  ASSERT_EQ(E_FAIL, urls[0]->GetSDRefToOpen().GetStreamIdStatus());
  TransferStage::Get().SetPlan(urls[0]->GetUrlOfSDToOpen(), Outcome::Fail, "x failed");
  TransferStage::Get().SetPlan(urls[1]->GetUrlOfSDToOpen(), Outcome::Fail, "y failed");
  auto futures = KOSStreamsLoader::LoadAsync(loadertest::List(urls));
  const auto slots = Keep(futures);
  EXPECT_EQ(2, TransferStage::Get().TotalTransfers());
  ASSERT_TRUE(slots[0]->settled && slots[1]->settled);
  // Different texts show that each stream got its own outcome and not the other's.
  EXPECT_EQ("x failed", slots[0]->text);
  EXPECT_EQ("y failed", slots[1]->text);
}

// The cache file behind a cached URL ("D1/D2/name" is "<root>/D1/D2-name").
std::filesystem::path CacheFileOf(const KOSVVSUrl& iCachedUrl)
{
  std::vector<std::string> parts;
  std::string part;
  // The added slash closes the last part, which would otherwise never be stored. Empty parts are
  // skipped, so "/D1/D2/name" gives D1, D2 and name.
  for (const char c : iCachedUrl.GetPath().ConvertToUTF8() + "/") {
    if (c != '/') {
      part += c;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  // Any other shape gives an empty path, which the caller must check before using it.
  if (parts.size() != 3) return {};
  const std::string name = parts[1] + "-" + parts[2];
  // Searches the whole test root, so the cache's place below it need not be known. The parent
  // directory is compared too, because the file name holds only the last two parts. KOS_TEST_ROOT
  // must be set, as a string can't be built from null.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(std::getenv("KOS_TEST_ROOT"))))
    if (entry.path().filename() == name && entry.path().parent_path().filename() == parts[0]) return entry.path();
  return {};
}

TEST_F(Registry, CachePassOpensWhatAnEarlierProcessCommitted)
{
  // Commits streams 0 to 3, but only 0 to 2 are loaded next; stream 3 is kept for the missing-file
  // case.
  const auto r = kostest::RunProbe(Probe(), {"commit", "120", "0", "3"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  ASSERT_EQ("= 00000000\n", r.out);
  kostest::Contexts urls = kostest::NewContexts({VaultRef(120, 0), VaultRef(120, 1), VaultRef(120, 2)});
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
  EXPECT_EQ(0, result.status);
  EXPECT_EQ(3, result.loaded.Size());
  EXPECT_EQ(0, TransferStage::Get().TotalTransfers()) << "no packet, no download";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kostest::VaultBytes(120, i), kostest::ReadThroughConnection(*urls[i])) << i;

  // A cached entry whose file went: the connection fails.
  KOSVVSUrl cached;
  {
    // The lookup runs while level is alive, and the block ends it before the file is removed and
    // the next load starts.
    KOSQvxPowerIOAutoTransaction level(1);
    unsigned char underTransfer = 0;
    ASSERT_EQ(0, KOSQvxPowerIOCachingBusinessLogic::Get().FindInCache(VaultRef(120, 3), cached, underTransfer));
  }
  const std::filesystem::path file = CacheFileOf(cached);
  ASSERT_FALSE(file.empty()) << cached.ToUnicodeString().ConvertToUTF8();
  // remove returns true only if it deleted something, so the load below surely meets a missing
  // file.
  ASSERT_TRUE(std::filesystem::remove(file));
  kostest::Contexts gone = kostest::NewContexts({VaultRef(120, 3)});
  const KOSStreamsLoader::LoadingResult failed = KOSStreamsLoader::Load(loadertest::List(gone));
  EXPECT_EQ(1, failed.status);
  ASSERT_EQ(1, failed.errors.Size());
  // The only error is read at index 1, not 0.
  EXPECT_EQ(KOSStreamsLoader::kFailedToLoadFromCache, failed.errors[1].error.ConvertToUTF8());
  // A cached entry that can't be opened is reported as an error; the loader does not fall back to
  // a transfer.
  EXPECT_EQ(0, TransferStage::Get().TotalTransfers());
}

TEST(CommitLockType, DownloadIdsUnlessLocalSaveAsksOrTheSwitch)
{
  KOSQvxCioUrlUsageLoadingCtx plain(KOSVVSUrl("wpt", "Store", "/k/1"), 1, "LT");
  KOSQvxCioUrlUsageLoadingCtx localVault(KOSVVSUrl("wpt", "Store", "/k/2"), 1, "LT");
  localVault.EnableLocalVaultCaching(true);
  KOSQvxCioUrlUsageSavingCtx saving(KOSVVSUrl("wpt", "Store", "/k/3"), 1, "LT");
  KOSQvxBaseSessionCoordinator* coordinator = QvxSessionCoordinatorInstance::GetCoordinator();
  ASSERT_NE(nullptr, coordinator);
  // Of the six combinations only one gives eLockLSIds: local vault caching enabled on the context
  // while the coordinator's reason is active.
  for (const bool recording : {false, true}) {
    coordinator->SetReasonForTest(recording ? KOSQvxBaseSessionCoordinator::Reason_Active
                                            : KOSQvxBaseSessionCoordinator::Reason_Deactivated);
    EXPECT_EQ(eLockDLIds, KOSStreamsLoader::GetCommitLockType(plain)) << recording;
    EXPECT_EQ(recording ? eLockLSIds : eLockDLIds, KOSStreamsLoader::GetCommitLockType(localVault)) << recording;
    EXPECT_EQ(eLockDLIds, KOSStreamsLoader::GetCommitLockType(saving)) << recording;
  }
  // The loop ends with the reason active, and the coordinator outlives this test, so it is set
  // back for the tests that follow.
  coordinator->SetReasonForTest(KOSQvxBaseSessionCoordinator::Reason_Deactivated);

  // Two probes, so this process's environment stays as it is: the lock value printed is 1 when the
  // variable is absent and 0 when it is defined.
  const auto unset = kostest::RunProbe(Probe(), {"lock"}, {{"QVX_NO_LVBYPASS", std::nullopt}});
  ASSERT_TRUE(unset.Exited(0)) << unset.Describe();
  EXPECT_EQ("= 1\n", unset.out);
  const auto set = kostest::RunProbe(Probe(), {"lock"}, {{"QVX_NO_LVBYPASS", ""}});
  ASSERT_TRUE(set.Exited(0)) << set.Describe();
  EXPECT_EQ("= 0\n", set.out);
}

// CutPacketsV2 ----------------------------------------------------------------

std::vector<std::string> gCutterRecords;
// Keeps only the packet cutter's own messages, so that a record from other code can't upset the
// exact comparisons.
void RecordCutter(int, const char*, int, const char* iKey, const std::string& iText)
{
  if (std::string(iKey) == "KOSOptimalPacketCutter") gCutterRecords.push_back(iText);
}

// Stream i has the path /v2/i, so a packet's text shows which streams went in. In S1 the wpt
// streams 1 and 4 share a packet of 20 + 30 = 50, while broda stream 6, of unknown size, gets a
// packet apart from stream 0 and counts as 0. Stream 3 is in no packet, as its protocol is not
// supported.
TEST(CutPacketsV2, PacketsPerStoreAndProtocol)
{
  const int depth = loadertest::Depth();
  // Two stores, both protocols, a third protocol, sizes known and not.
  const struct {
    const char* protocol;
    const char* store;
    long long size;
  } streams[] = {
      {"broda", "S1", 10}, {"wpt", "S1", 20}, {"wpt", "S2", -1}, {"other", "S1", 5},
      {"wpt", "S1", 30},   {"broda", "S2", 7}, {"broda", "S1", -1},
  };
  kostest::Contexts urls;
  KOSPlxList<KOSAsyncStreamLoadingCtx> loading;
  for (std::size_t i = 0; i < std::size(streams); ++i) {
    urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(
        KOSVVSUrl(streams[i].protocol, streams[i].store, ("/v2/" + std::to_string(i)).c_str()), 1, "LT"));
    urls.back()->SetStreamSize(streams[i].size);
    loading.Append(new KOSAsyncStreamLoadingCtx(urls.back().get(), "Stream Loading"));
  }
  gCutterRecords.clear();
  // exchange returns the hook that was in place, so it can be put back as soon as the packets are
  // cut.
  const KOSPlx::LogErrorHook previous = KOSPlxLogErrorInXmlTraces.exchange(RecordCutter);
  // The constructor's list is empty on purpose: the streams to cut come from the argument of
  // CutPacketsV2.
  const KOSPlxArray<KOSStreamsDownloadPacket> packets =
      KOSOptimalPacketCutter(KOSPlxList<KOSQvxCioUrlUsageCtx>()).CutPacketsV2(loading);
  KOSPlxLogErrorInXmlTraces.store(previous);
  EXPECT_EQ(gCutterRecords, std::vector<std::string>{"An URL with protocol=other is not supported in packet cutter"});

  // Per store (in either order): its wpt packets, then its broda ones.
  std::map<std::string, std::vector<std::string>> byStore;
  std::vector<std::string> storeOrder;
  KOSIVVSMassiveCopyAsync* downloaders[2] = {nullptr, nullptr};
  for (const KOSStreamsDownloadPacket& packet : packets) {
    // The first context is read next and stands for the whole packet, so an empty packet must stop
    // the test here.
    ASSERT_FALSE(packet.contexts.IsEmpty());
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> first = packet.contexts.Get(1)->GetUrlCtx();
    const std::string store = first->GetUrlOfSDToOpen().GetKey().GetUTF8();
    const std::string protocol = first->GetUrlOfSDToOpen().GetProtocol().GetUTF8();
    // A store is added whenever it differs from the previous packet's, so interleaved stores would
    // give more than the two entries expected below.
    if (storeOrder.empty() || storeOrder.back() != store) storeOrder.push_back(store);
    std::string text = protocol + ":";
    for (int i = 1; i <= packet.contexts.Size(); ++i) {
      const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = packet.contexts.Get(i)->GetUrlCtx();
      EXPECT_EQ(store, urlCtx->GetUrlOfSDToOpen().GetKey().GetUTF8());
      EXPECT_EQ(protocol, urlCtx->GetUrlOfSDToOpen().GetProtocol().GetUTF8());
      text += urlCtx->GetUrlOfSDToOpen().GetPath().ConvertToUTF8() + ",";
    }
    text += std::to_string(packet.totalSize);
    byStore[store].push_back(text);
    ASSERT_TRUE(packet.downloader);
    // A reference to the slot, so the first packet of a protocol stores its downloader and later
    // ones are compared with it.
    KOSIVVSMassiveCopyAsync*& seen = downloaders[protocol == "wpt" ? 0 : 1];
    if (!seen) seen = packet.downloader.get();
    EXPECT_EQ(seen, packet.downloader.get()) << "one downloader per protocol";
  }
  EXPECT_EQ(2u, storeOrder.size()) << "each store's packets together";
  EXPECT_NE(downloaders[0], downloaders[1]);
  EXPECT_EQ(byStore["S1"], (std::vector<std::string>{"wpt:/v2/1,/v2/4,50", "broda:/v2/0,10", "broda:/v2/6,0"}));
  EXPECT_EQ(byStore["S2"], (std::vector<std::string>{"wpt:/v2/2,0", "broda:/v2/5,7"}));
  // Settles every context, including the unsupported one that no packet took, so that the depth
  // can return to its starting value.
  for (int i = 1; i <= loading.Size(); ++i) loading.Get(i)->ResolveToFailure("done");
  EXPECT_EQ(depth, loadertest::Depth());
}

TEST(CutPacketsV2, NoPacketWithoutTheLibraryOrADownloader)
{
  // The probe linked beside no library: the lookup finds nothing.
  const std::string lonely = std::string(std::getenv("KOS_TEST_ROOT")) + "/lonely";
  std::filesystem::create_directory(lonely);
  const std::string probe = lonely + "/kosqvx_stream_requests_probe";
  // A hard link can't cross file systems, hence the copy. Either way the program sits in a
  // directory that holds nothing else.
  if (::link(Probe().c_str(), probe.c_str()) != 0) {  // another file system: a copy
    std::filesystem::copy_file(Probe(), probe);
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  }
  const auto alone = kostest::RunProbe(probe, {"cutv2"});
  // Removed before the assertions, so a failing probe doesn't leave the directory behind.
  std::filesystem::remove_all(lonely);
  ASSERT_TRUE(alone.Exited(0)) << alone.Describe();
  EXPECT_EQ("packets 0 records 1 Could not find function address to retrieve the stream downloader implementation. "
            "Can't proceed with download...\n",
            alone.out);

  // One missing downloader is enough to stop every packet, including those of the other protocol,
  // and it is logged once.
  for (const char* protocol : {"broda", "wpt"}) {
    const auto none = kostest::RunProbe(Probe(), {"cutv2"}, {{"KOS_TEST_NULL_DOWNLOADER", protocol}});
    ASSERT_TRUE(none.Exited(0)) << none.Describe();
    EXPECT_EQ("packets 0 records 1 Null value returned for wpt and/or broda stream downloader, can't proceed with "
              "download...\n",
              none.out)
        << protocol;
  }
  // The same command with nothing taken away gives two packets and no record, so the zeros above
  // come from the missing library or downloader.
  const auto both = kostest::RunProbe(Probe(), {"cutv2"});
  ASSERT_TRUE(both.Exited(0)) << both.Describe();
  EXPECT_EQ("packets 2 records 0 \n", both.out);
}

}  // namespace
