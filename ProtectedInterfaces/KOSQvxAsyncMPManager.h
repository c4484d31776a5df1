#pragma once

#include "KOSHResult.h"
#include "KOSPlxArray.h"
#include "KOSQvxAsyncProcessConstants.h"
#include "KOSQvxExport.h"
#include "KOSUnicodeString.h"
#include "KOSUuid.h"
#include "KOSVVSUrl.h"

class KOSBinary;
class KOSICommMsg;
class KOSIQvxAsyncResult;
class KOSIQvxPowerIOMPGenericTransactionMsg;
class KOSQvxAsyncMPConstants;
class KOSQvxPLMQLAsyncCallBackNotifier;
class KOSQvxVVSAsyncCallBackNotifier;
class KOSVVSTransaction;

// The host's entry into the helper-process platform: starts and checks the
// helpers, reserves one per transaction, connects it for the transaction's
// kind and sends it the order as a request. An order not acknowledged in
// time replaces its helper and lengthens the time-out; after the last
// attempt the platform is switched off. The end of a transaction comes
// later through the helper's messages. Host main thread only: every wait
// runs the bus receivers, which change the helpers' states it reads.
class KOSQVX_EXPORT KOSQvxAsyncMPManager {
 public:
  KOSQvxAsyncMPManager();
  // Unregisters every helper proxy, then deletes the platform state.
  virtual ~KOSQvxAsyncMPManager();
  KOSQvxAsyncMPManager(const KOSQvxAsyncMPManager&) = delete;
  KOSQvxAsyncMPManager& operator=(const KOSQvxAsyncMPManager&) = delete;

  HRESULT LaunchEnoughProcesses();
  // The integrity check (quick), then whether the platform is on.
  bool IsPlatformOK();
  HRESULT MakeSureOfPlatformIntegrity(bool iQuick);
  // Full-asynchronous mode: waits until a helper is idle. E_FAIL when none
  // gets there (the initializing ones are then ended, the table emptied
  // and the platform switched off) or none is starting any more.
  HRESULT IPCWaitForReadyProcess();
  // Reserves an idle helper for iAppli and connects it. The helper's
  // transaction id; E_FAIL when none could be reserved or connected (a
  // reserved helper whose connection failed is handed back: see design).
  HRESULT _InitTransaction(KOSQvxAsyncProcessConstants::Appli iAppli, int& oTransactionId);

  // Each leaves a result in oResult (with one reference for the caller),
  // finished as failed when the transaction could not start.
  HRESULT ExecuteAsyncPLMQLTransaction(KOSUnicodeString& iQuery, KOSQvxPLMQLAsyncCallBackNotifier* iNotifier,
                                       KOSIQvxAsyncResult** oResult);
  HRESULT ExecuteAsyncGenericTransaction(KOSIQvxPowerIOMPGenericTransactionMsg* iMessage,
                                         KOSQvxPLMQLAsyncCallBackNotifier* iNotifier, KOSIQvxAsyncResult*& oResult);
  // Sources and targets of different length: E_FAIL; no sources: S_FALSE;
  // neither leaves a result. A result that could not start is left
  // unfinished for the caller.
  HRESULT ExecuteAsyncVVSTransaction(const KOSPlxArray<KOSVVSUrl>& iSources, const KOSPlxArray<KOSVVSUrl>& iTargets,
                                     KOSUnicodeString& iCachePath, KOSVVSTransaction* iVVSTransaction,
                                     KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSUuid& iContext,
                                     int& oTransactionId, bool iOnlyCheckOut, KOSIQvxAsyncResult** oResult);
  // An idle helper is left (S_OK); a busy one is ended and replaced.
  // S_FALSE when the platform is off or no helper holds the id.
  HRESULT AbortAsyncTransaction(int iTransactionId);
  HRESULT ConnectAuxilliaryProcess(const KOSBinary* iConnection, const char* iRepository, const char* iCookieUrl,
                                   const char* iCookieContent);
  HRESULT DisconnectAuxilliaryProcess(const char* iRepository);
  HRESULT KillAllProcessesAndLaunchAgain() const;

  void _SetPlatformOK(bool iOk);
  int GetAttempts() const { return _attempts; }

 private:
  // The order of an attempt went out: waits for its acknowledgement. On
  // none the helper is replaced and the time-out grows. S_OK or E_FAIL.
  HRESULT _WaitForOrderAck(KOSICommMsg* iOrder, int iTransactionId, const char* iAckTrace);

  KOSQvxAsyncMPConstants* _platform;
  unsigned char _enabled = 0;
  int _attempts = 2;
};

// Holds the one manager of the process; its exit callback (priority 3)
// deletes it.
class KOSQVX_EXPORT KOSQvxAsyncSingletonManager {
 public:
  // Creates the manager when asynchronous tasks are authorised for the
  // helper-process platform; with iLaunch and a master-connected host,
  // starts the helpers. Null when not authorised.
  static KOSQvxAsyncMPManager* getMPManager(bool iLaunch);
  static bool isMPManagerInitialized();
  // Registers the exit callback once.
  static void Init();
  // Deletes the manager and forgets it. 0.
  static int ReleaseAllPointers(int iUnused);
};
