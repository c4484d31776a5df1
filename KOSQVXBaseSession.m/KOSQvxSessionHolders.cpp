/*
 * Owns the process-wide session objects, namely the coordinator, the record manager with its
 * offline data and the error reporter, and chooses which manager to make. ResolveMode turns a
 * request into a mode, CreateManager builds and initialises the class for it, and
 * InstallRecordManager makes the result the held one. This happens on demand in GetRecordManager
 * or explicitly in InitRecordManager. Reporter and manager may come in either order, and
 * HandReporterToManager joins them once both exist. The coordinator may be asked for from several
 * threads; the other holders have no lock.
 */
#include "KOSQvxSessionHolders.h"

#include <mutex>
#include <new>

#include "KOSComponentRegistry.h"
#include "KOSEnv.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxOnlineOfflineSwitch.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSSysSettingController.h"

namespace {

KOSRegisterInterface<KOSIQvxSessionRecordManager> sManagerInterface(IID_KOSIQvxSessionRecordManager,
                                                                    "KOSIQvxSessionRecordManager");
KOSRegisterInterface<KOSIQvxTubeFactory> sTubeFactoryInterface(IID_KOSIQvxTubeFactory, "KOSIQvxTubeFactory");
KOSRegisterInterface<KOSIQvxOfflineDataAccess> sOfflineDataInterface(IID_KOSIQvxOfflineDataAccess,
                                                                     "KOSIQvxOfflineDataAccess");
KOSRegisterInterface<KOSIPLMMaintenanceTubeErrorReporter> sReporterInterface(
    IID_KOSIPLMMaintenanceTubeErrorReporter, "KOSIPLMMaintenanceTubeErrorReporter");

// The coordinator is made under the mutex and published through the atomic,
// so that threads asking the reason at once make one coordinator.
std::mutex gCoordinatorMutex;
std::atomic<KOSQvxBaseSessionCoordinator*> gCoordinator{nullptr};

// Main thread only.
KOSIQvxSessionRecordManager* gManager = nullptr;             // one reference
// While this is set, GetRecordManager returns null even if a manager is held.
bool gManagerRefusedForTest = false;
KOSIQvxOfflineDataAccess* gOfflineData = nullptr;            // one reference
KOSIPLMMaintenanceTubeErrorReporter* gReporter = nullptr;    // one reference

// Works on the caller's own pointer and nulls it, so a second call does nothing.
template <class T>
void ReleaseAndForget(T*& ioPointer)
{
  if (ioPointer) ioPointer->Release();
  ioPointer = nullptr;
}

HRESULT HandReporterToManager()
{
  // With one half missing there is nothing to join yet; whichever arrives later leads here again.
  if (!gManager || !gReporter) return S_OK;
  KOSIQvxTubeFactory* factory = nullptr;
  // A manager without a tube factory is accepted, hence S_OK.
  if (FAILED(gManager->QueryInterface(IID_KOSIQvxTubeFactory, reinterpret_cast<void**>(&factory))) || !factory)
    return S_OK;
  const HRESULT hr = factory->SetTubeErrorReporter(gReporter);
  factory->Release();
  return hr;
}

// The preference repository of the maintenance modes.
class QuenzelPreference : public KOSSysSettingController {
 public:
  QuenzelPreference() : KOSSysSettingController("Quenzel") {}
  using KOSSysSettingController::ReadAttr;
  using KOSSysSettingController::WriteAttr;
};

bool Present(const char* iName) { return KOSGetEnv(iName) != nullptr; }

const char* ClassOfMode(int iMode)
{
  switch (iMode) {
    case RecordMode_Default: return "KOSQvxSessionDefaultManager";
    case RecordMode_Online: return "KOSQvxQuenzelOnlineManager";
    case RecordMode_Offline: return "KOSQvxQuenzelOfflineManager";
    case RecordMode_OfflineAuto: return "KOSQvxQuenzelOfflineAutoManager";
    default:
      __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("Unexpected PLMMaintenance mode"));
      // An unknown mode is reported but still gets a class name, so CreateManager can go on with
      // the default manager.
      return "KOSQvxSessionDefaultManager";
  }
}

}  // namespace

// QvxSessionCoordinatorInstance

KOSQvxBaseSessionCoordinator* QvxSessionCoordinatorInstance::GetCoordinator()
{
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // a fully built coordinator.
  if (KOSQvxBaseSessionCoordinator* made = gCoordinator.load(std::memory_order_acquire)) return made;
  std::lock_guard lock(gCoordinatorMutex);
  // Looks again under the mutex, since another thread may have made the coordinator after the
  // first load. The lock gives the ordering, so relaxed is enough.
  KOSQvxBaseSessionCoordinator* made = gCoordinator.load(std::memory_order_relaxed);
  if (!made) {
    // Without memory this yields null, which is stored and returned, and the next call tries
    // again.
    made = new (std::nothrow) KOSQvxBaseSessionCoordinator;
    gCoordinator.store(made, std::memory_order_release);
  }
  return made;
}

void QvxSessionCoordinatorInstance::DeleteCoordinator()
{
  std::lock_guard lock(gCoordinatorMutex);
  // The destructor runs with the mutex held and the pointer already null, so it must not call
  // GetCoordinator, which would wait for this same mutex. No other thread may still be using the
  // old pointer.
  delete gCoordinator.exchange(nullptr, std::memory_order_acq_rel);
}

void QvxSessionCoordinatorInstance::DeleteAll()
{
  DeleteCoordinator();
  UnsetRecordManager();
  ReleaseAndForget(gReporter);
}

// The caller gets its own reference and must release it.
KOSIQvxSessionRecordManager* QvxSessionCoordinatorInstance::GetRecordManager()
{
  if (gManagerRefusedForTest) return nullptr;
  if (!gManager) {
    // An empty path and mode 0 leave the choice wholly to ResolveMode.
    const QvxPLMMaintenanceManagerFactory::Request request("", 0);
    if (KOSIQvxSessionRecordManager* made = QvxPLMMaintenanceManagerFactory::CreateManagerWithFallback(request)) {
      InstallRecordManager(made);
      // InstallRecordManager took its own reference, so the one from creation is given back.
      made->Release();
    }
  }
  if (gManager) gManager->AddRef();
  return gManager;
}

RecordMode QvxSessionCoordinatorInstance::GetCurrentRecordMode()
{
  KOSIQvxSessionRecordManager* manager = GetRecordManager();
  if (!manager) return RecordMode_Default;
  const RecordMode mode = manager->GetRecordMode();
  manager->Release();
  return mode;
}

KOSIQvxOfflineDataAccess* QvxSessionCoordinatorInstance::GetOfflineDataAccess()
{
  if (!gOfflineData) {
    KOSIQvxSessionRecordManager* manager = GetRecordManager();
    if (!manager) return nullptr;
    manager->QueryInterface(IID_KOSIQvxOfflineDataAccess, reinterpret_cast<void**>(&gOfflineData));
    manager->Release();
  }
  // Unlike the manager, this pointer is lent without a reference and is valid only until
  // UnsetRecordManager.
  return gOfflineData;
}

HRESULT QvxSessionCoordinatorInstance::InitRecordManager(const char* iPath, int iMode)
{
  const QvxPLMMaintenanceManagerFactory::Request request(iPath, iMode);
  KOSIQvxSessionRecordManager* made = QvxPLMMaintenanceManagerFactory::CreateManagerWithFallback(request);
  // If nothing could be made, the manager held so far stays in place.
  if (!made) return E_FAIL;
  const HRESULT hr = InstallRecordManager(made);
  made->Release();
  return hr;
}

HRESULT QvxSessionCoordinatorInstance::InstallRecordManager(KOSIQvxSessionRecordManager* iManager)
{
  if (!iManager) {
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("No maintenance manager to install"));
    return E_UNEXPECTED;
  }
  iManager->AddRef();  // before the release: iManager may be the held one
  // Also empties gOfflineData, so the query below does not overwrite a reference that is still
  // owned.
  UnsetRecordManager();
  gManager = iManager;
  if (FAILED(gManager->QueryInterface(IID_KOSIQvxOfflineDataAccess, reinterpret_cast<void**>(&gOfflineData))) ||
      !gOfflineData) {
    gOfflineData = nullptr;
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("The maintenance manager has no offline data"));
    return E_UNEXPECTED;
  }
  // Passes on a reporter that was set before this manager came. Its result is not used, so a
  // refusal does not undo the installation.
  HandReporterToManager();
  QvxPLMMaintenanceManagerFactory::StoreModeInPreference(gManager->GetRecordMode());
  return S_OK;
}

void QvxSessionCoordinatorInstance::UnsetRecordManager()
{
  ReleaseAndForget(gOfflineData);
  ReleaseAndForget(gManager);
}

HRESULT QvxSessionCoordinatorInstance::SetTubeErrorReporter(KOSIPLMMaintenanceTubeErrorReporter* iReporter)
{
  if (!iReporter) return E_INVALIDARG;
  // Taken before the release, as iReporter may be the one already held.
  iReporter->AddRef();
  ReleaseAndForget(gReporter);
  gReporter = iReporter;
  // Also S_OK when no manager is held yet; InstallRecordManager delivers the reporter later.
  return HandReporterToManager();
}

KOSIPLMMaintenanceTubeErrorReporter* QvxSessionCoordinatorInstance::GetTubeErrorReporter()
{
  if (gReporter) gReporter->AddRef();
  return gReporter;
}

HRESULT QvxSessionCoordinatorInstance::InitRecordDataFromImagePath(const char* iPath)
{
  // Looks at gManager directly, so unlike GetRecordManager it does not make a manager.
  if (!gManager) return E_FAIL;
  const RecordMode mode = gManager->GetRecordMode();
  // In the other modes the path is not passed on, and S_FALSE tells the caller that nothing was
  // done.
  if (mode != RecordMode_Online && mode != RecordMode_Offline) return S_FALSE;
  return gManager->Init(iPath);
}

// QvxPLMMaintenanceManagerFactory

QvxPLMMaintenanceManagerFactory::Request::Request(const char* iPath, int iRequestedMode)
    : path(iPath ? iPath : ""), mode(ResolveMode(path, iRequestedMode))
{
}

// Request calls this from its initialiser list with its own path member, so path must be declared
// before mode there.
int QvxPLMMaintenanceManagerFactory::ResolveMode(const std::string& iPath, int iRequestedMode)
{
  switch (iRequestedMode) {
    case RecordMode_Default:
    case RecordMode_Online:
    case RecordMode_Offline:
    // A known mode asked for explicitly wins over the environment and the stored preference.
    case RecordMode_OfflineAuto: return iRequestedMode;
    case 0: break;
    // An unknown mode becomes the default without a path. With a path it passes through unchanged
    // and is reported later by ClassOfMode.
    default: return iPath.empty() ? RecordMode_Default : iRequestedMode;
  }
  // The environment is read once, when control first gets here, and later changes have no effect.
  // The recording state is asked afresh each time.
  static const bool sNoQuenzel = Present("NoQuenzel2406");
  if (sNoQuenzel || !KOSQvxServicesForSIM::IsSessionRecordingActive()) return RecordMode_Default;
  // Tested before ForceOffline, so ForceOnline wins when both are set.
  static const bool sForceOnline = Present("ForceOnline");
  if (sForceOnline) return RecordMode_Online;
  static const bool sForceOffline = Present("ForceOffline");
  if (sForceOffline) return RecordMode_Offline;
  std::int32_t stored = 0;
  // Reads back what StoreModeInPreference wrote: a stored 2 gives offline, while a stored 1 or a
  // failed read gives online.
  if (QuenzelPreference().ReadAttr("Mode", stored) == 1 && stored == 2) return RecordMode_Offline;
  return RecordMode_Online;
}

KOSIQvxSessionRecordManager* QvxPLMMaintenanceManagerFactory::CreateManager(const Request& iRequest, int iMode)
{
  KOSIQvxSessionRecordManager* manager = nullptr;
  if (FAILED(KOSInstantiateComponent(ClassOfMode(iMode), IID_KOSIQvxSessionRecordManager,
                                     reinterpret_cast<void**>(&manager))) ||
      !manager)
    return nullptr;
  // A failed Init releases the manager and nulls the pointer, so the next statement sees no
  // manager and turns the offline argument off.
  if (FAILED(manager->Init(iRequest.path.c_str()))) ReleaseAndForget(manager);
  // On only for an offline manager that initialised. If that one fails in Init and the fallback is
  // made, the second pass sets it to false again.
  if (FAILED(KOSQvxOnlineOfflineSwitch::SetOfflineProcessArgument(manager && iMode == RecordMode_Offline)))
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("SetOfflineProcessArgument failed"));
  return manager;
}

KOSIQvxSessionRecordManager* QvxPLMMaintenanceManagerFactory::CreateManagerWithFallback(const Request& iRequest)
{
  if (KOSIQvxSessionRecordManager* made = CreateManager(iRequest, iRequest.mode)) return made;
  // Keeps the request's path but not its mode. The result is null if this attempt fails too.
  return CreateManager(iRequest, RecordMode_Default);
}

void QvxPLMMaintenanceManagerFactory::StoreModeInPreference(int iMode)
{
  std::int32_t stored;
  if (iMode == RecordMode_Online) stored = 1;
  else if (iMode == RecordMode_Offline) stored = 2;
  else return;
  QuenzelPreference preference;
  // Commit is reached only after a successful write. A failure is reported but not returned, so
  // the installed manager stays in use.
  if (preference.WriteAttr("Mode", stored) != 1 || FAILED(preference.Commit(0)))
    __QvxAssertionFailed(__FILE__, __LINE__, KOSUnicodeString("The maintenance mode could not be stored"));
}

void QvxSessionCoordinatorInstance::SetRecordManagerRefusedForTest(bool iRefused) { gManagerRefusedForTest = iRefused; }
