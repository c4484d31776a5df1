/*
 * Drives a helper process from the host side: reserves CPU, puts receivers on the message bus,
 * spawns the helper, sends it the connection parameters and later ends it. Begin covers the steps
 * from the reservation to the helper's first answer and takes the receivers off again if a later
 * step fails; End asks for the kill, drains the last messages, unregisters and reaps. The waits
 * are loops that run the bus briefly, then look again at the operation state, _connected or
 * _markedDead. Process-wide counters decide when a reservation is reused and when shared handlers
 * leave the bus.
 */
#include "KOSQvxAsyncProcessImplZOLTA.h"

#include <atomic>
#include <chrono>

#include "HLMSysCPUResourceManager.h"
#include "KOSBusErrors.h"
#include "KOSCommunicatorFactory.h"
#include "KOSComponentRegistry.h"
#include "KOSFatalCheck.h"
#include "KOSFunctionAddress.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIQvxAsyncAccess.h"
#include "KOSIMessageReceiver.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxPLMQLAsyncCallBackNotifier.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSQvxPowerIOMPErrorMsgHandler.h"
#include "KOSQvxPowerIOMPOrderMsgs.h"
#include "KOSQvxPowerIOMPDeathMsgHandler.h"
#include "KOSQvxPowerIOMPZoltaMsgHandler.h"
#include "KOSQvxTimeDump.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVariables.h"
#include "KOSSysTask.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

constexpr int kUserSystem = AsyncTraceLevel_User | AsyncTraceLevel_System;        // 257
constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;          // 513
constexpr int kDevDebug = AsyncTraceLevel_Dev | AsyncTraceLevel_Debug;            // 520
constexpr int kSystemVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_System;  // 1025
constexpr int kCommVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_Comm;      // 1028

// Message classes that IPCRegister ties to the host's name with one and the same reports receiver.
// A report class missing from this list gets no handler there.
const char* const kReportClasses[] = {
    "KOSQvxPowerIOMPInstanciateAckMsg", "KOSQvxPowerIOMPProcessIsConnectedMsg", "KOSQvxPowerIOMPEndTransactionMsg",
    "KOSQvxPowerIOMPUpdateNotifyMsg",   "KOSQvxPowerIOMPTestTransactionMsg",    "KOSPLMQLAsyncResultMsg",
    "KOSPLMQLAsyncResultMsgList"};

class QuietReceiver : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg*) override { return S_OK; }

 protected:
  ~QuietReceiver() override = default;
};
KOSIMessageReceiver* MakeQuiet() { return new QuietReceiver; }
KOSIMessageReceiver* MakeReports() { return new KOSQvxPowerIOMPZoltaMsgHandler; }
KOSIMessageReceiver* MakeDeath() { return new KOSQvxPowerIOMPDeathMsgHandler; }
KOSIMessageReceiver* MakeErrors() { return new KOSQvxPowerIOMPErrorMsgHandler; }

// The makers are read at each IPCRegister, so a change through SetReceiverMakers affects later
// registrations and leaves receivers already on the bus as they are.
std::atomic<KOSQvxAsyncProcessImplZOLTA::ReceiverMaker> gReportsMaker{&MakeReports};
std::atomic<KOSQvxAsyncProcessImplZOLTA::ReceiverMaker> gDeathMaker{&MakeDeath};
std::atomic<KOSQvxAsyncProcessImplZOLTA::ReceiverMaker> gErrorsMaker{&MakeErrors};

KOSRegisterInterface<KOSIQvxAsyncAccess> sAsyncAccess(IID_KOSIQvxAsyncAccess, "KOSIQvxAsyncAccess");

// Process-wide counters; main thread only.
int gRunningHelpers = 0;
// Goes up with each successful reservation and never down here. The surplus over gRunningHelpers
// is what ended helpers have left for the next ones.
int gReservations = 0;
// Number of objects now sharing the common handlers. It stays untouched when the platform has a
// private backbone, as each object then registers its own receivers.
int gRegistrations = 0;  // _numberOfRegisterBackboneTimes

// For calls whose failure leaves nothing sensible to go on with: it ends in the fatal check and
// names the call. Failures that a caller can handle are returned as HRESULT instead.
void Must(HRESULT iCode, const char* iCall)
{
  if (FAILED(iCode)) KOSFatalCheckFailed(iCall, __FILE__, __LINE__);
}

// The null check is made here once, so callers use the result without testing it.
KOSQvxAsyncMPConstants* Platform()
{
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  return platform;
}

// Whole seconds, cut and not rounded: 1.9 s gives 1. A limit compared with this value times 1000
// is therefore noticed up to a second late. The steady clock keeps the waits right when the system
// time is changed.
long long SecondsSince(std::chrono::steady_clock::time_point iStart)
{
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - iStart).count();
}

// The time a helper is given to end by itself after its kill file, and
// again after SIGTERM, before it is made to end.
unsigned int GracePeriodMs() { return 2 * Platform()->GetWatchKosWaitingTime() + Platform()->GetWaitingTime(); }

}  // namespace

// A null maker puts the default one back, so the stored pointers are never null and IPCRegister
// can call them without a test.
void KOSQvxAsyncProcessImplZOLTA::SetReceiverMakers(ReceiverMaker iReports, ReceiverMaker iDeath,
                                                   ReceiverMaker iErrors)
{
  gReportsMaker = iReports ? iReports : &MakeReports;
  gDeathMaker = iDeath ? iDeath : &MakeDeath;
  gErrorsMaker = iErrors ? iErrors : &MakeErrors;
}

int KOSQvxAsyncProcessImplZOLTA::RunningHelpers() { return gRunningHelpers; }
int KOSQvxAsyncProcessImplZOLTA::RegistrationCount() { return gRegistrations; }

KOSQvxAsyncProcessImplZOLTA::KOSQvxAsyncProcessImplZOLTA(int iTransactionId, const std::string& iName)
    : KOSQvxAsyncProcess(iTransactionId, iName)
{
}

KOSQvxAsyncProcessImplZOLTA::~KOSQvxAsyncProcessImplZOLTA()
{
  if (_vvsNotifier) _vvsNotifier->Release();
  if (_vvsResult) _vvsResult->Release();
  if (_plmqlNotifier) _plmqlNotifier->Release();
  if (_plmqlResult) _plmqlResult->Release();
  if (_listUrlsAckReceiver) _listUrlsAckReceiver->Release();
  if (_errorReceiver) _errorReceiver->Release();
}

void KOSQvxAsyncProcessImplZOLTA::SetVVSNotifier(KOSQvxVVSAsyncCallBackNotifier* iNotifier)
{
  // The new reference is taken before the old one is dropped: setting the notifier already held
  // would otherwise release it, perhaps for the last time, before it is kept again.
  if (iNotifier) iNotifier->AddRef();
  if (_vvsNotifier) _vvsNotifier->Release();
  _vvsNotifier = iNotifier;
}

namespace {
template <class T>
void Hold(T*& ioHeld, T* iNew)
{
  // AddRef comes before Release for the same reason as in SetVVSNotifier: both pointers may name
  // one object. A null iNew just lets go of the held one.
  if (iNew) iNew->AddRef();
  if (ioHeld) ioHeld->Release();
  ioHeld = iNew;
}
}  // namespace

void KOSQvxAsyncProcessImplZOLTA::SetPLMQLNotifier(KOSQvxPLMQLAsyncCallBackNotifier* iNotifier)
{
  Hold(_plmqlNotifier, iNotifier);
}
void KOSQvxAsyncProcessImplZOLTA::SetPLMQLResult(KOSQvxPLMQLAsyncResult* iResult) { Hold(_plmqlResult, iResult); }
void KOSQvxAsyncProcessImplZOLTA::SetVVSResult(KOSQvxVVSAsyncResult* iResult) { Hold(_vvsResult, iResult); }

// The new id also becomes the current one, which Spawn puts in place of "$TRANSACTION_ID". Call
// this before Spawn if the helper's command line has to carry the new id.
int KOSQvxAsyncProcessImplZOLTA::AssignNewTransactionID()
{
  const int id = Platform()->GenerateNewTransactionID();
  SetCurrentTransactionId(id);
  return id;
}

// A pid of 0 or less means that nothing was spawned and counts as not alive. The return code is
// S_OK either way, so callers must read oAlive.
HRESULT KOSQvxAsyncProcessImplZOLTA::IsAlive(bool& oAlive) const
{
  oAlive = GetPID() > 0 && KOSQvxSysIsChildProcessAlive(GetPID()) != 0;
  return S_OK;
}

HRESULT KOSQvxAsyncProcessImplZOLTA::IPCSendCustom(KOSICommMsg* iMessage)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kCommVerbose, KOSQvxAsyncMonitorString("Sending the message to : ") + GetAppId().c_str(), 0);
  KOS_NULL_CHECK(_communicator);
  // Once a helper is spawned, only that process may be the one behind its
  // name: any other process of the user could have declared it first.
  if (GetPID() > 0) return _communicator->SendToPeer(GetAppId().c_str(), GetPID(), iMessage);
  return _communicator->Send(GetAppId().c_str(), iMessage);
}

// The bus is open and the receivers are registered before the spawn, so that the helper's first
// message finds a handler. With a full asynchronous connection and iConnect false, the call
// returns S_OK without waiting for the helper; in the other cases it stays until the answer comes
// or the time is up.
HRESULT KOSQvxAsyncProcessImplZOLTA::Begin(const std::vector<std::string>& iArguments, bool iConnect)
{
  _asyncConnection = !iConnect;
  HRESULT hr = _AcquireHLMCPUResourcesMayBe();
  if (SUCCEEDED(hr)) hr = IPCOpenBus();
  if (SUCCEEDED(hr)) hr = IPCRegister();
  if (FAILED(hr)) return hr;
  hr = Spawn(iArguments);
  // The CPU reservation is kept after a failed spawn. gRunningHelpers has not grown, so the next
  // Begin finds gReservations larger and makes no new reservation.
  if (FAILED(hr)) {
    Must(IPCUnRegister(), "IPCUnRegister");
    return hr;
  }
  if (KOSQvxVariables::IsFullAsyncConnection()) {
    // Has to be written before IPCWaitForAck, which in this mode waits for the state to leave
    // State_WaitForAck and returns S_OK at once when it finds another state.
    _WriteState(State::State_WaitForAck);
    if (!iConnect) return S_OK;
  }
  {
    KOSQvxTimeDump dump(KOSUnicodeString("Waiting for process to return it is ready"));
    hr = IPCWaitForAck();
  }
  if (FAILED(hr)) {
    // Kill just leaves a request; Wait then ends the process within a bounded time. The receivers
    // go last, so they are still registered while the helper is dying.
    Kill();
    Wait();
    IPCUnRegister();
  }
  return hr;
}

// Reserves again only when each earlier reservation is in use by a running helper. With 2
// reservations and 1 helper running, the free one is taken and the manager is not asked; with 2
// and 2, a third is made. Without a session manager, or when Reserve returns -1, the result is
// E_FAIL and Begin stops before it touches the bus.
HRESULT KOSQvxAsyncProcessImplZOLTA::_AcquireHLMCPUResourcesMayBe()
{
  if (gReservations > gRunningHelpers) return S_OK;
  HLMSysCPUResourceManager* manager = HLMSysCPUResourceManager::GetSessionResourceManager();
  if (!manager) return E_FAIL;
  int count = 1;
  if (manager->Reserve(Platform()->GetMPConstantUuid().c_str(), 2, count, 0, 1) == -1) return E_FAIL;
  ++gReservations;
  return S_OK;
}

// Replaces whole words only: with transaction 12, "$TRANSACTION_ID" becomes "12", while
// "id=$TRANSACTION_ID" is passed on unchanged.
std::string KOSQvxAsyncProcessImplZOLTA::_ComputeArgument(const std::string& iWord) const
{
  if (iWord == "$NAME") return GetAppId();
  if (iWord == "$TRANSACTION_ID") return std::to_string(GetCurrentTransactionId());
  return iWord;
}

// Turns the argument template into the real command and starts it. The unexpanded words are kept
// in _arguments. The pid, the counter and the flags change only after a successful submit, so a
// failed call leaves them as they were.
HRESULT KOSQvxAsyncProcessImplZOLTA::Spawn(const std::vector<std::string>& iArguments)
{
  _arguments = iArguments;
  std::vector<std::string> words;
  for (const std::string& argument : iArguments) words.push_back(_ComputeArgument(argument));
  KOSQvxAsyncMonitorString command("Spawning process with command : ");
  for (const std::string& word : words) command + word.c_str() + " ";
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevSystem, command, 0);
  // The helper program is ours, beside the library, never found on PATH;
  // a tool put before it (already checked to be an absolute path) runs it.
  const std::string helper = KOSOwnDirectory() + "/KOSAsyncProcess";
  // Matches the exact word at any position, so the helper may stand first or follow a tool that
  // runs it.
  for (std::string& word : words)
    if (word == "KOSAsyncProcess") word = helper;
  if (words.empty()) return E_FAIL;

  // The file names are set and a leftover kill file is removed before the submit; a kill file
  // already in place would tell the new helper to end as soon as it starts.
  _SetKillFileName();
  SetCauseOfDeathFileName();
  _DeleteKillFileMayBe();
  std::string directory;
  std::vector<std::string> environment;
  // If the directory can't be had, the helper is still started, just without this variable.
  if (SUCCEEDED(KOSQvxAsyncProcessWatchKOS::HelperFilesDirectory(directory)))
    environment.push_back(std::string(KOSQvxAsyncProcessWatchKOS::kDirectoryVariable) + "=" + directory);
  int pid = -1;
  const unsigned int flags = (_processFlags & 1) ? KOSSysTask_Silent : 0;
  if (KOSSysSubmitTask(words, pid, flags, environment) != 0) return E_FAIL;
  SetPID(pid);
  // These flags describe the process just started. Without the reset, an object used for a second
  // helper would skip reaping it in Wait and take it for dead in End.
  _reaped = false;
  ++gRunningHelpers;
  _markedDead = false;
  return S_OK;
}

// The awaited state is the one the object is in before the helper answers, so success means that
// the state has changed, whatever it has become. A change to an error state also ends the loop
// with S_OK; callers that care must look at the state.
HRESULT KOSQvxAsyncProcessImplZOLTA::IPCWaitForAck()
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevSystem,
                                               KOSQvxAsyncMonitorString("Waiting for ACK FROM ") + GetAppId().c_str(), 0);
  const State awaited = KOSQvxVariables::IsFullAsyncConnection() ? State::State_WaitForAck : State::State_New;
  if (GetOperationState() != awaited) return S_OK;
  const unsigned int wait = Platform()->GetWaitingTime();
  const auto start = std::chrono::steady_clock::now();
  HRESULT hr = S_OK;
  while (GetOperationState() == awaited) {
    IPCWait(wait);
    // The limit is 20 waiting times in milliseconds. With a waiting time of 500 it is 10000: 10
    // whole seconds are not yet above it, so the loop gives up at the first check that sees 11.
    if (SecondsSince(start) * 1000 > 20LL * wait) {
      KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
          kDevSystem, KOSQvxAsyncMonitorString("Process ") + GetAppId().c_str() + " does not seem to be alive", GetPID(),
          AsyncTraceNoTransaction, true);
      hr = E_FAIL;
      break;
    }
  }
  return hr;
}

// oTransactionId is filled in even when the request fails. The application kind is set first
// because IPCRequestConnect derives the task type from it.
HRESULT KOSQvxAsyncProcessImplZOLTA::IPCSendConnectionParameter(KOSQvxAsyncProcessConstants::Appli iAppli,
                                                               bool iPrefetch, int& oTransactionId)
{
  SetCurrentAppli(iAppli);
  const HRESULT hr = IPCRequestConnect(iPrefetch, true);
  oTransactionId = GetCurrentTransactionId();
  return hr;
}

// Sends the connection parameters and waits for the acknowledgement, then, with iWait, for the
// connection itself. S_FALSE means that there is no buffer or repository name and nothing was
// sent. It is a success code, so test for S_OK to know that the request went through.
HRESULT KOSQvxAsyncProcessImplZOLTA::IPCRequestConnect(bool iPrefetch, bool iWait)
{
  KOSQvxAsyncMPConstants* platform = Platform();
  // Must come before GetConnectionBinary: the prefetch may store new bytes in the platform, and
  // the pointer read afterwards then refers to those.
  if (iPrefetch) _PrefetchConnectionBuffer();
  const KOSBinary* buffer = platform->GetConnectionBinary();
  if (!buffer || platform->GetRepositoryNameStr().empty()) return S_FALSE;
  // The message carries the connection bytes and the cookie: never to a
  // name whose process the host did not start.
  if (GetPID() <= 0) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kDevSystem, KOSQvxAsyncMonitorString("No started process to send the connection parameters to"), GetPID(),
        AsyncTraceNoTransaction, true);
    return E_FAIL;
  }
  void* made = nullptr;
  Must(KOSInstantiateComponent("KOSQvxPowerIOMPConnectMsg", IID_KOSIQvxPowerIOMPConnectMsg, &made),
       "KOSQvxPowerIOMPConnectMsg");
  auto* connect = static_cast<KOSIQvxPowerIOMPConnectMsg*>(made);
  // SetBuf takes the length as an int. From 0x80000000 (2147483648) on, the cast below would no
  // longer fit and could turn negative.
  KOS_FATAL_CHECK(buffer->GetLength() < 0x80000000u);
  std::string url, content;
  platform->GetCookieInfo(url, content);
  connect->SetPrefetchConnection(iPrefetch ? 1 : 0);
  connect->SetTaskType(KOSUnicodeString(KOSQvxAsyncProcessConstants::TaskTypeWord(GetCurrentAppli())));
  connect->SetBuf(platform->GetRepositoryName(), reinterpret_cast<const char*>(buffer->GetData()),
                  static_cast<int>(buffer->GetLength()));
  connect->SetCookieInfo(url.c_str(), content.c_str());
  // Written before the send, so that a state set later by the helper's reports is not overwritten.
  // A helper already connected keeps its state.
  if (GetOperationState() == State::State_Init && !_connected) _WriteState(State::State_WaitForConnect);
  void* comm = nullptr;
  // The message is held through two references, one per interface, and both must be released on
  // each way out.
  Must(connect->QueryInterface(IID_KOSICommMsg, &comm), "KOSICommMsg");
  auto* message = static_cast<KOSICommMsg*>(comm);
  const HRESULT sent = IPCSend(message);
  KOSICommMsg* answer = nullptr;
  HRESULT hr = S_OK;
  if (sent == KOSBB_E_WRONG_PEER) {
    // Nothing left: the count goes back, and the time-out does not grow
    // since no helper was slow.
    IPCGetRequestAnswer(message, &answer, 0, true);
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kDevSystem,
        KOSQvxAsyncMonitorString("Connection parameters not sent: the process behind ") + GetAppId().c_str() +
            " is not the one started",
        GetPID(), AsyncTraceNoTransaction, true);
    message->Release();
    connect->Release();
    if (answer) answer->Release();
    return E_FAIL;
  }
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kSystemVerbose, KOSQvxAsyncMonitorString("Connection parameters sent to the process ") + GetAppId().c_str(), 0);
  hr = IPCGetRequestAnswer(message, &answer, platform->GetTimeOutTime(), true);
  message->Release();
  connect->Release();
  if (SUCCEEDED(hr) && answer) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevDebug, KOSQvxAsyncMonitorString("Connect Ack Msg Received ! "),
                                                 0);
    hr = S_OK;
  } else {
    // Makes room for a slow helper: later requests read the platform's time-out again and get the
    // longer one.
    platform->IncreaseTimeOut();
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kDevSystem,
        KOSQvxAsyncMonitorString("No Connect Ack Msg Received !, ZOLTA has waited for ") + platform->GetTimeOutTime(),
        GetPID(), AsyncTraceNoTransaction, true);
    hr = E_FAIL;
  }
  if (answer) answer->Release();
  // The answer so far only acknowledges the message; the connection is seen through _connected.
  // This loop is bounded by 150 turns, not by the clock, and a State_Kill or State_Error ends it
  // early.
  if (hr == S_OK && iWait) {
    const unsigned int wait = platform->GetWaitingTime();
    int loops = 0;
    for (; loops < 150; ++loops) {
      const State state = GetOperationState();
      if (_connected || state == State::State_Kill || state == State::State_Error) break;
      IPCWait(wait);
    }
    if (loops == 150) {
      hr = E_FAIL;
      KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
          kDevSystem, KOSQvxAsyncMonitorString("Wait too long for process connection... "), GetPID(),
          AsyncTraceNoTransaction, true);
    }
    // Read again after the loop, since the loop can end through a dead process as well as a
    // connected one. Death wins: the result is E_FAIL even if _connected was set.
    const State state = GetOperationState();
    if (state == State::State_Kill || state == State::State_Error) {
      hr = E_FAIL;
      KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
          kDevSystem, KOSQvxAsyncMonitorString("The process is dead while waiting for it to connect"), GetPID(),
          AsyncTraceNoTransaction, true);
    } else if (hr == S_OK) {
      KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevDebug, KOSQvxAsyncMonitorString("Process is now connected"), 0);
    }
  }
  return hr;
}

// A failure here is silent and leaves the platform's stored bytes in place, so IPCRequestConnect
// goes on with what it had. The cookie is read and stored back unchanged, because the setter takes
// the four values together.
void KOSQvxAsyncProcessImplZOLTA::_PrefetchConnectionBuffer()
{
  void* made = nullptr;
  if (FAILED(KOSInstantiateComponent("KOSStreamAsyncServices", IID_KOSIQvxAsyncAccess, &made))) return;
  auto* access = static_cast<KOSIQvxAsyncAccess*>(made);
  KOSQvxAsyncMPConstants* platform = Platform();
  // A copy: storing the new bytes may change the platform's own strings.
  const std::string repository = platform->GetRepositoryNameStr();
  KOSBinary fresh;
  if (SUCCEEDED(access->GetConnectionBuffer(repository.c_str(), fresh))) {
    std::string url, content;
    platform->GetCookieInfo(url, content);
    platform->SetConnectionParameters(fresh, repository.c_str(), url.c_str(), content.c_str());
    // Told only after the platform has stored the bytes, and not at all when the buffer could not
    // be fetched.
    access->ConnectionBufferTaken(repository.c_str());
  }
  access->Release();
}

// Waits for _connected without sending anything, for callers that made the request without
// waiting. The limit is 50 waiting times by the clock: with a waiting time of 200 that is 10 s,
// noticed at the eleventh.
HRESULT KOSQvxAsyncProcessImplZOLTA::IPCWaitForConnection()
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kDevSystem, KOSQvxAsyncMonitorString("Waiting for CONNECTION FROM ") + GetAppId().c_str(), 0);
  const unsigned int wait = Platform()->GetWaitingTime();
  const auto start = std::chrono::steady_clock::now();
  HRESULT hr = S_OK;
  auto dead = [this] {
    return GetOperationState() == State::State_Kill || GetOperationState() == State::State_Error;
  };
  while (!_connected && !dead()) {
    IPCWait(wait);
    if (SecondsSince(start) * 1000 > 50LL * wait) {
      KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
          kDevSystem, KOSQvxAsyncMonitorString("Process ") + GetAppId().c_str() + " did not connect in time", GetPID(),
          AsyncTraceNoTransaction, true);
      hr = E_FAIL;
      break;
    }
  }
  // Tested after the loop too, so a process that connected and then died is reported as E_FAIL and
  // not as connected.
  if (dead()) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kDevSystem, KOSQvxAsyncMonitorString("The process is dead while waiting for it to connect"), GetPID(),
        AsyncTraceNoTransaction, true);
    return E_FAIL;
  }
  return hr;
}

HRESULT KOSQvxAsyncProcessImplZOLTA::IPCWaitForMessage(bool iLong)
{
  return IPCWait(iLong ? Platform()->GetLongWaitingTime() : Platform()->GetWaitingTime());
}

HRESULT KOSQvxAsyncProcessImplZOLTA::AskToSuicid()
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose,
                                               KOSQvxAsyncMonitorString("Ask the WatchKos to kill the process"), 0);
  KOSQvxAsyncProcessWatchKOS* watch = GetWatchKOS();
  const HRESULT hr = watch->AskToSuicid();
  watch->Release();
  return hr;
}

// Only asks: the helper may still be running on return. S_FALSE is a success code, which lets End
// go on to the flush. A caller must follow with Wait to be sure that the process is gone.
HRESULT KOSQvxAsyncProcessImplZOLTA::Kill()
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
      kDevSystem, KOSQvxAsyncMonitorString("killing process ") + GetAppId().c_str(), GetPID(), AsyncTraceNoTransaction,
      true);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
      kDevSystem, KOSQvxAsyncMonitorString("Process not successfully killed, ask the watchkos to kill it"), GetPID(),
      AsyncTraceNoTransaction, true);
  AskToSuicid();
  return S_FALSE;
}

// Does its work once per spawned process. _reaped matters because the system may give a reaped pid
// to another process, which a second call would then end. The lower helper count also frees a
// reservation for the next Begin. With a watch time of 3000 and a waiting time of 500, the grace
// period is 2 * 3000 + 500 = 6500 ms.
HRESULT KOSQvxAsyncProcessImplZOLTA::Wait()
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kUserSystem,
                                               KOSQvxAsyncMonitorString("Waiting for the process to really be dead"), 0);
  if (GetPID() > 0 && !_reaped) {
    // Bounded: a helper that ignores its kill file or hangs gets SIGTERM,
    // then SIGKILL, after a grace period each.
    KOSSysEndTask(GetPID(), static_cast<int>(GracePeriodMs()));
    _reaped = true;
    if (gRunningHelpers > 0) --gRunningHelpers;
  }
  return S_OK;
}

// Keeps the bus running so that messages sent before the death still reach their handlers. Calling
// it in State_New is fatal, which is why End turns that state away first.
HRESULT KOSQvxAsyncProcessImplZOLTA::IPCFlushMessagesAndWaitForDeath()
{
  KOS_FATAL_CHECK(GetOperationState() != State::State_New);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kDevSystem, KOSQvxAsyncMonitorString("Flush the messages sent by the process before its death"), 0);
  if (_markedDead) return S_OK;
  const KOSQvxAsyncMPConstants* platform = Platform();
  const unsigned int wait = platform->GetWaitingTime();
  const long long allowedMs = 2LL * platform->GetWatchKosWaitingTime();
  const auto start = std::chrono::steady_clock::now();
  HRESULT hr = S_OK;
  while (!_markedDead) {
    hr = IPCWait(wait);
    // The death event may come late or not at all (no death receiver yet):
    // a process seen gone is dead too.
    bool alive = true;
    IsAlive(alive);
    if (!alive) MarkAsDead();
    if (_markedDead) break;
    const long long seconds = SecondsSince(start);
    // Both conditions are needed: past the limit the loop still goes on as long as the bus wait
    // succeeds, so a helper with many messages left is not cut short.
    if (seconds * 1000 > allowedMs && FAILED(hr)) {
      KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
          kDevSystem,
          KOSQvxAsyncMonitorString("I have waited ") + static_cast<std::int64_t>(seconds) +
              " sec for death message and was allowed 2*watchkosTime = " + static_cast<std::int64_t>(allowedMs) +
              " + BB wait failed <= no more message. Then something wrong happened",
          GetPID(), AsyncTraceNoTransaction, true);
      return E_FAIL;
    }
  }
  // A failed last wait just means that no message came, and the death has been seen by now, so it
  // is not passed on as an error.
  return SUCCEEDED(hr) ? hr : S_OK;
}

// The receivers stay registered during the flush, since the last messages need them, and the
// reaping comes last. S_FALSE tells that there was nothing to kill. Otherwise the first failure is
// returned, in the order flush, unregister, wait, after the three have run.
HRESULT KOSQvxAsyncProcessImplZOLTA::End()
{
  if (_markedDead || GetOperationState() == State::State_New) {
    // Seen dead (its death event): nothing to end, but it still leaves the
    // bus and is reaped.
    IPCUnRegister();
    Wait();
    return S_FALSE;
  }
  HRESULT hr = Kill();
  if (FAILED(hr)) return hr;
  // A flush that times out still goes on to the bounded wait below, so a
  // helper that ignores its kill file is ended all the same.
  const HRESULT flushed = IPCFlushMessagesAndWaitForDeath();
  hr = IPCUnRegister();
  const HRESULT waited = Wait();
  if (FAILED(flushed)) return flushed;
  if (FAILED(hr)) return hr;
  return waited;
}

// Must not be called twice without IPCUnRegister in between; the first check is fatal then. On a
// shared backbone the first object declares the host and installs its receivers, and later ones
// adopt those and return S_FALSE, which Begin takes as success.
HRESULT KOSQvxAsyncProcessImplZOLTA::IPCRegister()
{
  KOS_FATAL_CHECK(!_listUrlsAckReceiver && !_clientDeathReceiver && !_errorReceiver);
  KOS_NULL_CHECK(_communicator);
  KOSQvxAsyncMPConstants* platform = Platform();
  _listUrlsAckReceiver = gReportsMaker.load()();
  _clientDeathReceiver = gDeathMaker.load()();
  _errorReceiver = gErrorsMaker.load()();
  KOS_NULL_CHECK(_listUrlsAckReceiver);
  KOS_NULL_CHECK(_clientDeathReceiver);
  KOS_NULL_CHECK(_errorReceiver);
  if (!platform->PrivateBackbone()) {
    // The first object sees 0 and goes on to the declaration; the second sees 1, drops the three
    // receivers it has just made and takes the shared ones, which IPCUnRegister later releases
    // like its own.
    if (gRegistrations++ != 0) {
      _listUrlsAckReceiver->Release();
      _clientDeathReceiver->Release();
      _errorReceiver->Release();
      platform->_GetGenericBackBoneHandlers(&_listUrlsAckReceiver, &_errorReceiver, &_clientDeathReceiver);
      return S_FALSE;
    }
    platform->_SetGenericBackBoneHandlers(_listUrlsAckReceiver, _errorReceiver, _clientDeathReceiver);
  }
  const char* host = platform->GetZOLTAAppId().c_str();
  // The host's name is declared first, because the report and error handlers below are associated
  // with it.
  Must(_communicator->Declare(host), "Declare");
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose, KOSQvxAsyncMonitorString("ZOLTA Declared with ID = ") + host,
                                               0);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kSystemVerbose, KOSQvxAsyncMonitorString("To backbone of the process ") + GetAppId().c_str(), 0);
  for (const char* report : kReportClasses)
    Must(_communicator->AssociateHandler(host, report, _listUrlsAckReceiver), "AssociateHandler");
  Must(_communicator->DeclareEventManaged(KOSBB_ClientDeathEvent), "DeclareEventManaged");
  // Unlike the reports, which are tied to the host's name, the death event is taken for all
  // applications, since it concerns the clients that leave.
  Must(_communicator->AssociateHandler(KOSBB_AllApplications, KOSBB_ClientDeathEvent, _clientDeathReceiver),
       "AssociateHandler");
  KOSICommMsg* wake = KOSCommunicatorFactory::GetServiceMessage(KOSBB_WakeMeOnClientDisconnection);
  KOS_NULL_CHECK(wake);
  const HRESULT woken = _communicator->Send(KOSBB_BackboneBus, wake);
  wake->Release();
  Must(woken, "Send KOSBB_WakeMeOnClientDisconnection");
  Must(_communicator->AssociateHandler(host, "KOSQvxPowerIOMPErrorMsg", _errorReceiver), "AssociateHandler");
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose, KOSQvxAsyncMonitorString("Client has created its handlers\n"),
                                               0);
  return S_OK;
}

// Can be called again without harm: with no receivers held it returns S_FALSE and leaves the
// counter alone. Holding just some of the three is fatal, as they are taken and given up together.
HRESULT KOSQvxAsyncProcessImplZOLTA::IPCUnRegister()
{
  if (!_listUrlsAckReceiver && !_clientDeathReceiver && !_errorReceiver) return S_FALSE;
  KOS_FATAL_CHECK(_listUrlsAckReceiver && _clientDeathReceiver && _errorReceiver);
  bool remove = true;
  if (!Platform()->PrivateBackbone()) {
    KOS_FATAL_CHECK(gRegistrations > 0);
    // With 3 registered objects, the first two calls bring the count to 2 and 1 and leave the
    // handlers on the bus for the others; the third reaches 0 and removes them.
    remove = --gRegistrations == 0;
  }
  if (remove && _communicator) {
    _communicator->RemoveHandler(_listUrlsAckReceiver);
    _communicator->RemoveHandler(_clientDeathReceiver);
    _communicator->RemoveHandler(_errorReceiver);
  }
  // Each object gives up its references even when the handlers stay on the bus. The pointers must
  // become null, or the next IPCRegister would fail its first check.
  for (KOSIMessageReceiver** receiver : {&_listUrlsAckReceiver, &_clientDeathReceiver, &_errorReceiver}) {
    (*receiver)->Release();
    *receiver = nullptr;
  }
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kSystemVerbose, KOSQvxAsyncMonitorString("ZOLTA side process no more listening to backbone"), 0);
  return S_OK;
}
