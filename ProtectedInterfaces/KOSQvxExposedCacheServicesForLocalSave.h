#pragma once

#include <cstdint>

#include "KOSPlxList.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExport.h"
#include "KOSUuid.h"

// Local-save identifiers for the session storage: one names a session image,
// and the cache entries committed with the local-save lock kind are locked by
// the identifiers attached at that time, in every process, until released.
// Every member but the two checks holds a forced cache transaction for its
// duration; when it gets none (not the asynchronous master, a cache that
// could not start or was shut down) it answers 0x80004005 and does nothing.
// Any thread.
class KOSQVX_EXPORT KOSQvxExposedCacheServicesForLocalSave {
 public:
  // The cache in use: 0 the main one, whose index was there at start-up; 1
  // the main one, rebuilt at start-up; 2 a fallback directory.
  enum Instanciation : std::int32_t { MainCache = 0, MainCacheRebuilt = 1, FallbackCache = 2 };

  KOSQvxExposedCacheServicesForLocalSave() = delete;

  static long ReserveLsId(KOSUuid& oId);
  // Attaches iId when the cache knows it (0; 1 otherwise); unless that
  // failed, the vault's local file locker records iId as its locking context.
  static long AddLSId(KOSUuid& iId);
  // 0 when iId was attached and is detached, 1 otherwise.
  static long DetachLSId(KOSUuid& iId);
  // S_OK when iId is reserved in the cache, S_FALSE when not.
  static long IsLsIdBelongs(KOSUuid& iId);
  // A session image is deleted: iId is detached and released in the cache,
  // then the local files of its context are unlocked. The release's failure;
  // 1 when the vault has no managed directory; the unlock's failure (its
  // errors go to the incident collector); else the lock file's writing.
  static long ReleaseLSId(KOSUuid& iId);
  // Each context's stream gives up each attached identifier's lock, in order;
  // the first failure stops with 0x80004005. Then the cache is flushed, whose
  // result is returned.
  static long ReleaseUrlLSId(KOSPlxList<KOSQvxCioUrlUsageSavingCtx>& iCtxs);
  // oState of the cache in use; S_OK. They make the caching logic when it
  // does not exist yet, but outside the asynchronous master they answer
  // 0x80004005 and make nothing.
  static long CheckPowerIO(Instanciation& oState);
  static long FullCheckPowerIO(Instanciation& oState);
};
