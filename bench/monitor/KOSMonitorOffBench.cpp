// Monitoring off: a message built with three operator+ and traced, against a
// spdlog call at a disabled level with the same values. Reports ns and heap
// allocations per message. Run without "NUX_XML_TRACE", "QVX_ASYNC_MONITORING"
// and "QVX_MP_TRACE".

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "KOSQvxAsyncProcessMonitor.h"

// Compares the cost of a trace message that is dropped with that of a dropped spdlog call, with an
// empty loop as the baseline. Both message benchmarks read this counter, which the program's
// operator new raises, before their loop and hand the value to CountAllocations afterwards. main
// refuses to run when monitoring is on, since the figures would then cover another path.
extern std::atomic<long> gKosBenchAllocations;

namespace {

// Growth of the counter divided by the iterations: 3,000 allocations over 1,000 iterations show as
// 3. The counter is global, so allocations on other threads would be included.
void CountAllocations(benchmark::State& state, long iBefore)
{
  state.counters["allocs/msg"] = benchmark::Counter(
      static_cast<double>(gKosBenchAllocations.load() - iBefore) / static_cast<double>(state.iterations()));
}

void BM_EmptyLoop(benchmark::State& state)
{
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_MonitorOffMessage(benchmark::State& state)
{
  const long before = gKosBenchAllocations.load();
  int i = 0;
  for (auto _ : state) {
    KOSQvxAsyncProcessMonitor::SetCallerInfo(__FILE__, __LINE__);
    // The argument is built with operator+ before the call is entered, so that work is measured
    // even though nothing is traced.
    KOSQvxAsyncProcessMonitor::TraceAsyncMessage(
        520, KOSQvxAsyncMonitorString("VORNA: ") + "New Async Sequential Logical Task with id: " + i + " started", -1,
        0, false);
    benchmark::ClobberMemory();
    ++i;
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_MonitorOffMessage);

void BM_SpdlogDisabledLevel(benchmark::State& state)
{
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  // Read after the logger exists, so creating it does not count.
  const long before = gKosBenchAllocations.load();
  int i = 0;
  for (auto _ : state) {
    // Debug lies below the info level set above, so spdlog returns before formatting.
    logger->debug("VORNA: {}{}{}", "New Async Sequential Logical Task with id: ", i, " started");
    benchmark::ClobberMemory();
    ++i;
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_SpdlogDisabledLevel);

}  // namespace

int main(int argc, char** argv)
{
  if (KOSQvxAsyncMonitorString::_asyncMonitoring) {
    std::fprintf(stderr, "monitoring is on: unset NUX_XML_TRACE, QVX_ASYNC_MONITORING and QVX_MP_TRACE\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
