// Probe program of the incident tests: runs the commands of its arguments in
// order, in a process whose environment the test chose, and prints results.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KOSPlxLogError.h"
#include "KOSQvsXmlTraces.h"
#include "KOSQvxErrLogWriter.h"
#include "KOSQvxErrorExtensions.h"
#include "KOSQvxIncidentCollectorFactory.h"
#include "KOSTestText.h"

namespace {

// The pieces of "name:a:b:c" after the name.
std::vector<std::string> Args(const std::string& iCommand)
{
  // The first piece is always the name, so "tags" leaves no arguments, while "log::no key" leaves
  // an empty key and the text.
  std::vector<std::string> out = kostest::Split(iCommand, ':');
  out.erase(out.begin());
  return out;
}

// Setting tag 0 asks for the next number of the process counter, and an explicit tag does not
// advance it. In a fresh process this prints 1 2 7 3; any error tagged earlier would shift the
// numbers.
void Tags()
{
  KOSError* errors[4] = {new KOSError("a", "b"), new KOSError("a", "b"), new KOSError("a", "b"), new KOSError("a", "b")};
  KOSQvxErrorExtensions::SetTag(*errors[0], 0);
  KOSQvxErrorExtensions::SetTag(*errors[1], 0);
  KOSQvxErrorExtensions::SetTag(*errors[2], 7);
  KOSQvxErrorExtensions::SetTag(*errors[3], 0);
  std::printf("tags");
  for (KOSError* e : errors) {
    std::printf(" %llu", static_cast<unsigned long long>(KOSQvxErrorExtensions::GetTag(*e)));
    e->Release();
  }
  std::printf("\n");
}

void Find()
{
  KOSIQvxIncidentCollector_var found;
  const HRESULT first = KOSQvxIncidentCollectorFactory::FindIncidentCollector(found);
  // This is noted before the second search fills the same variable. The first search must come
  // before anything creates the collector, so "find" belongs ahead of "incident" or "next" on the
  // command line.
  const bool firstEmpty = !found;
  KOSIQvxIncidentCollector_var made = KOSQvxIncidentCollectorFactory::GetIncidentCollector();
  const HRESULT second = KOSQvxIncidentCollectorFactory::FindIncidentCollector(found);
  std::printf("find %d %d %d %d\n", static_cast<int>(first), firstEmpty ? 1 : 0, static_cast<int>(second),
              found.get() == made.get() ? 1 : 0);
}

// Eight threads log errors while this thread writes nodes.
void HookThreads()
{
  // The threads produce 800 errors, half of them without a key, against 200 nodes from this
  // thread. The "<&>" in the text makes each error need escaping in the trace.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i)
        KOSPlx::LogError(2, "thread.cpp", t, i % 2 ? "KEY" : "", [&] { return "t" + std::to_string(t) + " <&>"; });
    });
  for (int i = 0; i < 200; ++i)
    KOSQvsXmlTraces::GetQvsInfoXmlTracer("Main", "QVS") << KOSUnicodeString("main") << i << EndXmlMessage;
  // A std::thread destroyed while still joinable ends the program, so all are joined before the
  // vector goes.
  for (auto& t : threads) t.join();
}

}  // namespace

// Commands share one process, so order matters: counters, the collector and the trace session
// carry over from one to the next. The first unknown command stops the run with code 2, after the
// earlier ones have taken effect.
int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string command = argv[i];
    const std::vector<std::string> args = Args(command);
    // Without a colon, find returns npos and substr takes the whole command as the name.
    const std::string name = command.substr(0, command.find(':'));
    if (name == "start") {
      std::printf("start %d\n", static_cast<int>(KOSQvsXmlTraces::StartTrace()));
    } else if (name == "stop") {
      KOSQvsXmlTraces::StopTrace();
    } else if (name == "tags") {
      Tags();
    } else if (name == "find") {
      // The argument count is part of the match, so "incident:K1:C1" without a type is reported as
      // unknown instead of reading past the end of args.
      Find();
    } else if (name == "incident" && args.size() == 3) {
      KOSQvxIncidentCollectorFactory::GetIncidentCollector()->AddIncident(
          args[0].c_str(), args[1].c_str(), static_cast<KOSErrorType>(std::atoi(args[2].c_str())), "");
    } else if (name == "next") {
      KOSIQvxIncidentIterator_var it;
      KOSQvxIncidentCollectorFactory::GetIncidentCollector()->GetIterator("", it);
      KOSIQvxIncidentCell_var cell;
      // The empty filter lets every incident through, so n is the number held when the iterator
      // was made.
      int n = 0;
      while (it->Next(cell) == S_OK) ++n;
      std::printf("next %d\n", n);
    } else if (name == "log" && args.size() == 2) {
      KOSPlx::LogError(2, "probe.cpp", 12, args[0].c_str(), args[1].c_str());
    } else if (name == "dump" && args.size() == 1) {
      KOSQvxErrLogWriter::Dump(KOSUnicodeString(args[0]));
    } else if (name == "stream") {
      KOSError* error = new KOSError("K2", "C2");
      // This error is streamed straight into a node without passing through the collector, so it
      // does not change what "next" counts.
      error->SetInformationOnErrorType(KOSWarningErrorType);
      KOSQvsXmlTraces::GetQvsInfoXmlTracer("Err", "QVS") << *error << EndXmlMessage;
      error->Release();
    } else if (name == "hookthreads") {
      HookThreads();
    } else {
      std::fprintf(stderr, "unknown command %s\n", command.c_str());
      return 2;
    }
  }
  std::fflush(stdout);
  return 0;
}
