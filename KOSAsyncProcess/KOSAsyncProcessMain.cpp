// The helper program of the helper-process platform:
//   KOSAsyncProcess <host application id> <name> <host pid> <transaction id> <private bus 0|1>
// It joins the bus under its name, tells its host it is ready, then waits on
// the bus, feeding its watchdog with the time spent, until the watchdog says
// to end (its kill file, its time budget), it stayed idle too long or its
// host is gone; it then writes its cause of death for the host.
//
// Orders pass the common receiving stage (which acknowledges them) and the
// helper-side handler, which fills the helper's proxy; the first connection
// message is answered with the connected notice. Each order then runs
// here, after the bus wait: a query through the query library's stand-in
// (its records, then the end), a generic task by Run (its record reads,
// then the end), a list of URLs as copies through the vault (progress, then
// the end); the helper goes back to State_Init. The death of its host ends
// it. In the development stage "KOS_HELPER_SCRIPT" replaces the run of each
// order by steps: the n-th order runs the n-th part between '|' (the last
// part for any later one), its steps one per ';': "progress:<part>/<total>",
// "param:<name>=<value>" (goes with the end), "error:<type>:<text>" (an error
// report), "end:<0|1>", "hold" (nothing more).
//
// In the development stage only, "KOS_HELPER_FAULT" makes it misbehave for
// tests: "no-ready" (joins the bus, never says it is ready),
// "die-before-ready" (declares its name on the bus and dies), "die" (dies
// right after saying so), "hang" (stops answering and ignores SIGTERM),
// "no-ack:<class>" (drops that class unacknowledged), "late-ack:<class>:<ms>"
// (lets it pass only after ms), "repeat-count" (before the end, repeats the
// last count), "stale-id" (before the end, sends one of the previous
// transaction), "die-in-transaction" (dies once the order is acknowledged).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "KOSComponentRegistry.h"
#include "KOSEnv.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIStreamMsg.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplAsync.h"
#include "KOSPLMQLStandIn.h"
#include "KOSQvxAsyncProcessWatchKOS.h"
#include "KOSQvxPowerIOMPDeathMsgHandler.h"
#include "KOSQvxPowerIOMPOrderMsgs.h"
#include "KOSQvxProcessMPAsyncMsgHandler.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSBinary.h"
#include "KOSQvxPowerIOMPReportMsgs.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"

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

// The test's script, development stage only; empty: the orders run.
std::string ScriptText()
{
  const char* script = KOSDevelopmentStage() ? KOSGetEnv("KOS_HELPER_SCRIPT") : nullptr;
  return script ? script : "";
}

std::string gFault;

std::vector<std::string> Split(const std::string& iText, char iSeparator)
{
  std::vector<std::string> parts;
  std::stringstream in(iText);
  for (std::string part; std::getline(in, part, iSeparator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// A report of class iClass with one reference, its interface iIID answered.
template <class T>
T* Report(const char* iClass, const KOSIID& iIID)
{
  void* made = nullptr;
  if (FAILED(KOSInstantiateComponent(iClass, iIID, &made))) return nullptr;
  return static_cast<T*>(made);
}

HRESULT Send(KOSBaseUnknown* iReport)
{
  void* comm = nullptr;
  if (FAILED(iReport->QueryInterface(IID_KOSICommMsg, &comm))) return E_FAIL;
  const HRESULT hr = KOSQvxAsyncProcessImplAsync::GetInstance()->IPCSend(static_cast<KOSICommMsg*>(comm));
  static_cast<KOSICommMsg*>(comm)->Release();
  return hr;
}

// Sends a progress report with the given header, leaving the proxy's own
// count where it is: what a faulty helper would send.
void SendRaw(int iTransactionId, unsigned int iCount)
{
  auto* update = Report<KOSIQvxPowerIOMPUpdateNotifyMsg>("KOSQvxPowerIOMPUpdateNotifyMsg", IID_KOSIQvxPowerIOMPUpdateNotifyMsg);
  if (!update) return;
  update->SetUpdateStats(99, 99);
  update->SetTransactionId(iTransactionId);
  update->SetMessageCount(static_cast<int>(iCount));
  void* p = nullptr;
  if (SUCCEEDED(update->QueryInterface(IID_KOSIStreamMsg, &p))) {
    static_cast<KOSIStreamMsg*>(p)->SetMessageHeader();
    static_cast<KOSIStreamMsg*>(p)->Release();
  }
  if (SUCCEEDED(update->QueryInterface(IID_KOSICommMsg, &p))) {
    KOSQvxAsyncProcessImplAsync* self = KOSQvxAsyncProcessImplAsync::GetInstance();
    self->GetCommunicator()->Send(KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetZOLTAAppId().c_str(),
                                  static_cast<KOSICommMsg*>(p));
    static_cast<KOSICommMsg*>(p)->Release();
  }
  update->Release();
}

// The stand-in repository's connection: lines of the connection bytes that
// read "VVSSITE<TAB>name<TAB>component(<TAB>key=value)*" declare the vault
// sites the helper reaches (its host's); a site already known is kept.
void DeclareSites(const KOSBinary* iConnection)
{
  if (!iConnection || !iConnection->GetData()) return;
  std::stringstream in(std::string(reinterpret_cast<const char*>(iConnection->GetData()), iConnection->GetLength()));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() < 3 || fields[0] != "VVSSITE") continue;
    int index = -1;
    if (SUCCEEDED(KOSVVSPLMAndVaultSiteManager::FindIndexOfVaultSiteFromName(KOSUnicodeString(fields[1].c_str()), index)))
      continue;
    auto* site = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString(fields[1].c_str()));
    site->DeclareComponentImplementingVaultBehavior(KOSUnicodeString(fields[2].c_str()));
    for (std::size_t i = 3; i < fields.size(); ++i) {
      const std::size_t equals = fields[i].find('=');
      if (equals == std::string::npos) continue;
      site->DeclareProperty(KOSUnicodeString(fields[i].substr(0, equals).c_str()),
                            KOSUnicodeString(fields[i].substr(equals + 1).c_str()));
    }
    if (KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(site, index) != S_OK) delete site;
  }
}

// The helper's order receiver: the helper-side handler, with the test
// faults around it, and the connected notice after the first connection.
class Orders : public KOSQvxProcessMPAsyncMsgHandler {
 public:
  explicit Orders(std::string iFault) : _fault(std::move(iFault)) {}

  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    const std::string className = iMessage->GetMessageClass();
    if (_fault == "no-ack:" + className) return S_OK;
    const std::string late = "late-ack:" + className + ":";
    if (_fault.rfind(late, 0) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(_fault.c_str() + late.size())));
    return KOSQvxProcessMPAsyncMsgHandler::HandleMessage(iMessage);
  }

  HRESULT HandleKOSIQvxPowerIOMPTransactionMsg(const char* iClassName, KOSICommMsg* iMessage) override
  {
    const bool connect = std::strcmp(iClassName, "KOSQvxPowerIOMPConnectMsg") == 0;
    if (!connect && _fault == "die-in-transaction") ::_exit(5);
    const HRESULT hr = KOSQvxProcessMPAsyncMsgHandler::HandleKOSIQvxPowerIOMPTransactionMsg(iClassName, iMessage);
    if (connect && SUCCEEDED(hr)) {
      DeclareSites(KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetConnectionBinary());
      return _Connected();
    }
    return hr;
  }

 protected:
  ~Orders() override = default;

 private:
  // The host waits for the notice once: until then it holds the helper as
  // not connected.
  HRESULT _Connected()
  {
    if (_connected) return S_OK;
    _connected = true;
    auto* notice = Report<KOSIQvxPowerIOMPProcessIsConnectedMsg>("KOSQvxPowerIOMPProcessIsConnectedMsg",
                                                                 IID_KOSIQvxPowerIOMPProcessIsConnectedMsg);
    if (!notice) return E_FAIL;
    unsigned char status = 1;
    notice->SetConnectionStatus(status);
    const HRESULT hr = Send(notice);
    notice->Release();
    return hr;
  }

  std::string _fault;
  bool _connected = false;
};

HRESULT SendEnd(bool iSuccess, const std::vector<std::pair<KOSUnicodeString, KOSUnicodeString>>& iParameters = {})
{
  auto* end = Report<KOSIQvxPowerIOMPEndTransactionMsg>("KOSQvxPowerIOMPEndTransactionMsg",
                                                       IID_KOSIQvxPowerIOMPEndTransactionMsg);
  if (!end) return E_FAIL;
  for (auto [name, text] : iParameters) end->PushVVSTransactionParam(name, text);
  end->SetTransactionSuccess(iSuccess ? 1 : 0);
  const HRESULT hr = Send(end);
  end->Release();
  return hr;
}

HRESULT SendProgress(int iPart, int iTotal)
{
  auto* update = Report<KOSIQvxPowerIOMPUpdateNotifyMsg>("KOSQvxPowerIOMPUpdateNotifyMsg",
                                                         IID_KOSIQvxPowerIOMPUpdateNotifyMsg);
  if (!update) return E_FAIL;
  update->SetUpdateStats(iPart, iTotal);
  const HRESULT hr = Send(update);
  update->Release();
  return hr;
}

HRESULT SendError(int iType, const std::string& iText)
{
  auto* error = Report<KOSIQvxPowerIOMPErrorMsg>("KOSQvxPowerIOMPErrorMsg", IID_KOSIQvxPowerIOMPErrorMsg);
  if (!error) return E_FAIL;
  error->SetErrorMsg(iType, KOSUnicodeString(iText.c_str()));
  const HRESULT hr = Send(error);
  error->Release();
  return hr;
}

// Sends records one message each (iBatch 1) or in lists of iBatch.
void SendRecords(const std::vector<KOSPLMQLQueryRun::Record>& iRecords, unsigned int iBatch)
{
  for (std::size_t i = 0; i < iRecords.size();) {
    if (iBatch <= 1) {
      KOSPLMQLAsyncResultMsg* record = KOSPLMQLQueryRun::MakeMessage(iRecords[i++]);
      Send(static_cast<KOSIQvxPowerIOMPPLMQLResultMsg*>(record));
      record->Release();
      continue;
    }
    auto* list = new KOSPLMQLAsyncResultMsgList;
    for (unsigned int n = 0; n < iBatch && i < iRecords.size(); ++n) {
      KOSPLMQLAsyncResultMsg* record = KOSPLMQLQueryRun::MakeMessage(iRecords[i++]);
      list->AddResultMsg(record);
      record->Release();
    }
    Send(static_cast<KOSIQvxPowerIOMPPLMQLResultMsgList*>(list));
    list->Release();
  }
}

// The test's script for the n-th order: the n-th part between '|'.
class Script {
 public:
  void Run()
  {
    KOSQvxAsyncProcessImplAsync* self = KOSQvxAsyncProcessImplAsync::GetInstance();
    std::vector<std::pair<KOSUnicodeString, KOSUnicodeString>> parameters;
    const std::vector<std::string> parts = Split(ScriptText(), '|');
    const std::string part = parts.empty() ? "end:1" : parts[std::min(_orders++, parts.size() - 1)];
    for (const std::string& step : Split(part, ';')) {
      const std::string word = step.substr(0, step.find(':'));
      const std::string value = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
      if (word == "hold") return;
      if (word == "progress") {
        SendProgress(std::atoi(value.c_str()), std::atoi(value.c_str() + value.find('/') + 1));
      } else if (word == "param") {
        const std::size_t equals = value.find('=');
        parameters.emplace_back(KOSUnicodeString(value.substr(0, equals).c_str()),
                                KOSUnicodeString(equals == std::string::npos ? "" : value.substr(equals + 1).c_str()));
      } else if (word == "error") {
        const std::size_t colon = value.find(':');
        SendError(std::atoi(value.c_str()), colon == std::string::npos ? "" : value.substr(colon + 1));
      } else if (word == "end") {
        if (gFault == "repeat-count") SendRaw(self->GetCurrentTransactionId(), self->GetSentCount());
        if (gFault == "stale-id") SendRaw(self->GetCurrentTransactionId() - 1, self->GetSentCount() + 1);
        SendEnd(value != "0", parameters);
      }
    }
  }

 private:
  std::size_t _orders = 0;
};

// Runs the order the proxy holds: a query through the query library, a
// generic task by its Run, a list of URLs as copies through the vault.
void RunOrder(KOSQvxAsyncProcessImplAsync* iSelf)
{
  switch (iSelf->GetCurrentAppli()) {
    case KOSQvxAsyncProcessConstants::Appli_PLMQL: {
      const KOSPLMQLQueryRun run = KOSPLMQLQueryRun::Run(iSelf->GetQuery());
      SendRecords(run.records, run.batch);
      SendEnd(run.success);
      break;
    }
    case KOSQvxAsyncProcessConstants::Appli_GENERIC: {
      void* p = nullptr;
      KOSBaseUnknown* held = iSelf->GetGenericTransactionMsg();
      if (!held || FAILED(held->QueryInterface(IID_KOSIQvxPowerIOMPGenericTransactionMsg, &p))) {
        SendEnd(false);
        break;
      }
      auto* order = static_cast<KOSIQvxPowerIOMPGenericTransactionMsg*>(p);
      KOSIPLMCompRecordReadSet* set = nullptr;
      const HRESULT hr = order->Run(set);
      order->Release();
      if (set) {
        std::vector<KOSPLMQLQueryRun::Record> records;
        for (int i = 0; i < set->GetCount(); ++i) {
          KOSPLMQLQueryRun::Record record;
          record.kind = 6;
          KOSIPLMCompRecordRead* read = set->GetAt(i, record.visited);
          record.text = read->GetRecordId().ConvertToUTF8();
          records.push_back(record);
        }
        set->Release();
        SendRecords(records, 256);
      }
      SendEnd(SUCCEEDED(hr));
      break;
    }
    case KOSQvxAsyncProcessConstants::Appli_VVS: {
      std::vector<KOSVVSTransfer> all;
      for (std::size_t i = 0; i < iSelf->SourceUrls().size(); ++i)
        all.push_back({iSelf->SourceUrls()[i], iSelf->TargetUrls()[i]});
      // About twenty progress reports, whatever the count.
      const std::size_t step = std::max<std::size_t>(1, all.size() / 20);
      bool success = true;
      for (std::size_t done = 0; done < all.size();) {
        std::vector<KOSVVSTransfer> part(all.begin() + static_cast<std::ptrdiff_t>(done),
                                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), done + step)));
        const HRESULT hr = iSelf->GetOnlyCheckOut() ? KOSVVSUrlAndStreamManager::DownloadUrls(part)
                                                    : KOSVVSUrlAndStreamManager::UploadUrls(part);
        if (FAILED(hr)) success = false;
        done += part.size();
        SendProgress(static_cast<int>(done), static_cast<int>(all.size()));
      }
      SendEnd(success);
      break;
    }
    default:
      SendEnd(false);
      break;
  }
}

KOSIMessageReceiver* MakeOrders() { return new Orders(gFault); }
KOSIMessageReceiver* MakeDeath() { return new KOSQvxPowerIOMPDeathMsgHandler; }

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
  gFault = fault;
  KOSQvxAsyncProcessImplAsync::SetOrderReceiverMaker(&MakeOrders);
  KOSQvxAsyncProcessImplAsync::SetDeathReceiverMaker(&MakeDeath);
  if (fault == "die-before-ready") {
    // On the bus, so the host sees it die, but never ready.
    self->GetCommunicator()->Declare(argv[2]);
    ::_exit(4);
  }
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
  const std::string script = ScriptText();
  Script scripted;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    const bool delivered = self->IPCWait(wait) == S_OK;
    const auto now = std::chrono::steady_clock::now();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    if (timer) watch->Feed(-static_cast<int>(spent));
    if (watch->HaveToKill(&cause)) break;
    // Orders run here, outside the bus wait that delivered them.
    if (self->GetOperationState() == KOSQvxAsyncProcessConstants::State_PrefetchConnection)
      self->SetOperationState(KOSQvxAsyncProcessConstants::State_Init);
    if (self->GetOperationState() == KOSQvxAsyncProcessConstants::State_StartTransaction) {
      if (script.empty()) RunOrder(self);
      else scripted.Run();
      self->SetGenericTransactionMsg(nullptr);
      self->SetOperationState(KOSQvxAsyncProcessConstants::State_Init);
      idleSince = std::chrono::steady_clock::now();
    }
    if (self->GetOperationState() == KOSQvxAsyncProcessConstants::State_Kill) {
      cause = 3;  // its host died
      break;
    }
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
