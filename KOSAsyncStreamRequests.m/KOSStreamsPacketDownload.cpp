// The streams loader's last stage: every packet on its downloader at once,
// then the handling of each copy's outcome, then the packing of the traces.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "KOSAsyncLibrary.h"
#include "KOSAsyncTraceDirectory.h"
#include "KOSFatalCheck.h"
#include "KOSPlxLogError.h"
#include "KOSPlxPerfProbe.h"
#include "KOSQvxPowerIOCanceledOperations.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxTestHooksStruct.h"
#include "KOSStreamsLoader.h"
#include "KOSStreamsLoaderUtils.h"
#include "KOSZipWriter.h"

namespace {

using PacketsFuture = KOSStreamsLoaderStages::PacketsFuture;
using PacketsResult = KOSAsyncResult<KOSAsyncNothing, std::int32_t>;
using Transfers = KOSStreamsLoader::Transfers;

// Gives a future that is already in error, so that a caller can return a failure found before any
// copy started in the same form as one that comes later.
PacketsFuture Failed(std::int32_t iCode)
{
  KOSAsyncPromise<KOSAsyncNothing, std::int32_t> promise("Packet download");
  PacketsFuture future = promise.GetFuture();
  promise.SetError(iCode);
  return future;
}

// The raw pointer returned is only as good as oHold: the caller keeps oHold in scope for as long
// as it uses the pointer. The result is null when the loading context has no url context, and the
// callers test for it.
KOSQvxCioUrlUsageCtx* UrlCtxOf(const KOSStreamTransferCtx& iTransfer, KOSPlxSR<KOSQvxCioUrlUsageCtx>& oHold)
{
  oHold = iTransfer.GetLoadingCtx()->GetUrlCtx();
  return oHold.get();
}

// The parent of an absolute path ("/" for a top-level one).
std::string Parent(const std::string& iPath)
{
  // "/a/b" gives "/a". "/a" has its only slash at 0, where cutting would leave an empty string, so
  // it gives "/", as does a path without a slash.
  const std::size_t slash = iPath.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return iPath.substr(0, slash);
}

}  // namespace

// The counterpart of Failed: a future that already has its value, for a packet that has nothing
// left to copy.
KOSStreamsLoaderStages::PacketsFuture KOSStreamsLoaderStages::Done()
{
  KOSAsyncPromise<KOSAsyncNothing, std::int32_t> promise("Packet download");
  PacketsFuture future = promise.GetFuture();
  promise.SetValue(KOSAsyncNothing{});
  return future;
}

// Starts each packet without waiting for the one before, then joins their futures. The returned
// future gets a value whatever the join gives: failures reach the requesters through each stream's
// loading context, not through this future.
PacketsFuture KOSStreamsLoader::_LaunchPacketsDownloadInParallel(std::vector<KOSStreamsDownloadPacket> iPackets,
                                                                 const KOSPlxSR<KOSIAsyncExecutor>& iExecutor,
                                                                 const std::optional<KOSUnicodeString>& iTraceDirectory)
{
  // The executor is required even where the handlers will run inline, because each packet also
  // passes it to its downloader.
  if (!iExecutor) KOSFatalCheckFailed("iMainThreadExecutor", __FILE__, __LINE__);
  std::vector<PacketsFuture> packets;
  packets.reserve(iPackets.size());
  const std::string traceRoot = iTraceDirectory ? iTraceDirectory->ConvertToUTF8() : std::string();
  for (std::size_t i = 0; i < iPackets.size(); ++i) {
    std::optional<KOSUnicodeString> packetDirectory;
    if (iTraceDirectory) {
      std::string path;
      const KOSUnicodeString name = KOSUnicodeString(std::to_string(i + 1)) + "_PacketDownload";
      // When no path can be built, packetDirectory stays empty and the packet is downloaded all
      // the same, without traces. Names count from 1: the packet at index 0 gets
      // "1_PacketDownload".
      if (SUCCEEDED(KOSAsyncTraceDirectory::Build(traceRoot, {name}, "", path))) {
        KOSAsyncTraceDirectory::MakeDirectory(traceRoot, path);  // a failure only loses traces
        packetDirectory = KOSUnicodeString(path);
      }
    }
    // The packet is moved out, so iPackets[i] must not be read after this. Its size was taken
    // before and the loop's bound does not depend on the moved content.
    packets.push_back(_LaunchOnePacketDownload(std::move(iPackets[i]), iExecutor, packetDirectory));
  }
  KOSAsyncPromise<KOSAsyncNothing, std::int32_t> done("All streams packets download");
  PacketsFuture out = done.GetFuture();
  KOSAsyncLibrary::Join("All streams packets download", std::move(packets))
      .OnResult("Zip NRC", KOSAsyncLibrary::GetInlineExecutor(),
                [done, iTraceDirectory](auto&&) mutable {
                  // Packing is tried before the value is set, so whoever continues on the future
                  // does not run while the trace directory is being read or removed. It waits for
                  // the join because the packets write below that directory.
                  if (iTraceDirectory) ZipTraceDirectory(*iTraceDirectory);
                  done.SetValue(KOSAsyncNothing{});
                });
  return out;
}

// Takes one packet from its contexts to their outcome: it prepares the transfers, starts the copy
// and attaches the two handlers. On the paths that end early, the contexts are resolved before the
// future is returned, so that no requester is left waiting for them.
PacketsFuture KOSStreamsLoader::_LaunchOnePacketDownload(KOSStreamsDownloadPacket iPacket,
                                                         const KOSPlxSR<KOSIAsyncExecutor>& iExecutor,
                                                         const std::optional<KOSUnicodeString>& iPacketDirectory)
{
  if (!iExecutor) KOSFatalCheckFailed("iMainThreadExecutor", __FILE__, __LINE__);
  KOSPlxPerfProbe probe("KOSStreamsLoader::_LaunchOnePacketDownload");
  KOSPlxArray<KOSVVSUrl> sources, destinations;
  Transfers transfers;
  _PrepareAllTransfers(iPacket, sources, destinations, transfers);
  // Empty means that each context was already resolved while preparing, either as cancelled or
  // because no cache url could be made. The packet then ends with a value even if all of them
  // failed.
  if (transfers.IsEmpty()) return KOSStreamsLoaderStages::Done();
  if (!iPacket.downloader) {
    // Only a test's own packet comes without downloader: nothing can copy it.
    AbortAllStreamTransfers(KOSUuid(), transfers);
    return Failed(E_FAIL);
  }

  // Only the handlers may move to the inline executor. The copy below still gets the executor of
  // the caller.
  const KOSPlxSR<KOSIAsyncExecutor> handlers = KOSStreamsLoaderUtils::ChooseStreamsDownloadExecutor(iExecutor);
  // One id for the whole packet: the copy runs under it, and the handlers use it to look up the
  // cancelled checkouts and to drop the data registered for it. A different id in a handler would
  // find none of them.
  const KOSUuid transfer;
  KOSIVVSMassiveCopyAsync::CopyFuture copy =
      iPacket.downloader->CopyStreamsAsync(sources, destinations, transfer, true, iExecutor, iPacketDirectory);
  if (!copy.IsValid()) {
    // A downloader that gives no future never completes: the packet fails now.
    AbortAllStreamTransfers(transfer, transfers);
    return Failed(E_FAIL);
  }
  // Errors of single streams are not an error of the copy: they arrive as the list iErrors, and
  // the packet still ends with a value. The abort is for a copy that failed as a whole. Both
  // handlers capture by value because they can run after this method has returned.
  return copy
      .Then("Handle packet download success", handlers,
            [transfer, transfers](KOSPlxArray<KOSVVSStreamDownloadError>&& iErrors) {
              _HandlePacketDownloadSucess(transfer, iErrors, transfers);
              return PacketsResult::Value(KOSAsyncNothing{});
            })
      .OnError("Abort packet download", handlers, [transfer, transfers](std::int32_t&&) {
        AbortAllStreamTransfers(transfer, transfers);
        return PacketsResult::Error(E_FAIL);
      });
}

// Fills three lists in step: position n of the sources, the destinations and the transfers is the
// same stream. A context that cannot be copied is resolved here and enters none of them, so the
// lists can be shorter than the packet.
void KOSStreamsLoader::_PrepareAllTransfers(const KOSStreamsDownloadPacket& iPacket, KOSPlxArray<KOSVVSUrl>& oSources,
                                            KOSPlxArray<KOSVVSUrl>& oDestinations, Transfers& oTransfers)
{
  const int count = iPacket.contexts.Size();
  int cancelled = 0;
  KOSQvxTestHooksStruct* hooks = KOSQvxTestHooksStruct::Find();
  if (hooks && hooks->ForceMissingFilesForCheckout2)
    cancelled = std::clamp(hooks->ForceMissingFilesForCheckout2(count), 0, count);  // a larger answer means all

  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  for (int i = 1; i <= count - cancelled; ++i) {
    KOSAsyncStreamLoadingCtx* loading = iPacket.contexts.Get(i);
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = loading->GetUrlCtx();
    KOSVVSUrl cached;
    // The null test must come first, since the second operand dereferences the url context. A
    // negative result is the failure; the loop then goes on, so one bad stream does not stop the
    // others.
    if (!urlCtx || logic.CreateUrl(*urlCtx, cached) < 0) {
      loading->ResolveToFailure(KOSUnicodeString(kFailedToCreateUrl));
      continue;
    }
    oTransfers.Append(new KOSStreamTransferCtx(loading, cached));
    oSources.Append(urlCtx->GetUrlOfSDToOpen());
    oDestinations.Append(cached);
  }
  // The simulated cancellations start right after the last copied position, so the two loops
  // together visit each context once.
  for (int i = count - cancelled + 1; i <= count; ++i) {
    KOSAsyncStreamLoadingCtx* loading = iPacket.contexts.Get(i);
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = loading->GetUrlCtx();
    if (urlCtx) {
      // The default when no hook sets a status. Whatever the hook writes, a value other than
      // Canceled is stored as CanceledWithFallback.
      int status = KOSQvxCioUrlUsageCtx::CanceledWithFallback;
      if (hooks && hooks->CanceledStatus) hooks->CanceledStatus(urlCtx.get(), &status);
      urlCtx->SetTransactionStatus(status == KOSQvxCioUrlUsageCtx::Canceled ? KOSQvxCioUrlUsageCtx::Canceled
                                                                            : KOSQvxCioUrlUsageCtx::CanceledWithFallback);
    }
    // A cancelled stream is resolved as a success although nothing was copied: the transaction
    // status set just before is what tells the requester, so it has to be written first.
    loading->ResolveToSuccess();
  }
}

// Works as a sieve: streams with an error are failed first, then the cancelled ones are taken out,
// then the rest is committed, and what is left succeeds. Each step passes on only the transfers it
// kept, so a stream resolved in one step does not reach the next.
void KOSStreamsLoader::_HandlePacketDownloadSucess(const KOSUuid& iTransfer,
                                                   const KOSPlxArray<KOSVVSStreamDownloadError>& iErrors,
                                                   const Transfers& iTransfers)
{
  KOSPlxPerfProbe probe("KOSStreamsLoader::_HandlePacketDownloadSucess");
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  // The flags count from 0 and the lists from 1, hence the t - 1: transfer 1 is failed[0].
  std::vector<bool> failed(static_cast<std::size_t>(iTransfers.Size()), false);
  for (int e = 1; e <= iErrors.Size(); ++e) {
    const KOSVVSStreamDownloadError& record = iErrors[e];
    for (int t = 1; t <= iTransfers.Size(); ++t) {
      // A transfer is failed by the first record that matches it. A second record for the same url
      // skips it, so it is not resolved twice.
      if (failed[static_cast<std::size_t>(t - 1)]) continue;
      KOSStreamTransferCtx* transfer = iTransfers.Get(t);
      KOSPlxSR<KOSQvxCioUrlUsageCtx> hold;
      KOSQvxCioUrlUsageCtx* urlCtx = UrlCtxOf(*transfer, hold);
      // Records are matched by source url, not by position, and the loop does not stop at a match:
      // two transfers of the same source both fail on one record.
      if (!urlCtx || !(urlCtx->GetUrlOfSDToOpen() == record._Url)) continue;
      failed[static_cast<std::size_t>(t - 1)] = true;
      // The cache entry goes before the requester is told, so that it does not find a url whose
      // content never arrived. A removal that fails is only logged, as the stream is about to be
      // failed with the downloader's error anyway.
      if (logic.TryToRemoveUrlFromCache(urlCtx->GetSDRefToOpen(), transfer->GetDestination()) < 0)
        KOSPlx::LogError(1, __FILE__, __LINE__, "KOSStreamsLoader_Remove", "Failed to remove url from cache on a failed url");
      transfer->GetLoadingCtx()->ResolveToFailure(record._Error);
    }
  }
  Transfers remaining;
  for (int t = 1; t <= iTransfers.Size(); ++t)
    if (!failed[static_cast<std::size_t>(t - 1)]) remaining.Append(iTransfers.Get(t));
  // Cancelled streams must leave before the commit, which would otherwise record cache entries for
  // files that were not transferred.
  remaining = _ManageCancelledStreams(iTransfer, remaining);
  remaining = CommitToCache(remaining);
  // Success comes last, once the commit and the cache flush are behind, because resolving lets the
  // requester go on to use the cached stream.
  for (int t = 1; t <= remaining.Size(); ++t) remaining.Get(t)->GetLoadingCtx()->ResolveToSuccess();
}

// Sorts the transfers by the cancellations registered under the packet's id. Those found in
// neither list are marked Transferred and returned for the commit; cancelled ones are resolved
// here and left out.
KOSStreamsLoader::Transfers KOSStreamsLoader::_ManageCancelledStreams(const KOSUuid& iTransfer,
                                                                       const Transfers& iTransfers)
{
  KOSPlxPerfProbe probe("KOSStreamsLoader::_ManageCancelledStreams");
  KOSPlxArray<KOSVVSUrl> fully, withFallback;
  KOSQvxPowerIOCanceledOperations::GetCanceledCheckout(iTransfer, fully, withFallback);
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  Transfers kept;
  for (int t = 1; t <= iTransfers.Size(); ++t) {
    KOSStreamTransferCtx* transfer = iTransfers.Get(t);
    KOSPlxSR<KOSQvxCioUrlUsageCtx> hold;
    KOSQvxCioUrlUsageCtx* urlCtx = UrlCtxOf(*transfer, hold);
    if (!urlCtx) continue;
    const KOSVVSUrl& url = urlCtx->GetUrlOfSDToOpen();
    // Locate gives a position counted from 1, so 0 means that the url is not in the list.
    const bool isFully = fully.Locate(url) != 0;
    const bool isFallback = withFallback.Locate(url) != 0;
    if (isFully && isFallback)
      KOSPlx::LogError(1, __FILE__, __LINE__, "QVX",
                       "Canceled stream registered with and without fallback. Forcing without fallback");
    if (!isFully && !isFallback) {
      urlCtx->SetTransactionStatus(KOSQvxCioUrlUsageCtx::Transferred);
      kept.Append(transfer);
      continue;
    }
    // Testing isFully first is what makes "without fallback" win when a url is in both lists. The
    // status is set before the resolve below, so that the requester can read it as soon as it is
    // woken.
    urlCtx->SetTransactionStatus(isFully ? KOSQvxCioUrlUsageCtx::Canceled : KOSQvxCioUrlUsageCtx::CanceledWithFallback);
    if (logic.TryToRemoveUrlFromCache(urlCtx->GetSDRefToOpen(), transfer->GetDestination()) < 0) {
      KOSPlx::LogError(1, __FILE__, __LINE__, "KOSStreamsLoader_Remove", [&] {
        return "checkout canceled from url " + url.ToUnicodeString().ConvertToUTF8() + " to " +
               transfer->GetDestination().ToUnicodeString().ConvertToUTF8() + ". Cache Url cannot be removed from cache";
      });
      // Cancelling is no failure in itself: the stream is failed only when its unused cache url
      // could not be taken out.
      transfer->GetLoadingCtx()->ResolveToFailure(KOSUnicodeString(kFailedToRemoveCanceled));
    } else {
      transfer->GetLoadingCtx()->ResolveToSuccess();
    }
  }
  // Dropped only after the loop. The lists were read at the start, and this is the last use of the
  // id when the copy succeeded; AbortAllStreamTransfers does the same when it did not.
  KOSQvxPowerIOCanceledOperations::RemoveTransactionData(iTransfer);
  return kept;
}

// Commits each entry, then makes sure that a stream with a connection holder has a connection.
// Failures are resolved here, one by one, and only the transfers that passed both steps are
// returned.
KOSStreamsLoader::Transfers KOSStreamsLoader::CommitToCache(const Transfers& iTransfers)
{
  KOSPlxPerfProbe probe("KOSStreamsLoader::CommitToCache");
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  Transfers committed;
  for (int t = 1; t <= iTransfers.Size(); ++t) {
    KOSStreamTransferCtx* transfer = iTransfers.Get(t);
    KOSPlxSR<KOSQvxCioUrlUsageCtx> hold;
    KOSQvxCioUrlUsageCtx* urlCtx = UrlCtxOf(*transfer, hold);
    if (!urlCtx) continue;
    if (logic.CommitUrlEntry(urlCtx->GetSDRefToOpen(), transfer->GetDestination(), GetCommitLockType(*urlCtx)) < 0) {
      transfer->GetLoadingCtx()->ResolveToFailure(KOSUnicodeString(kFailedToCommit));
      continue;
    }
    KOSQvxVVSURLConnectionHolder* holder = nullptr;
    urlCtx->GetURLConnectionHolder(holder);
    // Adopt takes over the reference obtained through the out parameter, so it is released at the
    // end of each turn, also on the continue below.
    const KOSPlxSR<KOSQvxVVSURLConnectionHolder> held = KOSPlxSR<KOSQvxVVSURLConnectionHolder>::Adopt(holder);
    KOSVVSURLConnection* connection = nullptr;
    // Without a holder no connection is made, and the stream counts as committed. With one, a new
    // connection is created only if the holder has none to give.
    const bool needsConnection = held && (FAILED(held->GetConnection(connection)) || connection == nullptr);
    if (needsConnection && logic.CreateUrlConnection(*urlCtx, transfer->GetDestination()) < 0) {
      transfer->GetLoadingCtx()->ResolveToFailure(KOSUnicodeString(kFailedToConnect));
      continue;
    }
    committed.Append(transfer);
  }
  // Flushed once after the loop rather than for each entry, and before the caller announces any
  // success.
  logic.FlushCache(false);
  return committed;
}

// Fails each transfer of the packet with the same internal error, after trying to take its
// destination out of the cache. The message on server traces is logged once per packet, not once
// per stream.
void KOSStreamsLoader::AbortAllStreamTransfers(const KOSUuid& iTransfer, const Transfers& iTransfers)
{
  KOSPlxPerfProbe probe("KOSStreamsLoader::AbortAllStreamTransfers");
  KOSPlx::LogError(1, __FILE__, __LINE__, "VVS",
                   "Data could not have been opened from Vault. Please activate your server traces. Set the "
                   "environment variables NetRecordCapture and NUX_XML_TRACE to a valid directory");
  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  for (int t = 1; t <= iTransfers.Size(); ++t) {
    KOSStreamTransferCtx* transfer = iTransfers.Get(t);
    KOSPlxSR<KOSQvxCioUrlUsageCtx> hold;
    KOSQvxCioUrlUsageCtx* urlCtx = UrlCtxOf(*transfer, hold);
    // A missing url context skips only the removal: the loading context is still failed, so its
    // requester does not wait for ever.
    if (urlCtx && logic.TryToRemoveUrlFromCache(urlCtx->GetSDRefToOpen(), transfer->GetDestination()) < 0)
      KOSPlx::LogError(1, __FILE__, __LINE__, "KOSStreamsLoader_Remove",
                       "Failed to remove url an from the cache after aborting packet download.");
    transfer->GetLoadingCtx()->ResolveToFailure(KOSUnicodeString(kPacketInternalError));
  }
  KOSQvxPowerIOCanceledOperations::RemoveTransactionData(iTransfer);
}

void KOSStreamsLoader::ZipTraceDirectory(const KOSUnicodeString& iTraceDirectory)
{
  const std::string directory = iTraceDirectory.ConvertToUTF8();
  // Only an absolute path is packed. For any other, the directory is left as it is.
  if (directory.empty() || directory.front() != '/') return;
  KOSZipWriter zip;
  // The archive is put beside the directory, not in it, so it does not pack itself: "/tmp/run"
  // gives "/tmp/run.zip".
  if (FAILED(zip.Create(directory + ".zip"))) return;
  // Entries are named below the directory itself; Close writes the archive
  // and leaves nothing at its path when it fails.
  if (FAILED(zip.AddDirectory(directory, "")) || FAILED(zip.Close())) return;
  // Reached only once the archive is closed. On each earlier return the loose traces stay on disk,
  // so a failed packing does not lose them.
  KOSAsyncTraceDirectory::Remove(Parent(directory), directory);
}
