#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "KOSAsyncStreamLoadingCtx.h"
#include "KOSIAsyncExecutor.h"
#include "KOSPlxArray.h"
#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSStreamsDownloadPacket.h"
#include "KOSUnicodeString.h"

// The roads of a load, in the order _LoadAsync runs them. Each stage takes
// the loading contexts still unresolved and must, for every context it keeps,
// resolve it later (at once, on a task or on a download's completion); the
// contexts it gives back go on to the next stage. The built-in stages are the
// loader's own; tests install others with KOSStreamsLoader::SetStages.
struct KOSQVX_EXPORT KOSStreamsLoaderStages {
  using Contexts = KOSPlxList<KOSAsyncStreamLoadingCtx>;
  using UrlContexts = KOSPlxList<KOSQvxCioUrlUsageCtx>;

  // One loading context per input ("Stream Loading") and, in input order,
  // one future each; gives the contexts this load must load itself (a stream
  // that another load is bringing waits for it instead). Built in: every
  // context is loaded by this load.
  std::function<Contexts(const UrlContexts& iList, std::vector<KOSStreamLoadingFuture>& oFutures)> prepare;
  // Resolves the contexts whose stream is in the cache; gives the others.
  // Built in: gives them all.
  std::function<Contexts(const Contexts& iContexts)> cachePass;
  // Opens the contexts with caching disabled straight from the vault (at
  // once on the main thread, else as the task "Load streams without caching"
  // on iExecutor); gives the others.
  std::function<Contexts(const Contexts& iContexts, const KOSPlxSR<KOSIAsyncExecutor>& iExecutor)> withoutCaching;
  // Splits by URL protocol: "wpt" and "broda" to packet download, every
  // other one in-process. Built in: exactly that.
  std::function<void(const Contexts& iContexts, Contexts& oPackets, Contexts& oInProcess)> split;
  // Loads the in-process contexts; runs as the task "OpenConnectionsZOLTASide"
  // on the load's executor. Built in: one OpenConnectionsZOLTASide of the
  // legacy downloader for all, each context then resolved alike (the disk-full
  // and archive-full texts, else "Failed to load from local vault").
  std::function<void(const Contexts& iContexts)> inProcess;
  // Cuts the packet contexts into packets; every context in exactly one.
  // Built in: no packet (the loader then fails them with "Failed to cut
  // packets").
  std::function<std::vector<KOSStreamsDownloadPacket>(const Contexts& iContexts)> cutPackets;
  // Starts every packet's download at once and resolves its contexts as they
  // end; the future it gives completes once every packet is handled and the
  // trace directory is packed. Built in: each packet goes to its downloader
  // (KOSStreamsLoader::_LaunchPacketsDownloadInParallel).
  using PacketsFuture = KOSAsyncFuture<KOSAsyncNothing, std::int32_t>;
  std::function<PacketsFuture(std::vector<KOSStreamsDownloadPacket> iPackets,
                              const KOSPlxSR<KOSIAsyncExecutor>& iExecutor,
                              const std::optional<KOSUnicodeString>& iTraceDirectory)>
      launchPackets;

  // The loader's own stages.
  static KOSStreamsLoaderStages BuiltIn();
  // A packets future that has completed, for stages that end at once.
  static PacketsFuture Done();
};

// Loads the streams of a list of usage contexts into the stream cache and
// gives each a connection on its cached stream. Stateless: Load blocks,
// LoadAsync gives one future per input.
class KOSQVX_EXPORT KOSStreamsLoader {
 public:
  struct LoadingResult {
    int status = 0;  // 0 every stream loaded, 1 at least one failed
    KOSPlxList<KOSQvxCioUrlUsageCtx> loaded;   // in input order
    KOSPlxArray<KOSStreamLoadingError> errors;  // in input order
  };
  using BeforeDownloadCallBack = std::function<void(const KOSPlxList<KOSQvxCioUrlUsageCtx>&)>;

  // Blocks the calling thread, which runs the load's own executor, until
  // every stream's future is resolved. On the main thread it also keeps the
  // per-load trace directory, the end event, the network statistics and the
  // performance trace; elsewhere it skips them.
  static LoadingResult Load(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList);
  // One future per input, in order (repeats included), at once; their
  // continuations run on the main-thread executor.
  static std::vector<KOSStreamLoadingFuture> LoadAsync(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList);

  // Replaces the stages of the next loads (the built-in ones by default) and
  // gives the previous ones. A stage left empty is the built-in one.
  static KOSStreamsLoaderStages SetStages(KOSStreamsLoaderStages iStages);

  // The pipeline both use. oPackets, when given, gets the future of the
  // packets' downloads and the packing of their traces (complete when no
  // packet was started).
  static std::vector<KOSStreamLoadingFuture> _LoadAsync(const KOSPlxList<KOSQvxCioUrlUsageCtx>& iList,
                                                        const KOSPlxSR<KOSIAsyncExecutor>& iExecutor,
                                                        const BeforeDownloadCallBack& iCallBack,
                                                        const std::optional<KOSUnicodeString>& iTraceDirectory,
                                                        KOSStreamsLoaderStages::PacketsFuture* oPackets = nullptr);

  // Packet download (the last stage). Every packet starts at once, each on
  // its downloader under a new transfer identifier, with the directory
  // "<trace>/<i>_PacketDownload" when the load has a trace directory; when
  // all are done the trace directory becomes "<trace>.zip". The handlers run
  // where ChooseStreamsDownloadExecutor says: inline on the downloader's
  // thread that completes a packet (several packets at once), or on
  // iExecutor.
  using Transfers = KOSPlxList<KOSStreamTransferCtx>;
  static KOSStreamsLoaderStages::PacketsFuture _LaunchPacketsDownloadInParallel(
      std::vector<KOSStreamsDownloadPacket> iPackets, const KOSPlxSR<KOSIAsyncExecutor>& iExecutor,
      const std::optional<KOSUnicodeString>& iTraceDirectory);
  static KOSStreamsLoaderStages::PacketsFuture _LaunchOnePacketDownload(
      KOSStreamsDownloadPacket iPacket, const KOSPlxSR<KOSIAsyncExecutor>& iExecutor,
      const std::optional<KOSUnicodeString>& iPacketDirectory);
  // Creates a cache URL per stream (a failure fails that stream); the test
  // hook may cancel the last ones, which are not transferred.
  static void _PrepareAllTransfers(const KOSStreamsDownloadPacket& iPacket, KOSPlxArray<KOSVVSUrl>& oSources,
                                   KOSPlxArray<KOSVVSUrl>& oDestinations, Transfers& oTransfers);
  // After a copy: fails the streams in error records, settles the cancelled
  // checkouts, commits and connects the rest.
  static void _HandlePacketDownloadSucess(const KOSUuid& iTransfer,
                                          const KOSPlxArray<KOSVVSStreamDownloadError>& iErrors,
                                          const Transfers& iTransfers);
  // Gives the transfers whose checkout was not cancelled.
  static Transfers _ManageCancelledStreams(const KOSUuid& iTransfer, const Transfers& iTransfers);
  // Gives the transfers committed (and connected).
  static Transfers CommitToCache(const Transfers& iTransfers);
  // A copy that failed as a whole: every stream of it fails.
  static void AbortAllStreamTransfers(const KOSUuid& iTransfer, const Transfers& iTransfers);
  // Packs the trace directory into "<dir>.zip" and removes it; a failure
  // leaves the directory and no zip.
  static void ZipTraceDirectory(const KOSUnicodeString& iTraceDirectory);

  // The load-once registry (the first stage): one loading context and one
  // future per input; a stream already being loaded in the process, by this
  // list or another load, waits for that load and is settled from its
  // outcome, so each stream is transferred once at a time. Gives the
  // contexts this load loads itself. Any thread.
  static KOSStreamsLoaderStages::Contexts _PrepareAndMakeSureStreamsAreLoadedOnlyOnce(
      const KOSStreamsLoaderStages::UrlContexts& iList, std::vector<KOSStreamLoadingFuture>& oFutures);
  // The cache pass (the second stage): resolves the contexts whose stream is
  // in the cache with a connection on it; gives the others, in order.
  static KOSStreamsLoaderStages::Contexts LoadStreamsFromCache(const KOSStreamsLoaderStages::Contexts& iContexts);
  // The lock kind of a loaded stream's commit: the download identifiers,
  // unless "QVX_NO_LVBYPASS" is set or session recording is on and the
  // context asks for local-vault caching (the local-save identifiers).
  static eLockType GetCommitLockType(const KOSQvxCioUrlUsageCtx& iUrlCtx);
  // The continuations of a first load ("Notify similar streams"): settle the
  // contexts that waited for it, then pass its result on.
  static KOSStreamLoadingResult NotifySimilarStreamsOnSuccess(KOSStreamLoaded&& iLoaded);
  static KOSStreamLoadingResult NotifySimilarStreamsOnFailure(KOSStreamLoadingError&& iError);

  // The no-caching stage: opens the contexts whose usage context disables
  // caching straight from the vault (at once on the main thread, else as the
  // task "Load streams without caching" on iExecutor); gives the others, in
  // order.
  static KOSStreamsLoaderStages::Contexts _IdentifyAndLoadStreamsWithoutCaching(
      const KOSStreamsLoaderStages::Contexts& iContexts, const KOSPlxSR<KOSIAsyncExecutor>& iExecutor);
  // Resolves each context of iContexts that disables caching from a vault
  // connection not backed by the cache; leaves the others alone. Any thread.
  static void _LoadStreamsWithoutCaching(const KOSStreamsLoaderStages::Contexts& iContexts);
  // The in-process stage: one legacy in-process opening for all of
  // iContexts, each then resolved with its one result. Any thread.
  static void LoadStreamsInProcess(const KOSStreamsLoaderStages::Contexts& iContexts);

  // The texts of the loader's own failures.
  static constexpr const char* kFailedToCutPackets = "Failed to cut packets";
  static constexpr const char* kFailedToLoadFromLocalVault = "Failed to load from local vault";
  static constexpr const char* kNotEnoughSpace = "Not enough space on disk for cache entry creation";
  static constexpr const char* kArchiveFull = "Failed to write in a cache archive because it is full";
  static constexpr const char* kPacketInternalError = "Internal error when processing the download packet";
  static constexpr const char* kFailedToLoadFromCache = "Failed to load from cache";
  static constexpr const char* kFailedToOpenWithoutCaching = "Failed to open connection in a disable caching context";
  static constexpr const char* kNoConnectionForSameUrl =
      "Same URL has already been loaded, but no connection available";
  static constexpr const char* kFailedToCreateUrl = "Cache internally failed to create an URL";
  static constexpr const char* kFailedToRemoveCanceled = "Failed to remove url from cache (stream was cancelled)";
  static constexpr const char* kFailedToCommit = "Failed to commit entry into the cache";
  static constexpr const char* kFailedToConnect = "Failed to create url connection after download";
};
