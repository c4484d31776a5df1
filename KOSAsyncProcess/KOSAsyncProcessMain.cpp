// The helper program of the helper-process platform:
//   KOSAsyncProcess <host application id> <name> <host pid> <transaction id> <private bus 0|1>
// It joins the bus under its name, tells its host it is ready, then waits on
// the bus, feeding its watchdog with the time spent, until the watchdog says
// to end (its kill file, its time budget), it stayed idle too long or its
// host is gone; it then writes its cause of death for the host.
//
// Orders pass the common receiving stage (which acknowledges them); until
// the helper's own handlers exist, the first connection message is answered
// with the connected notice and every other order is only acknowledged.
//
// In the development stage only, "KOS_HELPER_FAULT" makes it misbehave for
// tests: "no-ready" (joins the bus, never says it is ready), "die" (dies
// right after saying so), "hang" (stops answering and ignores SIGTERM).

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include <unistd.h>

#include "KOSComponentRegistry.h"
#include "KOSEnv.h"
#include "KOSICommMsg.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplAsync.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxPowerIOMPMsgHandler.h"
#include "KOSQvxPowerIOMPReportMsgs.h"

namespace {

// Written when the host is gone: nobody asked, the budget is not used up.
constexpr const char* kDeathHostEnded = "ASYNC_Process_Death_HostEnded";

bool ReadInt(const char* iText, int& oValue)
{
  char* end = nullptr;
  const long value = std::strtol(iText, &end, 10);
  if (end == iText || *end != 0 || value < -2147483647L || value > 2147483647L) return false;
  oValue = static_cast<int>(value);
  return true;
}

std::string Fault()
{
  const char* fault = KOSDevelopmentStage() ? KOSGetEnv("KOS_HELPER_FAULT") : nullptr;
  return fault ? fault : "";
}

// The helper's orders for now: the connected notice once, after the first
// connection message.
class ScriptedOrders : public KOSQvxPowerIOMPMsgHandler {
 public:
  HRESULT HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName, KOSICommMsg*) override
  {
    if (_connected || std::strcmp(iClassName, "KOSQvxPowerIOMPConnectMsg") != 0) return S_OK;
    _connected = true;
    void* made = nullptr;
    if (FAILED(KOSInstantiateComponent("KOSQvxPowerIOMPProcessIsConnectedMsg", IID_KOSICommMsg, &made))) return E_FAIL;
    auto* notice = static_cast<KOSICommMsg*>(made);
    void* p = nullptr;
    if (SUCCEEDED(notice->QueryInterface(IID_KOSIQvxPowerIOMPProcessIsConnectedMsg, &p))) {
      unsigned char status = 1;
      static_cast<KOSIQvxPowerIOMPProcessIsConnectedMsg*>(p)->SetConnectionStatus(status);
      static_cast<KOSIQvxPowerIOMPProcessIsConnectedMsg*>(p)->Release();
    }
    const HRESULT hr = KOSQvxAsyncProcessImplAsync::GetInstance()->IPCSend(notice);
    notice->Release();
    return hr;
  }

 protected:
  ~ScriptedOrders() override = default;

 private:
  bool _connected = false;
};
KOSIMessageReceiver* MakeScriptedOrders() { return new ScriptedOrders; }

}  // namespace

int main(int argc, char** argv)
{
  int hostPid = 0, transactionId = 0;
  if (argc < 6 || std::strlen(argv[1]) > 32 || std::strlen(argv[2]) > 32 || !ReadInt(argv[3], hostPid) ||
      !ReadInt(argv[4], transactionId) || hostPid <= 0)
    return 2;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  if (!platform) return 3;
  // A helper has no kind until an order tells it; it talks to its host.
  platform->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_None);
  platform->SetProcessId(hostPid);
  platform->SetZOLTAAppId(argv[1]);
  platform->SetPrivateBackbone(std::strcmp(argv[5], "1") == 0);

  KOSQvxAsyncProcessImplAsync* self = KOSQvxAsyncProcessImplAsync::GetInstance();
  self->SetAppId(argv[2]);
  self->SetCurrentTransactionId(transactionId);
  self->_SetKillFileName();
  self->SetCauseOfDeathFileName();
  if (FAILED(self->IPCOpenBus())) return 3;

  const std::string fault = Fault();
  KOSQvxAsyncProcessImplAsync::SetOrderReceiverMaker(&MakeScriptedOrders);
  if (fault != "no-ready") self->IPCRegister();
  if (fault == "die") ::_exit(4);
  if (fault == "hang") {
    std::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }

  KOSQvxAsyncProcessWatchKOS* watch = self->GetWatchKOS();
  const bool timer = !platform->GetWatchKosTimerDeactivated();
  const unsigned int wait = platform->GetWaitingTime();
  // Idle: ready (State_Init) and nothing delivered, for at most the
  // platform's idle limit in seconds. Off with the timer or the killing.
  const bool idleLimit = timer && !platform->GetWatchKosKillingDeactivated();
  const auto idleAllowed = std::chrono::seconds(platform->GetProcessMaxTimeSpentInIdleState());
  auto idleSince = std::chrono::steady_clock::now();
  int cause = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    const bool delivered = self->IPCWait(wait) == S_OK;
    const auto now = std::chrono::steady_clock::now();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (timer) watch->Feed(-static_cast<int>(spent));
    if (watch->HaveToKill(&cause)) break;
    if (delivered || self->GetOperationState() != KOSQvxAsyncProcessConstants::State_Init) idleSince = now;
    if (idleLimit && now - idleSince >= idleAllowed) {
      cause = 2;  // its own decision, as the end of its budget
      break;
    }
    if (!KOSQvxSysIsNonChildProcessAlive(hostPid)) {
      cause = 3;
      break;
    }
  }
  // The normal end is the helper's own decision (budget, idle limit); an end that
  // its host asked for says so, so the host can tell the two apart.
  watch->PrintfCauseOfDeathMsg(cause == 2 ? kQvxDeathNormalEnd : cause == 1 ? kQvxDeathKilledByUser : kDeathHostEnded);
  watch->Release();
  self->IPCUnRegister();
  KOSQvxAsyncProcessImplAsync::DeleteInstance();
  return 0;
}
