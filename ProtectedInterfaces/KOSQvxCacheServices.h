#pragma once

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"

// The process-wide choices made before the stream cache starts (a forced
// root, a forced transient cache), the cache directory's suffix, the settings
// snapshot and the cache path of this machine. The forced choices are written
// before the cache starts and read afterwards; any thread.
class KOSQVX_EXPORT KOSQvxCacheServices {
 public:
  KOSQvxCacheServices() = delete;

  // "PLM_CACHE", then "_R" + the level number when the level is known, then
  // "_R" again with "QVX_CACHE_PER_SERVER" (unless the harness provider is "TST").
  static KOSUnicodeString CacheSuffix();
  // Before SetCacheIsInitialized and outside the application "OrbexSuite":
  // the choice is kept, S_OK; otherwise E_FAIL and nothing changes.
  static HRESULT ForceCachePath(KOSUnicodeString& iPath);
  static HRESULT ForceCacheToBeTransient(unsigned char iTransient);
  static KOSUnicodeString GetForceCachePath();
  // The forced transient flag; before the start (outside "OrbexSuite") a set
  // "PLMCacheMustBeTransient" (read once) forces it.
  static unsigned char MustCacheBeTransient();
  // Closes the window for the forced choices for good.
  static void SetCacheIsInitialized();
  // The settings controller's snapshot and its comparison; the controller's
  // failure when it cannot be had.
  static HRESULT StoreInitialCacheSetting();
  static HRESULT CheckCacheSettingChange(unsigned char& oChanged);
  // The cache path of this machine (forced, set, "MKUQT_TMP" with iUseMKUQT,
  // else the harness directory) joined with the suffix; a remote one gives an
  // empty path and oIsLocal 0 (with an abend line). S_OK; the controller's
  // failure (empty path, oIsLocal 0) when the settings cannot be had.
  static HRESULT GetInitSettingsForPC(KOSUnicodeString& oPath, unsigned char& oIsLocal, unsigned char iUseMKUQT);
  // Always empty.
  static KOSUnicodeString GetUniqueNameForDatabase() { return KOSUnicodeString(); }
  // Whether the monitor attached to the stream-transactions manager is the
  // cache tool's debug monitor ("KOSNuxDebugToolCacheMonitor" or
  // "KOSQvxTSTMonitor", or a kind of either). Any thread.
  static unsigned char IsCacheToolDebugMonitorActive();
};
