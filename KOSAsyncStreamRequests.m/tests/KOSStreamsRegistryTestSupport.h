#pragma once

// The load-once registry's tests and probe: a packet stage that transfers
// each stream for real into the cache (vault file copied to a new cache URL,
// committed, connected), counts the transfers per stream and the overlaps of
// two transfers of one stream, and can hold its packets until released or
// run them on threads of its own.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KOSAsyncLibrary.h"
#include "KOSStreamsLoaderTestSupport.h"

namespace registrytest {

enum class Outcome { Load, Fail, Cancel, NoConnection };

class TransferStage {
 public:
  static TransferStage& Get()
  {
    static TransferStage* stage = new TransferStage;
    return *stage;
  }

  // iThreads 0: every packet is transferred inside its launch; otherwise on
  // a new thread per packet (joined by Uninstall).
  void Install(int iThreads = 0)
  {
    {
      std::lock_guard<std::mutex> guard(_lock);
      _threaded = iThreads > 0;
      _plans.clear();
      _transfers.clear();
      _active.clear();
      _overlaps = 0;
      _hold = false;
    }
    KOSStreamsLoaderStages stages;
    stages.split = [](const KOSStreamsLoaderStages::Contexts& iContexts, KOSStreamsLoaderStages::Contexts& oPackets,
                      KOSStreamsLoaderStages::Contexts&) { oPackets = iContexts; };
    stages.cutPackets = [](const KOSStreamsLoaderStages::Contexts& iContexts) {
      KOSStreamsDownloadPacket packet;
      packet.contexts = iContexts;
      return std::vector<KOSStreamsDownloadPacket>{packet};
    };
    stages.launchPackets = [this](std::vector<KOSStreamsDownloadPacket> iPackets, const KOSPlxSR<KOSIAsyncExecutor>&,
                                  const std::optional<KOSUnicodeString>&) {
      Launch(std::move(iPackets));
      return KOSStreamsLoaderStages::Done();
    };
    KOSStreamsLoader::SetStages(stages);
  }
  void Uninstall()
  {
    Release();
    JoinThreads();
    KOSStreamsLoader::SetStages(KOSStreamsLoaderStages());
  }
  void JoinThreads()
  {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(_lock);
      threads.swap(_threads);
    }
    for (std::thread& thread : threads) thread.join();
  }

  void SetPlan(const KOSVVSUrl& iUrl, Outcome iOutcome, std::string iText = "")
  {
    std::lock_guard<std::mutex> guard(_lock);
    _plans[Key(iUrl)] = {iOutcome, std::move(iText)};
  }
  // Packets launched from now on wait until Release.
  void Hold()
  {
    std::lock_guard<std::mutex> guard(_lock);
    _hold = true;
  }
  void Release()
  {
    std::vector<KOSPlxSR<KOSAsyncStreamLoadingCtx>> held;
    {
      std::lock_guard<std::mutex> guard(_lock);
      _hold = false;
      held.swap(_held);
    }
    for (auto& context : held) Transfer(*context);
  }
  int Transfers(const KOSVVSUrl& iUrl)
  {
    std::lock_guard<std::mutex> guard(_lock);
    return _transfers[Key(iUrl)];
  }
  int TotalTransfers()
  {
    std::lock_guard<std::mutex> guard(_lock);
    int total = 0;
    for (const auto& [key, count] : _transfers) total += count;
    return total;
  }
  int Overlaps()
  {
    std::lock_guard<std::mutex> guard(_lock);
    return _overlaps;
  }

 private:
  struct Plan {
    Outcome outcome = Outcome::Load;
    std::string text;
  };
  static std::string Key(const KOSVVSUrl& iUrl) { return iUrl.ToUnicodeString().ConvertToUTF8(); }

  void Launch(std::vector<KOSStreamsDownloadPacket> iPackets)
  {
    std::vector<KOSPlxSR<KOSAsyncStreamLoadingCtx>> all;
    for (KOSStreamsDownloadPacket& packet : iPackets)
      for (int i = 1; i <= packet.contexts.Size(); ++i) all.emplace_back(packet.contexts.Get(i));
    std::unique_lock<std::mutex> guard(_lock);
    if (_hold) {
      _held.insert(_held.end(), all.begin(), all.end());
      return;
    }
    if (_threaded) {
      _threads.emplace_back([this, all] {
        for (const auto& context : all) Transfer(*context);
      });
      return;
    }
    guard.unlock();
    for (const auto& context : all) Transfer(*context);
  }

  void Transfer(KOSAsyncStreamLoadingCtx& ioContext)
  {
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = ioContext.GetUrlCtx();
    const std::string key = Key(urlCtx->GetUrlOfSDToOpen());
    Plan plan;
    {
      std::lock_guard<std::mutex> guard(_lock);
      ++_transfers[key];
      if (++_active[key] > 1) ++_overlaps;
      if (auto it = _plans.find(key); it != _plans.end()) plan = it->second;
    }
    // Some work while the transfer is on, so that loads of other threads meet it.
    std::this_thread::yield();
    bool ok = true;
    std::string text = plan.text;
    switch (plan.outcome) {
      case Outcome::Load:
        ok = CopyIntoCache(*urlCtx, text);
        break;
      case Outcome::Fail:
        ok = false;
        break;
      case Outcome::Cancel:
        KOSQvxCioUrlUsageCtxAccess::SetStatus(*urlCtx, KOSQvxCioUrlUsageCtx::Canceled);
        break;
      case Outcome::NoConnection:
        KOSQvxCioUrlUsageCtxAccess::SetStatus(*urlCtx, KOSQvxCioUrlUsageCtx::Transferred);
        break;
    }
    {
      std::lock_guard<std::mutex> guard(_lock);
      --_active[key];
    }
    if (ok)
      ioContext.ResolveToSuccess();
    else
      ioContext.ResolveToFailure(KOSUnicodeString(text));
  }

  static bool CopyIntoCache(KOSQvxCioUrlUsageCtx& ioUrlCtx, std::string& oText)
  {
    KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
    KOSVVSUrl cacheUrl;
    if (logic.CreateUrl(ioUrlCtx, cacheUrl) < 0) return oText = "create", false;
    if (FAILED(KOSVVSUrlAndStreamManager::CopyUrlToUrl(ioUrlCtx.GetUrlOfSDToOpen(), cacheUrl)))
      return oText = "copy", false;
    if (logic.CommitUrlEntry(ioUrlCtx.GetSDRefToOpen(), cacheUrl, KOSStreamsLoader::GetCommitLockType(ioUrlCtx)) < 0)
      return oText = "commit", false;
    if (logic.CreateUrlConnection(ioUrlCtx, cacheUrl) < 0) return oText = "connect", false;
    KOSQvxCioUrlUsageCtxAccess::SetStatus(ioUrlCtx, KOSQvxCioUrlUsageCtx::Transferred);
    return true;
  }

  std::mutex _lock;
  bool _threaded = false;                       // _lock
  bool _hold = false;                           // _lock
  std::vector<KOSPlxSR<KOSAsyncStreamLoadingCtx>> _held;  // _lock
  std::map<std::string, Plan> _plans;           // _lock
  std::map<std::string, int> _transfers;        // _lock
  std::map<std::string, int> _active;           // _lock
  int _overlaps = 0;                            // _lock
  std::vector<std::thread> _threads;            // _lock
};

// The outcome of one future, kept by an inline continuation.
struct Settled {
  bool settled = false;
  bool success = false;
  KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx;
  std::string text;
};

// Attaches to every future an inline continuation that fills its slot.
inline std::vector<std::shared_ptr<Settled>> Keep(std::vector<KOSStreamLoadingFuture>& ioFutures)
{
  std::vector<std::shared_ptr<Settled>> slots;
  for (KOSStreamLoadingFuture& future : ioFutures) {
    auto slot = std::make_shared<Settled>();
    slots.push_back(slot);
    future.OnResult("keep", KOSAsyncLibrary::GetInlineExecutor(), [slot](KOSStreamLoadingResult&& iResult) {
      slot->success = iResult.IsValue();
      if (iResult.IsValue()) {
        slot->urlCtx = iResult.GetValue().urlCtx;
      } else {
        slot->urlCtx = iResult.GetError().urlCtx;
        slot->text = iResult.GetError().error.ConvertToUTF8();
      }
      slot->settled = true;
    });
  }
  return slots;
}

// The cache URL a context's connection reads, "" without one.
inline std::string ConnectedUrl(const KOSQvxCioUrlUsageCtx& iUrlCtx)
{
  const KOSVVSURLConnection* connection = iUrlCtx.GetConnection();
  return connection ? connection->GetUrl().ToUnicodeString().ConvertToUTF8() : std::string();
}

}  // namespace registrytest
