// Loading, compact and indented writing of a statistics-like document through
// the JSON object, beside RapidJSON's Document::Parse, Writer and PrettyWriter
// on the same text.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "KOSPlxJsonArray.h"
#include "KOSPlxJsonObject.h"
#include "KOSRapidJsonPeer.h"

namespace {

// A task with its life cycle, counters and children, nested three levels.
void AddTask(KOSPlxJsonArray& ioTasks, std::mt19937_64& ioRandom, int iDepth, int& ioNext)
{
  KOSPlxJsonObject task;
  const long long start = 1700000000000LL + static_cast<long long>(ioRandom() % 100000000LL);
  KOSPlxJsonObject life;
  // The end lies less than 60 s after the start. The duration is drawn separately, from 0 to
  // 5999.999, and does not equal end minus start.
  life.PutLong("startTimeMs", start)
      .PutLong("endTimeMs", start + static_cast<long long>(ioRandom() % 60000))
      .PutDouble("durationS", static_cast<double>(ioRandom() % 6000000) / 1000.0);
  // The quotes in the name force escaping on writing and unescaping on loading. The number is
  // taken before the recursion below, so a parent is numbered ahead of its children.
  task.PutString("name", KOSUnicodeString(("Task \"download\" #" + std::to_string(ioNext++)).c_str()))
      .PutString("type", "PhysicalTask")
      .PutInteger("status", static_cast<int>(ioRandom() % 8) - 7)
      .PutBoolean("cancelled", ioRandom() % 5 == 0)
      .PutJsonObject("lifeCycle", life)
      .PutDouble("ratio", static_cast<double>(ioRandom()) / 18446744073709551616.0)
      .PutLong("bytes", static_cast<long long>(ioRandom() % 10000000000LL));
  KOSPlxJsonArray children;
  // Recursion stops at depth 3. A call at depth 0 therefore adds 1 + 4 + 16 + 64 = 85 tasks.
  if (iDepth < 3)
    for (int i = 0; i < 4; ++i) AddTask(children, ioRandom, iDepth + 1, ioNext);
  // Put after the recursion has filled it. The deepest tasks carry an empty array, so every task
  // has the same keys.
  task.PutJsonArray("children", children);
  ioTasks.PutJsonObject(task);
}

const std::string& Document()
{
  static const std::string text = [] {
    std::mt19937_64 random(11);
    KOSPlxJsonArray tasks;
    int next = 0;
    KOSPlxJsonObject root;
    std::string out;
    // Each pass adds 50 * 85 = 4,250 tasks to the same array and writes the whole document again
    // to measure it. The loop stops at the first size of 10,000,000 bytes or more. This cost falls
    // in the first call to Document(), outside the timed loops.
    while (out.size() < 10u * 1000 * 1000) {
      for (int i = 0; i < 50; ++i) AddTask(tasks, random, 0, next);
      root.PutString("version", "1").PutJsonArray("tasks", tasks);
      out = root.ToString().ConvertToUTF8();
    }
    return out;
  }();
  return text;
}

void BM_LoadFromString(benchmark::State& state)
{
  // Converted once before the loop, so only loading is timed.
  const KOSPlxUTF8String text(Document());
  for (auto _ : state) {
    // A fresh object for each iteration, so its destruction is timed along with the load.
    KOSPlxJsonObject object;
    if (object.LoadFromString(text) != S_OK) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(object);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.GetLength()));
}

void BM_RapidJsonParse(benchmark::State& state) { KOSRapidJsonPeer::Parse(state, Document()); }

void BM_ToString(benchmark::State& state)
{
  // Loaded from the text before the loop; the iterations only write.
  const KOSPlxJsonObject object{KOSPlxUTF8String(Document())};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const KOSUnicodeString text = object.ToString();
    // The generated document is pure ASCII, so a count of characters equals the UTF-8 byte count,
    // and the rate can be set beside RapidJSON's GetSize.
    bytes = static_cast<std::size_t>(text.GetLengthInChar());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_RapidJsonWriter(benchmark::State& state) { KOSRapidJsonPeer::Write(state, Document()); }

void BM_PrettyPrint(benchmark::State& state)
{
  const KOSPlxJsonObject object{KOSPlxUTF8String(Document())};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const KOSUnicodeString text = object.PrettyPrint();
    // Counts the indentation too, so this rate is per byte of indented text and not comparable
    // with the compact one by itself.
    bytes = static_cast<std::size_t>(text.GetLengthInChar());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_RapidJsonPrettyWriter(benchmark::State& state)
{
  rapidjson::Document doc;
  // Parsed outside the loop, so the DOM is ready and only the walk over it and the formatting are
  // timed.
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(Document().c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    // RapidJSON indents by four spaces unless told otherwise. The width changes the output size
    // and with it the bytes per second.
    writer.SetIndent(' ', 2);
    doc.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_LoadFromString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrettyPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonPrettyWriter)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
