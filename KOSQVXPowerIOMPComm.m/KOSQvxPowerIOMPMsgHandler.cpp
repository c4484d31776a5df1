/*
 * Receives transaction messages from the bus, filters them and hands them to the receiver's
 * handling method, either at once or through a posted call. HandleMessage lets one message at a
 * time through _Pass and queues in gLater those that arrive meanwhile. _Pass finds the process
 * behind the transaction id, drops what comes from another sender, fails the count check or
 * belongs to a cancelled transaction, and gives the rest to the command. The command answers
 * requests first, then posts a Posted block or calls the dispatch method directly. Queue entries
 * and posts hold references to message and receiver, which must be given back on each way out.
 */
#include "KOSQvxPowerIOMPMsgHandler.h"

#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "KOSComponentRegistry.h"
#include "KOSFatalCheck.h"
#include "KOSICommMsg.h"
#include "KOSIStreamMsg.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplAsync.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxPowerIOMPCommand.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"
#include "KOSQvxVariables.h"

namespace {

using Consts = KOSQvxAsyncProcessConstants;

constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;              // 513
constexpr int kUserFunctional = AsyncTraceLevel_User | AsyncTraceLevel_Functional;    // 258
constexpr int kSystemVerbose = AsyncTraceLevel_Verbose | AsyncTraceLevel_System;      // 1025

// A posted handing: the class name and one reference to the message.
struct Posted {
  std::string className;
  KOSICommMsg* message;
};

// Deliveries that arrived while another one passed the stage, in arrival
// order, each with one reference to its receiver and to its message. The
// stage runs on the one thread that loop-waits.
std::deque<std::pair<KOSQvxPowerIOMPMsgHandler*, KOSICommMsg*>> gLater;

KOSQvxPowerIOMPMsgHandler* Receiver(KOSBaseUnknown* iComponent)
{
  // The cast steps back through KOSIMessageReceiver, the base through which the constructor stored
  // the receiver. Nothing is checked at run time, so the component must really be a
  // KOSQvxPowerIOMPMsgHandler.
  return static_cast<KOSQvxPowerIOMPMsgHandler*>(static_cast<KOSIMessageReceiver*>(iComponent));
}

}  // namespace

// --- command ----------------------------------------------------------------

KOSQvxPowerIOMPCommand::KOSQvxPowerIOMPCommand(KOSQvxPowerIOMPMsgHandler* iReceiver, Dispatch iDispatch)
    : _receiver(static_cast<KOSIMessageReceiver*>(iReceiver)), _dispatch(iDispatch)
{
  // The result is not used here. The call fixes the mode while the command is built, because
  // OnIdleMode keeps its first answer.
  OnIdleMode();
}

bool KOSQvxPowerIOMPCommand::OnIdleMode()
{
  // Evaluated once per process. Posting needs the platform, the setting and the host application
  // together, so a helper process handles its messages directly. A platform that is null at the
  // first call leaves the mode off for good.
  static const bool onIdle = [] {
    const KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    return platform && KOSQvxVariables::IsAsyncPlatformNotifiersOnIdle() &&
           platform->GetCurrentAppli() == Consts::Appli_ZOLTA;
  }();
  return onIdle;
}

HRESULT KOSQvxPowerIOMPCommand::HandleMessageOnIdle(KOSICommMsg* iMessage)
{
  if (!iMessage) return E_FAIL;
  const std::string className = iMessage->GetMessageClass();
  // A request is answered before it is handled, so the requester's answer does not depend on how
  // the handling ends. If no acknowledgement can be made, the handling still goes on.
  if (iMessage->GetMessageType() & KOSBB_RequestType) {
    void* made = nullptr;
    if (SUCCEEDED(KOSInstantiateComponent("KOSQvxAsyncAckMsg", IID_KOSICommMsg, &made))) {
      auto* ack = static_cast<KOSICommMsg*>(made);
      void* stream = nullptr;
      if (SUCCEEDED(ack->QueryInterface(IID_KOSIStreamMsg, &stream))) {
        static_cast<KOSIStreamMsg*>(stream)->SetMessageHeader();
        static_cast<KOSIStreamMsg*>(stream)->Release();
      }
      iMessage->Answers(ack);  // a requester gone is not acted on
      ack->Release();
    }
  }
  if (OnIdleMode()) {
    void* p = nullptr;
    if (SUCCEEDED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPTransactionMsg, &p))) {
      auto* transaction = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p);
      const bool onIdle = transaction->IsHandleOnIdle() == S_OK;
      transaction->Release();
      if (onIdle) {
        // The block owns this reference until the posted call has run or the data is discarded.
        // When the post fails, both are undone here and control falls through to the direct call
        // below, so the message is not lost.
        iMessage->AddRef();
        auto* block = new Posted{className, iMessage};
        // Set before the post, because HandleDataMessage treats a block only when it finds this
        // flag set.
        _posted.store(1);
        const HRESULT hr = PostDataMessage(block, -1);
        if (SUCCEEDED(hr)) return hr;
        iMessage->Release();
        delete block;
      }
    }
  }
  KOSBaseUnknown* component = _receiver.GetComponent();
  if (!component) return E_FAIL;
  const HRESULT hr = (Receiver(component)->*_dispatch)(className.c_str(), iMessage);
  component->Release();
  return hr;
}

HRESULT KOSQvxPowerIOMPCommand::BeforePostingMessage()
{
  // The reference is kept until the posted handing ran.
  return _receiver.GetComponent() ? S_OK : E_FAIL;
}

void KOSQvxPowerIOMPCommand::Handler(void* iData, int) { HandleDataMessage(iData); }

void KOSQvxPowerIOMPCommand::HandleDataMessage(void* iData)
{
  if (_posted.load())
    TreatPostedMessage(iData);
  else
    IgnorePostedMessage(iData);
}

void KOSQvxPowerIOMPCommand::TreatPostedMessage(void* iData)
{
  auto* block = static_cast<Posted*>(iData);
  KOSBaseUnknown* component = _receiver.GetComponent();
  KOS_FATAL_CHECK(component != nullptr);  // held since the post
  (Receiver(component)->*_dispatch)(block->className.c_str(), block->message);
  block->message->Release();
  delete block;
  // The first release matches GetComponent above, the second the reference kept by
  // BeforePostingMessage. The second may destroy the receiver, whose destructor releases this
  // command, so no member may be used after it.
  component->Release();
  component->Release();  // the post's reference
}

void KOSQvxPowerIOMPCommand::DiscardData(void* iData)
{
  // Gives back the same references as TreatPostedMessage, but without calling the dispatch method.
  auto* block = static_cast<Posted*>(iData);
  if (!block) return;
  block->message->Release();
  delete block;
  if (KOSBaseUnknown* component = _receiver.GetComponent()) {
    component->Release();
    component->Release();  // the post's reference
  }
}

// --- receiver ---------------------------------------------------------------

KOSQvxPowerIOMPMsgHandler::KOSQvxPowerIOMPMsgHandler()
    : _command(new KOSQvxPowerIOMPCommand(this, &KOSQvxPowerIOMPMsgHandler::HandleKOSIQvxPowerIOMPTransactionMsg))
{
}

KOSQvxPowerIOMPMsgHandler::~KOSQvxPowerIOMPMsgHandler() { _command->Release(); }

HRESULT KOSQvxPowerIOMPMsgHandler::HandleMessage(KOSICommMsg* iMessage)
{
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  KOS_NULL_CHECK(iMessage);
  // Example: B arrives while A is inside _Pass. B is queued and its call returns S_OK at once; the
  // outer call that brought A then passes B before it clears the flag.
  if (platform->GetIsDuringHandler()) {
    // Delivered by a bus wait inside a handling: it passes after it.
    AddRef();
    iMessage->AddRef();
    gLater.emplace_back(this, iMessage);
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
        kSystemVerbose, KOSQvxAsyncMonitorString("Message received during a handling, handled after it : ") +
                            iMessage->GetMessageClass(),
        0);
    return S_OK;
  }
  platform->SetIsDuringHandler(1);
  _Pass(iMessage);
  while (!gLater.empty()) {
    // The pair is copied and removed before _Pass runs, since _Pass can bring in new messages that
    // are appended to the same queue. The loop also takes those, in order of arrival.
    auto [receiver, message] = gLater.front();
    gLater.pop_front();
    receiver->_Pass(message);
    message->Release();
    receiver->Release();
  }
  platform->SetIsDuringHandler(0);
  return S_OK;
}

void KOSQvxPowerIOMPMsgHandler::_Pass(KOSICommMsg* iMessage)
{
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  void* p = nullptr;
  if (FAILED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPTransactionMsg, &p))) return;
  auto* transaction = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p);
  int id = -1, count = -1;
  const bool read = SUCCEEDED(transaction->GetTransactionId(id)) && SUCCEEDED(transaction->GetMessageCount(count));
  transaction->Release();
  // -1 marks an id or count that was not set; such a message is dropped without a trace.
  if (!read || id == -1 || count == -1) return;
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
      kSystemVerbose,
      KOSQvxAsyncMonitorString("Got message with class : ") + iMessage->GetMessageClass() + " ; transaction ID : " + id +
          " ; messageCount : " + count,
      0);

  const bool host = platform->GetCurrentAppli() == Consts::Appli_ZOLTA;
  KOSQvxAsyncProcess* proxy = nullptr;
  KOSQvxAsyncProcessImplZOLTA* helper = nullptr;  // one reference, host only
  int sender = 0;
  if (host) {
    helper = platform->GetTask(id);
    if (!helper) {
      KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
          kDevSystem, KOSQvxAsyncMonitorString("This message may be a residual backbone transmition of a recently dead process"),
          0);
      return;
    }
    proxy = helper;
    sender = helper->GetPID();
  } else {
    proxy = KOSQvxAsyncProcessImplAsync::GetInstance();
    // In a helper this is the host's process id, the value the death handler also compares with to
    // notice that its host has ended.
    sender = platform->GetProcessId();
  }
  // Only the process behind the transaction may speak for it: any local
  // process that guessed an id and the next count would be taken otherwise.
  if (iMessage->GetSenderPid() != sender) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageError(
        kDevSystem,
        KOSQvxAsyncMonitorString("Message dropped: sent by the process ") +
            static_cast<std::int64_t>(iMessage->GetSenderPid()) + " instead of " + static_cast<std::int64_t>(sender),
        iMessage->GetSenderPid(), AsyncTraceNoTransaction, true);
    if (helper) helper->Release();
    return;
  }
  // A helper has one proxy for its transactions, so it follows the id of the message. The host
  // needs no switch, as it looked its proxy up by that id.
  if (!host && proxy->GetCurrentTransactionId() != id) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
        kDevSystem,
        KOSQvxAsyncMonitorString("Switch from transaction ID : ") + proxy->GetCurrentTransactionId() +
            " to transaction ID of the received message : " + id,
        0);
    proxy->SetCurrentTransactionId(id);
  }
  const bool canceled = host && proxy->GetOperationState() == Consts::State_HasBeenCanceled;
  // The count is checked for a cancelled transaction too. A message that fails the check is
  // neither handled nor traced here.
  if (SUCCEEDED(proxy->CheckMessageCount(static_cast<unsigned int>(count)))) {
    if (canceled)
      KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
          kUserFunctional,
          KOSQvxAsyncMonitorString("The process sent a message that was ignored because it is being canceled"),
          proxy->GetPID(), AsyncTraceNoTransaction, true);
    else
      _command->HandleMessageOnIdle(iMessage);
  }
  if (helper) helper->Release();
}
