// The brace-list scanner on a generated answer of a few MB, fed in pieces of
// 4, 16 and 64 KiB with a trap that refuses rows, beside Tcl's Tcl_SplitList
// splitting the same text down to the fields.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <tcl.h>

#include "KOSA5Reader.h"
#include "KOSA5TclScan.h"

namespace {

constexpr int kRowDepth = 5;

// Rows of field lists; every 50th row has a long text.
const std::string& Answer()
{
  static const std::string text = [] {
    std::string t = "{{jovq_response} {{{version} {1.0}}} {{body} {{{result} {\n";
    for (int i = 0; i < 40000; ++i) {
      t += "{{" + std::to_string(i) + "} {PartNumber-" + std::to_string(i * 7) +
           "} {A.1} {2024/05/01@12:00:00:GMT} {{x} {y} {z}} {owner name}";
      if (i % 50 == 0) t += " {" + std::string(2000, 'L') + "}";
      t += "}\n";
    }
    t += "}}}} {{footer} {{{elapsed_ms} {7}}}}}";
    return t;
  }();
  return text;
}

class RowScan : public KOSA5::TclScan {
 public:
  bool trap(int iDepth, KOSA5::TclNode*) override
  {
    if (iDepth != kRowDepth) return true;
    ++rows;
    return false;
  }
  long rows = 0;
};

void BM_TclScan(benchmark::State& state)
{
  const std::string& text = Answer();
  const std::size_t piece = static_cast<std::size_t>(state.range(0)) * 1024;
  long rows = 0;
  for (auto _ : state) {
    RowScan scan;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      const std::size_t n = std::min(piece, text.size() - at);
      KOSA5::MappedMemoryReader reader(text.data() + at, static_cast<std::int64_t>(n));
      if (scan.scan(reader, at + n == text.size()) < 0) state.SkipWithError("scan failed");
    }
    rows = scan.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TclScan)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// Splits iList and hands element iIndex to the next level.
bool SplitTake(const char* iList, int iIndex, std::string& oElement)
{
  int count = 0;
  const char** items = nullptr;
  if (Tcl_SplitList(nullptr, iList, &count, &items) != TCL_OK) return false;
  const bool ok = iIndex < count;
  if (ok) oElement = items[iIndex];
  Tcl_Free(reinterpret_cast<char*>(items));
  return ok;
}

void BM_TclSplitList(benchmark::State& state)
{
  const std::string& text = Answer();
  long rows = 0, fields = 0;
  for (auto _ : state) {
    rows = fields = 0;
    // answer -> outer list -> body item -> group -> part -> rows -> fields
    std::string outer, body, group, part, rowList;
    if (!SplitTake(text.c_str(), 0, outer) || !SplitTake(outer.c_str(), 2, body) ||
        !SplitTake(body.c_str(), 1, group) || !SplitTake(group.c_str(), 0, part) ||
        !SplitTake(part.c_str(), 1, rowList)) {
      state.SkipWithError("split failed");
      break;
    }
    int rowCount = 0;
    const char** rowItems = nullptr;
    Tcl_SplitList(nullptr, rowList.c_str(), &rowCount, &rowItems);
    for (int r = 0; r < rowCount; ++r) {
      int fieldCount = 0;
      const char** fieldItems = nullptr;
      if (Tcl_SplitList(nullptr, rowItems[r], &fieldCount, &fieldItems) == TCL_OK) {
        fields += fieldCount;
        benchmark::DoNotOptimize(fieldItems[0]);
        Tcl_Free(reinterpret_cast<char*>(fieldItems));
      }
      ++rows;
    }
    Tcl_Free(reinterpret_cast<char*>(rowItems));
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["fields"] = static_cast<double>(fields);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TclSplitList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
