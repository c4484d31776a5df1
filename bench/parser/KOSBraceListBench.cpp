// The brace-list scanner on a generated answer of a few MB, fed in pieces of
// 4, 16 and 64 KiB with a trap that refuses rows, beside Tcl's Tcl_SplitList
// splitting the same text down to the fields.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>


#include "KOSA5Reader.h"
#include "KOSA5TclScan.h"
#include "KOSTclListPeer.h"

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

void BM_TclSplitList(benchmark::State& state)
{
  const std::string& text = Answer();
  std::int64_t rows = 0, fields = 0;
  for (auto _ : state) {
    if (!KOSTclListPeer::SplitRows(text, rows, fields)) {
      state.SkipWithError("split failed");
      break;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["fields"] = static_cast<double>(fields);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TclSplitList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
