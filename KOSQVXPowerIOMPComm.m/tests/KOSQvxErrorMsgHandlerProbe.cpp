// The host's error handler in a process of its own, so that its monitor
// switches are the test's. One helper proxy stands for a helper; the handler
// is called as the receiving stage calls it.
//   <kind> [nocollector]
//     kind: vvs (a stream transfer holding its result), plmql (a query),
//           orphan (an error of a transaction no helper holds), other (a
//           message that is no error report).
//     nocollector: the process has no incident collector.
//   helper-vvs|helper-vvs-hold|helper-plmql [nocollector]
//     a real helper (its script comes from the environment) runs a stream
//     transfer of a list of URLs or a query; "hold" waits only until the
//     error is on the result and prints the helper's state then.
// Prints on standard error (console traces go to standard output) "hr <code>",
// "state <before> <after>", "incidents <n>", one "incident <key> <catalog>
// <type> <parameters joined by '|'>" each, and "vvs <text>" or "plmql <text>"
// with the result's error text; with a helper "wait <code>", "state <n>",
// "completed <n> <success>", the incidents and "error <text>".

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "KOSComponentRegistry.h"
#include "KOSICommMsg.h"
#include "KOSIStreamMsg.h"
#include "KOSBinary.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncPrivateServices.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPLMQLAsyncCallBackNotifier.h"
#include "KOSQvxVVSAsyncCallBackNotifier.h"
#include "KOSQvxVariables.h"
#include "KOSVVSUrl.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxPowerIOMPErrorMsgHandler.h"
#include "KOSQvxPowerIOMPReportMsgs.h"
#include "KOSQvxVVSAsyncResult.h"
#include "KOSUuid.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

KOSICommMsg* Report(const char* iClass, int iId)
{
  void* p = nullptr;
  if (FAILED(KOSInstantiateComponent(iClass, IID_KOSIQvxPowerIOMPTransactionMsg, &p))) return nullptr;
  auto* transaction = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p);
  transaction->SetTransactionId(iId);
  void* stream = nullptr;
  transaction->QueryInterface(IID_KOSIStreamMsg, &stream);
  static_cast<KOSIStreamMsg*>(stream)->SetMessageHeader();
  static_cast<KOSIStreamMsg*>(stream)->Release();
  void* error = nullptr;
  if (SUCCEEDED(transaction->QueryInterface(IID_KOSIQvxPowerIOMPErrorMsg, &error))) {
    static_cast<KOSIQvxPowerIOMPErrorMsg*>(error)->SetErrorMsg(7, KOSUnicodeString("disk full in the helper"));
    static_cast<KOSIQvxPowerIOMPErrorMsg*>(error)->Release();
  }
  void* comm = nullptr;
  transaction->QueryInterface(IID_KOSICommMsg, &comm);
  transaction->Release();
  return static_cast<KOSICommMsg*>(comm);
}

std::string Code(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}


void PrintIncidents()
{
  KOSIQvxIncidentCollector_var found;
  int count = 0;
  std::string incidents;
  if (KOSQvxIncidentCollectorFactory::FindIncidentCollector(found) == S_OK) {
    for (const auto& cell : found->GetCells()) {
      KOSPlxSR<KOSError> error = cell->GetError();
      std::string parameters;
      for (const KOSUnicodeString& parameter : error->GetNLSParametersArray())
        parameters += (parameters.empty() ? "" : "|") + parameter.ConvertToUTF8();
      incidents += std::string("incident ") + error->GetMsgId() + " " + error->GetMsgCatalog() + " " +
                   std::to_string(static_cast<int>(error->GetInformationOnErrorType())) + " " + parameters + "\n";
      ++count;
    }
  }
  std::cerr << "incidents " << count << "\n" << incidents << std::flush;
  // Emptied while the trace session still stands: at exit it may be gone
  // before the collector.
  if (found) found->Empty();
}

// --- with a real helper ------------------------------------------------------

int gCompleted = 0;
HRESULT gSuccess = S_OK;

class Transfer : public KOSQvxVVSAsyncCallBackNotifier {
 public:
  HRESULT UpdateProgressBar(int, int) override { return S_OK; }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult& iResult) override
  {
    ++gCompleted;
    gSuccess = iResult.IsSuccess();
    return S_OK;
  }
};

class Query : public KOSQvxPLMQLAsyncCallBackNotifier {
 public:
  HRESULT ExpandStartResult(int) override { return S_OK; }
  HRESULT ExpandEndResult(int) override { return S_OK; }
  HRESULT ExpandStartBlock() override { return S_OK; }
  HRESULT ExpandEndBlock(int) override { return S_OK; }
  HRESULT ExpandStartPath(int) override { return S_OK; }
  HRESULT ExpandEndPath() override { return S_OK; }
  HRESULT ExpandRecord(KOSIPLMCompRecordRead*, unsigned char) override { return S_OK; }
  HRESULT ExpandGlobalError(KOSError*) override { return S_OK; }
  unsigned char GetQueryType() override { return 1; }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult* iResult) override
  {
    ++gCompleted;
    gSuccess = iResult->IsSuccess();
    return S_OK;
  }
  HRESULT ExpandReserved() override { return S_OK; }
};

class Contexts : public KOSQvxStreamContextEnd {
 public:
  HRESULT FlushToPersistentCache(const KOSUuid&) override { return S_OK; }
  HRESULT AbortStreamMgtContext(const KOSUuid&) override { return S_OK; }
  HRESULT EndStreamMgtContext(const KOSUuid&) override { return S_OK; }
};

int WithHelper(const std::string& iKind)
{
  KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
  KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(false);
  if (!manager) return 5;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  platform->SetConnectionParameters(KOSBinary("b", 1), "REPO", "http://h/", "c");
  platform->SetMasterConnectionStatus(true);
  if (manager->LaunchEnoughProcesses() != S_OK || manager->IPCWaitForReadyProcess() != S_OK) return 6;
  Contexts contexts;
  KOSQvxVVSAsyncResult::SetStreamContexts(&contexts);
  KOSIQvxAsyncResult* result = nullptr;
  HRESULT hr = E_FAIL;
  if (iKind == "helper-plmql") {
    auto* notifier = new Query;
    KOSUnicodeString query("q");
    hr = manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result);
    notifier->Release();
  } else {
    KOSPlxArray<KOSVVSUrl> urls;
    urls.Append(KOSVVSUrl(KOSPlxKeyString("wpt"), KOSPlxKeyString("store"), KOSUnicodeString("s")));
    KOSUnicodeString cache("/cache");
    KOSUuid context = KOSUuid::NewRandom();
    int id = -1;
    auto* notifier = new Transfer;
    hr = KOSQvxAsyncPrivateServices().ExecuteAsyncVVSTransaction(urls, urls, cache, nullptr, notifier, context, id,
                                                                  true, &result);
    notifier->Release();
  }
  std::cerr << "hr " << Code(hr) << "\n";
  if (FAILED(hr) || !result) return 7;
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  platform->RetrieveAllProcess(all);
  if (all.size() != 1) return 8;
  KOSQvxAsyncProcessImplZOLTA* helper = all.front();
  helper->AddRef();
  KOSUnicodeString text;
  if (iKind == "helper-vvs-hold") {
    // Until the error is on the result; the helper holds the transaction.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (FAILED(result->GetErrorMsg(text)) && std::chrono::steady_clock::now() < deadline) {
      helper->IPCWait(100);
      KOSQvxCommandAsyncBase::ForceReadingMessages(false);
    }
    std::cerr << "state " << static_cast<int>(helper->GetOperationState()) << "\n";
  } else {
    std::cerr << "wait " << Code(KOSIQvxAsyncResult::CompleteSynchronously()) << "\n";
    std::cerr << "state " << static_cast<int>(helper->GetOperationState()) << "\n";
  }
  std::cerr << "completed " << gCompleted << " " << Code(gSuccess) << "\n";
  PrintIncidents();
  if (SUCCEEDED(result->GetErrorMsg(text))) std::cerr << "error " << text.ConvertToUTF8() << "\n";
  result->Release();
  helper->End();
  helper->Release();
  KOSQvxAsyncSingletonManager::ReleaseAllPointers(0);
  while (KOSQvxCommandAsyncBase::ForceReadingMessages(false) == 0) {
  }
  KOSQvxVVSAsyncResult::SetStreamContexts(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) return 2;
  const std::string kind = argv[1];
  const bool collector = !(argc > 2 && std::string(argv[2]) == "nocollector");
  if (collector) KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  if (kind.rfind("helper-", 0) == 0) return WithHelper(kind);

  KOSQvxAsyncMPConstants* state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  int id = 0;
  if (FAILED(state->CreateProcess(id))) return 3;
  KOSQvxAsyncProcessImplZOLTA* helper = state->GetTask(id);
  helper->SetPID(424242);
  helper->SetOperationState(State::State_Treating);
  KOSQvxVVSAsyncResult* vvs = nullptr;
  KOSQvxPLMQLAsyncResult* plmql = nullptr;
  if (kind == "vvs") {
    helper->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_VVS);
    vvs = new KOSQvxVVSAsyncResult(KOSUuid::Null(), id);
    helper->SetVVSResult(vvs);
  } else {
    helper->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_PLMQL);
    plmql = new KOSQvxPLMQLAsyncResult(id);
    helper->SetPLMQLResult(plmql);
  }
  const int before = static_cast<int>(helper->GetOperationState());

  KOSICommMsg* message = Report(kind == "other" ? "KOSQvxPowerIOMPUpdateNotifyMsg" : "KOSQvxPowerIOMPErrorMsg",
                                kind == "orphan" ? id + 100 : id);
  if (!message) return 4;
  auto* handler = new KOSQvxPowerIOMPErrorMsgHandler;
  const HRESULT hr = handler->HandleKOSIQvxPowerIOMPTransactionMsg(message->GetMessageClass(), message);
  message->Release();
  handler->Release();

  std::cerr << "hr " << Code(hr) << "\n";
  std::cerr << "state " << before << " " << static_cast<int>(helper->GetOperationState()) << "\n";
  PrintIncidents();
  KOSUnicodeString text;
  if (vvs && SUCCEEDED(vvs->GetErrorMsg(text))) std::cerr << "vvs " << text.ConvertToUTF8() << "\n";
  if (plmql && SUCCEEDED(plmql->GetErrorMsg(text))) std::cerr << "plmql " << text.ConvertToUTF8() << "\n";
  if (vvs) vvs->Release();
  if (plmql) plmql->Release();
  helper->Release();
  state->RemoveTask(id);
  KOSQvxAsyncMPConstants::DeleteAsyncMPConstants();
  return 0;
}
