/*
 * Answers whether the session runs online or offline, performs the switch and tells subscribers.
 * The queries read the record mode through Mode, where a mode forced for tests comes before the
 * coordinator's. A switch takes separate calls: CheckSwitchRequest tests the request, Switch
 * starts the record manager in the target mode, and EmitCallback notifies; none of them calls the
 * others. A connection adapter with a publisher of its own reports connection results in the same
 * way, through Dispatch.
 */
#include "KOSQvxOnlineOfflineSwitch.h"

#include <atomic>
#include <mutex>

#include "HLMSysNetwork.h"
#include "HLMSysTSArgs.h"
#include "KOSMetaClass.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxSessionHolders.h"
#include "KOSQvxSessionRecordServices.h"

KOS_DEFINE_CLASS(KOSQvxOnlineOfflineSwitchOccured, KOSNotification, "KOSQvxOnlineOfflineSwitchOccured", "Quorvex")
KOS_DEFINE_CLASS(KOSQvxOnlineOfflineConnectionNotif, KOSNotification, "KOSQvxOnlineOfflineConnectionNotif",
                 "Quorvex")
KOS_DEFINE_CLASS(KOSQvxOnlineOfflineSwitchCallback, KOSEventSubscriber, "KOSQvxOnlineOfflineSwitchCallback",
                 "Quorvex")
KOS_DEFINE_CLASS(KOSQvxOnlineOfflineConnectionAdapter, KOSBaseUnknown, "KOSQvxOnlineOfflineConnectionAdapter",
                 "Quorvex")

namespace {

// 0 means that no mode is forced, so 0 itself cannot be forced.
std::atomic<int> sModeForTest{0};
std::atomic<bool> sOfflineInitDone{false};

int Mode()
{
  const int forced = sModeForTest.load();
  if (forced) return forced;
  // The queries come from any thread (the variables ask per call), and the
  // first one makes the manager: one at a time.
  static std::mutex sHolders;
  std::lock_guard lock(sHolders);
  return QvxSessionCoordinatorInstance::GetCurrentRecordMode();
}

// Made at load, lives until unload.
KOSQvxOnlineOfflineSwitchCallback* Publisher()
{
  // A static inside the function, so that callers running during static initialisation get it even
  // before sMadeAtLoad is set.
  static KOSQvxOnlineOfflineSwitchCallback* const sPublisher = new KOSQvxOnlineOfflineSwitchCallback;
  return sPublisher;
}
[[maybe_unused]] KOSQvxOnlineOfflineSwitchCallback* const sMadeAtLoad = Publisher();

void TraceOffline(const KOSUnicodeString& iText)
{
  if (KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsInfoXmlTracer("Offline", "QVS") << iText << EndXmlMessage;
}

// Consumes iNotification: it is released on the failure path and after dispatch alike, so callers
// pass a new object and must not use it again.
HRESULT Dispatch(KOSEventSubscriber* iPublisher, KOSNotification* iNotification)
{
  KOSCallbackManager* manager = iPublisher ? iPublisher->GetDefaultCallbackManager() : nullptr;
  if (!manager) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    iNotification->Release();
    return E_UNEXPECTED;
  }
  manager->DispatchCallbacks(iPublisher, iNotification);
  iNotification->Release();
  return S_OK;
}

}  // namespace

bool KOSQvxOnlineOfflineSwitch::IsOnline()
{
  const int mode = Mode();
  // Any mode but the two offline ones counts as online, even one that CanSwitchOffline refuses.
  return mode != RecordMode_Offline && mode != RecordMode_OfflineAuto;
}

bool KOSQvxOnlineOfflineSwitch::IsOffline() { return !IsOnline(); }

bool KOSQvxOnlineOfflineSwitch::IsOfflineAuto() { return Mode() == RecordMode_OfflineAuto; }

bool KOSQvxOnlineOfflineSwitch::CanSwitchOffline()
{
  const int mode = Mode();
  return mode == RecordMode_Online || mode == RecordMode_Offline || mode == RecordMode_OfflineAuto;
}

bool KOSQvxOnlineOfflineSwitch::IsConnectedToNetwork()
{
  bool connected = false;
  // A failed query counts as connected, so an unknown network state does not hold back a switch.
  return FAILED(HLMSysIsNetworkConnected(connected)) || connected;
}

bool KOSQvxOnlineOfflineSwitch::CanSwitch()
{
  const int mode = Mode();
  if (mode == RecordMode_Online) return true;
  if (mode == RecordMode_Offline || mode == RecordMode_OfflineAuto) {
    // Only a switch from an offline mode needs the network; from online it was allowed above
    // without asking.
    if (IsConnectedToNetwork()) return true;
    TraceOffline("Can't switch because not connected");
    return false;
  }
  KOSUnicodeString number;
  number.BuildFromNum(mode);
  TraceOffline(KOSUnicodeString("Can't switch because of record mode : ") + number);
  return false;
}

bool KOSQvxOnlineOfflineSwitch::IsOfflineWithReport(unsigned char iFlag)
{
  if (!IsOffline()) return false;
  KOSQvxSessionRecordServices::ReportTubeError(static_cast<PLMMaintenanceTubeTubeErrorType>(iFlag ? 3 : 2), "", "");
  return true;
}

int KOSQvxOnlineOfflineSwitch::AddCallbackOnSwitch(KOSEventSubscriber* iSubscriber, KOSSubscriberMethod iMethod,
                                                    void* iData)
{
  return Publisher()->AddCallback(iSubscriber, "KOSQvxOnlineOfflineSwitchOccured", iMethod, iData);
}

void KOSQvxOnlineOfflineSwitch::RemoveCallbackOnSwitch(KOSEventSubscriber* iSubscriber, int iId)
{
  if (KOSQvxOnlineOfflineSwitchCallback* publisher = Publisher()) publisher->RemoveCallback(iSubscriber, iId);
}

HRESULT KOSQvxOnlineOfflineSwitch::CheckSwitchRequest(int iSource, int iTarget)
{
  // The order of the tests decides the answer. For a request from online to offline while already
  // offline, a connected session gets S_FALSE, as the target is tested before the source; without
  // a network CanSwitch fails first and the answer is E_NOTIMPL.
  if (!CanSwitch()) return E_NOTIMPL;
  const int mode = Mode();
  if (mode == iTarget) return S_FALSE;
  if (mode != iSource) return E_FAIL;
  if (!Publisher()) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return E_UNEXPECTED;
  }
  return S_OK;
}

HRESULT KOSQvxOnlineOfflineSwitch::Switch(int, int iTarget)
{
  const HRESULT hr = QvxSessionCoordinatorInstance::InitRecordManager(nullptr, iTarget);
  if (FAILED(hr)) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return hr;
  }
  bool offline = false;
  // Switch does not set the process argument itself: for RecordMode_Offline it expects
  // SetOfflineProcessArgument(true) to have been called before. A mismatch is reported but does
  // not change the result.
  if (FAILED(IsOfflineProcessArgumentSet(offline)) || (iTarget == RecordMode_Offline && !offline))
    __QvxAssertionFailed(__FILE__, __LINE__);
  // The mode is read again, so that S_OK means the target is really in force and not only that
  // InitRecordManager succeeded.
  const int mode = Mode();
  if (KOSQvsXmlTraces::IsActive())
    KOSQvsXmlTraces::GetQvsXmlTracer("KOSQvxOnlineOfflineSwitch", "Info", InfoMessage(), 0, "QVS")
        << KOSUnicodeString("End of switching offline/online.") << EndXmlMessage;
  return mode == iTarget ? S_OK : E_FAIL;
}

void KOSQvxOnlineOfflineSwitch::EmitCallback()
{
  Dispatch(Publisher(), new KOSQvxOnlineOfflineSwitchOccured);
}

bool KOSQvxOnlineOfflineSwitch::IsOfflineInitDone()
{
  // With no switch possible the answer is true whatever the flag says. So offline without a
  // network gives true, offline with a network gives false, and online gives the stored flag.
  if (!CanSwitch()) return true;
  const int mode = Mode();
  if (mode == RecordMode_Offline || mode == RecordMode_OfflineAuto) return false;
  return sOfflineInitDone.load();
}

void KOSQvxOnlineOfflineSwitch::SetOfflineInitHasDone() { sOfflineInitDone.store(true); }

void KOSQvxOnlineOfflineSwitch::AdditionalOfflineInit() { sOfflineInitDone.store(false); }

// Pass 0 to return to the coordinator's mode.
void KOSQvxOnlineOfflineSwitch::SetModeForTest(int iMode) { sModeForTest.store(iMode); }

void KOSQvxOnlineOfflineSwitch::SetOfflineInitDoneForTest(bool iDone) { sOfflineInitDone.store(iDone); }

// ---- the connection adapter

KOSQvxOnlineOfflineConnectionAdapter::KOSQvxOnlineOfflineConnectionAdapter() : _publisher(new KOSEventSubscriber) {}

// Gives back the publisher made in the constructor; each adapter has its own, so its subscribers
// hear only its notifications.
KOSQvxOnlineOfflineConnectionAdapter::~KOSQvxOnlineOfflineConnectionAdapter() { _publisher->Release(); }

int KOSQvxOnlineOfflineConnectionAdapter::AddConnectionCallbackSubcription(KOSEventSubscriber* iSubscriber,
                                                                           KOSSubscriberMethod iMethod, void* iData)
{
  return _publisher->AddCallback(iSubscriber, "KOSQvxOnlineOfflineConnectionNotif", iMethod, iData);
}

HRESULT KOSQvxOnlineOfflineConnectionAdapter::RemoveConnectionCallbackSubcription(KOSEventSubscriber* iSubscriber,
                                                                                  int iId)
{
  _publisher->RemoveCallback(iSubscriber, iId);
  return S_OK;
}

// The three result methods differ only in the value that the notification carries; Dispatch
// releases it.
HRESULT KOSQvxOnlineOfflineConnectionAdapter::ConnectionSuccess()
{
  return _EmitConnectionNotif(new KOSQvxOnlineOfflineConnectionNotif(KOSQvxOnlineOfflineConnection_Success));
}

HRESULT KOSQvxOnlineOfflineConnectionAdapter::ConnectionFailure()
{
  return _EmitConnectionNotif(new KOSQvxOnlineOfflineConnectionNotif(KOSQvxOnlineOfflineConnection_Failure));
}

HRESULT KOSQvxOnlineOfflineConnectionAdapter::OfflineConnectionFailure()
{
  return _EmitConnectionNotif(new KOSQvxOnlineOfflineConnectionNotif(KOSQvxOnlineOfflineConnection_OfflineFailure));
}

HRESULT KOSQvxOnlineOfflineConnectionAdapter::_EmitConnectionNotif(KOSQvxOnlineOfflineConnectionNotif* iNotification)
{
  return Dispatch(_publisher, iNotification);
}
