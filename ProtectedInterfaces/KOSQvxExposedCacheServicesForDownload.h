#pragma once

#include "KOSQvxExport.h"
#include "KOSUuid.h"

// Download identifiers for the stream download: the cache entries committed
// with the download lock kind are locked by the identifiers attached to the
// process at that time, in every process, until the identifier is released.
// Each call holds a forced cache transaction for its duration; when it gets
// none (not the asynchronous master, a cache that could not start or was
// shut down) it answers 0x80004005 and does nothing. Any thread.
class KOSQVX_EXPORT KOSQvxExposedCacheServicesForDownload {
 public:
  KOSQvxExposedCacheServicesForDownload() = delete;

  // A new identifier reserved in the cache.
  static long ReserveDLId(KOSUuid& oId);
  // Attaches iId to this process (a null one is ignored). 0.
  static long AddDLId(KOSUuid& iId);
  static long DetachDLId(KOSUuid& iId);
  // The cache drops the identifier and the locks it holds.
  static long ReleaseDLId(KOSUuid& iId);
};
