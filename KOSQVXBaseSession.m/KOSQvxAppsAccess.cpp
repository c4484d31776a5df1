/*
 * Forwards application queries and preference changes to a services object that another library
 * supplies through an exported getter. The getter is looked up by name on first use and the
 * outcome is shared by the whole process. When no instance was obtained, the forwarding calls
 * return E_NOINTERFACE and leave the callback unused.
 */
#include "KOSQvxAppsAccess.h"

#include <mutex>

#include "KOSFile.h"
#include "KOSFunctionAddress.h"

namespace {

// The instance, looked up at the first request of the process.
KOSIQvxAppsServices* Instance()
{
  // The mutex is allocated and never deleted, so calls made while static objects are being
  // destroyed can still lock it.
  static std::mutex* mutex = new std::mutex;
  static bool looked = false;                   // guarded by *mutex
  static KOSIQvxAppsServices* instance = nullptr;  // guarded by *mutex
  std::lock_guard lock(*mutex);
  if (!looked) {
    // Set before the lookup, so a failed lookup is remembered too and is not tried again in this
    // process.
    looked = true;
    using Getter = void (*)(KOSIQvxAppsServices**);
    if (auto get = reinterpret_cast<Getter>(KOSGetFunctionAddress("KOSQvxAppsServices", "GetMyAppsAccessInstance")))
      get(&instance);
  }
  return instance;
}

}  // namespace

HRESULT KOSQvxAppsAccess::GetAvailableApps(KOSQvxAppsInfosCB* iCallback, RefreshMode iMode,
                                           KOSQvxAppsProvider* iProvider)
{
  KOSIQvxAppsServices* services = Instance();
  return services ? services->GetAvailableApps(iCallback, iMode, iProvider) : E_NOINTERFACE;
}

HRESULT KOSQvxAppsAccess::GetAppsResources(const KOSListValKOSUnicodeString& iNames, KOSQvxAppsResourcesCB* iCallback,
                                           unsigned char iFlag, RefreshMode iMode, KOSQvxAppsProvider* iProvider)
{
  KOSIQvxAppsServices* services = Instance();
  return services ? services->GetAppsResources(iNames, iCallback, iFlag, iMode, iProvider) : E_NOINTERFACE;
}

HRESULT KOSQvxAppsAccess::SetFavoriteApps(const KOSListValKOSUnicodeString& iApps, KOSQvxFavoriteAppsCB* iCallback,
                                          KOSQvxAppsProvider* iProvider)
{
  KOSIQvxAppsServices* services = Instance();
  return services ? services->SetFavoriteApps(iApps, iCallback, iProvider) : E_NOINTERFACE;
}

HRESULT KOSQvxAppsAccess::SetAppsPreference(const KOSListValKOSUnicodeString& iApps, KOSQvxFavoriteAppsCB* iCallback,
                                            KOSQvxAppsProvider* iProvider)
{
  KOSIQvxAppsServices* services = Instance();
  return services ? services->SetAppsPreference(iApps, iCallback, iProvider) : E_NOINTERFACE;
}

KOSUnicodeString KOSQvxAppsAccess::GetAppsDevelopmentSubDirInRTV()
{
  // The inner call joins "apps" and "development" first, then "code" goes in front.
  return KOSUnicodeString(KOSMakePath("code", KOSMakePath("apps", "development")));
}
