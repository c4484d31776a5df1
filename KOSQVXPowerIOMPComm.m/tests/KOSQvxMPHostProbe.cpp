// A host of the helper-process platform driven through its manager, one
// mode per run, printing its findings on standard error (console traces go
// to standard output):
//   query     one scripted query on a connected helper. With
//             "KOS_PROBE_APPLICATION" set, a main application is installed
//             first (the on-idle mode): "posted <calls> <state>" once the
//             end is queued and only the queue holds the receiver, then
//             "read <calls> <state at the call>". Without one: "direct
//             <calls> <state at the call> <queued>" once the call came.
//   sync      (with "QVX_FULL_SYNC_CONNECTION") "launch <code> <state>
//             <connected>" and "query <code> <calls> <state at the call>".
//   exit      "helper <pid>" for each started helper, then returns: the
//             exit callbacks end the manager.
//   tst       "tst <code>" of connecting the repository TST1.
//   monitor   makes the manager (the monitor program starts with it) and
//             prints "host <application id>".

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "KOSApplication.h"
#include "KOSBinary.h"
#include "KOSEnv.h"
#include "KOSIMessageReceiver.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVariables.h"
#include "KOSTestQueryNotifier.h"

class KOSMPProbeApplication : public KOSApplication {
  KOS_DECLARE_CLASS
};
KOS_DEFINE_CLASS(KOSMPProbeApplication, KOSApplication, nullptr, "Probe")

namespace {

int gCalls = 0;
int gStateAtCall = -1;

class Notifier : public KOSTestQueryNotifier {
 public:
  Notifier() : KOSTestQueryNotifier(1) {}
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult* iResult) override
  {
    ++gCalls;
    KOSQvxAsyncProcessImplZOLTA* helper =
        KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetTask(iResult->GetTransactionId());
    gStateAtCall = helper ? helper->GetOperationState() : -1;
    if (helper) helper->Release();
    return S_OK;
  }
};

class Quiet : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg*) override { return S_OK; }
};

std::string Code(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}

KOSQvxAsyncProcessImplZOLTA* OnlyHelper()
{
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  KOSQvxAsyncMPConstants::GetAsyncMPConstants()->RetrieveAllProcess(all);
  return all.empty() ? nullptr : all.front();
}

// Loop waits on iHelper until iDone, at most 60 s.
template <class Done>
bool WaitUntil(KOSQvxAsyncProcessImplZOLTA* iHelper, Done iDone)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!iDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    iHelper->IPCWait(200);
  }
  return true;
}

void EndAll()
{
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  KOSQvxAsyncMPConstants::GetAsyncMPConstants()->RetrieveAllProcess(all);
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->End();
}

KOSQvxAsyncMPManager* Manager()
{
  KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
  KOSQvxAsyncMPManager* manager = KOSQvxAsyncSingletonManager::getMPManager(false);
  if (!manager) return nullptr;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  platform->SetConnectionParameters(KOSBinary("b", 1), "REPO", "http://h/", "c");
  platform->SetMasterConnectionStatus(true);
  return manager;
}

int Query(KOSQvxAsyncMPManager* iManager)
{
  const bool onIdle = KOSGetEnv("KOS_PROBE_APPLICATION") != nullptr;
  iManager->LaunchEnoughProcesses();
  auto* notifier = new Notifier;
  KOSUnicodeString query("");  // no record: only the end
  KOSIQvxAsyncResult* result = nullptr;
  const HRESULT hr = iManager->ExecuteAsyncPLMQLTransaction(query, notifier, &result);
  KOSQvxAsyncProcessImplZOLTA* helper = OnlyHelper();
  if (!helper) return 4;
  std::cerr << "execute " << Code(hr) << " " << helper->GetOperationState() << std::endl;
  if (onIdle) {
    if (!WaitUntil(helper, [] { return KOSQvxCommandAsyncBase::GetQueuedCount() > 0; })) return 5;
    // Nothing else holds the receiver now: not the bus, the proxy nor the
    // platform; only the posted handling.
    helper->IPCUnRegister();
    KOSIMessageReceiver* quiet[] = {new Quiet, new Quiet, new Quiet};
    KOSQvxAsyncMPConstants::GetAsyncMPConstants()->_SetGenericBackBoneHandlers(quiet[0], quiet[1], quiet[2]);
    for (KOSIMessageReceiver* receiver : quiet) receiver->Release();
    std::cerr << "posted " << gCalls << " " << helper->GetOperationState() << std::endl;
    KOSQvxCommandAsyncBase::ForceReadingMessages(false);
    std::cerr << "read " << gCalls << " " << gStateAtCall << std::endl;
  } else {
    if (!WaitUntil(helper, [] { return gCalls > 0; })) return 5;
    std::cerr << "direct " << gCalls << " " << gStateAtCall << " " << KOSQvxCommandAsyncBase::GetQueuedCount()
              << std::endl;
  }
  result->Release();
  notifier->Release();
  EndAll();
  return 0;
}

int Sync(KOSQvxAsyncMPManager* iManager)
{
  const HRESULT launched = iManager->LaunchEnoughProcesses();
  KOSQvxAsyncProcessImplZOLTA* helper = OnlyHelper();
  if (!helper) return 4;
  std::cerr << "launch " << Code(launched) << " " << helper->GetOperationState() << " " << helper->IsConnected()
            << std::endl;
  auto* notifier = new Notifier;
  KOSUnicodeString query("");  // no record: only the end
  KOSIQvxAsyncResult* result = nullptr;
  const HRESULT hr = iManager->ExecuteAsyncPLMQLTransaction(query, notifier, &result);
  KOSIQvxAsyncResult::CompleteSynchronously();
  std::cerr << "query " << Code(hr) << " " << gCalls << " " << gStateAtCall << std::endl;
  result->Release();
  notifier->Release();
  EndAll();
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  const std::string mode = argc > 1 ? argv[1] : "";
  if (KOSGetEnv("KOS_PROBE_APPLICATION")) {
    auto* application = new KOSMPProbeApplication;
    KOSApplication::SetMainApplication(application);
    application->Release();
  }
  KOSQvxAsyncMPManager* manager = Manager();
  if (!manager) return 3;
  int code = 0;
  if (mode == "query") {
    code = Query(manager);
  } else if (mode == "sync") {
    code = Sync(manager);
  } else if (mode == "exit") {
    KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
    platform->LaunchProcess(static_cast<int>(platform->GetNumberOfProcessesToStart()), false);
    std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
    platform->RetrieveAllProcess(all);
    for (KOSQvxAsyncProcessImplZOLTA* helper : all) std::cerr << "helper " << helper->GetPID() << std::endl;
  } else if (mode == "tst") {
    const KOSBinary bytes("b", 1);
    std::cerr << "tst " << Code(manager->ConnectAuxilliaryProcess(&bytes, "TST1", "http://h/", "c")) << std::endl;
  } else if (mode == "monitor") {
    std::cerr << "host " << KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetZOLTAAppId() << std::endl;
  } else {
    code = 2;
  }
  if (mode != "exit") KOSApplication::SetMainApplication(nullptr);
  return code;
}
