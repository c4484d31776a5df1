// The brace-list and JSON answer parsers on recorded answers of a few MB
// holding the same rows (tools/a5answers), fed in 16 KiB pieces with the queue
// drained after each, into typed rows; beside Tcl's Tcl_SplitList splitting
// the brace-list text down to the fields and RapidJSON's SAX Reader counting
// the values of the JSON text.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <rapidjson/reader.h>

#include "KOSA5CsvRow.h"
#include "KOSA5JsonParser.h"
#include "KOSA5RowFixtures.h"
#include "KOSA5TclParser.h"
#include "KOSTclListPeer.h"
#include "KOSPlxKind.h"

namespace {

// Keeps a file's text for the whole run once it is read, so the returned reference stays valid and
// later calls do no input. There are two slots: answer.json has one and any other name shares the
// second, so a further file needs a slot of its own. A file that cannot be opened gives an empty
// string.
const std::string& Load(const std::string& iName)
{
  static std::string braces, json;
  std::string& text = iName == "answer.json" ? json : braces;
  if (text.empty()) {
    std::ifstream in(std::string(KOS_ANSWERS_DIR) + "/" + iName, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  return text;
}

// Each iteration builds a new parser and its definition inside the timed loop, so their cost is
// part of the result; reading the file is not.
template <class ParserT>
void BM_Parse(benchmark::State& state, const char* iFile)
{
  const std::string& text = Load(iFile);
  if (text.empty()) {
    state.SkipWithError("no recorded answer");
    return;
  }
  constexpr std::size_t kPiece = 16384;
  std::int64_t rows = 0;
  for (auto _ : state) {
    KOSPlxSR<ParserT> parser(new ParserT);
    parser->GetContext().AddDefinition(MakeDefinition("result", {{"type", KOSPlxKind::String},
                                                                 {"name", KOSPlxKind::String},
                                                                 {"revision", KOSPlxKind::String},
                                                                 {"n", KOSPlxKind::Int},
                                                                 {"title", KOSPlxKind::String}})
                                           .get());
    rows = 0;
    HRESULT hr = S_OK;
    // The last piece is clipped and marked as final: 40000 bytes go in as 16384, 16384 and 7232.
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, text.size() - at);
      hr = parser->ScanChunk(text.data() + at, static_cast<std::int64_t>(n), at + n == text.size());
      // A chunk taken from the queue belongs to the caller, hence the delete.
      while (KOSA5::CsvRowChunk* chunk = parser->GetNextChunkNoWait()) {
        rows += chunk->count;
        delete chunk;
      }
    }
    if (hr != S_OK) state.SkipWithError("parse failed");
  }
  state.counters["rows"] = static_cast<double>(rows);
  // rows holds a single pass because it is reset per iteration; its product with the iteration
  // count is divided by the measured time. 20000 rows over 50 iterations in 2 s give 500000
  // rows/s.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_BraceListParser(benchmark::State& state) { BM_Parse<KOSA5TclParser>(state, "answer.braces"); }
void BM_JsonParser(benchmark::State& state) { BM_Parse<KOSA5JsonParser>(state, "answer.json"); }
BENCHMARK(BM_BraceListParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParser)->Unit(benchmark::kMillisecond);

void BM_TclSplitList(benchmark::State& state)
{
  const std::string& text = Load("answer.braces");
  std::int64_t rows = 0, fields = 0;
  for (auto _ : state) {
    if (!KOSTclListPeer::SplitRows(text, rows, fields)) {
      state.SkipWithError("split failed");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["fields"] = static_cast<double>(fields);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TclSplitList)->Unit(benchmark::kMillisecond);

// The base class passes scalars on to Default, and would send member names and the starts and ends
// of containers there too; the overrides keep those out of values. Returning true lets the parse
// go on.
struct CountValues : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountValues> {
  bool Default()
  {
    ++values;
    return true;
  }
  bool StartObject() { return true; }
  // Records are recognised by their member count alone, so an answer format with another number of
  // members needs a new number here.
  bool EndObject(rapidjson::SizeType iMembers)
  {
    objects += iMembers == 4 ? 1 : 0;  // a record: type, name, revision, selectdata
    return true;
  }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) { return true; }
  std::int64_t values = 0, objects = 0;
};

void BM_RapidJsonSaxReader(benchmark::State& state)
{
  const std::string& text = Load("answer.json");
  std::int64_t rows = 0, values = 0;
  for (auto _ : state) {
    // New for each iteration, so counts do not add up over passes; they are copied out below
    // before the handler is destroyed.
    CountValues handler;
    rapidjson::Reader reader;
    // StringStream takes a zero byte as the end of input, which c_str() supplies after the text.
    rapidjson::StringStream stream(text.c_str());
    if (reader.Parse(stream, handler).IsError()) {
      state.SkipWithError("parse failed");
      break;
    }
    rows = handler.objects;
    values = handler.values;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["values"] = static_cast<double>(values);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonSaxReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
