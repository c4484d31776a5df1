#pragma once

// Packet download with a downloader of the test's own: it copies through the
// vault of this process, then reports what its script says (failed streams,
// cancelled checkouts, a failure of the whole copy), inline or on a thread
// of its own per copy. A stage cuts the packet contexts into packets of a
// chosen size with it; the launch is the loader's own.

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "KOSAsyncLibrary.h"
#include "KOSQvxPowerIOCanceledOperations.h"
#include "KOSStreamsLoader.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace packettest {

class ScriptedDownloader final : public KOSIVVSMassiveCopyAsync {
 public:
  struct Script {
    std::map<std::string, std::string> failed;  // vault URL text -> the text of its record
    std::vector<std::string> fully, withFallback;
    std::int32_t wholeFailure = 0;  // not 0: the copy fails with it
    bool onThread = false;
  };

  explicit ScriptedDownloader(Script iScript) : _script(std::move(iScript)) {}
  ~ScriptedDownloader() { Join(); }

  HRESULT QueryInterface(const KOSIID&, void** oInterface) override
  {
    if (oInterface) *oInterface = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return ++_refs; }
  std::uint32_t Release() override
  {
    const std::uint32_t left = --_refs;
    if (left == 0) delete this;
    return left;
  }

  CopyFuture CopyStreamsAsync(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iDestinations,
                              KOSUuid iTransfer, bool, KOSPlxSR<KOSIAsyncExecutor>,
                              std::optional<KOSUnicodeString> iTraceDirectory) override
  {
    KOSAsyncPromise<KOSPlxArray<KOSVVSStreamDownloadError>, std::int32_t> promise("test copy");
    CopyFuture future = promise.GetFuture();
    {
      std::lock_guard<std::mutex> guard(_lock);
      ++_calls;
      _traceDirectories.push_back(iTraceDirectory);
    }
    auto run = [this, promise, iSources, iDestinations, iTransfer, iTraceDirectory]() mutable {
      Copy(iSources, iDestinations, iTransfer, iTraceDirectory, promise);
    };
    if (_script.onThread) {
      std::lock_guard<std::mutex> guard(_lock);
      _threads.emplace_back(std::move(run));
    } else {
      run();
    }
    return future;
  }

  int Calls()
  {
    std::lock_guard<std::mutex> guard(_lock);
    return _calls;
  }
  void Join()
  {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(_lock);
      threads.swap(_threads);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void Copy(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iDestinations,
            const KOSUuid& iTransfer, const std::optional<KOSUnicodeString>& iTraceDirectory,
            KOSAsyncPromise<KOSPlxArray<KOSVVSStreamDownloadError>, std::int32_t>& ioPromise)
  {
    std::vector<KOSVVSTransfer> transfers;
    for (int i = 1; i <= iSources.Size(); ++i) {
      KOSVVSTransfer t;
      t.source = iSources[i];
      t.target = iDestinations[i];
      transfers.push_back(t);
    }
    KOSVVSUrlAndStreamManager::DownloadUrls(transfers);
    if (iTraceDirectory) {
      const std::string path = iTraceDirectory->ConvertToUTF8() + "/copied.txt";
      if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fprintf(f, "%d\n", iSources.Size());
        std::fclose(f);
      }
    }
    if (_script.wholeFailure != 0) {
      ioPromise.SetError(_script.wholeFailure);
      return;
    }
    KOSPlxArray<KOSVVSUrl> fully, withFallback;
    KOSPlxArray<KOSVVSStreamDownloadError> errors;
    for (int i = 1; i <= iSources.Size(); ++i) {
      const std::string text = iSources[i].ToUnicodeString().ConvertToUTF8();
      for (const std::string& u : _script.fully)
        if (u == text) fully.Append(iSources[i]);
      for (const std::string& u : _script.withFallback)
        if (u == text) withFallback.Append(iSources[i]);
      auto it = _script.failed.find(text);
      if (it != _script.failed.end()) errors.Append(KOSVVSStreamDownloadError{iSources[i], KOSUnicodeString(it->second)});
    }
    if (!fully.IsEmpty() || !withFallback.IsEmpty())
      KOSQvxPowerIOCanceledOperations::RegisterCanceledCheckout(iTransfer, fully, withFallback);
    ioPromise.SetValue(std::move(errors));
  }

  const Script _script;
  std::atomic<std::uint32_t> _refs{0};
  std::mutex _lock;
  int _calls = 0;
  std::vector<std::optional<KOSUnicodeString>> _traceDirectories;
  std::vector<std::thread> _threads;
};

// Cuts the packet contexts into packets of iPerPacket on iDownloader and
// sends every context to packets; the rest of the stages are the loader's.
// iObserve, when set, is chained (inline) on every stream's future.
inline void InstallCutter(KOSIVVSMassiveCopyAsync* iDownloader, int iPerPacket,
                          std::function<void()> iObserve = nullptr)
{
  KOSStreamsLoaderStages stages;
  stages.split = [](const KOSStreamsLoaderStages::Contexts& iContexts, KOSStreamsLoaderStages::Contexts& oPackets,
                    KOSStreamsLoaderStages::Contexts&) { oPackets = iContexts; };
  KOSPlxSR<KOSIVVSMassiveCopyAsync> downloader(iDownloader);
  stages.cutPackets = [downloader, iPerPacket](const KOSStreamsLoaderStages::Contexts& iContexts) {
    std::vector<KOSStreamsDownloadPacket> packets;
    for (int i = 1; i <= iContexts.Size(); ++i) {
      if ((i - 1) % iPerPacket == 0) {
        packets.emplace_back();
        packets.back().downloader = downloader;
      }
      packets.back().contexts.Append(iContexts.Get(i));
      packets.back().totalSize += iContexts.Get(i)->GetUrlCtx()->GetStreamSize();
    }
    return packets;
  };
  if (iObserve)
    stages.prepare = [iObserve](const KOSStreamsLoaderStages::UrlContexts& iList,
                                std::vector<KOSStreamLoadingFuture>& oFutures) {
      KOSStreamsLoaderStages::Contexts contexts = KOSStreamsLoader::_PrepareAndMakeSureStreamsAreLoadedOnlyOnce(iList, oFutures);
      for (KOSStreamLoadingFuture& future : oFutures)
        future = future.Then("observe", KOSAsyncLibrary::GetInlineExecutor(), [iObserve](KOSStreamLoaded&& iLoaded) {
          iObserve();
          return KOSStreamLoadingResult::Value(std::move(iLoaded));
        });
      return contexts;
    };
  KOSStreamsLoader::SetStages(stages);
}

// Which threads ran the streams' continuations; the first iPackets to
// arrive wait until all of them are there (a serialised handling would
// never get them together and fails after a minute).
class Gathering {
 public:
  explicit Gathering(int iTogether) : _together(iTogether) {}
  void Arrive()
  {
    std::unique_lock<std::mutex> guard(_lock);
    _threads.insert(std::this_thread::get_id());
    if (_arrived >= _together) return;
    ++_arrived;
    _wake.notify_all();
    if (!_wake.wait_for(guard, std::chrono::seconds(60), [this] { return _arrived >= _together; })) _timedOut = true;
  }
  std::set<std::thread::id> Threads()
  {
    std::lock_guard<std::mutex> guard(_lock);
    return _threads;
  }
  bool TimedOut()
  {
    std::lock_guard<std::mutex> guard(_lock);
    return _timedOut;
  }

 private:
  const int _together;
  std::mutex _lock;
  std::condition_variable _wake;
  int _arrived = 0;
  bool _timedOut = false;
  std::set<std::thread::id> _threads;
};

}  // namespace packettest
