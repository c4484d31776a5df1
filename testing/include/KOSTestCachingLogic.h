#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSTestPowerIOCache.h"

// Runs this process's caching business logic on recording engines while it
// lives: every start (the first one, and each UQTResetPLMCache) builds a new
// RecordingPowerIOCache, which `prepare` may set up before the start's own
// checks run. It restarts the logic at construction, so Engine() is the
// engine in use. The logic keeps the last engine after the scope ends.
// Asynchronous master only; one thread sets it up.
//
//   kostest::CachingLogicOnRecorder cache;
//   cache.Logic().StartTransaction();   // cache.Engine().calls ends with "_StartTransaction"

// The logic's private steps that tests drive.
struct KOSQvxPowerIOCachingBusinessLogicAccess {
  static void Shutdown(KOSQvxPowerIOCachingBusinessLogic& ioLogic) { ioLogic._Shutdown(); }
  // A new start, as UQTResetPLMCache makes one, also after a failed start or
  // a shutdown (the stream cache directory is kept).
  static void Restart(KOSQvxPowerIOCachingBusinessLogic& ioLogic)
  {
    std::lock_guard lock(ioLogic._mutex);
    ioLogic._InitFailed = false;
    ioLogic._ReleaseEngine();
    ioLogic._pAutoTransactionToInform = nullptr;
    ioLogic._TransacCount = 0;
    ioLogic._IdReservationFlag = ioLogic._CacheEmptyAtInit = false;
    ioLogic._PowerIOSiteId = -1;
    ioLogic._CoherencyChecked = false;
    ioLogic._VaultSitesHolder.UnregisterAll();
    ioLogic._ReleaseCachingDirectory();
    ioLogic.Init();
  }
  static bool HasReservationFlag(KOSQvxPowerIOCachingBusinessLogic& ioLogic)
  {
    std::lock_guard lock(ioLogic._mutex);
    return ioLogic._IdReservationFlag;
  }
  static KOSPlxArray<KOSUuid> DLIds(KOSQvxPowerIOCachingBusinessLogic& ioLogic)
  {
    std::lock_guard lock(ioLogic._mutex);
    return ioLogic._DLIds;
  }
};

namespace kostest {

class CachingLogicOnRecorder {
 public:
  using Prepare = std::function<void(RecordingPowerIOCache&)>;

  explicit CachingLogicOnRecorder(Prepare iPrepare = {}) : _prepare(std::move(iPrepare))
  {
    _previous = KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(
        [this](const KOSQvxPowerIOCachingBusinessLogic::EngineChoice& iChoice) -> KOSIQvxPowerIOCache* {
          auto* engine = new RecordingPowerIOCache();
          engine->AddRef();  // ours, beside the logic's
          _engines.push_back(engine);
          choices.push_back(iChoice);
          if (_prepare) _prepare(*engine);
          return engine;
        });
    Restart();
  }
  ~CachingLogicOnRecorder()
  {
    KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(std::move(_previous));
    for (RecordingPowerIOCache* engine : _engines) engine->Release();
  }
  CachingLogicOnRecorder(const CachingLogicOnRecorder&) = delete;
  CachingLogicOnRecorder& operator=(const CachingLogicOnRecorder&) = delete;

  KOSQvxPowerIOCachingBusinessLogic& Logic() { return KOSQvxPowerIOCachingBusinessLogic::Get(); }
  // The engine of the last start.
  RecordingPowerIOCache& Engine() { return *_engines.back(); }
  int Starts() const { return static_cast<int>(_engines.size()); }
  // A new start on a new engine (also after a failed start or a shutdown).
  void Restart() { KOSQvxPowerIOCachingBusinessLogicAccess::Restart(Logic()); }
  void SetPrepare(Prepare iPrepare) { _prepare = std::move(iPrepare); }

  std::vector<KOSQvxPowerIOCachingBusinessLogic::EngineChoice> choices;

 private:
  Prepare _prepare;
  KOSQvxPowerIOCachingBusinessLogic::EngineFactory _previous;
  std::vector<RecordingPowerIOCache*> _engines;  // one reference each
};

}  // namespace kostest
