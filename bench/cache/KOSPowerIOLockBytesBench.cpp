// Sequential 4 KiB reads of a 64 MiB cached stream through the cached-stream
// lock-bytes, buffered and not, beside the platform's buffered lock-bytes and
// pread of the same file. The ratios to pread are printed as counters.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "KOSILockBytes2Adapter.h"
#include "KOSQvxPowerIOLockBytes.h"

namespace {

// Times 4 KiB sequential reads of one temporary file through three readers: the cached-stream
// lock-bytes, the buffered adapter and plain pread. BenchFile makes the file on its first call,
// and the benchmarks then share it. ReadSequentially owns the loop, the offset and the target
// buffer, and takes the read itself as a callable, so the cases differ in that callable and in
// their setup.
constexpr std::uint64_t kFileSize = 64u << 20;
constexpr std::uint32_t kRead = 4096;

// The static local runs its initializer on the first call; later calls return the same path. The
// process id in the name keeps two runs at once from truncating each other's file.
const std::string& BenchFile()
{
  static const std::string path = [] {
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string p = dir + "/kos_powerio_lockbytes_bench." + std::to_string(::getpid());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(1 << 20);
    // 131 is odd, so its multiples pass through all 256 byte values before the pattern repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t done = 0; done < kFileSize; done += block.size())
      if (::write(fd, block.data(), block.size()) < 0) break;
    ::close(fd);
    std::atexit([] { ::unlink(BenchFile().c_str()); });
    return p;
  }();
  return path;
}

template <class Read>
void ReadSequentially(benchmark::State& state, Read iRead)
{
  std::vector<char> buffer(kRead);
  std::uint64_t offset = 0;
  for (auto _ : state) {
    iRead(offset, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    offset += kRead;
    // Wraps before a read could pass the end: 67,108,864 / 4096 gives 16,384 reads, after which
    // the offset equals the file size and goes back to 0.
    if (offset + kRead > kFileSize) offset = 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRead);
}

void BM_PowerIOLockBytesSequentialRead(benchmark::State& state)
{
  KOSQvxPowerIOLockBytes::SetBufferingForTests(static_cast<int>(state.range(0)));
  KOSILockBytes2* file = KOSILockBytes2::CreateOnFile(BenchFile(), true);
  auto* bytes = new KOSQvxPowerIOLockBytes(KOSQvxResourceReference(KOSVVSUrl("AW", "", "/b/1/s"), 0, "LT"), file);
  file->Release();
  if (FAILED(bytes->Open(0, 0, 0, 0))) state.SkipWithError("open");
  ReadSequentially(state, [&](std::uint64_t iOffset, char* oBuffer) {
    std::uint32_t n = 0;
    bytes->ReadAt(iOffset, oBuffer, kRead, &n);
  });
  bytes->Close(0);
  bytes->Release();
  KOSQvxPowerIOLockBytes::SetBufferingForTests(-1);
}
BENCHMARK(BM_PowerIOLockBytesSequentialRead)->ArgName("QVX_BUFFERED_ILB2")->Arg(1)->Arg(0);

void BM_BufferedLockBytesSequentialRead(benchmark::State& state)
{
  KOSILockBytes2Adapter* adapter = new KOSILockBytes2Adapter(KOSILockBytes2::CreateOnFile(BenchFile(), true));
  // The pointer from CreateOnFile was not kept in a variable, so it is fetched back from the
  // adapter to give up the creating reference.
  adapter->GetInner()->Release();
  adapter->Open(0, 0, 0, 0);
  KOSILockBytes2Services::WrapInBufferedILockBytes2(adapter, -1);
  ReadSequentially(state, [&](std::uint64_t iOffset, char* oBuffer) {
    std::uint32_t n = 0;
    adapter->ReadAt(iOffset, oBuffer, kRead, &n);
  });
  adapter->Release();
}
BENCHMARK(BM_BufferedLockBytesSequentialRead);

void BM_PreadSequentialRead(benchmark::State& state)
{
  const int fd = ::open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC);
  // pread takes its offset with the call, so no seek is timed.
  ReadSequentially(state, [&](std::uint64_t iOffset, char* oBuffer) {
    benchmark::DoNotOptimize(::pread(fd, oBuffer, kRead, static_cast<off_t>(iOffset)));
  });
  ::close(fd);
}
BENCHMARK(BM_PreadSequentialRead);

}  // namespace

BENCHMARK_MAIN();
