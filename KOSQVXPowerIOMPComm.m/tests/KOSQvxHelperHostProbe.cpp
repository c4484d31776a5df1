// A host of one helper.
//   (no argument)  starts it, prints "helper <pid> <application id>" once
//                  the helper is ready, then waits on the bus until it is
//                  killed.
//   connect        starts it waiting for its ready message, sends it the
//                  connection message and ends it, printing on standard
//                  error (the console traces go to standard output)
//                  "begin <code> <state>", "connect <code>", "end <code>".

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "KOSBinary.h"
#include "KOSICommMsg.h"
#include "KOSIMessageReceiver.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxPowerIOMPReportMsgs.h"

namespace {

using State = KOSQvxAsyncProcessConstants::State;

// Moves a proxy on at its helper's ready message, as the host's message
// handler does.
class ReadyReceiver : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    void* p = nullptr;
    if (FAILED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPInstanciateAckMsg, &p))) return S_OK;
    auto* ready = static_cast<KOSIQvxPowerIOMPInstanciateAckMsg*>(p);
    int id = 0;
    ready->GetTransactionId(id);
    ready->Release();
    KOSQvxAsyncProcessImplZOLTA* proxy = KOSQvxAsyncMPConstants::GetAsyncMPConstants()->GetTask(id);
    if (proxy) {
      proxy->SetOperationState(proxy->GetOperationState() == State::State_WaitForAck ? State::State_WaitForConnect
                                                                                      : State::State_Init);
      proxy->Release();
    }
    return S_OK;
  }

 protected:
  ~ReadyReceiver() override = default;
};
KOSIMessageReceiver* MakeReady() { return new ReadyReceiver; }

std::string Code(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}

}  // namespace

int main(int argc, char** argv)
{
  const bool connect = argc > 1 && std::string(argv[1]) == "connect";
  KOSQvxAsyncProcessImplZOLTA::SetReceiverMakers(&MakeReady, nullptr, nullptr);
  KOSQvxAsyncMPConstants* state = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  int id = 0;
  if (!state || FAILED(state->CreateProcess(id))) return 1;
  KOSQvxAsyncProcessImplZOLTA* proxy = state->GetTask(id);
  std::vector<std::string> arguments;
  state->GetProcessDefaultArguments(arguments);
  if (!connect) {
    // Once it is ready, so that it is in its loop when this host dies.
    if (!proxy || FAILED(proxy->Begin(arguments, true))) return 2;
    std::cout << "helper " << proxy->GetPID() << " " << proxy->GetAppId() << std::endl;
    for (;;) proxy->IPCWaitForMessage(false);  // until the test kills this host
  }
  const HRESULT begun = proxy->Begin(arguments, true);
  std::cerr << "begin " << Code(begun) << " " << proxy->GetOperationState() << std::endl;
  const std::string bytes = "bytes-secret";
  state->SetConnectionParameters(KOSBinary(bytes.data(), bytes.size()), "REPO", "http://h/", "cookie-secret");
  std::cerr << "connect " << Code(proxy->IPCRequestConnect(false, false)) << std::endl;
  std::cerr << "end " << Code(proxy->End()) << std::endl;
  proxy->Release();
  return 0;
}
