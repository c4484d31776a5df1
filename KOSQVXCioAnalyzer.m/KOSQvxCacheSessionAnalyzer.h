#pragma once

#include "KOSBaseUnknown.h"
#include "KOSComponentRegistry.h"
#include "KOSHResult.h"
#include "KOSQvxCioAnalyzerMonitorLink.h"
#include "KOSQvxStreamSizes.h"
#include "KOSSysSimpleHashTable.h"

class KOSTrace;
class KOSVVSUrl;

// The name of a cache kind in the analysers' texts; "Unknown" for a value
// that names none.
const char* KOSQvxCioTypeOfCacheName(KOSQvxCioTypeOfCache iCache);

// The counts of one session's cache accesses, the injection totals per pair
// of cache kinds, and the monitor that receives each access. Made by the
// analysers' manager while a debugging monitor is attached; main thread.
class KOSQvxCacheSessionAnalyzer : public KOSBaseUnknown {
  KOS_DECLARE_CLASS
 public:
  // Holds a reference on the transactions manager's monitor; without one the
  // process stops (fatal check). Its trace exists only in the development
  // stage.
  KOSQvxCacheSessionAnalyzer();

  void Hit(const KOSVVSUrl& iSearchedUrl, const KOSVVSUrl& iCachedUrl, KOSQvxCioTypeOfCache iCache);
  // Adds iElapsedTime and iStreamSize to the totals of (iFromCache, iToCache).
  void Injected(const KOSVVSUrl& iUrlToFind, const KOSVVSUrl& iSourceUrl, const KOSVVSUrl& iCachedUrl,
                KOSQvxCioTypeOfCache iFromCache, KOSQvxCioTypeOfCache iToCache, int iElapsedTime, int iStreamSize);
  void Missed(const KOSVVSUrl& iSearchedUrl, KOSQvxCioTypeOfCache iCache);
  void Removed(const KOSVVSUrl& iSourceUrl, const KOSVVSUrl& iCachedUrl, KOSQvxCioTypeOfCache iCache);
  // The counts, in the development stage with the trace on.
  void WriteCuteIoReport() const;

  unsigned int GetNbHit() const { return _nbHit; }
  unsigned int GetNbInjected() const { return _nbInjected; }
  unsigned int GetNbMissed() const { return _nbMissed; }
  unsigned int GetNbRemoved() const { return _nbRemoved; }
  // The totals of (iFromCache, iToCache) when it has a record (outputs
  // untouched otherwise); S_OK in every case.
  HRESULT GetElapsedTimeAndStreamSizeFromInjectedAction(KOSQvxCioTypeOfCache iFromCache,
                                                        KOSQvxCioTypeOfCache iToCache, int& oElapsedTime,
                                                        int& oStreamSize) const;

 protected:
  ~KOSQvxCacheSessionAnalyzer() override;

 private:
  bool _Tracing() const;
  void _Send(const KOSVVSUrl& iFirstUrl, const KOSUnicodeString& iAction, const KOSVVSUrl& iSecondUrl,
             const KOSUnicodeString& iLast);

  KOSTrace* _TraceQvxCuteIO = nullptr;  // development stage only
  unsigned int _nbInjected = 0;
  unsigned int _nbRemoved = 0;
  unsigned int _nbMissed = 0;
  unsigned int _nbHit = 0;
  KOSSysSimpleHashTable _injections;  // owned records per (from, to)
  KOSIQvxCuteIOMonitor* _CioMonitor = nullptr;  // one reference
};
