// Monitoring on: per-thread file lines per second from four threads, beside
// spdlog writing the same lines to a file per thread, flushed on every line.
// The program points "NUX_XML_TRACE" at a fresh temporary directory before
// the library loads, and removes it at the end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "KOSQvxAsyncProcessMonitor.h"

namespace {

char gDirectory[] = "/tmp/kos-monitor-bench-XXXXXX";

// Before every other initialiser of the program: the library reads the
// switch while it loads.
__attribute__((constructor(101))) void PointTheTraceAtATemporaryDirectory()
{
  if (::mkdtemp(gDirectory)) ::setenv("NUX_XML_TRACE", gDirectory, 1);
}

void BM_MonitorThreadLines(benchmark::State& state)
{
  int i = 0;
  for (auto _ : state) {
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
        KOSQvxAsyncMonitorString("VORNA: ") + "New Async Sequential Logical Task with id: " + i + " started", 513, -1,
        AsyncTraceNoTransaction, false, AsyncTraceInfo, true);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MonitorThreadLines)->Threads(1)->Threads(4)->UseRealTime();

std::atomic<int> gLoggers{0};

void BM_SpdlogFileLinesFlushed(benchmark::State& state)
{
  const std::string name = "spdlog" + std::to_string(gLoggers.fetch_add(1));
  auto logger = std::make_shared<spdlog::logger>(
      name, std::make_shared<spdlog::sinks::basic_file_sink_mt>(std::string(gDirectory) + "/" + name + ".log"));
  logger->flush_on(spdlog::level::trace);
  int i = 0;
  for (auto _ : state) {
    logger->info("VORNA: {}{}{}", "New Async Sequential Logical Task with id: ", i, " started");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFileLinesFlushed)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
  if (!KOSQvxAsyncMonitorString::_asyncMonitoring) {
    std::fprintf(stderr, "no temporary directory for the trace\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(gDirectory, ec);
  return 0;
}
