// Journal appends of one-LOCK blocks by 1, 4 and 8 processes at once beside
// the same bytes written with O_APPEND under flock by as many processes, and
// the block-mode replay of a 1 MB journal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcJournalReader.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcOrderStream.h"
#include "KOSWPlxBinaryStream.h"

namespace {

// Also the distance between the processes' sequence numbers, so no two processes write the same
// stream id.
constexpr int kBlocksPerProcess = 500;

std::string Root()
{
  // The path contains the process id, so the parent has to call this before it forks: the children
  // then inherit the finished string. A first call inside a child would give that child a
  // directory of its own. Both append benchmarks build a path in the parent first.
  static const std::string root = [] {
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string r = dir + "/kos_journal_bench." + std::to_string(::getpid());
    ::mkdir(r.c_str(), 0700);
    ::mkdir((r + "/ConcurrentStreamCache").c_str(), 0700);
    return r;
  }();
  return root;
}

KOSQvxCcDirPathsFixed* Layout()
{
  // In the append benchmark the parent does not call this, so each child creates its own layout
  // object, and that cost is part of the measured time.
  static KOSQvxCcDirPathsFixed* const fixed = [] {
    KOSQvxCcDirPathsFixed* f = nullptr;
    KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(Root()), f);
    return f;
  }();
  return fixed;
}

// Spelled out by hand and needed to name the file that a writer on Layout() with number 0 appends
// to. If the two differ, the unlink misses the journal and it grows from one iteration to the
// next.
std::string JournalPath() { return Root() + "/ConcurrentStreamCache/CumulLog_0.log"; }

// One closed block holding one LOCK order.
std::string OneLockBlock(std::uint32_t iSeq)
{
  KOSQvxStreamId id;
  // The sequence number goes in low byte first: 1000, which is 0x3E8, gives 0xE8, 0x03, 0, 0.
  for (int i = 0; i < 4; ++i) id._bytes[i] = static_cast<std::uint8_t>(iSeq >> (8 * i));
  KOSQvxCcLockIndexOrder lock(
      id, KOSQvxCcUrlInfo(KOSVVSUrl(KOSPlxKeyString("AW"), KOSPlxKeyString(""), KOSUnicodeString("p1/c2/stream")),
                          {KOSUuid()}),
      4096);
  KOSQvxCcOrderStream stream;
  stream.StartOrders();
  stream.WriteOrder(&lock);
  KOSWPlxBinaryStream out;
  stream.EndOrders(out);
  const void* bytes = nullptr;
  std::int64_t length = 0;
  KOSWPlxBinaryStream::GetMemoryStreamBuffer(out.Get(), bytes, length);
  // The bytes are copied into the string because the stream that holds them ends with this
  // function.
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// Runs iWork in iProcesses children at once; the wall time of them all.
template <typename Work>
double InProcesses(int iProcesses, Work iWork)
{
  // The clock starts before the first fork, so the time includes creating the processes and
  // waiting for the slowest one.
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int p = 0; p < iProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through _exit right after its work, so it neither returns into the
      // benchmark loop nor flushes stdio buffers inherited from the parent.
      iWork(p);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_JournalAppendOneLockBlocks(benchmark::State& state)
{
  const int processes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ::unlink(JournalPath().c_str());
    // The time is handed over by hand, which keeps the unlink before it out of the result.
    state.SetIterationTime(InProcesses(processes, [](int iProcess) {
      KOSQvxCcJournalWriter writer(Layout(), 0);
      for (int b = 0; b < kBlocksPerProcess; ++b) {
        // Process 3 writes the numbers 1500 to 1999, its block 7 being 1507. Building the block is
        // timed here and in the flock peer alike.
        const std::string block = OneLockBlock(static_cast<std::uint32_t>(iProcess * kBlocksPerProcess + b));
        KOSIPlxBinaryStream* raw = nullptr;
        KOSWPlxBinaryStream::CreateMemoryStream(block.data(), std::int64_t(block.size()), raw);
        // The block is declared before the stream, so its bytes are still there for as long as the
        // stream is in use.
        KOSWPlxBinaryStream stream(raw);
        std::int64_t after = 0;
        if (writer.WriteJournalsInLogFile(stream, after) != S_OK) ::_exit(1);
      }
    }));
  }
  // Every child's blocks count: 4 processes make 2,000 items per iteration.
  state.SetItemsProcessed(state.iterations() * processes * kBlocksPerProcess);
}
BENCHMARK(BM_JournalAppendOneLockBlocks)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The peer: the same bytes appended with O_APPEND under flock.
void BM_FlockOAppendSameBytes(benchmark::State& state)
{
  const int processes = static_cast<int>(state.range(0));
  const std::string path = Root() + "/peer.log";
  const std::string lockPath = Root() + "/peer.lck";
  for (auto _ : state) {
    ::unlink(path.c_str());
    state.SetIterationTime(InProcesses(processes, [&](int iProcess) {
      for (int b = 0; b < kBlocksPerProcess; ++b) {
        const std::string block = OneLockBlock(static_cast<std::uint32_t>(iProcess * kBlocksPerProcess + b));
        // Each block opens the lock file anew. A flock belongs to the open file description, so
        // separate opens exclude each other, and the close at the end of the step releases the
        // lock.
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ::flock(lock, LOCK_EX);
        // Opened under the lock and closed before the lock file is, so one process at a time is in
        // the open, write and close sequence.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) ::_exit(1);
        ::close(fd);
        ::close(lock);
      }
    }));
  }
  state.SetItemsProcessed(state.iterations() * processes * kBlocksPerProcess);
}
BENCHMARK(BM_FlockOAppendSameBytes)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

class CountingSink : public KOSQvxCcJournalSink {
 public:
  CountingSink() : KOSQvxCcJournalSink(true) {}
  // The comma expression counts the order and returns S_OK, so the sink never reports a failure to
  // the reader.
  HRESULT OnOrder(KOSQvxCcIndexOrder*, int) override { return ++orders, S_OK; }
  HRESULT OnEnd(HRESULT) override { return S_OK; }
  long orders = 0;
};

void BM_JournalBlockModeReplay1MB(benchmark::State& state)
{
  const std::string path = Root() + "/replay.log";
  std::string journal;
  // Whole blocks are added until the size reaches 1,048,576 bytes, so the journal ends on a block
  // boundary, slightly above 1 MB at most by one block.
  for (std::uint32_t b = 0; journal.size() < (1u << 20); ++b) journal += OneLockBlock(b);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (::write(fd, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size())) state.SkipWithError("write");
  ::close(fd);
  for (auto _ : state) {
    CountingSink sink;
    // A new position and a new sink for each pass, so every iteration reads the file from its
    // start.
    std::int64_t at = 0;
    if (KOSQvxCcReadJournal(KOSUnicodeString(path), at, sink) != S_OK) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(sink.orders);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(journal.size()));
}
BENCHMARK(BM_JournalBlockModeReplay1MB)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the variable is set before a benchmark runs; the
// forked children inherit it.
int main(int argc, char** argv)
{
  // Journal appends take their file lock only when processes share the cache.
  ::setenv("QVX_POWER_IO_CONCURRENT", "2", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
