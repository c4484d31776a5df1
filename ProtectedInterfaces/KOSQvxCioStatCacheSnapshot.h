#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxStreamSizes.h"
#include "KOSUuid.h"

class KOSQvxCacheAnalyzer;

// The cache-access counts of one session, read through its own
// KOSQvxCacheAnalyzer; zeros and E_FAIL when the session is not analysed.
// Main thread.
class KOSQVX_EXPORT KOSQvxCioStatCacheSnapshot {
 public:
  explicit KOSQvxCioStatCacheSnapshot(const KOSUuid& iSessionUuid);
  ~KOSQvxCioStatCacheSnapshot();
  KOSQvxCioStatCacheSnapshot(const KOSQvxCioStatCacheSnapshot&) = delete;
  KOSQvxCioStatCacheSnapshot& operator=(const KOSQvxCioStatCacheSnapshot&) = delete;

  unsigned int GetNbHit() const;
  unsigned int GetNbInjected() const;
  unsigned int GetNbMissed() const;
  unsigned int GetNbRemoved() const;
  HRESULT GetElapsedTimeAndStreamSizeFromInjectedAction(KOSQvxCioTypeOfCache iFromCache,
                                                        KOSQvxCioTypeOfCache iToCache, int& oElapsedTime,
                                                        int& oStreamSize) const;
  void WriteCuteIoReport() const;

 private:
  KOSQvxCacheAnalyzer* _analyzer;  // owned; null when it could not be made
};
