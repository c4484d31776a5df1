// Probe program of the XML trace tests: runs the commands of its arguments in
// order, in a process whose environment the test chose, and prints results.

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "KOSEnv.h"
#include "KOSILockBytes2.h"
#include "KOSQvsXmlTraces.h"
#include "KOSString.h"
#include "KOSTime.h"
#include "KOSQvxAsyncMPConstants.h"

namespace {

std::vector<int> gFiller;  // descriptors taken by "nofile"
rlimit gSavedLimit{};      // restored before exit, so the leak checker can open its files

class TaggedMessage : public TraceMessage {
 public:
  TaggedMessage() : TraceMessage("Sub") {}
  void Dump() const override
  {
    SetAttribute("k", "v&\"<");
    const_cast<TaggedMessage*>(this)->_text = "t<&>";
  }
};

std::string Arg(const std::string& iCommand)
{
  const size_t colon = iCommand.find(':');
  return colon == std::string::npos ? std::string() : iCommand.substr(colon + 1);
}

void Golden()
{
  using T = KOSQvsXmlTraces;
  // A traced call.
  T::GetQvsInfoXmlTracer("Call", "QVS") << StartArgs << AddArg("a") << 1 << AddArg("b") << KOSUnicodeString("x<y")
                                        << EndArgs << Results << Result("rc") << 0 << EndResults << EndXmlMessage;
  // An empty element, with the messages that add nothing.
  const KOSUnicodeString* none = nullptr;
  T::GetQvsInfoXmlTracer("Empty", "QVS") << InfoMessage() << none << EndXmlMessage;
  // Two texts into one Info.
  T::GetQvsInfoXmlTracer("Texts", "QVS") << KOSUnicodeString("one ") << KOSUnicodeString("two") << EndXmlMessage;
  // Text, then a message: the Info closes, the message is one closed child.
  T::GetQvsInfoXmlTracer("Msg", "QVS") << KOSUnicodeString("a&b") << TaggedMessage() << EndXmlMessage;
  // Numbers.
  T::GetQvsInfoXmlTracer("Nums", "QVS") << -3 << 4u << 2.5 << std::int64_t(-5000000000) << std::uint64_t(7)
                                        << EndXmlMessage;
  // A time and narrow texts.
  const KOSString narrow("n<1>"), *noNarrow = nullptr;
  T::GetQvsInfoXmlTracer("Time", "QVS") << KOSTime(1700000000) << noNarrow << &narrow << EndXmlMessage;
  // A block.
  T::BlockXmlTracer("", "blk", "QVS") << KOSUnicodeString("in block") << EndXmlMessage;
}

// Closes and releases elements in every order but the nested one.
void Disorder()
{
  using T = KOSQvsXmlTraces;
  {
    KOSNuxXmlElementSR node = T::GetQvsInfoXmlTracer("Dis", "QVS");
    KOSNuxXmlElementSR info = node << KOSUnicodeString("x");
    KOSNuxXmlElementSR block = T::BlockXmlTracer("B", "inner", "QVS");
    node->Close();  // closes block and info first
    info << KOSUnicodeString("ignored");
    block->AddChild("Late");  // outside the closed node: a new top-level node
    node.Reset();
    info.Reset();
  }
  {
    KOSNuxXmlElementSR node = T::GetQvsWarningXmlTracer("Dis2", "QVS");
    KOSNuxXmlElementSR a = node->AddChild("A");
    KOSNuxXmlElementSR b = a->AddChild("B");
    a.Reset();
    node.Reset();
    b->WriteCharacters(KOSUnicodeString("deep"));
    b.Reset();  // closes B, then A, then the node
  }
  KOSNuxXmlElementSR held = T::GetQvsInfoXmlTracer("Held", "QVS") << KOSUnicodeString("kept open");
  KOSQvsXmlTraces::StopTrace();  // a node still open when the session ends
  held.Reset();
}

void Threads(int iCount, int iNodes)
{
  std::vector<std::thread> threads;
  for (int t = 0; t < iCount; ++t)
    threads.emplace_back([t, iNodes] {
      for (int i = 0; i < iNodes; ++i) {
        KOSQvsXmlTraces::GetQvsInfoXmlTracer("T" + std::to_string(t), "QVS")
            << KOSUnicodeString("n") << i << StartArgs << AddArg("x") << t << EndArgs << EndXmlMessage;
        if (i % 16 == 0) KOSQvsXmlTraces::BlockXmlTracer("Blk", "b", "QVS") << EndXmlMessage;
      }
    });
  for (int i = 0; i < iNodes; ++i) KOSQvsXmlTraces::GetQvsWarningXmlTracer("Main", "QVS") << i << EndXmlMessage;
  for (auto& th : threads) th.join();
}

}  // namespace

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string cmd = argv[i];
    const std::string arg = Arg(cmd);
    if (cmd == "start") {
      std::printf("start=%d\n", static_cast<int>(KOSQvsXmlTraces::StartTrace()));
    } else if (cmd == "stop") {
      std::printf("stop=%d\n", static_cast<int>(KOSQvsXmlTraces::StopTrace()));
    } else if (cmd == "active") {
      std::printf("active=%d\n", static_cast<int>(KOSQvsXmlTraces::IsActive().load()));
    } else if (cmd == "helper") {
      // Play a helper process of host 1200.
      auto* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
      c->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_VVS);
      c->SetProcessId(1200);
    } else if (cmd == "nofile") {
      // No descriptor left: directories can still be made, files not opened.
      int top = 0;
      for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) top = fd;
      // Only the soft limit: with no gap below the highest open descriptor, nothing would be
      // free before exit otherwise.
      ::getrlimit(RLIMIT_NOFILE, &gSavedLimit);
      const rlimit limit{static_cast<rlim_t>(top + 1), gSavedLimit.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) gFiller.push_back(fd);
    } else if (cmd == "breakstacks") {
      // A file where the session's stack directory was.
      const std::string trs = KOSQvsXmlTraces::returnTrsModifDirectoryPath().ConvertToUTF8();
      const std::string stacks = trs.substr(0, trs.rfind('/')) + "/Stacks";
      ::rmdir(stacks.c_str());
      if (FILE* f = std::fopen(stacks.c_str(), "w")) std::fclose(f);
    } else if (cmd == "pid") {
      std::printf("pid=%u\n", static_cast<unsigned>(::getpid()));
    } else if (cmd.rfind("info:", 0) == 0) {
      KOSQvsXmlTraces::GetQvsInfoXmlTracer(arg, "QVS") << KOSUnicodeString("text") << EndXmlMessage;
    } else if (cmd.rfind("warning:", 0) == 0) {
      KOSQvsXmlTraces::GetQvsWarningXmlTracer(arg, "QVS") << EndXmlMessage;
    } else if (cmd.rfind("error:", 0) == 0) {
      KOSQvsXmlTraces::GetQvsErrorXmlTracer(arg, "QVS") << EndXmlMessage;
    } else if (cmd.rfind("pcsstart:", 0) == 0) {
      KOSQvsXmlTraces::StartTransactionXmlTracer(arg, "Info", InfoMessage(), 0, "QVS");
    } else if (cmd.rfind("pcsstop:", 0) == 0) {
      KOSQvsXmlTraces::StopTransactionXmlTracer(arg, "Info", InfoMessage(), 7, "QVS") << KOSUnicodeString(arg);
    } else if (cmd.rfind("sleep:", 0) == 0) {
      ::usleep(static_cast<useconds_t>(std::atoi(arg.c_str())) * 1000);
    } else if (cmd.rfind("header:", 0) == 0) {
      // header:<file>, or "header:" for no stream.
      KOSILockBytes2* bytes = arg.empty() ? nullptr : KOSILockBytes2::CreateOnFile(arg);
      KOSUnicodeString path;
      const HRESULT rc = KOSQvsXmlTraces::DumpStreamHeader("Hdr", bytes, path);
      std::printf("header=%d path=%s\n", static_cast<int>(rc), path.ConvertToUTF8().c_str());
      if (bytes) bytes->Release();
    } else if (cmd.rfind("nuxfile:", 0) == 0) {
      const HRESULT rc = KOSQvsXmlTraces::DumpToNuxFile(arg, "line\n");
      std::printf("nuxfile=%d\n", static_cast<int>(rc));
    } else if (cmd == "trsdir") {
      std::printf("trsdir=%s\n", KOSQvsXmlTraces::returnTrsModifDirectoryPath().ConvertToUTF8().c_str());
    } else if (cmd == "verbose") {
      std::printf("verbose=%d\n", KOSQvsXmlTraces::GetVerboseMode());
    } else if (cmd == "env") {
      const char* v = KOSGetEnv("NUX_XML_TRACE");
      std::printf("NUX_XML_TRACE=%s\n", v ? v : "(unset)");
    } else if (cmd == "golden") {
      Golden();
    } else if (cmd == "disorder") {
      Disorder();
    } else if (cmd.rfind("threads:", 0) == 0) {
      Threads(8, std::atoi(arg.c_str()));
    } else if (cmd == "mp") {
      auto* c = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
      std::printf("wait=%u timeout=%u long=%u\n", c->GetWaitingTime(), c->GetTimeOutTime(), c->GetLongWaitingTime());
    } else {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  for (int fd : gFiller) ::close(fd);
  if (gSavedLimit.rlim_cur != 0) ::setrlimit(RLIMIT_NOFILE, &gSavedLimit);
  return 0;
}
