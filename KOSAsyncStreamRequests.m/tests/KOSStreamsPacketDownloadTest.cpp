// Packet download over the concurrent cache and a directory vault, with a
// downloader of the test's own: what a copy's outcome does to each stream,
// the whole packet's failure, and the packed traces of a load.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "KOSAsyncLibrary.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSStreamsLoaderTestSupport.h"
#include "KOSStreamsPacketTestSupport.h"
#include "KOSTestProbe.h"
#include "KOSVVSUtils.h"

namespace {

using loadertest::Count;
using loadertest::Depth;
using loadertest::ErrorLog;
using packettest::ScriptedDownloader;
using kostest::VaultRef;

// Drives packet downloads through the loader with a scripted downloader and compares three things
// per stream: the settled result, the transaction status and the cache's content. Some tests
// launch hand-built packets directly on a local executor; the trace test goes through Load with a
// cutter stage installed, and one test runs a probe program in a child process. Tests on the
// fixture also share its depth check, so a loading context that keeps its level fails the test
// that made it. Each test that writes streams uses set numbers of its own.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { loadertest::SetUpCacheAndVault(); }
};
::testing::Environment* const sEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string Text(const KOSVVSUrl& iUrl) { return iUrl.ToUnicodeString().ConvertToUTF8(); }

// True when the lookup returns 0. The transaction object lives until the function returns, so the
// lookup runs inside its level and the level is gone before the caller goes on.
bool InCache(const KOSQvxResourceReference& iRef)
{
  KOSQvxPowerIOAutoTransaction level(1);  // the engine answers inside a transaction only
  KOSVVSUrl cached;
  unsigned char underTransfer = 0;
  return KOSQvxPowerIOCachingBusinessLogic::Get().FindInCache(iRef, cached, underTransfer) == 0;
}

class PacketDownload : public ::testing::Test {
 protected:
  void SetUp() override { _depth = Depth(); }
  void TearDown() override
  {
    // Puts the default stages back, so a cutter installed by one test, and the downloader it
    // holds, do not reach the next.
    KOSStreamsLoader::SetStages(KOSStreamsLoaderStages());
    EXPECT_EQ(_depth, Depth()) << "every loading context released its level";
  }
  // Streams 0..n-1 of iSet, written to the vault.
  static kostest::Contexts Streams(int iSet, int iCount)
  {
    // The last index is inclusive: iCount 6 writes streams 0 to 5, the same ones the loop below
    // refers to.
    EXPECT_TRUE(kostest::WriteVaultStreams(loadertest::VaultRoot(), iSet, 0, iCount - 1));
    std::vector<KOSQvxResourceReference> refs;
    for (int i = 0; i < iCount; ++i) refs.push_back(VaultRef(iSet, i));
    return kostest::NewContexts(refs);
  }
  // One loading context per usage context, in one packet on iDownloader;
  // the outcomes land in oResults.
  static KOSStreamsDownloadPacket Packet(const kostest::Contexts& iUrls, KOSIVVSMassiveCopyAsync* iDownloader,
                                         std::vector<std::optional<KOSStreamLoadingResult>>& oResults)
  {
    KOSStreamsDownloadPacket packet;
    packet.downloader = iDownloader;
    // Sized before any continuation is attached, because each one keeps a reference to this vector
    // and writes slot i. The vector must outlive the futures and must not be resized until they
    // have settled.
    oResults.resize(iUrls.size());
    for (std::size_t i = 0; i < iUrls.size(); ++i) {
      KOSPlxSR<KOSAsyncStreamLoadingCtx> loading(new KOSAsyncStreamLoadingCtx(iUrls[i].get(), "Stream Loading"));
      // The inline executor runs the continuation on the thread that settles the stream, so the
      // slot is filled without anyone having to drive an executor.
      loading->GetFuture().OnResult("keep", KOSAsyncLibrary::GetInlineExecutor(),
                                    [&oResults, i](KOSStreamLoadingResult&& r) { oResults[i].emplace(std::move(r)); });
      packet.contexts.Append(loading.get());
    }
    return packet;
  }
  static std::string ErrorOf(std::optional<KOSStreamLoadingResult>& iResult)
  {
    // Gives "(none)" both for a stream that loaded and for one that never settled, so a comparison
    // with an error text fails in either case.
    return iResult && iResult->IsError() ? iResult->GetError().error.ConvertToUTF8() : std::string("(none)");
  }
  int _depth = 0;
};

TEST_F(PacketDownload, CacheUrlsThatAllFailCallNoDownloader)
{
  // References without stream identifier: the cache makes no URL for them.
  kostest::Contexts urls;
  for (int i = 0; i < 3; ++i)
    urls.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(
        KOSVVSUrl("broda", "svc", KOSUnicodeString("/../x" + std::to_string(i))), 1, "LT"));
  KOSPlxSR<ScriptedDownloader> downloader(new ScriptedDownloader({}));
  std::vector<std::optional<KOSStreamLoadingResult>> results;
  KOSStreamsDownloadPacket packet = Packet(urls, downloader.get(), results);
  KOSPlxSR<KOSAsyncLocalExecutor> executor(new KOSAsyncLocalExecutor);
  auto done = KOSAsyncLibrary::RunUntilComplete(executor, KOSStreamsLoader::_LaunchOnePacketDownload(packet, executor, std::nullopt));
  EXPECT_TRUE(done.IsValue()) << "nothing to copy completes at once";
  // Zero calls shows that the launch ended before the downloader; the streams must still be
  // settled, each with its own error.
  EXPECT_EQ(0, downloader->Calls());
  for (auto& result : results) EXPECT_EQ(KOSStreamsLoader::kFailedToCreateUrl, ErrorOf(result));
}

TEST(PacketDownloadHook, CancelsNoMoreThanThePacketHolds)
{
  // The environment variables are given to the child only, so this process and its other tests
  // keep their own settings.
  const kostest::ProbeResult probe = kostest::RunProbe(
      kostest::ProgramBeside("kos_streams_loader_probe"), {"hook-cancel"},
      {{"KOS_DEVELOPMENT_STAGE", "1"}, {"VKM_UQT_IN", "in"}, {"UQT_LOG_NAME", "hooks"}});
  ASSERT_TRUE(probe.Exited(0)) << probe.Describe();
  // No copy; each settled with the status its hook gave (2 for anything but 3).
  EXPECT_EQ("= 0 3 3 2 2\n", probe.out);
}

// One copy, each stream's outcome from the downloader's report.
TEST_F(PacketDownload, FailedCancelledAndCommittedStreamsOfOneCopy)
{
  // Stream 0 fails, 1 is cancelled fully, 2 with fallback, 3 is named in both lists, and 4 and 5
  // are not in the script, so they take the normal path to the cache. The script is keyed by the
  // text of the source URL, which the downloader compares with its sources.
  kostest::Contexts urls = Streams(200, 6);
  ScriptedDownloader::Script script;
  script.failed[Text(urls[0]->GetUrlOfSDToOpen())] = "the server said no";
  script.fully = {Text(urls[1]->GetUrlOfSDToOpen()), Text(urls[3]->GetUrlOfSDToOpen())};
  script.withFallback = {Text(urls[2]->GetUrlOfSDToOpen()), Text(urls[3]->GetUrlOfSDToOpen())};
  KOSPlxSR<ScriptedDownloader> downloader(new ScriptedDownloader(script));
  std::vector<std::optional<KOSStreamLoadingResult>> results;
  KOSStreamsDownloadPacket packet = Packet(urls, downloader.get(), results);
  // The log is cumulative, so its length is noted here and only the text added by this copy is
  // searched below.
  const std::string before = ErrorLog();

  KOSPlxSR<KOSAsyncLocalExecutor> executor(new KOSAsyncLocalExecutor);
  std::vector<KOSStreamsDownloadPacket> packets{packet};
  auto done = KOSAsyncLibrary::RunUntilComplete(
      executor, KOSStreamsLoader::_LaunchPacketsDownloadInParallel(packets, executor, std::nullopt));
  EXPECT_TRUE(done.IsValue());
  EXPECT_EQ(1, downloader->Calls());

  struct Expected {
    bool loaded;
    KOSQvxCioUrlUsageCtx::TransactionStatus status;
    bool connected, cached;
  } const expected[] = {
      {false, KOSQvxCioUrlUsageCtx::NotSet, false, false},
      {true, KOSQvxCioUrlUsageCtx::Canceled, false, false},
      {true, KOSQvxCioUrlUsageCtx::CanceledWithFallback, false, false},
      {true, KOSQvxCioUrlUsageCtx::Canceled, false, false},  // in both lists
      {true, KOSQvxCioUrlUsageCtx::Transferred, true, true},
      {true, KOSQvxCioUrlUsageCtx::Transferred, true, true},
  };
  // A cancelled stream still settles as a value: only its status, the missing connection and the
  // missing cache entry tell it from a transferred one. Stream 3 shows that cancelling without
  // fallback wins when both lists name a stream.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(expected[i].loaded, results[i]->IsValue()) << i;
    EXPECT_EQ(expected[i].status, urls[i]->GetTransactionStatus()) << i;
    EXPECT_EQ(expected[i].connected, urls[i]->GetConnection() != nullptr) << i;
    EXPECT_EQ(expected[i].cached, InCache(urls[i]->GetSDRefToOpen())) << i;
  }
  EXPECT_EQ("the server said no", ErrorOf(results[0]));
  const std::string log = ErrorLog().substr(before.size());
  EXPECT_EQ(1, Count(log, "QVX: Canceled stream registered with and without fallback. Forcing without fallback"))
      << log;
}

TEST_F(PacketDownload, WholeFailureFailsOnlyItsPacket)
{
  kostest::Contexts failing = Streams(201, 3), fine = Streams(202, 2);
  ScriptedDownloader::Script broken;
  broken.wholeFailure = 0x80070002;  // the code does not matter: the packet ends with E_FAIL
  // Two downloaders, so that the script of the first cannot touch the second packet.
  KOSPlxSR<ScriptedDownloader> bad(new ScriptedDownloader(broken)), good(new ScriptedDownloader({}));
  std::vector<std::optional<KOSStreamLoadingResult>> failingResults, fineResults;
  KOSStreamsDownloadPacket badPacket = Packet(failing, bad.get(), failingResults);
  KOSStreamsDownloadPacket goodPacket = Packet(fine, good.get(), fineResults);

  KOSPlxSR<KOSAsyncLocalExecutor> executor(new KOSAsyncLocalExecutor);
  auto badDone = KOSAsyncLibrary::RunUntilComplete(
      executor, KOSStreamsLoader::_LaunchOnePacketDownload(badPacket, executor, std::nullopt));
  auto goodDone = KOSAsyncLibrary::RunUntilComplete(
      executor, KOSStreamsLoader::_LaunchOnePacketDownload(goodPacket, executor, std::nullopt));
  ASSERT_TRUE(badDone.IsError());
  // E_FAIL comes back although the script failed with another code, so callers cannot read the
  // downloader's code from the packet's future.
  EXPECT_EQ(E_FAIL, badDone.GetError());
  EXPECT_TRUE(goodDone.IsValue());
  for (std::size_t i = 0; i < failing.size(); ++i) {
    EXPECT_EQ(KOSStreamsLoader::kPacketInternalError, ErrorOf(failingResults[i])) << i;
    // The scripted downloader copies the streams before it reports the whole failure, so the files
    // did reach their targets; the miss shows that the loader drops the entries afterwards.
    EXPECT_FALSE(InCache(failing[i]->GetSDRefToOpen())) << "its cache URL is removed";
  }
  for (std::size_t i = 0; i < fine.size(); ++i) {
    ASSERT_TRUE(fineResults[i] && fineResults[i]->IsValue()) << i;
    EXPECT_TRUE(InCache(fine[i]->GetSDRefToOpen())) << i;
  }
}

// A listener of the request notifier's end events.
struct EndListener : KOSPlxEventListener {
  int ends = 0;
  void Receive(KOSPlxEventContext& iContext) override
  {
    if (iContext.event.value == KOSQvxAsyncRequestNotifier::Event_End) ++ends;
  }
};

// Sorted because directory_iterator gives its entries in no specified order.
std::vector<std::string> Entries(const std::string& iDirectory)
{
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(iDirectory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// With a trace root, Load returns once its traces are packed: the zip alone
// is left, one directory per packet inside; without one nothing is made.
TEST_F(PacketDownload, LoadPacksItsTracesBeforeReturning)
{
  for (const bool withRoot : {true, false}) {
    SCOPED_TRACE(withRoot ? "with a trace root" : "without");
    const std::string traces = loadertest::Root() + (withRoot ? "/packed" : "/unpacked");
    ::mkdir(traces.c_str(), 0700);
    ASSERT_EQ(S_OK, KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString(withRoot ? traces : std::string())));
    // A different set per round, so the second load does not meet streams the first already
    // brought into the cache.
    kostest::Contexts urls = Streams(withRoot ? 203 : 204, 5);
    ScriptedDownloader::Script script;
    script.onThread = true;  // the packing runs on the thread of the last packet
    KOSPlxSR<ScriptedDownloader> downloader(new ScriptedDownloader(script));
    // Five streams cut by two make packets of 2, 2 and 1, hence the three calls expected below.
    packettest::InstallCutter(downloader.get(), 2);
    EndListener listener;
    KOSQvxAsyncRequestNotifier::get().AddListener(listener);
    const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
    // The listener is a local of this round, so it must be removed before it goes out of scope.
    KOSQvxAsyncRequestNotifier::get().RemoveListener(listener);
    KOSVVSUtils::SetNewDirectoryPath(KOSUnicodeString());
    downloader->Join();

    EXPECT_EQ(0, result.status);
    EXPECT_EQ(5, result.loaded.Size());
    EXPECT_EQ(3, downloader->Calls());
    EXPECT_EQ(1, listener.ends) << "one end event per load on the main thread";
    const std::vector<std::string> left = Entries(traces);
    if (!withRoot) {
      EXPECT_TRUE(left.empty());
      continue;
    }
    ASSERT_EQ(1u, left.size());
    const std::string zip = traces + "/" + left[0];
    // The five leading characters vary, so only the name's length, 25, and its fixed 20-character
    // part are checked.
    EXPECT_EQ(std::string("00000_StreamsDownload.zip").size(), left[0].size()) << left[0];
    EXPECT_NE(std::string::npos, left[0].find("_StreamsDownload.zip")) << left[0];
    // With -t unzip checks every entry's CRC; with -Z1 below it prints the bare entry names, one
    // per line. The test needs the tool at this path.
    const kostest::ProbeResult test = kostest::RunProbe("/usr/bin/unzip", {"-t", zip}, {});
    EXPECT_TRUE(test.Exited(0)) << test.out << test.err;
    const kostest::ProbeResult list = kostest::RunProbe("/usr/bin/unzip", {"-Z1", zip}, {});
    // The scripted downloader writes copied.txt into the trace directory it is handed, so finding
    // it here shows that each packet got its own directory and that the zip was made after the
    // copies wrote to them.
    for (const char* packet : {"1_PacketDownload/", "2_PacketDownload/", "3_PacketDownload/"})
      EXPECT_NE(std::string::npos, list.out.find(std::string(packet) + "copied.txt")) << list.out;
    EXPECT_EQ(std::string::npos, list.out.find("4_PacketDownload")) << list.out;
  }
}

}  // namespace
