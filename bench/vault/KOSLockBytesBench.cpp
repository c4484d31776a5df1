// Random 4 KiB reads of a cached stream through buffered lock-bytes, beside
// pread of the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "KOSILockBytes2Adapter.h"

namespace {

// BenchFile writes whole 1 MiB blocks until this size is reached, 64 of them, so keep it a
// multiple of the block.
constexpr std::size_t kFileSize = 64u << 20;
constexpr std::uint32_t kRead = 4096;

// Writes the file on the first call and keeps its path in a static. Both benchmarks call this
// before their loop, so the writing is not timed.
const std::string& BenchFile()
{
  static const std::string path = [] {
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string p = dir + "/kos_lockbytes_bench." + std::to_string(::getpid());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(1 << 20);
    // 131 is odd, so the bytes run through all 256 values before the pattern repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::size_t done = 0; done < kFileSize; done += block.size())
      if (::write(fd, block.data(), block.size()) < 0) break;
    ::close(fd);
    std::atexit([] { ::unlink(BenchFile().c_str()); });
    return p;
  }();
  return path;
}

std::vector<std::uint64_t> Offsets()
{
  // The fixed seed gives both benchmarks the same offsets in the same order.
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> offsets(4096);
  // Keeps each read inside the file: the largest offset is 67104767, and 4096 bytes from there end
  // at 67108863, below the size of 67108864.
  for (auto& o : offsets) o = random() % (kFileSize - kRead);
  return offsets;
}

void BM_BufferedLockBytesRandomRead(benchmark::State& state)
{
  KOSILockBytes2Adapter* adapter = new KOSILockBytes2Adapter(KOSILockBytes2::CreateOnFile(BenchFile(), true));
  // The reads still go through the inner object, so this relies on the adapter holding its own
  // reference.
  adapter->GetInner()->Release();
  adapter->Open(0, 0, 0, 0);
  KOSILockBytes2Services::WrapInBufferedILockBytes2(adapter, -1);
  const std::vector<std::uint64_t> offsets = Offsets();
  std::vector<char> buffer(kRead);
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint32_t n = 0;
    // The 4096 offsets are used in a cycle, so at most 16 MiB of the file is read.
    adapter->ReadAt(offsets[i++ % offsets.size()], buffer.data(), kRead, &n);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRead);
  adapter->Release();
}
BENCHMARK(BM_BufferedLockBytesRandomRead);

void BM_PreadRandomRead(benchmark::State& state)
{
  const int fd = ::open(BenchFile().c_str(), O_RDONLY | O_CLOEXEC);
  const std::vector<std::uint64_t> offsets = Offsets();
  std::vector<char> buffer(kRead);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(fd, buffer.data(), kRead, static_cast<off_t>(offsets[i++ % offsets.size()])));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRead);
  ::close(fd);
}
BENCHMARK(BM_PreadRandomRead);

}  // namespace

BENCHMARK_MAIN();
