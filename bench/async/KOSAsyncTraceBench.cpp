// A five-value line on a disabled channel against an empty loop, and buffered
// lines per second from 1 and 8 threads beside spdlog writing the same lines
// to /dev/null. The buffered sink writes to the standard error stream, which
// main points at /dev/null too.

#include <benchmark/benchmark.h>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "KOSAsyncTrace.h"
#include "KOSEnv.h"

namespace {

// Each benchmark formats the same short line from this name and a running number, so the
// differences between them come from the logging path. Main enables one channel by environment
// variable, redirects standard error for the whole run, and flushes before putting it back. The
// threaded cases share the sink or logger but keep their own counters.
const KOSUnicodeString kName("request");

void BM_EmptyLoop(benchmark::State& state)
{
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledChannelLine(benchmark::State& state)
{
  KOSAsync::Trace trace("BENCH_OFF");
  int i = 0;
  for (auto _ : state) {
    // The operands are evaluated even though the channel is off, so HR2Trace and EoT are part of
    // the measured cost.
    benchmark::DoNotOptimize(trace.StartNewTrace(KOSAsync::TraceInfo)
                             << "Launching " << kName << " n=" << i << " rc=" << KOSAsync::HR2Trace(0)
                             << KOSAsync::EoT());
    ++i;
  }
}
BENCHMARK(BM_DisabledChannelLine);

void BM_BufferedLines(benchmark::State& state)
{
  KOSAsync::Trace trace("BENCH");
  int i = 0;
  for (auto _ : state) {
    trace.StartNewTrace(KOSAsync::TraceInfo) << "Launching " << kName << " n=" << i << " rc=" << KOSAsync::HR2Trace(0)
                                             << KOSAsync::EoT();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  // Threads leave the timed loop through a common barrier, so one flush by thread 0 comes after
  // all their lines and is not timed.
  if (state.thread_index() == 0) KOSAsync::Trace::Flush();
}
BENCHMARK(BM_BufferedLines)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> Spdlog()
{
  // A function-local static is initialised once even when 8 threads arrive together. This matters
  // because spdlog throws if a logger name is registered twice.
  static std::shared_ptr<spdlog::logger> sLogger = [] {
    auto logger = spdlog::basic_logger_mt("BENCH", "/dev/null");
    logger->set_pattern("[%L][%Y-%m-%d@%H:%M:%S:%e][%n][%t] %v");
    return logger;
  }();
  return sLogger;
}

void BM_SpdlogLines(benchmark::State& state)
{
  auto logger = Spdlog();
  const std::string name = kName.ConvertToUTF8();
  int i = 0;
  for (auto _ : state) {
    logger->info("Launching {} n={} rc={}", name, i, "S_OK");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) logger->flush();
}
BENCHMARK(BM_SpdlogLines)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
  KOSPutEnv("KOSAsyncTrace=BENCH");
  benchmark::Initialize(&argc, argv);
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  benchmark::RunSpecifiedBenchmarks();
  // Flushing must come before standard error is restored, or buffered lines would land on the
  // terminal.
  KOSAsync::Trace::Flush();
  ::dup2(saved, STDERR_FILENO);
  benchmark::Shutdown();
  return 0;
}
