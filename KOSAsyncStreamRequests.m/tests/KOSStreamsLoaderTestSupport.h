/*
 * Replaces the loader's split, cut and launch steps with callbacks that settle loading contexts
 * from plans keyed by URL text. Install comes before SetPlan, since it clears the plans; the load
 * follows, and Uninstall joins the threads before the built-in stages return. A launch calls
 * Resolve on its own thread or on the number of threads asked for. One mutex guards plans,
 * counters and threads, and it is free again whenever a context is resolved. The free functions
 * prepare the cache and read its transaction depth and the error log.
 */
#pragma once

// The streams loader's tests and probe: the concurrent cache under the test
// root, the directory vault "VAULT", and test stages that send every context
// to one packet whose "download" follows a plan per stream.

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../KOSQVXCuteIO.m/tests/KOSTestUsageCtx.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOURLCachedConnection.h"
#include "KOSStreamsLoader.h"
#include "KOSSysLog.h"
#include "KOSTestLoading.h"

namespace loadertest {

// KOS_TEST_ROOT must be set, because a string cannot be built from a null pointer.
inline std::string Root() { return std::string(std::getenv("KOS_TEST_ROOT")); }
inline std::string VaultRoot() { return Root() + "/vault"; }

// The cache under the test root and the vault; once per process.
inline void SetUpCacheAndVault()
{
  KOSQvxAssertsFlipFlop::SetNoAsserts();  // reports go to the error log
  KOSUnicodeString cache((Root() + "/cache").c_str());
  KOSQvxCacheServices::ForceCachePath(cache);
  kostest::RegisterDirectoryVault(VaultRoot());
}

inline int Depth() { return KOSQvxPowerIOCachingBusinessLogic::Get().GetTransactionCounter(); }

// The two cancel outcomes resolve to success and show only in the usage context's status. Success
// marks the stream as transferred but installs no connection; Connect does both, and a test that
// reads bytes needs it.
enum class Outcome { Success, Connect, Fail, CancelWithFallback, Cancel };
struct Plan {
  Outcome outcome = Outcome::Success;
  std::string text;  // of a failure
};

// What the test stages do with each stream (by URL path; Success by
// default) and on how many threads (0: inline, inside the launch).
class Stages {
 public:
  static Stages& Get()
  {
    // The object is not destroyed at exit, so the launch callback, which holds this pointer, stays
    // valid for as long as the loader may call it.
    static Stages* stages = new Stages;
    return *stages;
  }
  // Resets plans and the launch count, so plans set earlier are lost. The last trace directory is
  // kept until the next launch overwrites it.
  void Install(int iThreads = 0)
  {
    std::lock_guard<std::mutex> guard(_lock);
    _threads = iThreads;
    _plans.clear();
    _launches = 0;
    KOSStreamsLoaderStages stages;
    stages.split = [](const KOSStreamsLoaderStages::Contexts& iContexts, KOSStreamsLoaderStages::Contexts& oPackets,
                      KOSStreamsLoaderStages::Contexts&) { oPackets = iContexts; };
    stages.cutPackets = [](const KOSStreamsLoaderStages::Contexts& iContexts) {
      KOSStreamsDownloadPacket packet;
      packet.contexts = iContexts;
      return std::vector<KOSStreamsDownloadPacket>{packet};
    };
    // Reports Done as soon as Launch returns. With threads, contexts may still be unresolved then,
    // and the loader learns of them through their futures.
    stages.launchPackets = [this](std::vector<KOSStreamsDownloadPacket> iPackets, const KOSPlxSR<KOSIAsyncExecutor>&,
                                  const std::optional<KOSUnicodeString>& iTraceDirectory) {
      Launch(std::move(iPackets), iTraceDirectory);
      return KOSStreamsLoaderStages::Done();
    };
    KOSStreamsLoader::SetStages(stages);
  }
  // Joins the threads of the launches and restores the built-in stages.
  void Uninstall()
  {
    JoinThreads();
    KOSStreamsLoader::SetStages(KOSStreamsLoaderStages());
  }
  void JoinThreads()
  {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(_lock);
      // The threads are taken out under the lock and joined without it, because Resolve needs the
      // same lock to find its plan and a join under the lock would deadlock.
      threads.swap(_running);
    }
    for (std::thread& thread : threads) thread.join();
  }
  void SetPlan(const KOSVVSUrl& iUrl, Plan iPlan)
  {
    std::lock_guard<std::mutex> guard(_lock);
    _plans[iUrl.ToUnicodeString().ConvertToUTF8()] = std::move(iPlan);
  }
  int Launches()
  {
    std::lock_guard<std::mutex> guard(_lock);
    return _launches;
  }
  std::optional<KOSUnicodeString> LastTraceDirectory()
  {
    std::lock_guard<std::mutex> guard(_lock);
    return _traceDirectory;
  }

 private:
  void Launch(std::vector<KOSStreamsDownloadPacket> iPackets, const std::optional<KOSUnicodeString>& iTraceDirectory)
  {
    // Collects references of its own, since the packets go away when this call returns while
    // threads may still be working.
    std::vector<KOSPlxSR<KOSAsyncStreamLoadingCtx>> all;
    for (KOSStreamsDownloadPacket& packet : iPackets)
      for (int i = 1; i <= packet.contexts.Size(); ++i) all.emplace_back(packet.contexts.Get(i));
    int threads;
    {
      std::lock_guard<std::mutex> guard(_lock);
      ++_launches;
      _traceDirectory = iTraceDirectory;
      threads = _threads;
    }
    if (threads == 0) {
      for (auto& context : all) Resolve(*context);
      return;
    }
    std::lock_guard<std::mutex> guard(_lock);
    for (int t = 0; t < threads; ++t)
      _running.emplace_back([this, all, t, threads] {
        // Deals the contexts out in strides: with 5 contexts and 2 threads, thread 0 takes 0, 2
        // and 4 and thread 1 takes 1 and 3. No context is resolved twice.
        for (std::size_t i = static_cast<std::size_t>(t); i < all.size(); i += static_cast<std::size_t>(threads))
          Resolve(*all[i]);
      });
  }
  void Resolve(KOSAsyncStreamLoadingCtx& ioContext)
  {
    // Fetched first and held to the end, because the loading context lets go of its usage context
    // when it is resolved.
    const KOSPlxSR<KOSQvxCioUrlUsageCtx> urlCtx = ioContext.GetUrlCtx();
    Plan plan;
    {
      std::lock_guard<std::mutex> guard(_lock);
      auto it = _plans.find(urlCtx->GetUrlOfSDToOpen().ToUnicodeString().ConvertToUTF8());
      // The plan is copied so that the lock can be released: a resolution runs inline
      // continuations, and one that called back into this class would block on the mutex.
      if (it != _plans.end()) plan = it->second;
    }
    switch (plan.outcome) {
      case Outcome::Fail:
        ioContext.ResolveToFailure(KOSUnicodeString(plan.text));
        return;
      case Outcome::CancelWithFallback:
      case Outcome::Cancel:
        KOSQvxCioUrlUsageCtxAccess::SetStatus(*urlCtx, plan.outcome == Outcome::Cancel
                                                           ? KOSQvxCioUrlUsageCtx::Canceled
                                                           : KOSQvxCioUrlUsageCtx::CanceledWithFallback);
        break;
      case Outcome::Connect: {
        // Straight on the vault's file: enough for a connection to read.
        auto* connection = new KOSQvxPowerIOURLCachedConnection(urlCtx->GetSDRefToOpen());
        // Until Install receives the connection it belongs to this function, so a failed opening
        // has to delete it before reporting the failure.
        if (FAILED(KOSVVSUrlAndStreamManager::OpenConnection(urlCtx->GetUrlOfSDToOpen(), *connection))) {
          delete connection;
          ioContext.ResolveToFailure(KOSUnicodeString("no such vault stream"));
          return;
        }
        KOSQvxCioUrlUsageCtxAccess::Install(*urlCtx, connection, true);
        KOSQvxCioUrlUsageCtxAccess::SetStatus(*urlCtx, KOSQvxCioUrlUsageCtx::Transferred);
        break;
      }
      case Outcome::Success:
        KOSQvxCioUrlUsageCtxAccess::SetStatus(*urlCtx, KOSQvxCioUrlUsageCtx::Transferred);
        break;
    }
    // Comes after the status and the connection are in place, since continuations can run inside
    // this call and read both.
    ioContext.ResolveToSuccess();
  }

  std::mutex _lock;
  int _threads = 0;
  int _launches = 0;
  std::map<std::string, Plan> _plans;
  std::vector<std::thread> _running;
  std::optional<KOSUnicodeString> _traceDirectory;
};

inline KOSPlxList<KOSQvxCioUrlUsageCtx> List(const kostest::Contexts& iContexts)
{
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  for (const auto& context : iContexts) list.Append(context.get());
  return list;
}

// A file that is missing or cannot be opened gives an empty string, so an error log that does not
// exist yet counts as an empty one.
inline std::string ReadText(const std::string& iPath)
{
  std::ifstream in(iPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string ErrorLog() { return ReadText(KOSSysErrorLogPath()); }

inline int Count(const std::string& iText, const std::string& iWhat)
{
  int n = 0;
  // Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (std::size_t at = iText.find(iWhat); at != std::string::npos; at = iText.find(iWhat, at + 1)) ++n;
  return n;
}

}  // namespace loadertest
