#pragma once

#include <string>

#include "KOSHResult.h"
#include "KOSIQvxSessionRecordManager.h"
#include "KOSQvxExport.h"

class KOSQvxBaseSessionCoordinator;

// The process-wide session objects: the local-save coordinator, the
// maintenance manager, its offline-data view and the tube error reporter.
// The coordinator is made once whatever the threads (download threads ask
// its reason per stream); DeleteCoordinator and DeleteAll belong to the main
// thread at the end of the session, when no other thread asks any more. The
// manager holders are main-thread only.
class KOSQVX_EXPORT QvxSessionCoordinatorInstance {
 public:
  QvxSessionCoordinatorInstance() = delete;

  // The coordinator, made on first use; null only when memory runs out.
  static KOSQvxBaseSessionCoordinator* GetCoordinator();
  // Destroys and forgets the coordinator; a later call makes a new one.
  static void DeleteCoordinator();
  // DeleteCoordinator, then releases the manager, its view and the reporter.
  static void DeleteAll();

  // The manager with one reference for the caller, made for the resolved
  // mode (falling back to the default manager) when none is held; null when
  // none can be made.
  static KOSIQvxSessionRecordManager* GetRecordManager();
  // The manager's mode; 1 when no manager can be had.
  static RecordMode GetCurrentRecordMode();
  // The held view (no reference for the caller), else the manager's, kept.
  static KOSIQvxOfflineDataAccess* GetOfflineDataAccess();
  // Makes a manager for iPath and the mode resolved from iMode and installs
  // it: the installation's answer; E_FAIL when none could be made.
  static HRESULT InitRecordManager(const char* iPath, int iMode);
  // Holds iManager (one reference of its own) in place of the held one, hands
  // it the reporter and stores its mode in the preference. S_OK; E_UNEXPECTED
  // for a null manager or one without offline-data view (it stays installed).
  static HRESULT InstallRecordManager(KOSIQvxSessionRecordManager* iManager);
  // Releases the manager and its view.
  static void UnsetRecordManager();
  // Keeps iReporter (releasing the earlier one) and hands it to the manager's
  // tube factory: that answer, S_OK without manager or factory; E_INVALIDARG
  // for null, the earlier reporter kept.
  static HRESULT SetTubeErrorReporter(KOSIPLMMaintenanceTubeErrorReporter* iReporter);
  // The kept reporter with one reference for the caller, or null.
  static KOSIPLMMaintenanceTubeErrorReporter* GetTubeErrorReporter();
  // With a manager in mode 5 or 6, its Init on iPath; S_FALSE in the other
  // modes; E_FAIL without manager.
  static HRESULT InitRecordDataFromImagePath(const char* iPath);
  // Tests: while set, GetRecordManager answers null and makes none, as when
  // no manager can be made.
  static void SetRecordManagerRefusedForTest(bool iRefused);
};

// Chooses the record mode and makes the manager of a mode by class name.
// Main thread.
class KOSQVX_EXPORT QvxPLMMaintenanceManagerFactory {
 public:
  QvxPLMMaintenanceManagerFactory() = delete;

  // A manager request: record-data path and the mode resolved when it is made.
  struct Request {
    Request(const char* iPath, int iRequestedMode);
    std::string path;
    int mode;
  };

  // 1, 5, 6 and 7 as asked; another non-zero mode as asked with a path, 1
  // without. 0: 1 under "NoQuenzel2406" or while local save is not active;
  // else 5 under "ForceOnline", 6 under "ForceOffline", else from the
  // preference "Quenzel"/"Mode" (2 gives 6, anything else or nothing 5).
  static int ResolveMode(const std::string& iPath, int iRequestedMode);
  // A manager of iMode's class, set up on the request's path (one reference),
  // or null. Sets the process argument "offline" for a manager of mode 6 and
  // removes it otherwise.
  static KOSIQvxSessionRecordManager* CreateManager(const Request& iRequest, int iMode);
  // CreateManager with the request's mode, else with mode 1.
  static KOSIQvxSessionRecordManager* CreateManagerWithFallback(const Request& iRequest);
  // Mode 5 stores 1, mode 6 stores 2 in "Quenzel"/"Mode"; other modes nothing.
  static void StoreModeInPreference(int iMode);
};
