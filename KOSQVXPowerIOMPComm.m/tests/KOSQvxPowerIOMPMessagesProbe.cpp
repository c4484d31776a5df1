// Receives every protocol message class on "MessagesProbe" and prints each,
// as received, as its class name and the hex of its body streamed again.
// It runs until it is killed.

#include <cstdio>
#include <iostream>
#include <string>

#include "KOSCommunicatorFactory.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIMessageReceiver.h"
#include "KOSIStreamMsg.h"

namespace {

// Handlers are registered from this list alone, so a new message class must be added here before
// the probe prints it.
const char* const kClasses[] = {
    "KOSQvxAsyncAckMsg",
    "KOSQvxPowerIOMPConnectMsg",
    "KOSQvxPowerIOMPListUrlsMsg",
    "KOSQvxPowerIOMPPLMQLTransactionMsg",
    "KOSQvxPowerIOMPGenericTransactionMsg",
    "KOSQvxPowerIOMPTestTransactionMsg",
    "KOSQvxPowerIOMPInstanciateAckMsg",
    "KOSQvxPowerIOMPProcessIsConnectedMsg",
    "KOSQvxPowerIOMPUpdateNotifyMsg",
    "KOSQvxPowerIOMPEndTransactionMsg",
    "KOSQvxPowerIOMPErrorMsg",
};

class Printer : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    void* p = nullptr;
    if (FAILED(iMessage->QueryInterface(IID_KOSIStreamMsg, &p))) return E_FAIL;
    auto* stream = static_cast<KOSIStreamMsg*>(p);
    void* buffer = nullptr;
    unsigned int length = 0;
    std::string hex;
    // If streaming fails, or the body is empty, hex stays empty and the line is still printed,
    // ending in the space after the class name.
    if (SUCCEEDED(stream->StreamData(&buffer, &length)))
      for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        // Two digits and the terminator fill the three chars. The unsigned cast matters: a signed
        // 0x80 would widen to ffffff80 and be cut to "ff".
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char*>(buffer)[i]);
        hex += two;
      }
    stream->FreeStreamData(buffer, length);
    // This gives back only the reference that QueryInterface added; iMessage is still used below
    // for its class name.
    stream->Release();
    std::cout << iMessage->GetMessageClass() << " " << hex << std::endl;
    return S_OK;
  }
};

}  // namespace

int main()
{
  KOSICommunicator* bus = KOSICommunicatorFactory::GetConnection(KOSGetDefaultBus());
  if (!bus || FAILED(bus->Declare("MessagesProbe"))) return 1;
  auto* printer = new Printer;
  for (const char* name : kClasses) bus->AssociateHandler("MessagesProbe", name, printer);
  // The probe drops its own reference once the handlers are registered and does not use the
  // pointer again.
  printer->Release();
  // "ready" comes after Declare and all the handlers, so a parent that waits for this line does
  // not send to a name that is not there yet. std::endl flushes it through a pipe at once.
  std::cout << "ready" << std::endl;
  for (;;) {  // until the test kills it
    int flag = 0;
    bus->Wait(-1, 1000, flag);
  }
}
