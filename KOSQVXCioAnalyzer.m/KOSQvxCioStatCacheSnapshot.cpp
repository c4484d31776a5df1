/*
 * Gives read access to one session's cache counts through an analyser that it owns and deletes.
 * Each getter asks that analyser again, so the object follows later accesses of the session and is
 * no frozen copy.
 */
#include "KOSQvxCioStatCacheSnapshot.h"

#include <new>

#include "KOSQvxCacheAnalyzer.h"

// The nothrow allocation can leave _analyzer null. The getters then answer 0 and the report does
// nothing.
KOSQvxCioStatCacheSnapshot::KOSQvxCioStatCacheSnapshot(const KOSUuid& iSessionUuid)
    : _analyzer(new (std::nothrow) KOSQvxCacheAnalyzer(iSessionUuid))
{
}

KOSQvxCioStatCacheSnapshot::~KOSQvxCioStatCacheSnapshot() { delete _analyzer; }

unsigned int KOSQvxCioStatCacheSnapshot::GetNbHit() const { return _analyzer ? _analyzer->GetNbHit() : 0; }
unsigned int KOSQvxCioStatCacheSnapshot::GetNbInjected() const { return _analyzer ? _analyzer->GetNbInjected() : 0; }
unsigned int KOSQvxCioStatCacheSnapshot::GetNbMissed() const { return _analyzer ? _analyzer->GetNbMissed() : 0; }
unsigned int KOSQvxCioStatCacheSnapshot::GetNbRemoved() const { return _analyzer ? _analyzer->GetNbRemoved() : 0; }

HRESULT KOSQvxCioStatCacheSnapshot::GetElapsedTimeAndStreamSizeFromInjectedAction(KOSQvxCioTypeOfCache iFromCache,
                                                                                 KOSQvxCioTypeOfCache iToCache,
                                                                                 int& oElapsedTime,
                                                                                 int& oStreamSize) const
{
  // Both outputs stay as the caller set them on this path, so the result must be checked before
  // they are read.
  if (!_analyzer) return E_FAIL;
  return _analyzer->GetElapsedTimeAndStreamSizeFromInjectedAction(iFromCache, iToCache, oElapsedTime, oStreamSize);
}

void KOSQvxCioStatCacheSnapshot::WriteCuteIoReport() const
{
  if (_analyzer) _analyzer->WriteCuteIoReport();
}
