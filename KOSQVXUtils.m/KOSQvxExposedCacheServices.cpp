/*
 * Passes cache overrides on to KOSQvxCacheServices, registers temporary vault sites and keeps the
 * actions to run before a cache clear. RegisterTemporaryCacheFileVaultSite looks for an existing
 * site first, then takes the root from GetRootCacheTempDirectory, makes a private directory below
 * it and registers a transient site there. The action list is shared by the whole process and
 * guarded by one mutex.
 */
#include "KOSQvxExposedCacheServices.h"

#include <mutex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSEnv.h"
#include "KOSFile.h"
#include "KOSPlxLogError.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"

namespace {

// Built on first use, like the list below, so registration works even from another file's static
// initializers.
std::mutex& ActionsMutex()
{
  static std::mutex sMutex;
  return sMutex;
}

std::vector<std::function<void()>>& Actions()
{
  static std::vector<std::function<void()>> sActions;
  return sActions;
}

// The name becomes one directory below the root: ".." or a "/" would lead elsewhere, and a zero
// would cut the path short in C calls.
bool PlainComponent(const std::string& iName)
{
  return !iName.empty() && iName != "." && iName != ".." && iName.find('/') == std::string::npos &&
         iName.find('\0') == std::string::npos;
}

// A temporary root this user may trust: made 0700 when missing; an existing
// one must be a real directory of this user that others cannot write.
HRESULT TrustedDirectory(const std::string& iPath)
{
  struct stat st;
  // lstat does not follow a link, so a link fails S_ISDIR below even when it points to a
  // directory.
  if (::lstat(iPath.c_str(), &st) != 0) return KOSMakePrivateDirectory(iPath);
  // 022 holds the write bits of group and others: mode 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return E_ACCESSDENIED;
  return S_OK;
}

}  // namespace

HRESULT KOSQvxExposedCacheServices::FindIndexOfVaultSiteFromName(const KOSUnicodeString& iName, int& oIndex)
{
  const HRESULT hr = KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteFromName(iName, oIndex);
  // Index 0 means no such site, even with a success code.
  return SUCCEEDED(hr) && oIndex != 0 ? S_OK : E_FAIL;
}

HRESULT KOSQvxExposedCacheServices::ForceCachePath(KOSUnicodeString& iPath)
{
  return KOSQvxCacheServices::ForceCachePath(iPath);
}

HRESULT KOSQvxExposedCacheServices::ForceCacheToBeTransient() { return KOSQvxCacheServices::ForceCacheToBeTransient(1); }

HRESULT KOSQvxExposedCacheServices::GetRootCacheTempDirectory(KOSUnicodeString& oPath)
{
  oPath = KOSUnicodeString();
  // The first variable that is set wins, in this order, ahead of KOSTemp and KOSGetTempDirectory.
  for (const char* name : {"NUX_DEBUG_VVS_TemporaryRootDirectory", "VKM_UQT_TMP"})
    if (const char* value = KOSGetEnv(name)) {
      oPath = KOSUnicodeString(value);
      return S_OK;
    }
  if (const char* temp = KOSGetEnv("KOSTemp")) {
    // Made for this user only; one that another user owns, or a link, is refused.
    const HRESULT hr = TrustedDirectory(temp);
    if (FAILED(hr)) return hr;
    oPath = KOSUnicodeString(temp);
    return S_OK;
  }
  std::string path;
  KOSGetTempDirectory(path);
  oPath = KOSUnicodeString(path);
  return S_OK;
}

HRESULT KOSQvxExposedCacheServices::RegisterTemporaryCacheFileVaultSite(const KOSUnicodeString& iName, int& oId)
{
  // A name already registered returns its existing id, and nothing is created.
  if (SUCCEEDED(KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteFromName(iName, oId)) && oId != 0) return S_OK;
  const std::string name = iName.ConvertToUTF8();
  if (!PlainComponent(name)) return E_ACCESSDENIED;
  KOSUnicodeString root;
  HRESULT hr = GetRootCacheTempDirectory(root);
  if (FAILED(hr)) return hr;
  const std::string head = KOSMakePath(root.ConvertToUTF8(), name);
  hr = KOSMakePrivateDirectory(head);
  if (FAILED(hr)) return hr;
  auto* definition = new KOSVVSVaultSiteDescriptorDefinition(iName);
  hr = definition->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("KOSFVSsessionCacheFileVSCpt"));
  if (SUCCEEDED(hr)) hr = definition->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(head));
  if (SUCCEEDED(hr))
    hr = definition->DeclareProperty(KOSUnicodeString("FVS.SessionLifeCycleBehaviour"), KOSUnicodeString("Transient"));
  if (SUCCEEDED(hr)) hr = KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(definition, oId);
  // Only S_OK leaves the definition with the manager; after any other result, other success codes
  // included, it is deleted here.
  if (hr != S_OK) delete definition;
  return hr;
}

void KOSQvxExposedCacheServices::RegisterActionToRunBeforeEachCacheClear(std::function<void()>&& iAction)
{
  if (!iAction) return;  // an empty action would throw when run
  std::lock_guard<std::mutex> guard(ActionsMutex());
  Actions().push_back(std::move(iAction));
}

void KOSQvxExposedCacheServices::RunActionsBeforeCacheClear()
{
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard<std::mutex> guard(ActionsMutex());
    // Copied so that the actions run with the mutex free: one of them can register another without
    // deadlock, and the new one waits for the next clear. The list itself is kept, so its actions
    // run again each time.
    actions = Actions();
  }
  for (auto& action : actions) {
    if (!action) {
      // Only a test seam can list one: registration refuses it.
      KOSPlx::LogError(1, "KOSQvxExposedCacheServices", __LINE__, "PowerIO_Clear_2",
                       "An empty action to run before the cache clear was skipped");
      continue;
    }
    action();
  }
}

void KOSQvxExposedCacheServices::_AppendActionUnchecked(std::function<void()>&& iAction)
{
  std::lock_guard<std::mutex> guard(ActionsMutex());
  Actions().push_back(std::move(iAction));
}

HRESULT KOSQvxExposedCacheServices::SupportHardLink(KOSVVSUrl& iUrl)
{
  // S_FALSE passes SUCCEEDED, so a caller has to compare the result with S_OK.
  if (KOSQvxServicesForSIM::IsSessionRecordingActive()) return S_FALSE;
  return KOSVVSUrlAndStreamManager::SupportLargeFile(iUrl);
}
