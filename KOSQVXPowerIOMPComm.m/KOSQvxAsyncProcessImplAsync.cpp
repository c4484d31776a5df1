/*
 * Provides the single process-wide object through which this process joins the bus, takes orders
 * and reports back. The bus is opened and the application id set through the base class first;
 * IPCRegister then declares the id, attaches the receivers and finally announces that the process
 * is ready. The receivers come from two replaceable maker functions that are read during
 * IPCRegister, so a custom maker has to be set before it. Failed registration steps end in a fatal
 * check instead of a returned code.
 */
#include "KOSQvxAsyncProcessImplAsync.h"

#include <atomic>

#include "KOSCommunicatorFactory.h"
#include "KOSComponentRegistry.h"
#include "KOSFatalCheck.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIMessageReceiver.h"
#include "KOSIStreamMsg.h"
#include "KOSProcess.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxPowerIOMPReportMsgs.h"

namespace {

constexpr int kSystemVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_System;  // 1025
constexpr int kCommVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_Comm;      // 1028
constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;          // 513

// IPCRegister attaches one shared receiver to each of these classes, so a custom order receiver
// must be able to tell them apart.
const char* const kOrderClasses[] = {"KOSQvxPowerIOMPConnectMsg", "KOSQvxPowerIOMPListUrlsMsg",
                                     "KOSQvxPowerIOMPGenericTransactionMsg", "KOSQvxPowerIOMPPLMQLTransactionMsg"};

// Acknowledges every request it receives and does nothing else.
class AcknowledgingReceiver : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    // The message type is tested as a bit mask. Anything without the request bit has nobody
    // waiting for a reply and is accepted silently.
    if ((iMessage->GetMessageType() & KOSBB_RequestType) == 0) return S_OK;
    void* made = nullptr;
    if (FAILED(KOSInstantiateComponent("KOSQvxAsyncAckMsg", IID_KOSICommMsg, &made))) return E_FAIL;
    auto* ack = static_cast<KOSICommMsg*>(made);
    void* stream = nullptr;
    if (SUCCEEDED(ack->QueryInterface(IID_KOSIStreamMsg, &stream))) {
      static_cast<KOSIStreamMsg*>(stream)->SetMessageHeader();
      static_cast<KOSIStreamMsg*>(stream)->Release();
    }
    // The result is kept so that the reference from KOSInstantiateComponent can be released before
    // returning, whether or not the answer went out.
    const HRESULT hr = iMessage->Answers(ack);
    ack->Release();
    return hr;
  }

 protected:
  // Being protected, the destructor rules out stack objects and a direct delete from outside;
  // lifetime goes through the reference count.
  ~AcknowledgingReceiver() override = default;
};

// Does nothing with what it gets.
class QuietReceiver : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg*) override { return S_OK; }

 protected:
  ~QuietReceiver() override = default;
};

KOSIMessageReceiver* MakeAcknowledging() { return new AcknowledgingReceiver; }
KOSIMessageReceiver* MakeQuiet() { return new QuietReceiver; }

// Neither maker is ever null, since the setters below put the default back in place of null.
// IPCRegister relies on this and calls them untested.
std::atomic<KOSQvxAsyncProcessImplAsync::ReceiverMaker> gOrderMaker{&MakeAcknowledging};
std::atomic<KOSQvxAsyncProcessImplAsync::ReceiverMaker> gDeathMaker{&MakeQuiet};
KOSQvxAsyncProcessImplAsync* gInstance = nullptr;

void Must(HRESULT iCode, const char* iCall)
{
  // File and line are those of this helper, whichever call failed, so iCall is what identifies the
  // failing step.
  if (FAILED(iCode)) KOSFatalCheckFailed(iCall, __FILE__, __LINE__);
}

}  // namespace

KOSQvxAsyncProcessImplAsync* KOSQvxAsyncProcessImplAsync::GetInstance()
{
  if (!gInstance) gInstance = new KOSQvxAsyncProcessImplAsync;
  return gInstance;
}

void KOSQvxAsyncProcessImplAsync::DeleteInstance()
{
  KOSQvxAsyncProcessImplAsync* instance = gInstance;
  // The global is cleared before the release, so code running during destruction cannot get the
  // dying object from GetInstance. A later GetInstance creates a new one.
  gInstance = nullptr;
  if (instance) instance->Release();
}

void KOSQvxAsyncProcessImplAsync::SetOrderReceiverMaker(ReceiverMaker iMaker)
{
  // Takes effect at the next IPCRegister; a receiver already attached stays as it is.
  gOrderMaker = iMaker ? iMaker : &MakeAcknowledging;
}

void KOSQvxAsyncProcessImplAsync::SetDeathReceiverMaker(ReceiverMaker iMaker)
{
  gDeathMaker = iMaker ? iMaker : &MakeQuiet;
}

// Starts with transaction 0 and an empty application id, so SetAppId has to run before IPCRegister
// declares the id.
KOSQvxAsyncProcessImplAsync::KOSQvxAsyncProcessImplAsync() : KOSQvxAsyncProcess(0, std::string())
{
  SetPID(KOSGetProcessId());
  KOSQvxAsyncProcessWatchKOS* watch = GetWatchKOS();
  // The time is in milliseconds: 6 x 3600 x 1000 = 21600000, or six hours.
  watch->SetRemainingTime(21600000);
  watch->Release();
}

KOSQvxAsyncProcessImplAsync::~KOSQvxAsyncProcessImplAsync()
{
  // The other references, including the death receiver, are released by the base class destructor.
  if (_connectionReceiver) _connectionReceiver->Release();
}

HRESULT KOSQvxAsyncProcessImplAsync::IPCRegister()
{
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  KOS_NULL_CHECK(_communicator);
  const char* name = GetAppId().c_str();
  Must(_communicator->Declare(name), "Declare");
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose,
                                               KOSQvxAsyncMonitorString("Declare to BB Application : ") + name, 0);
  // Registering again replaces the receiver: the old reference is dropped here and the maker's new
  // object is owned by this member.
  if (_connectionReceiver) _connectionReceiver->Release();
  _connectionReceiver = gOrderMaker.load()();
  KOS_NULL_CHECK(_connectionReceiver);
  for (const char* order : kOrderClasses) Must(_communicator->AssociateHandler(name, order, _connectionReceiver), "AssociateHandler");

  Must(_communicator->DeclareEventManaged(KOSBB_ClientDeathEvent), "DeclareEventManaged");
  if (_clientDeathReceiver) _clientDeathReceiver->Release();
  _clientDeathReceiver = gDeathMaker.load()();
  KOS_NULL_CHECK(_clientDeathReceiver);
  // The death handler is attached before the wake request below is sent, so a disconnection
  // reported right after that request already has a receiver.
  Must(_communicator->AssociateHandler(KOSBB_AllApplications, KOSBB_ClientDeathEvent, _clientDeathReceiver),
       "AssociateHandler");
  KOSICommMsg* wake = KOSCommunicatorFactory::GetServiceMessage(KOSBB_WakeMeOnClientDisconnection);
  KOS_NULL_CHECK(wake);
  // The result is stored first so that the message is released before Must can raise the fatal
  // check.
  const HRESULT woken = _communicator->Send(KOSBB_BackboneBus, wake);
  wake->Release();
  Must(woken, "Send KOSBB_WakeMeOnClientDisconnection");
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose,
                                               KOSQvxAsyncMonitorString("Process is now listening for incoming messages"), 0);

  void* made = nullptr;
  // The ready message comes after all handlers are attached. Sent earlier, it could bring in an
  // order that nothing here is listening for yet.
  Must(KOSInstantiateComponent("KOSQvxPowerIOMPInstanciateAckMsg", IID_KOSIQvxPowerIOMPInstanciateAckMsg, &made),
       "KOSQvxPowerIOMPInstanciateAckMsg");
  auto* ready = static_cast<KOSIQvxPowerIOMPInstanciateAckMsg*>(made);
  ready->SetProcessPid(GetPID());
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevSystem,
                                               KOSQvxAsyncMonitorString("Send an ack to inform ZOLTA it is ready"), 0);
  void* comm = nullptr;
  Must(ready->QueryInterface(IID_KOSICommMsg, &comm), "KOSICommMsg");
  // Going through IPCSend gives this message a count and transaction id like the others, so it
  // takes part in the sent sequence.
  const HRESULT sent = IPCSend(static_cast<KOSICommMsg*>(comm));
  static_cast<KOSICommMsg*>(comm)->Release();
  ready->Release();
  Must(sent, "IPCSend");
  // Reached only when the ready message was sent without error, since Must stops on a failed send.
  _WriteState(KOSQvxAsyncProcessConstants::State_Init);
  platform->SetTimeOutMark(1);
  return S_OK;
}

HRESULT KOSQvxAsyncProcessImplAsync::IPCUnRegister()
{
  KOS_NULL_CHECK(KOSQvxAsyncMPConstants::GetAsyncMPConstants());
  KOS_NULL_CHECK(_communicator);
  const char* name = GetAppId().c_str();
  if (_connectionReceiver) {
    Must(_communicator->RemoveHandler(name, "KOSQvxPowerIOMPConnectMsg", _connectionReceiver), "RemoveHandler");
    Must(_communicator->RemoveHandler(name, "KOSQvxPowerIOMPListUrlsMsg", _connectionReceiver), "RemoveHandler");
  }
  // Without a registration there is no receiver, and the removal is skipped. The member keeps its
  // reference afterwards; the base destructor gives it back.
  if (_clientDeathReceiver)
    Must(_communicator->RemoveHandler(KOSBB_AllApplications, KOSBB_ClientDeathEvent, _clientDeathReceiver),
         "RemoveHandler");
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kSystemVerbose,
                                               KOSQvxAsyncMonitorString("PROCESS has deleted its handlers"), 0);
  return S_OK;
}

bool KOSQvxAsyncProcessImplAsync::AskedToSuicid() const
{
  KOSQvxAsyncProcessWatchKOS* watch = GetWatchKOS();
  const bool asked = watch->AskedToSuicid();
  // Balances the reference added by GetWatchKOS; the answer is copied beforehand so the watch
  // object is no longer needed.
  watch->Release();
  return asked;
}

HRESULT KOSQvxAsyncProcessImplAsync::SetRemainingTime(std::int64_t iMs)
{
  KOSQvxAsyncProcessWatchKOS* watch = GetWatchKOS();
  const HRESULT hr = watch->SetRemainingTime(iMs);
  watch->Release();
  return hr;
}

// Called by IPCSend once the message is stamped. A failed send is returned, not made fatal here,
// so IPCSend can trace the code and pass it to its caller.
HRESULT KOSQvxAsyncProcessImplAsync::IPCSendCustom(KOSICommMsg* iMessage)
{
  const KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  KOS_NULL_CHECK(_communicator);
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kCommVerbose, KOSQvxAsyncMonitorString("Sending the message to : ") + platform->GetZOLTAAppId().c_str(), 0);
  return _communicator->Send(platform->GetZOLTAAppId().c_str(), iMessage);
}
