#include "KOSQvxPowerIOMPDeathMsgHandler.h"

#include <cstring>
#include <string>

#include "KOSCommunicatorFactory.h"
#include "KOSFatalCheck.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncProcessImplAsync.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxAsyncProcessMonitor.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPLMQLAsyncCallBackNotifier.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVVSAsyncResult.h"

KOS_DEFINE_CLASS(KOSQvxPowerIOMPDeathMsgHandler, KOSBaseUnknown, nullptr, "KOSQVXPowerIOMPComm")

namespace {

using Appli = KOSQvxAsyncProcessConstants::Appli;
using State = KOSQvxAsyncProcessConstants::State;

constexpr int kDevSystem = AsyncTraceLevel_Dev | AsyncTraceLevel_System;  // 513
constexpr const char* kKilledByUser = "ASYNC_Process_Death_KilledByUser";
constexpr const char* kNormalEnd = "ASYNC_Process_Death_NormalEnd";

void Trace(const KOSQvxAsyncMonitorString& iText, int iPid = -1)
{
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevSystem, iText, iPid, AsyncTraceNoTransaction, true);
}

// The cause the helper's watchdog read from its cause-of-death file (read
// once, then kept), or the user's kill when there is none.
KOSUnicodeString CauseOf(KOSQvxAsyncProcessImplZOLTA* iHelper)
{
  KOSUnicodeString cause;
  KOSQvxAsyncProcessWatchKOS* watch = iHelper->GetWatchKOS();
  const bool known = watch && watch->GetCauseOfDeathMsg(cause);
  if (watch) watch->Release();
  return known ? cause : KOSUnicodeString(kKilledByUser);
}

}  // namespace

// Runs the integrity test of a posted helper on the main thread; the data
// is the helper with the post's reference.
class KOSQvxPowerIOMPDeathMsgHandler::Command : public KOSQvxCommandAsyncBase {
 protected:
  void Handler(void* iData, int) override
  {
    auto* helper = static_cast<KOSQvxAsyncProcessImplZOLTA*>(iData);
    TestIntegrityAfterDeath(helper);
    helper->Release();
  }
  void DiscardData(void* iData) override { static_cast<KOSQvxAsyncProcessImplZOLTA*>(iData)->Release(); }
};

KOSQvxPowerIOMPDeathMsgHandler::KOSQvxPowerIOMPDeathMsgHandler() : _command(new Command) {}

KOSQvxPowerIOMPDeathMsgHandler::~KOSQvxPowerIOMPDeathMsgHandler() { _command->Release(); }

HRESULT KOSQvxPowerIOMPDeathMsgHandler::HandleMessage(KOSICommMsg* iMessage)
{
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  KOS_NULL_CHECK(platform);
  KOS_NULL_CHECK(iMessage);
  if (std::strcmp(iMessage->GetMessageClass(), KOSBB_ClientDeathEvent) != 0) return S_OK;
  int pid = 0;
  std::string appClass, host, user;
  if (FAILED(GetEndedProcessInfo(iMessage, pid, appClass, host, user))) return S_OK;
  const Appli kind = platform->GetCurrentAppli();
  const bool inHost = kind == Appli::Appli_ZOLTA;
  const char* label = kind == Appli::Appli_VVS ? "Process VVS" : kind == Appli::Appli_PLMQL ? "Process PLMQL" : "ZOLTA";
  if (!inHost && kind != Appli::Appli_VVS && kind != Appli::Appli_PLMQL) label = "Process Async";
  Trace(KOSQvxAsyncMonitorString("Death Process Info : pid = ") + pid + " ;  appclass = " + appClass.c_str() +
        " ; host = " + host.c_str() + " ; user = " + user.c_str() + "; current process = " + label + "; ZOLTA name " +
        platform->GetZOLTAAppId().c_str() + " and PID = " + platform->GetProcessId());

  if (pid == platform->GetProcessId()) {
    // The host's own id: in the host no peer can have it; in a helper its
    // host has died and the helper ends.
    if (inHost) return S_OK;
    Trace(KOSQvxAsyncMonitorString("Death Process Info : ZOLTA process : ") + appClass.c_str() + " killed ; kill " +
          label);
    KOSQvxAsyncProcessImplAsync::GetInstance()->SetOperationState(State::State_Kill);
  } else if (!inHost) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessageWarning(
        kDevSystem, KOSQvxAsyncMonitorString("Oh no ! One of my brothers died !"), pid, AsyncTraceNoTransaction, true);
  } else if (KOSQvxAsyncProcessImplZOLTA* helper = platform->GetTaskByPID(pid)) {
    Trace(KOSQvxAsyncMonitorString("Death Process Info : Process Async : ") + appClass.c_str() +
          " killed ; Inform ZOLTA ! ");
    const std::string cause = CauseOf(helper).ConvertToUTF8();
    const State was = helper->GetOperationState();
    State next;
    // A helper the host already decided not to replace stays so.
    if (!platform->IsMasterConnected() || was == State::State_KillNoRespawn)
      next = State::State_KillNoRespawn;
    else if (was == State::State_Init)
      next = cause == kNormalEnd ? State::State_KillNoRespawn : State::State_Kill;
    else
      next = helper->IsInitializing() ? State::State_Error : State::State_Kill;
    helper->SetOperationState(next);
    helper->MarkAsDead();
    // The post's reference goes with the data.
    if (FAILED(_command->PostDataMessage(helper, -1))) helper->Release();
  }
  platform->SetTimeOutMark(0);
  return S_OK;
}

void KOSQvxPowerIOMPDeathMsgHandler::TestIntegrityAfterDeath(KOSQvxAsyncProcessImplZOLTA* iHelper)
{
  KOS_NULL_CHECK(iHelper);
  const KOSUnicodeString cause = CauseOf(iHelper);
  // The helper lets go of the caller's side first, so whatever the
  // notifier starts (the next transaction, on this thread) finds no
  // transaction left on the dead helper and none is finished twice.
  KOSQvxVVSAsyncResult* vvs = iHelper->GetVVSResult();
  KOSQvxVVSAsyncCallBackNotifier* vvsNotifier = iHelper->GetVVSNotifier();
  KOSQvxPLMQLAsyncResult* plmql = iHelper->GetPLMQLResult();
  KOSQvxPLMQLAsyncCallBackNotifier* plmqlNotifier = iHelper->GetPLMQLNotifier();
  for (KOSBaseUnknown* held : {static_cast<KOSBaseUnknown*>(vvs), static_cast<KOSBaseUnknown*>(vvsNotifier),
                               static_cast<KOSBaseUnknown*>(plmql), static_cast<KOSBaseUnknown*>(plmqlNotifier)})
    if (held) held->AddRef();
  iHelper->SetVVSResult(nullptr);
  iHelper->SetVVSNotifier(nullptr);
  iHelper->SetVVSTransaction(nullptr);
  iHelper->SetPLMQLResult(nullptr);
  iHelper->SetPLMQLNotifier(nullptr);
  // A result that was already completed (cancelled) is not finished again
  // and its notifier is not told: the canceller completes its side.
  if (vvs && vvs->IsCompleted() != S_OK) {
    vvs->SetErrorMsg(cause);
    vvs->FinishTransaction(false);
    if (vvsNotifier) vvsNotifier->TransactionIsCompleted(*vvs);
  }
  if (plmql && plmql->IsCompleted() != S_OK) {
    plmql->SetErrorMsg(cause);
    plmql->FinishTransaction(false);
    if (plmqlNotifier) plmqlNotifier->TransactionIsCompleted(plmql);
  }
  for (KOSBaseUnknown* held : {static_cast<KOSBaseUnknown*>(vvs), static_cast<KOSBaseUnknown*>(vvsNotifier),
                               static_cast<KOSBaseUnknown*>(plmql), static_cast<KOSBaseUnknown*>(plmqlNotifier)})
    if (held) held->Release();
  KOSQvxAsyncProcessMonitor::TraceAsyncMessage(kDevSystem,
                                               KOSQvxAsyncMonitorString("Test MP platform integrety after process death"),
                                               iHelper->GetPID(), AsyncTraceNoTransaction, true);
  if (!KOSQvxAsyncSingletonManager::isMPManagerInitialized()) return;
  if (KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(false))
    manager->MakeSureOfPlatformIntegrity(false);
}
