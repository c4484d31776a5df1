/*
 * Decides where the cache directory lies and whether it is transient, and tracks changes of its
 * settings. Overrides of the path and the transient flag sit in one shared state; they are
 * accepted only outside the main application and until SetCacheIsInitialized is called, so callers
 * must force them before that. GetInitSettingsForPC picks the base directory, a forced path first,
 * adds CacheSuffix and refuses remote disks. Storing and comparing settings is passed to the
 * settings controller.
 */
#include "KOSQvxCacheServices.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "KOSDiskInfo.h"
#include "KOSEnv.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSIQvxCuteIOMonitor.h"
#include "KOSProcess.h"
#include "KOSQvxCuteIOTransactionsManager.h"
#include "KOSQvxPowerIOSettingCtrl.h"
#include "KOSQvxVariables.h"
#include "KOSSysLog.h"

namespace {

struct Forced {
  std::mutex mutex;  // guards path and transient
  KOSUnicodeString path;
  bool transient = false;
  // Atomic because it is read without the mutex. Nothing here sets it back to false, so overrides
  // stay closed once the cache is initialized.
  std::atomic<bool> initialized{false};
};

Forced& TheForced()
{
  static Forced sForced;
  return sForced;
}

bool InMainApplication() { return KOSGetAppName() == "OrbexSuite"; }

bool CanForce() { return !TheForced().initialized.load() && !InMainApplication(); }

// The settings controller behind its attribute interface (it lives for the
// process); null with the interface's failure in oHr when it cannot be had.
KOSQvxPowerIOSettingCtrl* Controller(HRESULT& oHr)
{
  KOSIQvxPowerIOSettingAtt_var settings;
  oHr = KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSIQvxPowerIOSettingAtt, settings.ReceiveVoid());
  if (FAILED(oHr)) return nullptr;
  KOSQvxPowerIOSettingCtrl* controller = KOSQvxPowerIOSettingCtrl::FromInterface(settings.get());
  if (!controller) KOSFatalCheckFailed("pSettingCtrlImpl != NULL", __FILE__, __LINE__);
  return controller;
}

}  // namespace

KOSUnicodeString KOSQvxCacheServices::CacheSuffix()
{
  // The parts after this one are optional: with no level information and one cache per server, the
  // result is "PLM_CACHE_R". The provider variable is read once per process.
  std::string suffix = "PLM_CACHE";
  KOSZOLTALevelInfo level;
  if (KOSGetZOLTALevelInfo(level) == S_OK) suffix += "_R" + std::to_string(level.release);
  static const bool sTstProvider = [] {
    const char* provider = KOSGetEnv("VKM_UQT_PROVIDER");
    return provider && std::string(provider) == "TST";
  }();
  if (KOSQvxVariables::CachePerServer() && !sTstProvider) suffix += "_R";
  return KOSUnicodeString(suffix);
}

HRESULT KOSQvxCacheServices::ForceCachePath(KOSUnicodeString& iPath)
{
  if (!CanForce()) return E_FAIL;
  std::lock_guard<std::mutex> guard(TheForced().mutex);
  TheForced().path = iPath;
  return S_OK;
}

HRESULT KOSQvxCacheServices::ForceCacheToBeTransient(unsigned char iTransient)
{
  if (!CanForce()) return E_FAIL;
  std::lock_guard<std::mutex> guard(TheForced().mutex);
  TheForced().transient = iTransient != 0;
  return S_OK;
}

KOSUnicodeString KOSQvxCacheServices::GetForceCachePath()
{
  std::lock_guard<std::mutex> guard(TheForced().mutex);
  return TheForced().path;
}

unsigned char KOSQvxCacheServices::MustCacheBeTransient()
{
  if (!TheForced().initialized.load() && !InMainApplication()) {
    static const bool sMustBeTransient = KOSGetEnv("PLMCacheMustBeTransient") != nullptr;
    if (sMustBeTransient) {
      // This guard must end before the one below starts, since one thread cannot lock a std::mutex
      // twice. The flag is stored, so it stays set after initialization, when the variable is no
      // longer consulted.
      std::lock_guard<std::mutex> guard(TheForced().mutex);
      TheForced().transient = true;
    }
  }
  std::lock_guard<std::mutex> guard(TheForced().mutex);
  return TheForced().transient ? 1 : 0;
}

void KOSQvxCacheServices::SetCacheIsInitialized() { TheForced().initialized = true; }

HRESULT KOSQvxCacheServices::StoreInitialCacheSetting()
{
  HRESULT hr = S_OK;
  KOSQvxPowerIOSettingCtrl* controller = Controller(hr);
  return controller ? controller->StoreInitialCacheSetting() : hr;
}

HRESULT KOSQvxCacheServices::CheckCacheSettingChange(unsigned char& oChanged)
{
  HRESULT hr = S_OK;
  KOSQvxPowerIOSettingCtrl* controller = Controller(hr);
  // Without a controller oChanged is left as it was, so test the result before reading it.
  return controller ? controller->CheckCacheSettingChange(oChanged) : hr;
}

HRESULT KOSQvxCacheServices::GetInitSettingsForPC(KOSUnicodeString& oPath, unsigned char& oIsLocal,
                                                  unsigned char iUseMKUQT)
{
  std::string path = GetForceCachePath().ConvertToUTF8();
  if (path.empty()) {
    // A non-empty MKUQT_TMP replaces the controller's path: it is used itself when iUseMKUQT is
    // set, otherwise VKM_UQT_TMP is, with MKUQT_TMP as the fallback.
    const char* harness = KOSGetEnv("MKUQT_TMP");
    if (!harness || !*harness) {
      // Without a controller (no default directory either) there is no path:
      // that failure, rather than ending the process.
      HRESULT hr = S_OK;
      KOSQvxPowerIOSettingCtrl* controller = Controller(hr);
      if (!controller) {
        oIsLocal = 0;
        oPath = KOSUnicodeString();
        return hr;
      }
      KOSUnicodeString local;
      controller->GetCacheLocalPath(local);
      path = local.ConvertToUTF8();
    } else if (iUseMKUQT) {
      path = harness;
    } else {
      const char* tmp = KOSGetEnv("VKM_UQT_TMP");
      path = tmp ? tmp : harness;
    }
  }
  path = KOSMakePath(path, CacheSuffix().ConvertToUTF8());
  // The nearest existing directory tells the file system of the path.
  bool remote = false;
  // The cache directory may not exist yet, so the walk goes up until a query succeeds. It ends at
  // the root, which is its own parent, or at the empty parent of a relative path.
  for (std::filesystem::path probe(path); !probe.empty(); probe = probe.parent_path()) {
    if (SUCCEEDED(KOSIsRemoteFileSystem(probe.string(), remote)) || probe == probe.parent_path()) break;
  }
  if (remote) {
    KOSSysLogAbend("Remote Disk for Cache is forbidden");
    // Past the log call the refusal shows only in these outputs, as the result is still S_OK.
    oIsLocal = 0;
    oPath = KOSUnicodeString();
  } else {
    oIsLocal = 1;
    oPath = KOSUnicodeString(path);
  }
  return S_OK;
}

unsigned char KOSQvxCacheServices::IsCacheToolDebugMonitorActive()
{
  KOSQvxCuteIOTransactionsManager* manager = nullptr;
  KOSIQvxCuteIOMonitor* monitor = nullptr;
  if (FAILED(KOSQvxCuteIOTransactionsManager::GetCuteIoTransactionManager(manager)) || !manager ||
      FAILED(manager->GetMonitor(monitor)) || !monitor)
    return 0;
  const bool active = monitor->IsAKindOf("KOSNuxDebugToolCacheMonitor") || monitor->IsAKindOf("KOSQvxTSTMonitor");
  // Drops the reference from GetMonitor; the type tests must come first because the monitor may be
  // destroyed here.
  monitor->Release();
  return active ? 1 : 0;
}
