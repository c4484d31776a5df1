// Round trips between the host and one real helper process:
//   BM_QueryTransaction  a query transaction (empty script: the helper ends
//                        it at once), from the call to the notifier's call;
//   BM_RequestWithAck    a connection request and its acknowledgement;
//   BM_RawPingPong       one byte each way over a Unix socket pair between
//                        two processes (the ceiling).
//
//   kos_helperprocess_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSBinary.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVariables.h"
#include "KOSTestQueryNotifier.h"

namespace {

// Times host-to-helper round trips and a bare socket ping-pong as their ceiling. Helper configures
// the platform, launches the processes and returns the first one; the benchmark then sends its
// requests and EndHelpers shuts everything down, so each helper benchmark does its own setup. A
// query's end comes back through the notifier, which raises this counter while the host waits in
// IPCWait.
int gCompleted = 0;

class Notifier : public KOSTestQueryNotifier {
 public:
  Notifier() : KOSTestQueryNotifier(0) {}
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult*) override { return ++gCompleted, S_OK; }
};

// The manager with one connected, idle helper; null when it did not start.
KOSQvxAsyncProcessImplZOLTA* Helper(KOSQvxAsyncMPManager*& oManager)
{
  KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
  oManager = KOSQvxAsyncSingletonManager::getMPManager(false);
  if (!oManager) return nullptr;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  // The connection parameters and the master status are set before the launch below.
  platform->SetConnectionParameters(KOSBinary("b", 1), "REPO", "http://h/", "c");
  platform->SetMasterConnectionStatus(true);
  if (FAILED(oManager->LaunchEnoughProcesses()) || FAILED(oManager->IPCWaitForReadyProcess())) return nullptr;
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  platform->RetrieveAllProcess(all);
  return all.empty() ? nullptr : all.front();
}

void EndHelpers()
{
  // The pointers are collected first and ended afterwards, and the manager's singletons are
  // released last, once no helper is still to be ended.
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  KOSQvxAsyncMPConstants::GetAsyncMPConstants()->RetrieveAllProcess(all);
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->End();
  KOSQvxAsyncSingletonManager::ReleaseAllPointers(0);
}

void BM_QueryTransaction(benchmark::State& state)
{
  KOSQvxAsyncMPManager* manager = nullptr;
  KOSQvxAsyncProcessImplZOLTA* helper = Helper(manager);
  if (!helper) {
    state.SkipWithError("no helper");
    return;
  }
  auto* notifier = new Notifier;
  KOSUnicodeString query("q");
  for (auto _ : state) {
    // The counter is not reset between iterations or runs, so completion is seen as a change from
    // this snapshot: after five queries it holds 5, and the wait ends when it reads 6.
    const int before = gCompleted;
    KOSIQvxAsyncResult* result = nullptr;
    if (FAILED(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result))) state.SkipWithError("refused");
    while (gCompleted == before) helper->IPCWait(3000);
    result->Release();
  }
  notifier->Release();
  state.SetItemsProcessed(state.iterations());
  EndHelpers();
}
// Much of the work happens in another process, whose CPU time the host's clock does not count, so
// wall time is used.
BENCHMARK(BM_QueryTransaction)->UseRealTime();

void BM_RequestWithAck(benchmark::State& state)
{
  KOSQvxAsyncMPManager* manager = nullptr;
  KOSQvxAsyncProcessImplZOLTA* helper = Helper(manager);
  if (!helper) {
    state.SkipWithError("no helper");
    return;
  }
  for (auto _ : state)
    if (helper->IPCRequestConnect(false, false) != S_OK) state.SkipWithError("not acknowledged");
  state.SetItemsProcessed(state.iterations());
  EndHelpers();
}
BENCHMARK(BM_RequestWithAck)->UseRealTime();

void BM_RawPingPong(benchmark::State& state)
{
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // Each process closes the end it does not use. If the child kept its copy of the parent's end,
  // its read would not see end of file when the parent closes, and waitpid would block.
  const pid_t peer = ::fork();
  if (peer == 0) {
    ::close(fds[0]);
    // The child echoes bytes until the parent's end closes, then leaves by _exit, which skips the
    // exit handlers and buffered output it inherited from the parent.
    char byte;
    while (::read(fds[1], &byte, 1) == 1)
      if (::write(fds[1], &byte, 1) != 1) break;
    ::_exit(0);
  }
  ::close(fds[1]);
  char byte = 'p';
  for (auto _ : state)
    if (::write(fds[0], &byte, 1) != 1 || ::read(fds[0], &byte, 1) != 1) state.SkipWithError("ping-pong");
  ::close(fds[0]);
  ::waitpid(peer, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
