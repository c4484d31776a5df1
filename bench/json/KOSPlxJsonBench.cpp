// Parsing a large answer-like document into KOSPlxAny beside RapidJSON's own
// Document, JSON-mode writing beside RapidJSON's Writer, and the JSON path
// expression match beside std::regex.

#include <benchmark/benchmark.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "KOSPlxAny.h"
#include "KOSPlxJson.h"
#include "KOSPlxRegex.h"
#include "KOSPlxTextStream.h"
#include "KOSRapidJsonPeer.h"

namespace {

// About 50 MB of rows such as a query answer carries.
const std::string& Document()
{
  // Built once, on the first call, and shared by the parse and write benchmarks. The fixed seed
  // gives the same text on each run of a build.
  static const std::string text = [] {
    std::mt19937_64 random(7);
    std::string out = "{\"version\":\"1.0\",\"status\":\"ok\",\"rows\":[";
    // Size is checked only between rows, so the text ends with a whole row and passes 50,000,000
    // bytes by less than one row.
    for (int row = 0; out.size() < 50u * 1000 * 1000; ++row) {
      if (row) out += ',';
      // Each name has escaped quotes and a two-byte UTF-8 character, so parsers and writers must
      // take their escape and non-ASCII paths. Row 12 reads Part \"12\" révision and, as 12 % 3 is
      // 0, has locked true.
      out += "{\"id\":\"" + std::to_string(random()) + "\",\"name\":\"Part \\\"" + std::to_string(row) +
             "\\\" r\xC3\xA9vision\",\"size\":" + std::to_string(random() % 100000000) +
             ",\"modified\":" + std::to_string(1700000000000LL + static_cast<long long>(random() % 100000000000LL)) +
             ",\"ratio\":" + std::to_string(static_cast<double>(random() % 1000000) / 7.0) +
             ",\"locked\":" + (row % 3 ? "false" : "true") + ",\"owner\":null,\"tags\":[\"a\",\"bb\",\"ccc\"]," +
             "\"attrs\":{\"maturity\":\"IN_WORK\",\"level\":" + std::to_string(row % 17) + "}}";
    }
    out += "]}";
    return out;
  }();
  return text;
}

void BM_ParseIntoKOSPlxAny(benchmark::State& state)
{
  const std::string& text = Document();
  for (auto _ : state) {
    // Parser and value live inside the loop, so building and freeing the whole tree is part of the
    // time.
    KOSPlxJson parser;
    KOSPlxAny value;
    if (parser.parse(std::string_view(text), value) != S_OK) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseRapidJsonDocument(benchmark::State& state) { KOSRapidJsonPeer::Parse(state, Document()); }

void BM_WriteKOSPlxAnyJsonMode(benchmark::State& state)
{
  KOSPlxJson parser;
  KOSPlxAny value;
  // Parsed before the loop, so only the writing is timed.
  parser.parse(std::string_view(Document()), value);
  std::size_t bytes = 0;
  for (auto _ : state) {
    KOSPlxTextStream out;
    out.StartMemory();
    out << json_mode << value;
    // Throughput is based on the bytes written, not on the input size, as the two can differ. The
    // UTF-8 conversion falls inside the timed part.
    bytes = out.ToUTF8String().GetLength();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_WriteRapidJsonWriter(benchmark::State& state) { KOSRapidJsonPeer::Write(state, Document()); }

const std::vector<std::string>& Paths()
{
  // Half of these match. "$['a]b']" does, since only a quote ends a quoted name. "$" lacks a
  // bracket group, "$[]" has an empty one, "$['a']x" has trailing text, and "['a']" and the dotted
  // path lack the leading $.
  static const std::vector<std::string> paths = {
      "$['lifeCycle']['startTime']['timestampMs']", "$['a'][2]", "$[0]", "$['a]b']", "$", "$[]", "$['a']x",
      "['a']", "$['statistics']['children'][12]['name']", "lifeCycle.startTime"};
  return paths;
}

void BM_PathMatchKOSPlxRegex(benchmark::State& state)
{
  KOSPlxRegex re;
  // The same expression as in BM_PathMatchStdRegex, but here / is the escape character where
  // std::regex takes a backslash. Change the two together.
  re.Compile("^/$(/[(('[^']+')|([0-9]+))/])+$", 1);
  // Converted before the loop, so the timing covers matching alone.
  std::vector<KOSPlxUTF8String> texts(Paths().begin(), Paths().end());
  for (auto _ : state)
    for (const KOSPlxUTF8String& t : texts) benchmark::DoNotOptimize(re.Match(t));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

void BM_PathMatchStdRegex(benchmark::State& state)
{
  // Compiled once outside the loop, as on the other side.
  const std::regex re(R"(^\$(\[(('[^']+')|([0-9]+))\])+$)");
  for (auto _ : state)
    for (const std::string& t : Paths()) benchmark::DoNotOptimize(std::regex_match(t, re));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Paths().size()));
}

}  // namespace

BENCHMARK(BM_ParseIntoKOSPlxAny)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRapidJsonDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteKOSPlxAnyJsonMode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRapidJsonWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathMatchKOSPlxRegex);
BENCHMARK(BM_PathMatchStdRegex);

BENCHMARK_MAIN();
