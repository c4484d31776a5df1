// A bus peer for the bus tests, driven by one command per line on its
// standard input; every command answers one line starting with "= ", and
// what its receivers get is printed as it is delivered (inside "loop"):
//   open <bus>                     communicator on "default" or a private bus
//   declare <id>
//   receive <id> <class> [answer]  print messages of <class> sent to <id>;
//                                  with "answer", answer requests
//   wake                           ask for client-death events
//   send <dest> text <n> <text> [request] | send <dest> pair <u> <i>
//   request <dest> <n> <ms>        a request, then its answer within <ms>
//   loop <ms>                      one loop wait
//   spawn                          start a child and report its sockets
//   exit
// Printed: "msg <dest> <class> <n> <text> <bytes> <sender pid>" /
// "pair <u> <i>" / "death <pid> <class> <host> <user>".
// With the argument "count-sockets" it prints how many sockets it holds.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSCommunicatorFactory.h"
#include "KOSICommMsg.h"
#include "KOSICommunicator.h"
#include "KOSIMessageReceiver.h"
#include "KOSTestBusMessages.h"

extern char** environ;

namespace {

// Holds one reference, dropped when another bus is opened and at the end of main. It is null until
// an "open" succeeds.
KOSICommunicator* gBus = nullptr;

// std::endl flushes each line; a driver reading through a pipe would otherwise wait for text still
// held in the buffer.
void Reply(const std::string& iText)
{
  std::cout << "= " << iText << std::endl;
}

// Eight hexadecimal digits, padded with zeros: 0 gives "00000000" and -1 gives "FFFFFFFF". With
// the final zero that takes 9 of the 16 characters.
std::string Code(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}

class Printer : public KOSIMessageReceiver {
 public:
  explicit Printer(bool iAnswer) : _answer(iAnswer) {}
  HRESULT HandleMessage(KOSICommMsg* iMessage) override
  {
    if (auto* text = dynamic_cast<KOSTestBusTextMsg*>(iMessage)) {
      std::cout << "msg " << iMessage->GetDestination() << " " << iMessage->GetMessageClass() << " " << text->number
                << " " << text->text << " " << text->bytes.size() << " " << iMessage->GetSenderPid() << std::endl;
    } else if (auto* pair = dynamic_cast<KOSTestBusPairMsg*>(iMessage)) {
      std::cout << "pair " << pair->first << " " << pair->second << std::endl;
    } else {
      // Whatever is neither text nor pair is tried as a client's death, and nothing is printed if
      // it does not carry that information. An empty class is shown as "-" so that the line keeps
      // its number of words.
      int pid = 0;
      std::string appClass, host, user;
      if (SUCCEEDED(GetEndedProcessInfo(iMessage, pid, appClass, host, user)))
        std::cout << "death " << pid << " " << (appClass.empty() ? "-" : appClass) << " " << host << " " << user
                  << std::endl;
    }
    // The message type is tested as a bit mask, so other bits may be set as well. A printer
    // without "answer" leaves the request unanswered, and the requester then depends on its
    // time-out.
    if (_answer && (iMessage->GetMessageType() & KOSBB_RequestType)) {
      auto* ack = new KOSTestBusAckMsg;
      ack->SetMessageHeader();
      iMessage->Answers(ack);
      ack->Release();
    }
    return S_OK;
  }

 protected:
  // Protected, so that a printer cannot be deleted directly or put on the stack; its life ends
  // through Release.
  ~Printer() override = default;

 private:
  bool _answer;
};

// Counts the descriptors whose link in /proc starts with "socket:". If the directory cannot be
// opened the count is 0, and an entry whose link cannot be read is skipped.
int CountSockets()
{
  int sockets = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && target.string().rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

// Runs this program again with "count-sockets" and returns what it printed. The child opens no bus
// in that mode, so the sockets it reports are those it inherited across the spawn. The pipe does
// not add to the count, since its ends link to "pipe:" and not "socket:".
std::string SpawnChild(const char* iSelf)
{
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end. The parent closes its own copy after
  // the spawn, or its read loop would never see the end of the data.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  char arg0[] = "probe-child", arg1[] = "count-sockets";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  // posix_spawn does not search PATH, so iSelf must be a path that is valid from the current
  // directory. It returns the error number itself instead of setting errno.
  const int rc = ::posix_spawn(&pid, iSelf, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return "spawn failed";
  }
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  // The child is waited for only after its output was read to the end, so it cannot block on a
  // full pipe while the parent waits.
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // With the trailing newlines removed, a child that prints "sockets 3" yields the single answer
  // line "= sockets 3".
  return out;
}

}  // namespace

int main(int argc, char** argv)
{
  // Handled before any command is read, so this mode neither touches standard input nor connects
  // to a bus.
  if (argc > 1 && std::string(argv[1]) == "count-sockets") {
    std::cout << "sockets " << CountSockets() << std::endl;
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // Words are split at white space, so the text of a "send" is a single word, and missing words
    // leave their strings empty.
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open") {
      std::string bus;
      in >> bus;
      // The old connection is released first, so a failed "open" leaves no bus at all, and later
      // commands answer "no bus" until another succeeds.
      if (gBus) gBus->Release();
      gBus = KOSICommunicatorFactory::GetConnection(bus == "default" ? KOSGetDefaultBus()
                                                                     : GetBusDescriptor(bus.c_str()));
      Reply(gBus ? "ok" : "none");
    } else if (!gBus && command != "exit" && command != "spawn") {
      // This test comes before the other command names, so an unknown word or an empty line also
      // ends here while no bus is open.
      Reply("no bus");
    } else if (command == "declare") {
      std::string id;
      in >> id;
      const HRESULT hr = gBus->Declare(id.c_str());
      Reply(SUCCEEDED(hr) ? "ok" : "err " + Code(hr));
    } else if (command == "receive") {
      std::string id, className, answer;
      in >> id >> className >> answer;
      auto* printer = new Printer(answer == "answer");
      const HRESULT hr = gBus->AssociateHandler(id.c_str(), className.c_str(), printer);
      // The printer is not used again here, so the reference from its creation is given up whether
      // or not the association succeeded.
      printer->Release();
      Reply(SUCCEEDED(hr) ? "ok" : "err " + Code(hr));
    } else if (command == "wake") {
      // The handler is associated before the service message goes out, so a death reported right
      // after it already finds a receiver. The answer reflects only the result of that Send.
      auto* printer = new Printer(false);
      gBus->DeclareEventManaged(KOSBB_ClientDeathEvent);
      gBus->AssociateHandler(KOSBB_AllApplications, KOSBB_ClientDeathEvent, printer);
      printer->Release();
      KOSICommMsg* wake = KOSCommunicatorFactory::GetServiceMessage(KOSBB_WakeMeOnClientDisconnection);
      const HRESULT hr = gBus->Send(KOSBB_BackboneBus, wake);
      wake->Release();
      Reply(SUCCEEDED(hr) ? "ok" : "err " + Code(hr));
    } else if (command == "send") {
      std::string dest, kind;
      in >> dest >> kind;
      KOSBBMessage* message = nullptr;
      if (kind == "pair") {
        auto* pair = new KOSTestBusPairMsg;
        in >> pair->first >> pair->second;
        pair->SetMessageHeader();
        message = pair;
      } else {
        // Any kind other than "pair" is sent as text. For example, "send x text 5 hello request"
        // sets number 5 and text "hello" and marks the message as a request.
        auto* text = new KOSTestBusTextMsg;
        std::string request;
        in >> text->number >> text->text >> request;
        text->SetMessageHeader();
        if (request == "request") text->SetMessageType(KOSBB_RequestType);
        message = text;
      }
      const HRESULT hr = gBus->Send(dest.c_str(), message);
      message->Release();
      Reply(SUCCEEDED(hr) ? "ok" : "err " + Code(hr));
    } else if (command == "request") {
      std::string dest;
      int number = 0;
      unsigned int ms = 0;
      in >> dest >> number >> ms;
      auto* text = new KOSTestBusTextMsg;
      text->number = number;
      text->text = "request";
      text->SetMessageHeader();
      text->SetMessageType(KOSBB_RequestType);
      // The request is released only after GetRequestAnswer, which needs it to find the matching
      // answer. If Send fails, the wait is skipped and answer stays null, so the error branch
      // reports Send's code.
      HRESULT hr = gBus->Send(dest.c_str(), text);
      KOSICommMsg* answer = nullptr;
      if (SUCCEEDED(hr)) hr = gBus->GetRequestAnswer(text, &answer, ms);
      text->Release();
      if (answer) {
        Reply(std::string("answer ") + answer->GetMessageClass() + " " + std::to_string(answer->GetSenderPid()));
        answer->Release();
      } else {
        Reply("err " + Code(hr));
      }
    } else if (command == "loop") {
      unsigned int ms = 0;
      in >> ms;
      int flag = 0;
      // Wait runs before Reply prints, so the lines of messages delivered during it come ahead of
      // "= loop" and its result code.
      Reply("loop " + Code(gBus->Wait(-1, ms, flag)));
    } else if (command == "spawn") {
      Reply(SpawnChild(argv[0]));
    } else if (command == "exit") {
      // Leaves without an answer line; the end of standard input ends the loop the same way, and
      // both then release the bus.
      break;
    } else {
      Reply("unknown " + command);
    }
  }
  if (gBus) gBus->Release();
  return 0;
}
