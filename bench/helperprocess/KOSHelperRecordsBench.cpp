// Query records from one real helper process to the host's notifier:
//   BM_Records/1     100,000 records, one record message each;
//   BM_Records/256   the same records in lists of 256;
//   BM_RawSameBytes/1, /256
//                    the same message bodies, one write each, from a child
//                    process over a Unix socket pair (the ceiling).
// Time: from the query's start to the last ExpandRecord (to the last byte
// read for the raw socket). "records_per_s" is the rate to compare.
//
//   kos_helper_records_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSBinary.h"
#include "KOSIStreamMsg.h"
#include "KOSPLMQLStandIn.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxAsyncMPManager.h"
#include "KOSQvxAsyncProcessImplZOLTA.h"
#include "KOSQvxPLMQLAsyncResult.h"
#include "KOSQvxVariables.h"
#include "KOSTestQueryNotifier.h"

namespace {

// Measures how fast query records travel from a helper process to a notifier, singly or in lists,
// against raw writes of equally long bodies over a socket pair. BM_Records sends the query text
// and pumps IPCWait until the notifier reports completion. BM_RawSameBytes runs the same query
// text in-process through BodySizes to learn the message lengths, then has a forked child write
// that many bytes. Both report manual times and a rate based on this count, so the two rates can
// be set side by side.
constexpr int kRecords = 100000;

using Clock = std::chrono::steady_clock;

// A fresh instance serves each iteration, so its counts start at zero and need no snapshot.
class Counter : public KOSTestQueryNotifier {
 public:
  Counter() : KOSTestQueryNotifier(0) {}
  HRESULT ExpandRecord(KOSIPLMCompRecordRead*, unsigned char) override
  {
    // The clock is read once, at the 100,000th record, so the completion message that follows is
    // left out of the measured time.
    if (++records == kRecords) last = Clock::now();
    return S_OK;
  }
  HRESULT TransactionIsCompleted(KOSIQvxAsyncResult*) override { return ++completed, S_OK; }
  int records = 0;
  int completed = 0;
  Clock::time_point last;
};

// Gives null as soon as the manager, the launch or the wait for a ready process fails; callers
// must check before using the helper.
KOSQvxAsyncProcessImplZOLTA* Helper(KOSQvxAsyncMPManager*& oManager)
{
  KOSQvxVariables::CheckProviderSupportedForMP("PLM1", true);
  oManager = KOSQvxAsyncSingletonManager::getMPManager(false);
  if (!oManager) return nullptr;
  KOSQvxAsyncMPConstants* platform = KOSQvxAsyncMPConstants::GetAsyncMPConstants();
  platform->SetConnectionParameters(KOSBinary("b", 1), "REPO", "http://h/", "c");
  platform->SetMasterConnectionStatus(true);
  if (FAILED(oManager->LaunchEnoughProcesses()) || FAILED(oManager->IPCWaitForReadyProcess())) return nullptr;
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  platform->RetrieveAllProcess(all);
  return all.empty() ? nullptr : all.front();
}

void EndHelpers()
{
  std::vector<KOSQvxAsyncProcessImplZOLTA*> all;
  KOSQvxAsyncMPConstants::GetAsyncMPConstants()->RetrieveAllProcess(all);
  for (KOSQvxAsyncProcessImplZOLTA* helper : all) helper->End();
  KOSQvxAsyncSingletonManager::ReleaseAllPointers(0);
}

// A batch of 1 gives "records:100000" and 256 gives "list:256;records:100000". The number in the
// text must stay equal to kRecords, or the lost-records check fails.
std::string Query(int iBatch) { return (iBatch > 1 ? "list:" + std::to_string(iBatch) + ";" : "") + "records:100000"; }

void BM_Records(benchmark::State& state)
{
  KOSQvxAsyncMPManager* manager = nullptr;
  KOSQvxAsyncProcessImplZOLTA* helper = Helper(manager);
  if (!helper) {
    state.SkipWithError("no helper");
    return;
  }
  KOSUnicodeString query(Query(static_cast<int>(state.range(0))).c_str());
  for (auto _ : state) {
    auto* notifier = new Counter;
    const auto start = Clock::now();
    KOSIQvxAsyncResult* result = nullptr;
    if (FAILED(manager->ExecuteAsyncPLMQLTransaction(query, notifier, &result))) state.SkipWithError("refused");
    while (notifier->completed == 0) helper->IPCWait(3000);
    // Completion alone does not prove that the records arrived, and the end time is set only when
    // the full count is reached.
    if (notifier->records != kRecords) state.SkipWithError("records lost");
    state.SetIterationTime(std::chrono::duration<double>(notifier->last - start).count());
    result->Release();
    notifier->Release();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  EndHelpers();
}
BENCHMARK(BM_Records)->Arg(1)->Arg(256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The bodies the helper streams for the same query, one per message.
std::vector<unsigned int> BodySizes(int iBatch)
{
  const KOSPLMQLQueryRun run = KOSPLMQLQueryRun::Run(KOSUnicodeString(Query(iBatch).c_str()));
  std::vector<unsigned int> sizes;
  // Only the length is kept. The buffer goes back to the stream that made it, and the Release
  // matches the reference gained by QueryInterface.
  auto measure = [&sizes](KOSBaseUnknown* iMessage) {
    void* p = nullptr;
    if (FAILED(iMessage->QueryInterface(IID_KOSIStreamMsg, &p))) return;
    auto* stream = static_cast<KOSIStreamMsg*>(p);
    void* buffer = nullptr;
    unsigned int length = 0;
    if (SUCCEEDED(stream->StreamData(&buffer, &length))) sizes.push_back(length);
    stream->FreeStreamData(buffer, length);
    stream->Release();
  };
  // The header does not advance the index, because the body consumes one record or a whole batch.
  // With 256 per list, 100,000 records make 390 full lists and a last one of 160.
  for (std::size_t i = 0; i < run.records.size();) {
    if (iBatch <= 1) {
      KOSPLMQLAsyncResultMsg* record = KOSPLMQLQueryRun::MakeMessage(run.records[i++]);
      measure(static_cast<KOSIStreamMsg*>(record));
      record->Release();
      continue;
    }
    auto* list = new KOSPLMQLAsyncResultMsgList;
    for (int n = 0; n < iBatch && i < run.records.size(); ++n) {
      KOSPLMQLAsyncResultMsg* record = KOSPLMQLQueryRun::MakeMessage(run.records[i++]);
      list->AddResultMsg(record);
      record->Release();
    }
    measure(static_cast<KOSIStreamMsg*>(list));
    list->Release();
  }
  return sizes;
}

void BM_RawSameBytes(benchmark::State& state)
{
  // Worked out before the timed part and before the fork, so the child finds the sizes in its copy
  // of memory.
  const std::vector<unsigned int> sizes = BodySizes(static_cast<int>(state.range(0)));
  std::size_t total = 0;
  unsigned int largest = 0;
  for (unsigned int size : sizes) {
    total += size;
    largest = std::max(largest, size);
  }
  // One block as long as the largest body serves for every message, since only the lengths matter
  // to the socket.
  std::vector<char> block(largest, 'x'), in(1 << 16);
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    // Taken before the fork, so starting the child counts towards the time.
    const auto start = Clock::now();
    const pid_t peer = ::fork();
    if (peer == 0) {
      ::close(fds[0]);
      for (unsigned int size : sizes)
        for (unsigned int sent = 0; sent < size;) {
          // A stream socket may accept fewer bytes than asked, so the rest is sent from where the
          // last write stopped.
          const ssize_t n = ::write(fds[1], block.data() + sent, size - sent);
          if (n <= 0) ::_exit(1);
          sent += static_cast<unsigned int>(n);
        }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::size_t received = 0;
    // Message boundaries do not survive a stream socket, so the reader counts bytes up to the
    // total. If the child exits early, read returns 0 and the shortfall is reported below.
    while (received < total) {
      const ssize_t n = ::read(fds[0], in.data(), in.size());
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ::close(fds[0]);
    ::waitpid(peer, nullptr, 0);
    if (received != total) state.SkipWithError("bytes lost");
  }
  // kIsRate divides by the summed manual time: three iterations give 300,000 records, which over
  // 0.6 s would show as 500,000 per second.
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  // The bytes of one iteration, not of the whole run.
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_RawSameBytes)->Arg(1)->Arg(256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
