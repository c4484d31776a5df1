#pragma once

#include "KOSEventSubscriber.h"
#include "KOSHResult.h"
#include "KOSIID.h"
#include "KOSNotification.h"
#include "KOSQvxExport.h"

inline constexpr KOSIID IID_KOSIQvxOnlineOfflineConnection =
    KOSIID::FromText("{29E7A614-9E24-4E39-807D-76519AA367FD}");

enum KOSQvxOnlineOfflineConnectionResult : int {
  KOSQvxOnlineOfflineConnection_Success = 0,
  KOSQvxOnlineOfflineConnection_Failure = 1,
  KOSQvxOnlineOfflineConnection_OfflineFailure = 2,
};

// Sent to the switch's subscribers once a switch has happened.
class KOSQVX_EXPORT KOSQvxOnlineOfflineSwitchOccured : public KOSNotification {
  KOS_DECLARE_CLASS

 protected:
  ~KOSQvxOnlineOfflineSwitchOccured() override = default;
};

// Sent to a connection adapter's subscribers with the outcome of a
// connection attempt.
class KOSQVX_EXPORT KOSQvxOnlineOfflineConnectionNotif : public KOSNotification {
  KOS_DECLARE_CLASS

 public:
  explicit KOSQvxOnlineOfflineConnectionNotif(KOSQvxOnlineOfflineConnectionResult iResult) : _result(iResult) {}
  KOSQvxOnlineOfflineConnectionResult GetResult() const { return _result; }

 protected:
  ~KOSQvxOnlineOfflineConnectionNotif() override = default;

 private:
  KOSQvxOnlineOfflineConnectionResult _result;
};

// The switch's publisher.
class KOSQVX_EXPORT KOSQvxOnlineOfflineSwitchCallback : public KOSEventSubscriber {
  KOS_DECLARE_CLASS

 protected:
  ~KOSQvxOnlineOfflineSwitchCallback() override = default;

 private:
  KOSBaseUnknown* _reference = nullptr;  // unused, always null
};

// Whether the application works online or offline (the maintenance
// manager's mode: 1 default, 5 online, 6 offline, 7 offline-auto; 1 without
// a manager), and the switch between them. Main thread, except the mode
// queries and IsOfflineInitDone, which any thread may call.
class KOSQVX_EXPORT KOSQvxOnlineOfflineSwitch {
 public:
  KOSQvxOnlineOfflineSwitch() = delete;

  // Not in mode 6 or 7.
  static bool IsOnline();
  // Mode 6 or 7 (the record services' IsOffline is mode 6 only).
  static bool IsOffline();
  static bool IsOfflineAuto();
  // Mode 5, 6 or 7.
  static bool CanSwitchOffline();
  // The network test reports a connection, or fails.
  static bool IsConnectedToNetwork();
  // Mode 5; or mode 6 or 7 with a network connection. A refusal is traced
  // ("Offline", owner "QVS") while the XML trace is on.
  static bool CanSwitch();
  // False when not offline; offline, reports a tube error of type 3 (iFlag
  // set) or 2 with two empty texts and answers true.
  static bool IsOfflineWithReport(unsigned char iFlag);

  // Calls iMethod of iSubscriber with each switch notification: the callback
  // identifier (0 when refused).
  static int AddCallbackOnSwitch(KOSEventSubscriber* iSubscriber, KOSSubscriberMethod iMethod, void* iData);
  static void RemoveCallbackOnSwitch(KOSEventSubscriber* iSubscriber, int iId);

  // The process argument "offline" marks the offline mode. S_OK, oSet true
  // when the argument is "true".
  static HRESULT IsOfflineProcessArgumentSet(bool& oSet);
  // true sets the argument to "true" (the setting's answer); false removes
  // it: S_OK.
  static HRESULT SetOfflineProcessArgument(bool iSet);

  // For the offline mode managers. E_NOTIMPL when no switch is possible,
  // S_FALSE when already in iTarget, E_FAIL when not in iSource, else S_OK.
  static HRESULT CheckSwitchRequest(int iSource, int iTarget);
  // Installs a manager of mode iTarget: S_OK once that is the mode, E_FAIL
  // otherwise, or the installation's failure. Sends no notification.
  static HRESULT Switch(int iSource, int iTarget);
  // Sends one switch notification to the subscribers.
  static void EmitCallback();
  // True when no switch is possible; false in mode 6 or 7; otherwise
  // whether the offline initialisation has finished.
  static bool IsOfflineInitDone();
  static void SetOfflineInitHasDone();
  static void AdditionalOfflineInit();

  // Tests: a mode that the queries use instead of the manager's (0: the
  // manager's again), and the offline-initialisation flag.
  static void SetModeForTest(int iMode);
  static void SetOfflineInitDoneForTest(bool iDone);
};

// What a connection tells its subscribers (another library's classes
// implement the rest).
class KOSQVX_EXPORT KOSIQvxOnlineOfflineConnection : public KOSBaseUnknown {
 public:
  virtual unsigned char NeedsCallbackForConnection() = 0;
  // Calls iMethod of iSubscriber with each connection notification: the
  // callback identifier (0 when refused).
  virtual int AddConnectionCallbackSubcription(KOSEventSubscriber* iSubscriber, KOSSubscriberMethod iMethod,
                                               void* iData) = 0;
  virtual HRESULT RemoveConnectionCallbackSubcription(KOSEventSubscriber* iSubscriber, int iId) = 0;
  virtual HRESULT SetFakeConnectionAbortedForOffline() = 0;
};

// Base of connections: reports connection outcomes to its subscribers.
// Same thread as its user.
class KOSQVX_EXPORT KOSQvxOnlineOfflineConnectionAdapter : public KOSIQvxOnlineOfflineConnection {
  KOS_DECLARE_CLASS

 public:
  KOSQvxOnlineOfflineConnectionAdapter();

  unsigned char NeedsCallbackForConnection() override { return 0; }
  int AddConnectionCallbackSubcription(KOSEventSubscriber* iSubscriber, KOSSubscriberMethod iMethod,
                                       void* iData) override;
  HRESULT RemoveConnectionCallbackSubcription(KOSEventSubscriber* iSubscriber, int iId) override;
  HRESULT SetFakeConnectionAbortedForOffline() override { return S_FALSE; }

  // Each sends a notification with result 0, 1 or 2: S_OK, or E_UNEXPECTED
  // when the publisher has no callback manager.
  HRESULT ConnectionSuccess();
  HRESULT ConnectionFailure();
  HRESULT OfflineConnectionFailure();

 protected:
  ~KOSQvxOnlineOfflineConnectionAdapter() override;

 private:
  HRESULT _EmitConnectionNotif(KOSQvxOnlineOfflineConnectionNotif* iNotification);

  KOSEventSubscriber* _publisher;  // one reference
};
