#pragma once

#include <functional>
#include <vector>

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxExport.h"
#include "KOSQvxResourceReference.h"
#include "KOSQvxStreamSizes.h"
#include "KOSUnicodeString.h"
#include "KOSVVSUrl.h"
#include "KOSVVSUrlAndStreamManager.h"

// Ways into the stream cache for other subsystems and libraries: vault
// sites, the forced choices, the temporary cache's root and sites, actions
// run before each whole-cache clear, and a few questions to the started
// cache. Any thread.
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
  // --- through the caching business logic (asynchronous master) ---
  // Each opens a forced cache transaction; when it holds none (not the
  // master, or a cache that could not start or was shut down) the answer is
  // E_ACCESSDENIED (false for HasThisURLBeenStreamed), nothing done.
  static HRESULT DuplicateIndexedUrlInCache(const KOSPlxArray<KOSQvxResourceReference>& iSources,
                                            const KOSPlxArray<KOSQvxResourceReference>& iTargets);
  // Appends one MD5 per reference to oMD5s (the default one for a stream not
  // in the cache, under transfer or unreadable): S_OK when all were found,
  // else E_FAIL.
  static HRESULT GetMD5sInCache(KOSPlxArray<KOSQvxResourceReference>& iRefs, KOSPlxArray<KOSMD5>& oMD5s);
  // Whether the stream is in the cache; the kind and the flag are not used.
  static unsigned char HasThisURLBeenStreamed(const KOSQvxResourceReference& iRef,
                                              KOSQvxCioTypeOfCache iKind = KOSQvxCioTypeOfCache_None,
                                              unsigned char* oFlag = nullptr);
  static unsigned char HasThisURLBeenStreamed(const KOSVVSUrl& iUrl, int iNumber, KOSUnicodeString& iLateType,
                                              KOSQvxCioTypeOfCache iKind = KOSQvxCioTypeOfCache_None,
                                              unsigned char* oFlag = nullptr);
  // 1 when the cache is not transient; otherwise the cleaner inhibited (or
  // not) and S_OK.
  static HRESULT InhibitTransientCacheCleaning(unsigned char iInhibit);
  // A copy of the connection's stream as a new URL of the temporary cache:
  // S_OK (also for a null connection); the site lookup's or the copy's failure.
  static HRESULT ProjectUrlConnectionToTemporaryCache(KOSVVSURLConnection* iConnection, KOSUnicodeString& iPath,
                                                      KOSVVSUrl& oUrl);
  // A new, unique URL of the temporary cache.
  static HRESULT RetrieveAnUniqueUrlKey(KOSVVSUrl& oUrl);
  // 1 while local save is active; otherwise whether the vault supports large files.
  static HRESULT SupportHardLink(KOSVVSUrl& iUrl);

 private:
  friend struct KOSQvxExposedCacheServicesAccess;  // tests
  friend class KOSQvxCachingDirectory;
  friend class KOSQvxPowerIOCachingBusinessLogic;
  // "NUX_DEBUG_VVS_TemporaryRootDirectory", else "VKM_UQT_TMP", else "KOSTemp"
  // (made 0700 when missing), else the system's temporary directory. S_OK;
  // E_ACCESSDENIED for a "KOSTemp" that another user owns, that others may
  // write or that is a link.
  static HRESULT GetRootCacheTempDirectory(KOSUnicodeString& oPath);
  // The cached URL of the indexed stream (iUrl, iNumber, iLateType).
  static HRESULT FromIndexedUrlToPWCachedUrl(KOSVVSUrl& iUrl, KOSUnicodeString& iLateType, unsigned int iNumber,
                                             KOSVVSUrl& oCachedUrl);
  // Appends iAction even when empty (tests of the clear's skipping).
  static void _AppendActionUnchecked(std::function<void()>&& iAction);
};
