/*
 * Runs the loading of a list of streams as a chain of replaceable stages, in which each stage
 * resolves or schedules the contexts it can handle and hands the rest to the next. The order is
 * load-once preparation, cache pass, opening without caching, then a split between an in-process
 * load and packets downloaded in parallel. The caller holds one future per input, so a context
 * that no stage resolves would leave its future pending. The blocking entry drives the chain on an
 * executor of its own and adds monitoring, statistics and traces on the main thread, while the
 * asynchronous entry returns the bare futures. The set of stages is shared by the process under a
 * lock, and a load works on its own copy.
 */
#include "KOSStreamsLoader.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "KOSAsyncLibrary.h"
#include "KOSAsyncTraceDirectory.h"
#include "KOSFatalCheck.h"
#include "KOSLegacyStreamDownloader.h"
#include "KOSNuxPerfoTraces.h"
#include "KOSOptimalPacketCutter.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvsNetworkStats.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSQvxExposedCacheServicesForDownload.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOURLCachedConnection.h"
#include "KOSStreamsLoaderUtils.h"
#include "KOSThreads.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVVSUtils.h"

namespace {

using Contexts = KOSStreamsLoaderStages::Contexts;
using UrlContexts = KOSStreamsLoaderStages::UrlContexts;

// The two results for which LoadStreamsInProcess reports a text of their own; other failures share
// a general text.
constexpr HRESULT kDiskFullCode = KOSMakeHR(0x80030070u);
constexpr HRESULT kArchiveFullCode = KOSMakeHR(0x80044248u);

// The built-in stages -----------------------------------------------------

// The usage context exists and asks to be opened without the cache.
bool CachingDisabled(const KOSAsyncStreamLoadingCtx& iLoading)
{
  // The cast gives null both for a missing usage context and for one that is not a loading
  // context, so the single test below covers both.
  const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = iLoading.GetUrlCtx();
  const auto* loading = dynamic_cast<const KOSQvxCioUrlUsageLoadingCtx*>(urlCtx.get());
  return loading && loading->IsCachingDisable();
}

// Sorts by the protocol of the URL to open: "wpt" and "broda" go to the packets, the only two
// protocols the packet cutter accepts, and everything else is loaded in process. A context without
// usage context gets an empty protocol and so lands in oInProcess.
void SplitByDownloadProtocol(const Contexts& iContexts, Contexts& oPackets, Contexts& oInProcess)
{
  static const KOSPlxKeyString wpt("wpt"), broda("broda");
  for (int i = 1; i <= iContexts.Size(); ++i) {
    KOSAsyncStreamLoadingCtx* loading = iContexts.Get(i);
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = loading->GetUrlCtx();
    // The conditional yields a temporary, which the const reference keeps alive until the end of
    // the iteration.
    const KOSPlxKeyString& protocol = urlCtx ? urlCtx->GetUrlOfSDToOpen().GetProtocol() : KOSPlxKeyString();
    (protocol == wpt || protocol == broda ? oPackets : oInProcess).Append(loading);
  }
}

// The cutter's constructor list serves only its legacy CutPackets, hence the empty one here. An
// empty result means that no packet could be made, and _LoadAsync then fails the streams.
std::vector<KOSStreamsDownloadPacket> CutPackets(const Contexts& iContexts)
{
  KOSOptimalPacketCutter cutter{UrlContexts()};
  return cutter.CutPacketsV2(iContexts).Items();
}

// The stages in use -------------------------------------------------------

struct StagesSlot {
  std::mutex lock;
  KOSStreamsLoaderStages stages = KOSStreamsLoaderStages::BuiltIn();  // lock
};

StagesSlot& Slot()
{
  static StagesSlot* slot = new StagesSlot;  // never destroyed: loads may run late
  return *slot;
}

// Returns a copy taken under the lock, so a load keeps one consistent set of stages even if
// SetStages replaces them while it runs, and no stage is called with the lock held.
KOSStreamsLoaderStages CurrentStages()
{
  StagesSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.stages;
}

// Monitor marks of a load on the main thread.
void MonitorPoint(const char* iWhat)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(520, KOSQvxAsyncMonitorString(iWhat) + " KOSStreamsLoader_Load", -1, -1,
                                               false);
}

// Numbers the downloads measured by the performance traces across the process; fetch_add hands out
// the value before the increment, so the first download gets 0.
std::atomic<int> g_streamsDownloadCounter{0};

}  // namespace

KOSStreamsLoaderStages KOSStreamsLoaderStages::BuiltIn()
{
  KOSStreamsLoaderStages stages;
  stages.prepare = KOSStreamsLoader::_PrepareAndMakeSureStreamsAreLoadedOnlyOnce;
  stages.cachePass = KOSStreamsLoader::LoadStreamsFromCache;
  stages.withoutCaching = KOSStreamsLoader::_IdentifyAndLoadStreamsWithoutCaching;
  stages.split = SplitByDownloadProtocol;
  stages.inProcess = KOSStreamsLoader::LoadStreamsInProcess;
  stages.cutPackets = CutPackets;
  stages.launchPackets = KOSStreamsLoader::_LaunchPacketsDownloadInParallel;
  return stages;
}

// Streams without caching and in-process loading ------------------------------

Contexts KOSStreamsLoader::_IdentifyAndLoadStreamsWithoutCaching(const Contexts& iContexts,
                                                                 const KOSPlxSR<KOSIAsyncExecutor>& iExecutor)
{
  // Contexts that accept caching are returned in their original order for the next stage; the
  // others are opened here or in a scheduled task, and are not returned.
  Contexts others;
  bool anyWithoutCaching = false;
  for (int i = 1; i <= iContexts.Size(); ++i) {
    KOSAsyncStreamLoadingCtx* loading = iContexts.Get(i);
    if (CachingDisabled(*loading))
      anyWithoutCaching = true;
    else
      others.Append(loading);
  }
  if (anyWithoutCaching) {
    // The opening filters again: the whole list opens only those.
    if (KOSThreads::IsMainThread()) {
      // On the main thread the streams are opened before this method returns; from another thread
      // they wait for the executor, which is therefore required only on that path.
      _LoadStreamsWithoutCaching(iContexts);
    } else {
      KOS_NULL_CHECK(iExecutor.get());
      // The task can run after this method has returned, when the caller's list may be gone, so
      // the lambda carries its own copy.
      const Contexts all = iContexts;
      KOSAsyncLibrary::Schedule(iExecutor, "Load streams without caching", 0, [all] { _LoadStreamsWithoutCaching(all); });
    }
  }
  return others;
}

// Resolves each context that refuses caching, to success or failure, and leaves the others
// untouched because later stages resolve them. One stream failing does not stop the loop.
void KOSStreamsLoader::_LoadStreamsWithoutCaching(const Contexts& iContexts)
{
  for (int i = 1; i <= iContexts.Size(); ++i) {
    KOSAsyncStreamLoadingCtx* loading = iContexts.Get(i);
    if (!CachingDisabled(*loading)) continue;
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = loading->GetUrlCtx();
    auto* connection = new KOSQvxPowerIOURLCachedConnection(KOSQvxResourceReference(urlCtx->GetSDRefToOpen()));
    HRESULT hr = KOSVVSUrlAndStreamManager::OpenConnection(urlCtx->GetUrlOfSDToOpen(), *connection);
    if (SUCCEEDED(hr)) {
      hr = urlCtx->InitializeConnectionHolder(connection, true);
      if (SUCCEEDED(hr)) {
        loading->ResolveToSuccess();
        continue;
      }
    } else {
      // The connection failed to open and was never handed to the usage context, so it is still
      // owned here.
      delete connection;
    }
    // Reached when either the opening or the holder's initialization failed; the success path has
    // already gone on to the next context.
    loading->ResolveToFailure(KOSUnicodeString(kFailedToOpenWithoutCaching));
  }
}

// Opens the whole list with one call and one result, so the contexts share their fate: with three
// streams and a failing result, all three fail with the same text.
void KOSStreamsLoader::LoadStreamsInProcess(const Contexts& iContexts)
{
  if (const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace())
    trace->Info(__FILE__, __LINE__, "Loading %u urls from local vault", static_cast<unsigned>(iContexts.Size()));
  UrlContexts urls;
  for (int i = 1; i <= iContexts.Size(); ++i) urls.Append(iContexts.Get(i)->GetUrlCtx().get());
  KOSLegacyStreamDownloader downloader;
  const HRESULT hr = downloader.OpenConnectionsZOLTASide(nullptr, urls);
  // Chosen before success is tested, but read only when hr is a failure.
  const char* text = hr == kDiskFullCode      ? kNotEnoughSpace
                     : hr == kArchiveFullCode ? kArchiveFull
                                              : kFailedToLoadFromLocalVault;
  for (int i = 1; i <= iContexts.Size(); ++i) {
    if (SUCCEEDED(hr))
      iContexts.Get(i)->ResolveToSuccess();
    else
      iContexts.Get(i)->ResolveToFailure(KOSUnicodeString(text));
  }
}

// Replaces the stages for loads that start later; those under way keep their copy. Each stage left
// empty falls back to the built-in one, so the slot never holds a stage that cannot be called. The
// previous set is returned, and passing it back restores it.
KOSStreamsLoaderStages KOSStreamsLoader::SetStages(KOSStreamsLoaderStages iStages)
{
  const KOSStreamsLoaderStages builtIn = KOSStreamsLoaderStages::BuiltIn();
  if (!iStages.prepare) iStages.prepare = builtIn.prepare;
  if (!iStages.cachePass) iStages.cachePass = builtIn.cachePass;
  if (!iStages.withoutCaching) iStages.withoutCaching = builtIn.withoutCaching;
  if (!iStages.split) iStages.split = builtIn.split;
  if (!iStages.inProcess) iStages.inProcess = builtIn.inProcess;
  if (!iStages.cutPackets) iStages.cutPackets = builtIn.cutPackets;
  if (!iStages.launchPackets) iStages.launchPackets = builtIn.launchPackets;
  StagesSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  // After the swap iStages holds the former set, which is what gets returned.
  std::swap(slot.stages, iStages);
  return iStages;
}

std::vector<KOSStreamLoadingFuture> KOSStreamsLoader::_LoadAsync(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                                                 const KOSPlxSR<KOSIAsyncExecutor>& iExecutor,
                                                                 const BeforeDownloadCallBack& iCallBack,
                                                                 const std::optional<KOSUnicodeString>& iTraceDirectory,
                                                                 KOSStreamsLoaderStages::PacketsFuture* oPackets)
{
  std::vector<KOSStreamLoadingFuture> futures;
  // Set before the first return, so the caller can wait on it even when the list is empty or no
  // packet is launched.
  if (oPackets) *oPackets = KOSStreamsLoaderStages::Done();
  if (iList.IsEmpty()) return futures;
  KOS_NULL_CHECK(iExecutor.get());
  KOSPlxPerfProbe probe("KOSStreamsLoader::_LoadAsync");
  const KOSStreamsLoaderStages stages = CurrentStages();

  // Can be shorter than iList: of three inputs where two share a stream identifier, two contexts
  // come back but three futures, the duplicate being resolved when the first one ends.
  const Contexts toLoad = stages.prepare(iList, futures);
  KOS_FATAL_CHECK(futures.size() == static_cast<std::size_t>(iList.Size()) && "one future per input");
  KOSQvxPowerIOAutoTransaction level(1);

  const Contexts notCached = stages.cachePass(toLoad);
  // Despite its name, this list holds streams that were not found in the cache; they merely allow
  // caching, and still have to be downloaded.
  const Contexts cached = stages.withoutCaching(notCached, iExecutor);
  Contexts packets, inProcess;
  stages.split(cached, packets, inProcess);

  if (!inProcess.IsEmpty()) {
    // The stage is copied because the task may outlive the local stages.
    auto load = stages.inProcess;
    KOSAsyncLibrary::Schedule(iExecutor, "OpenConnectionsZOLTASide", 0, [load, inProcess] { load(inProcess); });
  }
  if (!packets.IsEmpty()) {
    // Called synchronously, before the cutting and with the packet streams only: in-process
    // streams are not reported.
    if (iCallBack) {
      UrlContexts urls;
      for (int i = 1; i <= packets.Size(); ++i) urls.Append(packets.Get(i)->GetUrlCtx().get());
      iCallBack(urls);
    }
    std::vector<KOSStreamsDownloadPacket> cut = stages.cutPackets(packets);
    // With no packet nothing else would resolve these contexts, and a caller waiting for their
    // futures would never return.
    if (cut.empty()) {
      for (int i = 1; i <= packets.Size(); ++i) packets.Get(i)->ResolveToFailure(KOSUnicodeString(kFailedToCutPackets));
    } else {
      if (const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace())
        trace->Info(__FILE__, __LINE__, "Starting download of %u urls in parallel", static_cast<unsigned>(iList.Size()));
      KOSStreamsLoaderStages::PacketsFuture launched = stages.launchPackets(std::move(cut), iExecutor, iTraceDirectory);
      // A launch stage may return an invalid future; the finished one set at the start then stays
      // in place.
      if (oPackets && launched.IsValid()) *oPackets = std::move(launched);
    }
  }
  return futures;
}

// Blocks until the streams and their packets have ended, then sorts the outcomes into loaded
// contexts and errors. A failed stream does not make the call stop early; status is 1 as soon as
// there is one error, else 0.
KOSStreamsLoader::LoadingResult KOSStreamsLoader::Load(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList)
{
  LoadingResult result;
  if (iList.IsEmpty()) return result;
  KOSPlxPerfProbe probe("KOSStreamsLoader::Load(const KOSPlxList<KOSQvxCioUrlUsageCtx>&)");
  const bool onMain = KOSThreads::IsMainThread();
  std::int64_t startMs = 0;
  if (onMain) {
    MonitorPoint("KOSMakeStartPoint");
    startMs = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
  }
  const HLMSysTrace* trace = KOSStreamsLoaderUtils::GetTrace();
  if (trace) trace->Info(__FILE__, __LINE__, "KOSStreamsLoader::Load for %u urls", static_cast<unsigned>(iList.Size()));

  KOSQvxPowerIOAutoTransaction level(1);
  KOSUuid downloadId = KOSUuid::Null();
  if (SUCCEEDED(KOSQvxExposedCacheServicesForDownload::ReserveDLId(downloadId)))
    KOSQvxExposedCacheServicesForDownload::AddDLId(downloadId);

  // Written by the before-download callback, which runs inside _LoadAsync on
  // this thread.
  const KOSUuid statisticsId;
  bool downloadStarted = false;
  unsigned int timer = static_cast<unsigned int>(-1);
  KOSUnicodeString perfoKey;

  std::optional<KOSUnicodeString> traceDirectory;
  BeforeDownloadCallBack callBack;
  // Off the main thread both the directory and the callback stay empty, so downloadStarted remains
  // false and the closing statistics are skipped as well.
  if (onMain) {
    KOSUnicodeString root;
    if (SUCCEEDED(KOSVVSUtils::GetNewDirectoryPath(root))) {
      const KOSUnicodeString name =
          KOSVVSUtils::StreamCounter(KOSVVSUtils::GetTraceCounterAsUInt32(true)) + "_StreamsDownload";
      std::string path;
      const std::string rootText = root.ConvertToUTF8();
      if (SUCCEEDED(KOSAsyncTraceDirectory::Build(rootText, {name}, "", path))) {
        KOSAsyncTraceDirectory::MakeDirectory(rootText, path);  // a failure only loses the traces
        traceDirectory = KOSUnicodeString(path);
      }
    }
    callBack = [&](const KOSPlxList<KOSQvxCioUrlUsageCtx>& iDownloaded) {
      if (iDownloaded.IsEmpty()) return;
      downloadStarted = true;
      KOSNuxPerfoTraces::Start(g_streamsDownloadCounter.fetch_add(1), KOSUnicodeString("StreamsDownload"), timer,
                               perfoKey);
      KOSQvsNetworkStats::Get().OnDownloadRequestStart(statisticsId, iDownloaded);
    };
  }

  KOSPlxSR<KOSAsyncLocalExecutor> executor(new KOSAsyncLocalExecutor);
  KOSStreamsLoaderStages::PacketsFuture packets;
  // The last argument is filled during this call, so packets is ready by the time it is waited for
  // below.
  auto joined =
      KOSAsyncLibrary::Join("All streams loading", _LoadAsync(iList, executor, callBack, traceDirectory, &packets));
  auto all = KOSAsyncLibrary::RunUntilComplete(executor, std::move(joined));
  // The packets end after their streams (their handlers resolve them), then
  // the trace directory is packed on the thread of the last one: waiting for
  // it too means no caller reads a half-written trace and no process exits
  // while a packet's handler or the packing still runs.
  KOSAsyncLibrary::RunUntilComplete(executor, std::move(packets));

  // The identifier is still null when its reservation failed, and then there is nothing to detach.
  if (!(downloadId == KOSUuid::Null())) KOSQvxExposedCacheServicesForDownload::DetachDLId(downloadId);

  if (onMain) {
    const std::int64_t endMs = KOSQvxAsyncRequestNotifier::GetCurrentDateTimeUTC();
    KOSQvxAsyncRequestNotifier::get().Publish(KOSQvxAsyncRequestNotifier::Event_End, [&] {
      return KOSQvxAsyncRequestNotifier::BuildEndContext(KOSQvxAsyncRequestNotifier::requestType_WPT, startMs, endMs,
                                                         0, 0);
    });
    MonitorPoint("KOSMakeStopPoint");
  }

  for (KOSStreamLoadingResult& one : all.GetValue()) {
    if (one.IsValue())
      result.loaded.Append(one.GetValue().urlCtx.get());
    else
      result.errors.Append(one.GetError());
  }
  result.status = result.errors.IsEmpty() ? 0 : 1;

  if (onMain && downloadStarted) {
    // The flag is true only when every input failed: with five inputs, five errors give true and
    // four give false.
    KOSQvsNetworkStats::Get().OnDownloadRequestEnd(statisticsId, result.errors.Size() == iList.Size());
    KOSNuxPerfoTraces::Stop(timer, perfoKey, KOSListValKOSUnicodeString());
    if (KOSVVSUtils::IsDumpUrlsAndStreamsOn()) {
      KOSPlxArray<KOSVVSUrl> vaultUrls, streamUrls;
      for (int i = 1; i <= result.loaded.Size(); ++i) {
        KOSQvxCioUrlUsageCtx* loaded = result.loaded.Get(i);
        // Streams without connection are skipped in both arrays, which keeps each vault URL at the
        // same index as its stream URL.
        if (const KOSVVSURLConnection* connection = loaded->GetConnection()) {
          vaultUrls.Append(loaded->GetUrlOfSDToOpen());
          streamUrls.Append(connection->GetUrl());
        }
      }
      if (!vaultUrls.IsEmpty()) KOSVVSUtils::DumpUrlsAndStreams(vaultUrls, streamUrls, true);
    }
  }

  // One line per distinct error text.
  std::map<std::string, unsigned> counts;
  // Three errors with the texts A, A and B give two log records, one counting 2 and one counting
  // 1.
  for (int i = 1; i <= result.errors.Size(); ++i) ++counts[result.errors[i].error.ConvertToUTF8()];
  // The lambda copies both names through initializers because C++17 does not let it capture
  // structured bindings directly.
  for (const auto& [text, count] : counts)
    KOSPlx::LogError(1, __FILE__, __LINE__, "KOSStreamsLoader", [&, count = count, text = text] {
      return std::to_string(count) + " stream failed with the following error: " + text;
    });

  if (trace)
    trace->Info(__FILE__, __LINE__, "KOSStreamsLoader::Load completed with HR = %ld ", static_cast<long>(result.status));
  return result;
}

// Returns without waiting, with no callback and no trace directory. The scheduled work goes to the
// main thread's executor, and the end of the packets is not reported to the caller, unlike in
// Load, which waits for it.
std::vector<KOSStreamLoadingFuture> KOSStreamsLoader::LoadAsync(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList)
{
  return _LoadAsync(iList, KOSAsyncLibrary::GetMainThreadExecutor(), BeforeDownloadCallBack(), std::nullopt);
}
