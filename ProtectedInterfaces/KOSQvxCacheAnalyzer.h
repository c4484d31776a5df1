#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSQvxStreamSizes.h"
#include "KOSUuid.h"

class KOSQvxCacheSessionAnalyzer;
class KOSVVSUrl;

// Where a library reports the cache accesses of one session. It counts them
// only when it was made while a debugging cache monitor was attached to the
// transactions manager and for a session that is not null; otherwise every
// operation does nothing and the counts are 0, at the cost of one test.
// Main thread.
class KOSQVX_EXPORT KOSQvxCacheAnalyzer {
 public:
  explicit KOSQvxCacheAnalyzer(const KOSUuid& iSessionUuid);
  // The session's counts live on for the next analyser of the session.
  ~KOSQvxCacheAnalyzer();
  KOSQvxCacheAnalyzer(const KOSQvxCacheAnalyzer&) = delete;
  KOSQvxCacheAnalyzer& operator=(const KOSQvxCacheAnalyzer&) = delete;

  void Hit(const KOSVVSUrl& iSearchedUrl, const KOSVVSUrl& iCachedUrl, KOSQvxCioTypeOfCache iCache);
  // iElapsedTime and iStreamSize are added to the totals of the pair
  // (iFromCache, iToCache), in the caller's units.
  void Injected(const KOSVVSUrl& iUrlToFind, const KOSVVSUrl& iSourceUrl, const KOSVVSUrl& iCachedUrl,
                KOSQvxCioTypeOfCache iFromCache, KOSQvxCioTypeOfCache iToCache, int iElapsedTime, int iStreamSize);
  void Missed(const KOSVVSUrl& iSearchedUrl, KOSQvxCioTypeOfCache iCache);
  void Removed(const KOSVVSUrl& iSourceUrl, const KOSVVSUrl& iCachedUrl, KOSQvxCioTypeOfCache iCache);
  // The session's counts on the "TraceQvxCuteIO" trace, in the development
  // stage.
  void WriteCuteIoReport() const;

  unsigned int GetNbHit() const;
  unsigned int GetNbInjected() const;
  unsigned int GetNbMissed() const;
  unsigned int GetNbRemoved() const;
  // S_OK with the totals of the pair when it has any (outputs untouched when
  // it has none); E_FAIL when this analyser counts nothing.
  HRESULT GetElapsedTimeAndStreamSizeFromInjectedAction(KOSQvxCioTypeOfCache iFromCache,
                                                        KOSQvxCioTypeOfCache iToCache, int& oElapsedTime,
                                                        int& oStreamSize) const;

 private:
  KOSQvxCacheSessionAnalyzer* _analyser = nullptr;  // not owned; null when inert
};
