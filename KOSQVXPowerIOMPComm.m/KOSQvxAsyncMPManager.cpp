/*
 * Runs PLMQL, generic and VVS transactions on helper processes through a single manager. An
 * Execute method checks the platform, then in each attempt reserves and connects a helper with
 * _InitTransaction, binds the caller's notifier and result to it, sends the order and waits for
 * the acknowledgement. Helpers that fail are generally replaced between attempts, and when the
 * attempts run out the platform is disabled until LaunchEnoughProcesses succeeds. The proxies live
 * in the KOSQvxAsyncMPConstants table, whose snapshots carry no references, so code that may
 * remove entries takes its own first.
 */
#include "KOSQvxAsyncMPManager.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "KOSBinary.h"
#include "KOSComponentRegistry.h"
#include "KOSEnv.h"
#include "KOSExitCallback.h"
#include "KOSFatalCheck.h"
#include "KOSFile.h"
#include "KOSFunctionAddress.h"
#include "KOSICommMsg.h"
#include "KOSNuxXmlElement.h"
#include "KOSPlxLogError.h"
#include "KOSProcess.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxPLMQLAsyncCallBackNotifier.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxPowerIOMPOrderMsgs.h"
#include "KOSQvxTimeDump.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSQvxVariables.h"
#include "KOSSysLog.h"
#include "KOSSysTask.h"
#include "KOSVVSTransaction.h"

namespace {

using Appli = KOSQvxAsyncProcessConstants::Appli;
using State = KOSQvxAsyncProcessConstants::State;
using Helpers = std::vector<KOSQvxAsyncProcessImplZOLTA*>;

constexpr int kUserSystem = AsyncTraceLevel_User | AsyncTraceLevel_System;          // 257
constexpr int kUserFunctional = AsyncTraceLevel_User | AsyncTraceLevel_Functional;  // 258
constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;            // 513

KOSQvxAsyncMPManager* gManager = nullptr;  // main thread
bool gExitCallbackRegistered = false;

void Trace(int iLevel, const KOSQvxAsyncMonitorString& iText)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(iLevel, iText, 0);
}
void Warn(const KOSQvxAsyncMonitorString& iText)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(kDevSystem, iText, -1, AsyncTraceNoTransaction, true);
}
void Error(const KOSQvxAsyncMonitorString& iText, int iLevel = kDevSystem)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(iLevel, iText, -1, AsyncTraceNoTransaction, true);
}

// The flag starts as false, so a query that does not fill it in counts as a dead helper.
bool IsAlive(KOSQvxAsyncProcessImplZOLTA* iHelper)
{
  bool alive = false;
  iHelper->IsAlive(alive);
  return alive;
}

// Read once per process.
bool SimulateTST()
{
  static const bool simulate = KOSGetEnv("QVX_TST_SIMULATE_ZOLTA") != nullptr;
  return simulate;
}

// The host monitor program: "QVX_ZIZAZEDUVO_PATH" when it is an absolute
// path to an executable file, else the one beside the library; none: "".
std::string MonitorProgram()
{
  auto executable = [](const std::string& iPath) {
    std::error_code error;
    return !iPath.empty() && iPath[0] == '/' && std::filesystem::is_regular_file(iPath, error) &&
           KOSFileAccess(iPath, X_OK) == 0;
  };
  // An empty setting is treated like an unset one and falls through to the program beside the
  // library.
  if (const char* setting = KOSGetEnv("QVX_ZIZAZEDUVO_PATH"); setting && *setting) {
    if (executable(setting)) return setting;
    KOSPlx::LogError(1, __FILE__, __LINE__, "QVX_MP_MONITOR",
                     "QVX_ZIZAZEDUVO_PATH is not an absolute path to an executable file: the monitor is not started");
    // A bad setting does not fall back to the program beside the library; the empty result makes
    // the constructor skip the launch.
    return "";
  }
  const std::string beside = KOSOwnDirectory() + "/ZIZAzeduvo";
  return executable(beside) ? beside : "";
}

// The order's interface iIID of a message made by class name (a fatal
// check when it cannot be made).
template <class T>
T* MakeOrder(const char* iClass, const KOSIID& iIID)
{
  // The cast from void is valid only if T is the interface that iIID names, so the two must be
  // changed together. The caller owns the reference returned.
  void* made = nullptr;
  KOS_FATAL_CHECK(SUCCEEDED(KOSInstantiateComponent(iClass, iIID, &made)));
  return static_cast<T*>(made);
}

// QueryInterface adds a reference, so the caller releases the returned interface as well as the
// one it passed in.
KOSICommMsg* CommOf(KOSBaseUnknown* iMessage)
{
  void* comm = nullptr;
  KOS_FATAL_CHECK(SUCCEEDED(iMessage->QueryInterface(IID_KOSICommMsg, &comm)));
  return static_cast<KOSICommMsg*>(comm);
}

// The caller's side of a transaction that did not start: the helper lets
// go of it, so an end that its helper might still send finishes nothing.
void Detach(KOSQvxAsyncProcessImplZOLTA* iHelper)
{
  iHelper->SetPLMQLNotifier(nullptr);
  iHelper->SetPLMQLResult(nullptr);
  iHelper->SetVVSNotifier(nullptr);
  iHelper->SetVVSResult(nullptr);
  iHelper->SetVVSTransaction(nullptr);
}

}  // namespace

// --- singleton --------------------------------------------------------------

void KOSQvxAsyncSingletonManager::Init()
{
  // Registers the exit callback once, however often getMPManager is called.
  if (gExitCallbackRegistered) return;
  gExitCallbackRegistered = true;
  hlm::internal::v1::exit_callback(&KOSQvxAsyncSingletonManager::ReleaseAllPointers, 3);
}

// Returns null when no manager exists and asynchronous tasks are not authorized. The authorization
// is tested only while there is no manager. With iLaunch, helpers are started only once the master
// is connected, and a failed launch still returns the manager.
KOSQvxAsyncMPManager* KOSQvxAsyncSingletonManager::getMPManager(bool iLaunch)
{
  Init();
  if (!gManager && KOSQvxVariables::CheckAsyncTasksAreAuthorizedForMP(true)) gManager = new KOSQvxAsyncMPManager;
  if (gManager && iLaunch) {
    KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    if (platform && platform->IsMasterConnected()) gManager->LaunchEnoughProcesses();
  }
  return gManager;
}

bool KOSQvxAsyncSingletonManager::isMPManagerInitialized() { return gManager != nullptr; }

int KOSQvxAsyncSingletonManager::ReleaseAllPointers(int)
{
  KOSQvxAsyncMPManager* manager = gManager;
  // Cleared before the delete, so isMPManagerInitialized reports false while the destructor runs.
  gManager = nullptr;
  delete manager;
  return 0;
}

// --- manager ----------------------------------------------------------------

KOSQvxAsyncMPManager::KOSQvxAsyncMPManager() : _platform(KOSQvxAsyncMPConstants::GetAsyncMPConstants())
{
  KOS_NULL_CHECK(_platform);
  if (_platform->GetHostMonitor()) {
    // Never found through PATH: beside the library or where the setting says.
    const std::string program = MonitorProgram();
    int pid = -1;
    // The monitor is optional: without a program nothing is launched, and the outcome of the
    // launch is not examined. It receives the application id as its argument.
    if (!program.empty()) KOSSysSubmitTask({program, _platform->GetZOLTAAppId()}, pid, 0);
  }
}

// Helpers leave the bus while the table still holds its references; deleting the state releases
// them. The order cannot be swapped, since the snapshot's pointers depend on those references.
KOSQvxAsyncMPManager::~KOSQvxAsyncMPManager()
{
  Helpers all;
  _platform->RetrieveAllProcess(all);
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->IPCUnRegister();
  KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
}

void KOSQvxAsyncMPManager::_SetPlatformOK(bool iOk)
{
  // Transactions are refused while this is 0.
  _enabled = iOk ? 1 : 0;
  if (!iOk) Error(KOSQvxAsyncMonitorString("Asynchronous Platform has been deactivated"), kUserSystem);
}

// Starts the missing helpers and sets the enabled flag from the outcome. It is the way back after
// a failure has disabled the platform.
HRESULT KOSQvxAsyncMPManager::LaunchEnoughProcesses()
{
  KOSPlx::LogError(0, __FILE__, __LINE__, "QVX_MP_001", "Impact KOSQvxAsyncMPManager::LaunchEnoughProcesses");
  HRESULT hr;
  if (KOSQvxVariables::IsFullAsyncConnection()) {
    // One at a time: each connected helper starts the next.
    hr = _platform->LaunchProcessIfNeeded();
  } else {
    // With 3 wanted and 1 in the table, 2 are requested. The difference is zero or negative when
    // the table already holds enough.
    const int missing =
        static_cast<int>(_platform->GetNumberOfProcessesToStart()) - _platform->GetNumberOfProcesses();
    hr = _platform->LaunchProcess(missing, true);
  }
  if (FAILED(hr)) {
    Error(KOSQvxAsyncMonitorString("Disable Asynchronous Functionnality... Backbone error"));
    _SetPlatformOK(false);
  } else {
    _enabled = 1;
  }
  return hr;
}

// More than a query: the check can replace dead helpers or shut the platform down. A passed check
// does not itself set the flag, so a platform disabled earlier is not enabled by asking.
bool KOSQvxAsyncMPManager::IsPlatformOK()
{
  MakeSureOfPlatformIntegrity(true);
  return _enabled != 0;
}

// Works in stages: a helper in State_Error fails the platform, dead ones are replaced, the
// resulting set must be alive, and none may be in State_Kill. Failure ends the helpers, empties
// the table and disables the platform. With iQuick the final liveness test is made once per helper
// instead of being repeated.
HRESULT KOSQvxAsyncMPManager::MakeSureOfPlatformIntegrity(bool iQuick)
{
  auto fail = [this] {
    _SetPlatformOK(false);
    Helpers all;
    _platform->RetrieveAllProcess(all);
    // References are taken on the whole snapshot before the first End, so the pointers stay valid
    // whatever ending a helper does to the table.
    for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->AddRef();
    for (KOSQvxAsyncProcessImplZOLTA* helper : all) {
      helper->End();
      helper->Release();
    }
    _platform->RemoveAllTasks();
    return E_FAIL;
  };
  Helpers all;
  _platform->RetrieveAllProcess(all);
  for (KOSQvxAsyncProcessImplZOLTA* helper : all)
    if (helper->GetOperationState() == State::State_Error) return fail();

  // Ids are collected before anything is replaced, because replacing a helper can invalidate the
  // bare pointers in the snapshot.
  std::vector<int> dead;
  for (KOSQvxAsyncProcessImplZOLTA* helper : all)
    if (!IsAlive(helper) || helper->IsMarkAsDead()) dead.push_back(helper->GetCurrentTransactionId());
  for (int id : dead) {
    // A dead helper is reaped and leaves the bus before it goes: its
    // registration is shared with the others.
    if (KOSQvxAsyncProcessImplZOLTA* helper = _platform->GetTask(id)) {
      helper->MarkAsDead();
      helper->Wait();
      helper->IPCUnRegister();
      helper->Release();
    }
    if (FAILED(_platform->RemoveProcessAndLaunchAgain(id, false, iQuick))) return fail();
  }

  // Taken again because the replacements above have changed the table.
  _platform->RetrieveAllProcess(all);
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) {
    bool alive = IsAlive(helper);
    // Gives a helper up to 66 further tests 15 ms apart, about one second, before it is declared
    // dead.
    for (int test = 1; !alive && !iQuick && test < 67; ++test) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      alive = IsAlive(helper);
    }
    if (!alive) {
      KOSSysLogAbend("A sub-process is dead, async platform is broken");
      return fail();
    }
  }
  for (KOSQvxAsyncProcessImplZOLTA* helper : all)
    if (helper->GetOperationState() == State::State_Kill) return fail();
  return S_OK;
}

// Pumps bus messages until some helper reaches State_Init, in two bounded phases. The first waits
// for at least one helper to get past starting, the second for one to be ready. Running out of
// rounds in either phase ends the helpers still initializing and disables the platform.
HRESULT KOSQvxAsyncMPManager::IPCWaitForReadyProcess()
{
  Helpers all;
  _platform->RetrieveAllProcess(all);
  // These references keep the proxies valid through RemoveAllTasks below, until the final loop
  // releases them.
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->AddRef();
  auto starting = [](KOSQvxAsyncProcessImplZOLTA* iHelper) {
    // A helper in State_WaitForConnect may still be initializing but no longer counts as starting,
    // so it lets the second phase begin.
    return iHelper->IsInitializing() && iHelper->GetOperationState() != State::State_WaitForConnect;
  };
  bool ready = false;
  // Stays true for an empty table. Both loops then do nothing, and the method takes the time-out
  // path at once.
  bool allStarting = true;
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) {
    if (helper->GetOperationState() == State::State_Init) ready = true;
    if (!starting(helper)) allStarting = false;
  }
  HRESULT hr = E_FAIL;
  bool timedOut = false;
  for (int round = 0; round < 20 && allStarting; ++round)
    for (std::size_t i = 0; i < all.size() && allStarting; ++i) {
      all[i]->IPCWaitForMessage(false);
      // A single helper past its start clears the flag and stops both loops.
      allStarting = starting(all[i]);
    }
  if (allStarting) {
    timedOut = true;
  } else {
    int round = 0;
    for (; round < 150; ++round) {
      // Tested at the top of the round, so a helper that was ready on entry succeeds without any
      // further wait.
      if (ready) {
        hr = S_OK;
        break;
      }
      bool noneStarting = true;
      for (std::size_t i = 0; i < all.size() && !ready; ++i) {
        if (all[i]->IsInitializing()) {
          noneStarting = false;
          all[i]->IPCWaitForMessage(false);
        }
        ready = all[i]->GetOperationState() == State::State_Init;
        // A ready helper must not be mistaken for the case below, where nothing is left to wait
        // for.
        if (ready) noneStarting = false;
      }
      // Every helper has finished initializing, yet none is free, so more waiting for a start is
      // pointless. This fails the call but, unlike a time-out, leaves the table and the enabled
      // flag alone.
      if (noneStarting && !ready) {
        Warn(KOSQvxAsyncMonitorString("No process is initializing"));
        hr = E_FAIL;
        break;
      }
    }
    if (round == 150) timedOut = !ready;
    // A helper that became ready in the last round is not seen by the test at the top of the loop,
    // so it is accepted here.
    if (round == 150 && ready) hr = S_OK;
  }
  if (timedOut) {
    Error(KOSQvxAsyncMonitorString("Wait too long for processes connection, kill all initializing processes... "));
    for (KOSQvxAsyncProcessImplZOLTA* helper : all)
      if (helper->IsInitializing()) helper->End();
    // Empties the whole table, including helpers that were not initializing and were not ended
    // just above.
    _platform->RemoveAllTasks();
    _SetPlatformOK(false);
    hr = E_FAIL;
  }
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->Release();
  return hr;
}

// Obtains a helper for one transaction and hands out its id, which stays -1 on failure. The
// reference from ReserveProcess is released here, so callers look the helper up again with
// GetTask.
HRESULT KOSQvxAsyncMPManager::_InitTransaction(Appli iAppli, int& oTransactionId)
{
  oTransactionId = -1;
  if (KOSQvxVariables::IsFullAsyncConnection() && FAILED(IPCWaitForReadyProcess())) return E_FAIL;
  if (FAILED(MakeSureOfPlatformIntegrity(true))) return E_FAIL;
  KOSQvxAsyncProcessImplZOLTA* helper = _platform->ReserveProcess();
  if (!helper) {
    Error(KOSQvxAsyncMonitorString("No Process can be used for this transaction"));
    // Once more after one bus wait: an end message may free a helper.
    Helpers all;
    _platform->RetrieveAllProcess(all);
    // Handles at most one round of bus traffic, through the first helper, before the second and
    // last try.
    if (!all.empty()) all.front()->IPCWaitForMessage(false);
    helper = _platform->ReserveProcess();
    if (!helper) {
      Error(KOSQvxAsyncMonitorString("No Free Process even after OnIdle event : abort async Transaction"));
      return E_FAIL;
    }
  }
  int id = -1;
  HRESULT hr = helper->IPCSendConnectionParameter(iAppli, false, id);
  // The wait follows S_OK alone. Another success code skips it and still counts as connected,
  // since the test below looks for failures.
  if (hr == S_OK) hr = helper->IPCWaitForConnection();
  if (FAILED(hr)) {
    // A helper that did not take its connection is no use for the order:
    // it is replaced and no transaction id is handed out.
    Error(KOSQvxAsyncMonitorString("The process could not be connected for the transaction ") + id);
    helper->Release();
    _platform->RemoveProcessAndLaunchAgain(id, true, false);
    return E_FAIL;
  }
  helper->Release();
  oTransactionId = id;
  return S_OK;
}

// Waits for the helper's answer to the order, up to the current time-out. Success moves the helper
// to State_Treating. Otherwise the caller's objects are detached, the helper is replaced and the
// time-out is raised, so the next attempt waits longer.
HRESULT KOSQvxAsyncMPManager::_WaitForOrderAck(KOSICommMsg* iOrder, int iTransactionId, const char* iAckTrace)
{
  KOSQvxAsyncProcessImplZOLTA* helper = _platform->GetTask(iTransactionId);
  KOS_NULL_CHECK(helper);
  helper->SetOperationState(State::State_BeginTransaction);
  KOSICommMsg* answer = nullptr;
  const HRESULT hr = helper->IPCGetRequestAnswer(iOrder, &answer, _platform->GetTimeOutTime(), true);
  // A successful call without an answer counts as no acknowledgement. The answer's content is not
  // read; its arrival is what matters.
  if (SUCCEEDED(hr) && answer) {
    answer->Release();
    Trace(kDevSystem, KOSQvxAsyncMonitorString(iAckTrace));
    helper->SetOperationState(State::State_Treating);
    helper->Release();
    return S_OK;
  }
  if (answer) answer->Release();
  Warn(KOSQvxAsyncMonitorString("No Transaction Ack Msg Received !"));
  // Done before the helper is replaced, so the caller's notifier and result are no longer bound to
  // it and can be bound to another helper in the next attempt.
  Detach(helper);
  helper->Release();
  _platform->RemoveProcessAndLaunchAgain(iTransactionId, true, false);
  _platform->IncreaseTimeOut();
  _platform->SetTimeOutMark(1);
  return E_FAIL;
}

// Sends one PLMQL query, trying up to _attempts times. S_OK means a helper has acknowledged the
// order, not that the query is complete. The result object is handed out before any check, so
// after a failure the caller still holds one, finished with false and with transaction id -1.
HRESULT KOSQvxAsyncMPManager::ExecuteAsyncPLMQLTransaction(KOSUnicodeString& iQuery,
                                                           KOSQvxPLMQLAsyncCallBackNotifier* iNotifier,
                                                           KOSIQvxAsyncResult** oResult)
{
  if (KOSQvsXmlTraces::IsActive().load())
    KOSQvsXmlTraces::GetQvsInfoXmlTracer(KOSUnicodeString("Stream"), KOSUnicodeString("QRW"))
        << KOSUnicodeString("KOSQvxAsyncMPManager::ExecuteAsyncPLMQLTransaction - start to stream PLMQL request to "
                            "async process (KOSAsyncProcess).")
        << EndXmlMessage;
  KOS_NULL_CHECK(iNotifier);
  KOS_NULL_CHECK(oResult);
  auto* result = new KOSQvxPLMQLAsyncResult(-1);
  *oResult = result;
  if (!_enabled) Error(KOSQvxAsyncMonitorString("Execute Async PLMQL called but functionnality disabled !"));
  if (FAILED(MakeSureOfPlatformIntegrity(true))) {
    Error(KOSQvxAsyncMonitorString("Platform is not in good state, do not execute task"));
    result->FinishTransaction(false);
    return E_FAIL;
  }
  // Needed besides the check above, because a sound table does not mean that the platform is
  // enabled.
  if (!_enabled) {
    result->FinishTransaction(false);
    return E_FAIL;
  }
  HRESULT last = E_FAIL;
  for (int attempt = 0; attempt < _attempts; ++attempt) {
    int id = -1;
    last = _InitTransaction(Appli::Appli_PLMQL, id);
    // A failed start uses up one attempt; _InitTransaction has already dealt with its helper.
    if (FAILED(last)) continue;
    KOSQvxAsyncProcessImplZOLTA* helper = _platform->GetTask(id);
    if (!helper) {
      Warn(KOSQvxAsyncMonitorString("Abort Transaction : No process corresponding to the transaction id = ") + id);
      Error(KOSQvxAsyncMonitorString("Send XML Query ") + "FAIL");
      last = E_FAIL;
      continue;
    }
    Trace(kUserSystem, KOSQvxAsyncMonitorString("Begin a new PLMQL transaction with TR ID=") + id);
    const unsigned char queryType = iNotifier->GetQueryType();
    // Bound before the order is sent, so an answer that comes quickly finds its notifier and
    // result in place.
    helper->SetPLMQLNotifier(iNotifier);
    helper->SetPLMQLResult(result);
    helper->SetQuery(iQuery);
    helper->SetQueryType(queryType);
    Trace(kDevSystem, KOSQvxAsyncMonitorString("Send PLMQL XML query"));
    auto* order = MakeOrder<KOSIQvxPowerIOMPPLMQLTransactionMsg>("KOSQvxPowerIOMPPLMQLTransactionMsg",
                                                                 IID_KOSIQvxPowerIOMPPLMQLTransactionMsg);
    order->SetTransactionId(id);
    order->SetXMLFilter(iQuery);
    order->SetQueryType(queryType);
    KOSICommMsg* message = CommOf(order);
    if (FAILED(helper->IPCSend(message))) {
      Detach(helper);
      // A failed send is taken as trouble beyond this one helper: every helper is replaced before
      // the next attempt.
      KillAllProcessesAndLaunchAgain();
      last = E_FAIL;
    } else {
      last = _WaitForOrderAck(message, id, "Transaction Ack Msg Received");
      // The result keeps the id -1 until the acknowledgement, so it does not carry the id of an
      // abandoned attempt.
      if (SUCCEEDED(last)) result->SetTransactionId(id);
    }
    Trace(kDevSystem, KOSQvxAsyncMonitorString("Send XML Query ") + (SUCCEEDED(last) ? "SUCCESS" : "FAIL"));
    // Message and order are two interfaces of one object, each with its own reference to give
    // back.
    message->Release();
    order->Release();
    helper->Release();
    if (SUCCEEDED(last)) return S_OK;
  }
  _SetPlatformOK(false);
  // Finishes the result as failed, since no helper is left to do so.
  result->FinishTransaction(false);
  return E_FAIL;
}

// Follows the PLMQL path with an order built by the caller. The same message serves every attempt
// and gets a new transaction id each time; its original reference stays with the caller.
HRESULT KOSQvxAsyncMPManager::ExecuteAsyncGenericTransaction(KOSIQvxPowerIOMPGenericTransactionMsg* iMessage,
                                                             KOSQvxPLMQLAsyncCallBackNotifier* iNotifier,
                                                             KOSIQvxAsyncResult*& oResult)
{
  KOS_NULL_CHECK(iNotifier);
  KOS_NULL_CHECK(iMessage);
  auto* result = new KOSQvxPLMQLAsyncResult(-1);
  oResult = result;
  if (!_enabled) Error(KOSQvxAsyncMonitorString("Execute Async generic query called but functionnality disabled !"));
  if (FAILED(MakeSureOfPlatformIntegrity(true))) {
    Error(KOSQvxAsyncMonitorString("Platform is not in good state, do not execute generic task"));
    result->FinishTransaction(false);
    return E_FAIL;
  }
  if (!_enabled) {
    result->FinishTransaction(false);
    return E_FAIL;
  }
  HRESULT last = E_FAIL;
  for (int attempt = 0; attempt < _attempts; ++attempt) {
    int id = -1;
    KOSQvxAsyncProcessImplZOLTA* helper = nullptr;
    if (SUCCEEDED(_InitTransaction(Appli::Appli_GENERIC, id))) helper = _platform->GetTask(id);
    if (!helper) {
      // After a failed _InitTransaction the id traced here is -1.
      Warn(KOSQvxAsyncMonitorString("Abort Transaction : No process corresponding to the transaction id = ") + id);
      last = E_FAIL;
      continue;
    }
    helper->SetPLMQLNotifier(iNotifier);
    helper->SetPLMQLResult(result);
    helper->SetGenericTransactionMsg(iMessage);
    Trace(kDevSystem, KOSQvxAsyncMonitorString("Send Generic PLMQL query"));
    iMessage->SetTransactionId(id);
    KOSICommMsg* message = CommOf(iMessage);
    if (FAILED(helper->IPCSend(message))) {
      Detach(helper);
      // Detach does not cover the generic message, so it is cleared separately.
      helper->SetGenericTransactionMsg(nullptr);
      KillAllProcessesAndLaunchAgain();
      last = E_FAIL;
    } else {
      last = _WaitForOrderAck(message, id, "GENERIC PLMQL Transaction Ack Msg Received");
      if (SUCCEEDED(last)) result->SetTransactionId(id);
    }
    Trace(kDevSystem, KOSQvxAsyncMonitorString(SUCCEEDED(last) ? "Send Generic Query SUCCESS" : "Send Generic Query FAIL"));
    message->Release();
    helper->Release();
    if (SUCCEEDED(last)) return S_OK;
  }
  _SetPlatformOK(false);
  result->FinishTransaction(false);
  return E_FAIL;
}

// Sends pairs of source and target URLs with the transaction's parameters to a helper. It differs
// from the query methods on failure: the result is left unfinished for the caller, and the code of
// the last attempt is returned.
HRESULT KOSQvxAsyncMPManager::ExecuteAsyncVVSTransaction(const KOSPlxArray<KOSVVSUrl>& iSources,
                                                         const KOSPlxArray<KOSVVSUrl>& iTargets,
                                                         KOSUnicodeString& iCachePath,
                                                         KOSVVSTransaction* iVVSTransaction,
                                                         KOSQvxVVSAsyncCallBackNotifier* iNotifier, KOSUuid& iContext,
                                                         int& oTransactionId, bool iOnlyCheckOut,
                                                         KOSIQvxAsyncResult** oResult)
{
  if (iSources.Size() != iTargets.Size()) return E_FAIL;
  // S_FALSE passes a SUCCEEDED test, yet nothing was sent and neither oResult nor oTransactionId
  // was written. The size mismatch above also returns before a result exists.
  if (iSources.Size() == 0) return S_FALSE;
  KOS_NULL_CHECK(iNotifier);
  KOS_NULL_CHECK(oResult);
  auto* result = new KOSQvxVVSAsyncResult(iContext, -1);
  *oResult = result;
  if (!_enabled) Error(KOSQvxAsyncMonitorString("Calling Async VVS transaction but functionnality disabled !"));
  // The caller finishes a result that could not start.
  if (FAILED(MakeSureOfPlatformIntegrity(true))) {
    Error(KOSQvxAsyncMonitorString("Platform is not in good state, do not execute task"));
    return E_FAIL;
  }
  if (!_enabled) return E_FAIL;
  HRESULT last = E_FAIL;
  for (int attempt = 0; attempt < _attempts; ++attempt) {
    int id = -1;
    KOSQvxAsyncProcessImplZOLTA* helper = nullptr;
    if (SUCCEEDED(_InitTransaction(Appli::Appli_VVS, id))) helper = _platform->GetTask(id);
    if (!helper) {
      Warn(KOSQvxAsyncMonitorString("Abort Transaction : No process corresponding to the transaction id = ") + id);
      Error(KOSQvxAsyncMonitorString("Send Urls ") + "FAILED");
      last = E_FAIL;
      _platform->SetTimeOutMark(1);
      continue;
    }
    helper->SetVVSTransaction(iVVSTransaction);
    helper->SetOnlyCheckOut(iOnlyCheckOut);
    helper->SetVVSNotifier(iNotifier);
    helper->SetVVSResult(result);
    Trace(kUserSystem, KOSQvxAsyncMonitorString("Begin a new VVS transaction with TR ID=") + id);
    Trace(kDevSystem, KOSQvxAsyncMonitorString("Send list Urls"));
    auto* order = MakeOrder<KOSIQvxPowerIOMPListUrlsMsg>("KOSQvxPowerIOMPListUrlsMsg", IID_KOSIQvxPowerIOMPListUrlsMsg);
    order->SetTransactionId(id);
    order->SetCachePath(iCachePath);
    order->SetIsOnlyCheckOut(iOnlyCheckOut ? 1 : 0);
    // These arrays count from 1, while the parameters below count from 0. The size check at the
    // top makes the index valid for both arrays.
    for (int i = 1; i <= iSources.Size(); ++i) KOS_FATAL_CHECK(SUCCEEDED(order->SetUrls(iSources[i], iTargets[i])));
    if (iVVSTransaction)
      for (int i = 0; i < iVVSTransaction->GetParameterCount(); ++i) {
        KOSUnicodeString name, value;
        iVVSTransaction->GetParameter(i, name, value);
        order->PushVVSTransactionParam(name, value);
      }
    KOSICommMsg* message = CommOf(order);
    HRESULT sent;
    {
      // The inner block ends this object's life right after the send, so it does not span the wait
      // for the acknowledgement.
      KOSQvxTimeDump dump(KOSUnicodeString("L6I Sending VVS urls to backbone"));
      sent = helper->IPCSend(message);
    }
    if (FAILED(sent)) {
      // Here the other helpers are left running, unlike after a failed send of a query.
      Detach(helper);
      last = sent;
    } else {
      last = _WaitForOrderAck(message, id, "Transaction Ack Msg Received");
      if (SUCCEEDED(last)) {
        result->SetTransactionId(id);
        // Written after an acknowledgement only, so the caller's variable is unchanged when every
        // attempt fails.
        oTransactionId = id;
      }
    }
    Trace(kDevSystem, KOSQvxAsyncMonitorString("Send Urls ") + (SUCCEEDED(last) ? "SUCCEEDED" : "FAILED"));
    _platform->SetTimeOutMark(1);
    message->Release();
    order->Release();
    helper->Release();
    if (SUCCEEDED(last)) return S_OK;
  }
  _SetPlatformOK(false);
  return last;
}

// Cancels by replacing the helper that runs the transaction. S_FALSE means there was nothing to
// abort, because the platform is disabled or the id is unknown. A helper already back in
// State_Init is left running.
HRESULT KOSQvxAsyncMPManager::AbortAsyncTransaction(int iTransactionId)
{
  if (!_enabled) {
    Error(KOSQvxAsyncMonitorString("Abort Transaction : not initialized , nothing to abort"));
    return S_FALSE;
  }
  KOSQvxAsyncProcessImplZOLTA* helper = _platform->GetTask(iTransactionId);
  if (!helper) {
    Error(KOSQvxAsyncMonitorString("Abort Transaction : No process corresponding to the transaction id = ") +
          iTransactionId);
    return S_FALSE;
  }
  Warn(KOSQvxAsyncMonitorString("Try to Abort Transaction"));
  if (helper->GetOperationState() == State::State_Init) {
    Warn(KOSQvxAsyncMonitorString("No Need to kill process : not in transaction mode ! "));
    helper->Release();
    return S_OK;
  }
  Warn(KOSQvxAsyncMonitorString("Kill async Process & Launch an other one !"));
  // Set before the removal, so the helper is already marked as canceled while it is taken down.
  helper->SetOperationState(State::State_HasBeenCanceled);
  if (FAILED(_platform->RemoveProcessAndLaunchAgain(iTransactionId, true, !KOSQvxVariables::IsFullAsyncConnection()))) {
    // Without a replacement the notifiers are dropped, and the method still reports the
    // transaction as canceled. The helper is valid here even if the table let it go, thanks to the
    // reference from GetTask.
    helper->SetPLMQLNotifier(nullptr);
    helper->SetVVSNotifier(nullptr);
  }
  helper->Release();
  _platform->SetTimeOutMark(1);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kUserFunctional, KOSQvxAsyncMonitorString("Transaction correctly canceled"),
                                               0);
  return S_OK;
}

HRESULT KOSQvxAsyncMPManager::ConnectAuxilliaryProcess(const KOSBinary* iConnection, const char* iRepository,
                                                       const char* iCookieUrl, const char* iCookieContent)
{
  if (FAILED(MakeSureOfPlatformIntegrity(true))) {
    Error(KOSQvxAsyncMonitorString("Platform is not in good state, do not connect to auxiliary task"));
    return E_FAIL;
  }
  // Searching backwards from position 0 makes this a prefix test: "TST01" matches, "MYTST" does
  // not. Such repositories are skipped unless the simulation variable is set. A null repository
  // passes this line and meets the check below.
  if (iRepository && std::string(iRepository).rfind("TST", 0) == 0 && !SimulateTST()) return S_FALSE;
  KOS_NULL_CHECK(iConnection);
  KOS_NULL_CHECK(iRepository);
  KOS_NULL_CHECK(iCookieUrl);
  KOS_NULL_CHECK(iCookieContent);
  // Stored before the loop, so the platform has the parameters even when no current helper can be
  // connected yet.
  _platform->SetConnectionParameters(*iConnection, iRepository, iCookieUrl, iCookieContent);
  Helpers all;
  _platform->RetrieveAllProcess(all);
  // Connecting handles messages that may change the table, so the snapshot needs its own
  // references.
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->AddRef();
  // Remains S_OK when no helper needed a connection. New, initializing and already connected
  // helpers are passed over.
  HRESULT hr = S_OK;
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) {
    if (helper->GetOperationState() == State::State_New) {
      Warn(KOSQvxAsyncMonitorString("Process is not in expected State. Current State is ") +
           static_cast<int>(helper->GetOperationState()));
    } else if (!helper->IsInitializing() && !helper->IsConnected()) {
      int id = -1;
      hr = helper->IPCSendConnectionParameter(Appli::Appli_None, true, id);
      // Outside the simulation the method returns once the parameters are sent, without waiting
      // for the helper to connect.
      if (SimulateTST()) hr = helper->IPCWaitForConnection();
    }
    helper->Release();
  }
  return hr;
}

// Ends the live helpers but does not itself empty the table or clear the enabled flag. The
// argument is ignored, and a disabled platform returns S_FALSE.
HRESULT KOSQvxAsyncMPManager::DisconnectAuxilliaryProcess(const char*)
{
  if (!_enabled) return S_FALSE;
  Warn(KOSQvxAsyncMonitorString("Disconnect async platform"));
  Helpers all;
  _platform->RetrieveAllProcess(all);
  for (KOSQvxAsyncProcessImplZOLTA* helper : all)
    if (IsAlive(helper) && !helper->IsMarkAsDead()) helper->End();
  return S_OK;
}

// Goes by ids gathered beforehand, because the table changes with each replacement. One failure
// does not stop the loop: the rest are still replaced, and E_FAIL is returned at the end.
HRESULT KOSQvxAsyncMPManager::KillAllProcessesAndLaunchAgain() const
{
  Helpers all;
  _platform->RetrieveAllProcess(all);
  std::vector<int> ids;
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) ids.push_back(helper->GetCurrentTransactionId());
  HRESULT hr = S_OK;
  for (int id : ids)
    if (FAILED(_platform->RemoveProcessAndLaunchAgain(id, true, false))) hr = E_FAIL;
  return hr;
}
