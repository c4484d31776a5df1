/*
 * Forwards cache events and queries to the analyser of one session, or does nothing when there is
 * none. The constructor fetches the analyser from the manager by session identifier, and each
 * method then tests only that pointer, so callers can report events without checking whether
 * analysis is on.
 */
#include "KOSQvxCacheAnalyzer.h"

#include "KOSFatalCheck.h"
#include "KOSQvxCacheSessionAnalyzer.h"
#include "KOSQvxCioAnalyzerMonitorLink.h"
#include "KOSQvxCuteIOAnalysersManager.h"

KOSQvxCacheAnalyzer::KOSQvxCacheAnalyzer(const KOSUuid& iSessionUuid)
{
  // Decided once, here: an object built while the monitor is inactive, or for a null identifier,
  // stays without an analyser even if the monitor starts later.
  if (!KOSQvxCioAnalyzerMonitorLink::IsDebugMonitorActive() || iSessionUuid.IsNull()) return;
  KOSQvxCuteIOAnalysersManager* CioAnalysersManager = nullptr;
  KOSQvxCuteIOAnalysersManager::GetCuteIOAnalysersManager(CioAnalysersManager);
  // With an active monitor the manager has to exist, as the next line uses it unchecked.
  KOS_FATAL_CHECK(CioAnalysersManager);
  CioAnalysersManager->GetCioCacheSessionAnalyser(iSessionUuid, _analyser);
}

KOSQvxCacheAnalyzer::~KOSQvxCacheAnalyzer() { _analyser = nullptr; }

void KOSQvxCacheAnalyzer::Hit(const KOSVVSUrl& iSearchedUrl, const KOSVVSUrl& iCachedUrl, KOSQvxCioTypeOfCache iCache)
{
  if (_analyser) _analyser->Hit(iSearchedUrl, iCachedUrl, iCache);
}

void KOSQvxCacheAnalyzer::Injected(const KOSVVSUrl& iUrlToFind, const KOSVVSUrl& iSourceUrl,
                                   const KOSVVSUrl& iCachedUrl, KOSQvxCioTypeOfCache iFromCache,
                                   KOSQvxCioTypeOfCache iToCache, int iElapsedTime, int iStreamSize)
{
  if (_analyser)
    _analyser->Injected(iUrlToFind, iSourceUrl, iCachedUrl, iFromCache, iToCache, iElapsedTime, iStreamSize);
}

void KOSQvxCacheAnalyzer::Missed(const KOSVVSUrl& iSearchedUrl, KOSQvxCioTypeOfCache iCache)
{
  if (_analyser) _analyser->Missed(iSearchedUrl, iCache);
}

void KOSQvxCacheAnalyzer::Removed(const KOSVVSUrl& iSourceUrl, const KOSVVSUrl& iCachedUrl,
                                  KOSQvxCioTypeOfCache iCache)
{
  if (_analyser) _analyser->Removed(iSourceUrl, iCachedUrl, iCache);
}

void KOSQvxCacheAnalyzer::WriteCuteIoReport() const
{
  if (_analyser) _analyser->WriteCuteIoReport();
}

// Zero can mean no events or no analyser; the counters do not tell the two apart.
unsigned int KOSQvxCacheAnalyzer::GetNbHit() const { return _analyser ? _analyser->GetNbHit() : 0; }
unsigned int KOSQvxCacheAnalyzer::GetNbInjected() const { return _analyser ? _analyser->GetNbInjected() : 0; }
unsigned int KOSQvxCacheAnalyzer::GetNbMissed() const { return _analyser ? _analyser->GetNbMissed() : 0; }
unsigned int KOSQvxCacheAnalyzer::GetNbRemoved() const { return _analyser ? _analyser->GetNbRemoved() : 0; }

HRESULT KOSQvxCacheAnalyzer::GetElapsedTimeAndStreamSizeFromInjectedAction(KOSQvxCioTypeOfCache iFromCache,
                                                                          KOSQvxCioTypeOfCache iToCache,
                                                                          int& oElapsedTime, int& oStreamSize) const
{
  // Fails without touching the outputs, so callers must not read them after E_FAIL.
  if (!_analyser) return E_FAIL;
  return _analyser->GetElapsedTimeAndStreamSizeFromInjectedAction(iFromCache, iToCache, oElapsedTime, oStreamSize);
}
