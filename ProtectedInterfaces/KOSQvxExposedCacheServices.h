#pragma once

#include <functional>
#include <vector>

#include "KOSHResult.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"

// Ways into the stream cache for other subsystems and libraries that need no
// started cache: vault sites, the forced choices, the temporary cache's root
// and sites, actions run before each whole-cache clear. Any thread.
class KOSQVX_EXPORT KOSQvxExposedCacheServices {
 public:
  KOSQvxExposedCacheServices() = delete;

  // S_OK with an index other than 0; E_FAIL otherwise.
  static HRESULT FindIndexOfVaultSiteFromName(const KOSUnicodeString& iName, int& oIndex);
  static HRESULT ForceCachePath(KOSUnicodeString& iPath);
  static HRESULT ForceCacheToBeTransient();
  // Registers once the site iName of the temporary cache ("FVS.SessionCacheHead"
  // = temporary root + "/" + iName, a private directory made here;
  // "FVS.SessionLifeCycleBehaviour" = "Transient"): S_OK with its index (also
  // when it exists already); E_ACCESSDENIED for a name that is not one plain
  // component or a directory that another user owns or that is a link.
  static HRESULT RegisterTemporaryCacheFileVaultSite(const KOSUnicodeString& iName, int& oId);
  // Appends an action that the concurrent engine runs before each whole-cache
  // clear; an empty one is refused (dropped).
  static void RegisterActionToRunBeforeEachCacheClear(std::function<void()>&& iAction);
  // Runs the actions registered before the call, in order, on the calling
  // thread (the engine calls it); one registered while they run waits for the
  // next clear. An empty one is skipped with an error record.
  static void RunActionsBeforeCacheClear();
  // 1 while local save is active; otherwise whether the vault supports large files.
  static HRESULT SupportHardLink(KOSVVSUrl& iUrl);

 private:
  friend struct KOSQvxExposedCacheServicesAccess;  // tests
  friend class KOSQvxCachingDirectory;
  // "NUX_DEBUG_VVS_TemporaryRootDirectory", else "VKM_UQT_TMP", else "KOSTemp"
  // (made 0700 when missing), else the system's temporary directory. S_OK;
  // E_ACCESSDENIED for a "KOSTemp" that another user owns, that others may
  // write or that is a link.
  static HRESULT GetRootCacheTempDirectory(KOSUnicodeString& oPath);
  // Appends iAction even when empty (tests of the clear's skipping).
  static void _AppendActionUnchecked(std::function<void()>&& iAction);
};
