// A bus peer of a process proxy, driven by one command per line; each
// command answers one line starting with "= ":
//   open <bus>        communicator on "default" or a private bus
//   declare <id>      declare <id> and receive the protocol classes sent to it
//   answer 0|1        whether requests get an acknowledgement
//   show 0|1          whether a connection message's contents are printed
//   loop <ms>         one loop wait
//   send <to> <class> <transaction id> <count> <ms>
//                     sends a protocol message; with <ms> > 0 as a request
//                     whose answer is awaited that long: "= answered <class>"
//                     or "= err <code>"; else "= sent"
//   exit
// Each protocol message is printed as it is delivered (inside "loop"):
// "msg <to> <class> <transaction id> <count> <request 0|1>", and with
// "show 1" a connection message then as
// "conn <repository> <bytes> <prefetch> <task type> <cookie url> <cookie>".

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "KOSCommunicatorFactory.h"
#include "KOSComponentRegistry.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIMessageReceiver.h"
#include "KOSIStreamMsg.h"
#include "KOSQvxPowerIOMPOrderMsgs.h"
#include "KOSQvxPowerIOMPTransactionMsg.h"

namespace {

const char* const kClasses[] = {
    "KOSQvxPowerIOMPConnectMsg",        "KOSQvxPowerIOMPListUrlsMsg",       "KOSQvxPowerIOMPPLMQLTransactionMsg",
    "KOSQvxPowerIOMPGenericTransactionMsg", "KOSQvxPowerIOMPInstanciateAckMsg", "KOSQvxPowerIOMPProcessIsConnectedMsg",
    "KOSQvxPowerIOMPUpdateNotifyMsg",   "KOSQvxPowerIOMPEndTransactionMsg", "KOSQvxPowerIOMPErrorMsg",
};

bool gAnswer = false;
bool gShow = false;

void Reply(const std::string& iText) { std::cout << "= " << iText << std::endl; }

class Printer : public KOSIMessageReceiver {
 public:
  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    int id = 0, count = 0;
    void* p = nullptr;
    if (SUCCEEDED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPTransactionMsg, &p))) {
      auto* transaction = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(p);
      transaction->GetTransactionId(id);
      transaction->GetMessageCount(count);
      transaction->Release();
    }
    const bool request = (iMessage->GetMessageType() & KOSBB_RequestType) != 0;
    std::cout << "msg " << iMessage->GetDestination() << " " << iMessage->GetMessageClass() << " " << id << " "
              << count << " " << (request ? 1 : 0) << std::endl;
    p = nullptr;
    if (gShow && SUCCEEDED(iMessage->QueryInterface(IID_KOSIQvxPowerIOMPConnectMsg, &p))) {
      auto* connect = static_cast<KOSIQvxPowerIOMPConnectMsg*>(p);
      const char *repository = "", *bytes = "", *url = "", *cookie = "";
      int length = 0;
      unsigned char prefetch = 0;
      KOSUnicodeString type;
      connect->GetBuf(&repository, &bytes, length);
      connect->GetPrefetchConnection(prefetch);
      connect->GetTaskType(type);
      connect->GetCookieInfo(&url, &cookie);
      std::cout << "conn " << repository << " " << std::string(bytes, length > 0 ? length : 0) << " "
                << int(prefetch) << " " << type.ConvertToUTF8() << " " << url << " " << cookie << std::endl;
      connect->Release();
    }
    if (request && gAnswer) {
      void* made = nullptr;
      if (SUCCEEDED(KOSInstantiateComponent("KOSQvxAsyncAckMsg", IID_KOSIStreamMsg, &made))) {
        auto* stream = static_cast<KOSIStreamMsg*>(made);
        stream->SetMessageHeader();
        void* comm = nullptr;
        if (SUCCEEDED(stream->QueryInterface(IID_KOSICommMsg, &comm))) {
          iMessage->Answers(static_cast<KOSICommMsg*>(comm));
          static_cast<KOSICommMsg*>(comm)->Release();
        }
        stream->Release();
      }
    }
    return S_OK;
  }

 protected:
  ~Printer() override = default;
};

}  // namespace

int main()
{
  KOSICommunicator* bus = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open") {
      std::string name;
      in >> name;
      if (bus) bus->Release();
      bus = KOSICommunicatorFactory::GetConnection(name == "default" ? KOSGetDefaultBus()
                                                                     : GetBusDescriptor(name.c_str()));
      Reply(bus ? "ok" : "none");
    } else if (command == "exit") {
      break;
    } else if (!bus) {
      Reply("no bus");
    } else if (command == "declare") {
      std::string id;
      in >> id;
      HRESULT hr = bus->Declare(id.c_str());
      auto* printer = new Printer;
      for (const char* name : kClasses)
        if (SUCCEEDED(hr)) hr = bus->AssociateHandler(id.c_str(), name, printer);
      printer->Release();
      Reply(SUCCEEDED(hr) ? "ok" : "err");
    } else if (command == "answer") {
      in >> gAnswer;
      Reply("ok");
    } else if (command == "send") {
      std::string to, className;
      int id = 0, count = 0;
      unsigned int ms = 0;
      in >> to >> className >> id >> count >> ms;
      void* made = nullptr;
      if (FAILED(KOSInstantiateComponent(className.c_str(), IID_KOSIQvxPowerIOMPTransactionMsg, &made))) {
        Reply("err class");
        continue;
      }
      auto* transaction = static_cast<KOSIQvxPowerIOMPTransactionMsg*>(made);
      transaction->SetTransactionId(id);
      transaction->SetMessageCount(count);
      void* p = nullptr;
      transaction->QueryInterface(IID_KOSIStreamMsg, &p);
      static_cast<KOSIStreamMsg*>(p)->SetMessageHeader();
      static_cast<KOSIStreamMsg*>(p)->Release();
      transaction->QueryInterface(IID_KOSICommMsg, &p);
      auto* message = static_cast<KOSICommMsg*>(p);
      transaction->Release();
      if (ms > 0) message->SetMessageType(message->GetMessageType() | KOSBB_RequestType);
      HRESULT hr = bus->Send(to.c_str(), message);
      KOSICommMsg* answer = nullptr;
      if (SUCCEEDED(hr) && ms > 0) hr = bus->GetRequestAnswer(message, &answer, ms);
      message->Release();
      char code[16];
      std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
      if (answer) {
        Reply(std::string("answered ") + answer->GetMessageClass());
        answer->Release();
      } else {
        Reply(FAILED(hr) ? std::string("err ") + code : std::string("sent"));
      }
    } else if (command == "show") {
      in >> gShow;
      Reply("ok");
    } else if (command == "loop") {
      unsigned int ms = 0;
      in >> ms;
      int flag = 0;
      Reply(bus->Wait(-1, ms, flag) == S_OK ? "read" : "none");
    } else {
      Reply("unknown " + command);
    }
  }
  if (bus) bus->Release();
  return 0;
}
