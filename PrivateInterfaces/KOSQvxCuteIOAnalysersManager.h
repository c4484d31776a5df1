#pragma once

#include <cstdint>

#include "KOSHResult.h"
#include "KOSUuid.h"

class KOSQvxCacheSessionAnalyzer;
class KOSSysSimpleHashTable;

// The process's cache-access analysers, one per session, reached through the
// static accessor and counted by use. The instance, its count and its table
// are guarded by one mutex, so the transactions manager may end it from any
// thread; the analysers it gives are used on the main thread.
class KOSQvxCuteIOAnalysersManager {
 public:
  // S_OK with the instance, made when there is none; adds one use.
  static HRESULT GetCuteIOAnalysersManager(KOSQvxCuteIOAnalysersManager*& oManager);
  // Gives one use back; the last one destroys the instance.
  void DestroyManager();
  // S_OK with the analyser of iSessionUuid, made on its first request;
  // E_FAIL with oAnalyser null when none could be had. An analyser lives
  // until the process ends, even after the instance is gone.
  HRESULT GetCioCacheSessionAnalyser(const KOSUuid& iSessionUuid, KOSQvxCacheSessionAnalyzer*& oAnalyser);

  // Frees the table and its entries, not the analysers.
  virtual ~KOSQvxCuteIOAnalysersManager();
  KOSQvxCuteIOAnalysersManager(const KOSQvxCuteIOAnalysersManager&) = delete;
  KOSQvxCuteIOAnalysersManager& operator=(const KOSQvxCuteIOAnalysersManager&) = delete;

 private:
  KOSQvxCuteIOAnalysersManager() = default;

  std::uint32_t _useCount = 0;
  KOSSysSimpleHashTable* _table = nullptr;  // {session, analyser} entries; made on first use
};
