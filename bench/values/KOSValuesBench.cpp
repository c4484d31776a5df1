// KOSPlxAny lists against std::vector<std::variant<...>> of the same kinds:
// appending values and reading them back, for small values held in place
// and for strings.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "KOSPlxAny.h"

namespace {

using Peer = std::variant<std::monostate, int, double, bool, std::int64_t, std::u16string>;

// An even count, so the number lists hold 2,048 ints and 2,048 doubles, alternating by the lowest
// bit of the index.
constexpr int kCount = 4096;

// The list is made and destroyed inside the timed loop, so growth and release count along with the
// appends, as they do for the vector.
void BM_PlxAppendNumbers(benchmark::State& state)
{
  for (auto _ : state) {
    KOSPlxAny list;
    for (int i = 0; i < kCount; ++i) {
      if (i & 1) list.Append(KOSPlxAny(static_cast<double>(i)));
      else list.Append(KOSPlxAny(i));
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PeerAppendNumbers(benchmark::State& state)
{
  for (auto _ : state) {
    // No reserve, so the vector's repeated growth is part of the measurement.
    std::vector<Peer> list;
    for (int i = 0; i < kCount; ++i) {
      if (i & 1) list.emplace_back(static_cast<double>(i));
      else list.emplace_back(i);
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PlxReadNumbers(benchmark::State& state)
{
  KOSPlxAny list;
  for (int i = 0; i < kCount; ++i) list.Append(i & 1 ? KOSPlxAny(static_cast<double>(i)) : KOSPlxAny(i));
  for (auto _ : state) {
    double sum = 0;
    KOSPlxAny element;
    // Positions start at 1: position p holds the value p - 1. The sum over all elements is 4095 *
    // 4096 / 2 = 8,386,560.
    for (int p = 1; p <= kCount; ++p) {
      list.Get(p, element);
      int i = 0;
      double d = 0;
      // The double is tried when the int getter does not return S_OK, so an element is added once
      // at most.
      if (element.TryGetInt(i) == S_OK) sum += i;
      else if (element.TryGetDouble(d) == S_OK) sum += d;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PeerReadNumbers(benchmark::State& state)
{
  std::vector<Peer> list;
  for (int i = 0; i < kCount; ++i) {
    if (i & 1) list.emplace_back(static_cast<double>(i));
    else list.emplace_back(i);
  }
  for (auto _ : state) {
    double sum = 0;
    Peer element;
    for (std::size_t p = 0; p < list.size(); ++p) {
      // Copies the element out on purpose, to match the list's Get, which fills a separate
      // element. The view benchmarks below measure reading in place.
      element = list[p];
      if (const int* i = std::get_if<int>(&element)) sum += *i;
      else if (const double* d = std::get_if<double>(&element)) sum += *d;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PlxAppendStrings(benchmark::State& state)
{
  const KOSUnicodeString text(u"a value of moderate length");
  for (auto _ : state) {
    KOSPlxAny list;
    for (int i = 0; i < kCount; ++i) list.Append(KOSPlxAny(text));
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PeerAppendStrings(benchmark::State& state)
{
  // At 26 UTF-16 units this exceeds the in-object buffer of the usual standard libraries, so each
  // appended copy needs its own heap allocation.
  const std::u16string text(u"a value of moderate length");
  for (auto _ : state) {
    std::vector<Peer> list;
    for (int i = 0; i < kCount; ++i) list.emplace_back(text);
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PlxReadStrings(benchmark::State& state)
{
  KOSPlxAny list;
  // The texts run from "0" to "4095", together 15,274 characters, which is the total one pass
  // should reach.
  for (int i = 0; i < kCount; ++i) list.Append(KOSPlxAny(KOSUnicodeString(std::to_string(i))));
  for (auto _ : state) {
    std::size_t total = 0;
    KOSPlxAny element;
    for (int p = 1; p <= kCount; ++p) {
      list.Get(p, element);
      // AsString hands back a pointer, tested for null before use, so an element that yields no
      // string adds nothing.
      if (const KOSUnicodeString* s = element.AsString()) total += static_cast<std::size_t>(s->GetLengthInChar());
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PeerReadStrings(benchmark::State& state)
{
  std::vector<Peer> list;
  for (int i = 0; i < kCount; ++i) {
    const std::string s = std::to_string(i);
    // Widens byte by byte, which is correct because decimal digits are ASCII.
    list.emplace_back(std::u16string(s.begin(), s.end()));
  }
  for (auto _ : state) {
    std::size_t total = 0;
    Peer element;
    for (std::size_t p = 0; p < list.size(); ++p) {
      // Copies the whole string into element, whose buffer can be reused from one assignment to
      // the next.
      element = list[p];
      if (const auto* s = std::get_if<std::u16string>(&element)) total += s->size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// In-place reads without a copy, the way the JSON writer walks a tree.
void BM_PlxViewStrings(benchmark::State& state)
{
  KOSPlxAny list;
  for (int i = 0; i < kCount; ++i) list.Append(KOSPlxAny(KOSUnicodeString(std::to_string(i))));
  for (auto _ : state) {
    std::size_t total = 0;
    // Reads through the pointers returned by At and AsString without filling an element. The
    // result of At is used unchecked, so p has to stay within 1 to kCount.
    for (int p = 1; p <= kCount; ++p)
      if (const KOSUnicodeString* s = list.At(p)->AsString()) total += static_cast<std::size_t>(s->GetLengthInChar());
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_PeerViewStrings(benchmark::State& state)
{
  std::vector<Peer> list;
  for (int i = 0; i < kCount; ++i) {
    const std::string s = std::to_string(i);
    list.emplace_back(std::u16string(s.begin(), s.end()));
  }
  for (auto _ : state) {
    std::size_t total = 0;
    // Iterates by reference, so no variant or string is copied; this is the counterpart of the At
    // loop above.
    for (const Peer& element : list)
      if (const auto* s = std::get_if<std::u16string>(&element)) total += s->size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Looking up known keys: interning against a plain hash set of strings.
std::vector<std::string> KeyTexts(std::int64_t iCount)
{
  std::vector<std::string> texts;
  // Multiples of 7 give distinct texts with gaps: "column_0", "column_7" and so on, up to
  // "column_217" for 32 keys.
  for (int i = 0; i < iCount; ++i) texts.push_back("column_" + std::to_string(i * 7));
  return texts;
}

void BM_KeyStringIntern(benchmark::State& state)
{
  const std::vector<std::string> texts = KeyTexts(state.range(0));
  // Makes a key from each text once before timing, so the cost of meeting a text for the first
  // time stays out of the loop.
  for (const std::string& t : texts) KOSPlxKeyString warm(t);
  for (auto _ : state)
    for (const std::string& t : texts) benchmark::DoNotOptimize(KOSPlxKeyString(t));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

void BM_PeerHashSetFind(benchmark::State& state)
{
  const std::vector<std::string> texts = KeyTexts(state.range(0));
  // Built before the loop from the same texts, so each timed find is a hit.
  const std::unordered_set<std::string> set(texts.begin(), texts.end());
  for (auto _ : state)
    for (const std::string& t : texts) benchmark::DoNotOptimize(set.find(t));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}

}  // namespace

// Both key benchmarks need the same arguments, as range(0) sets the number of texts and the rates
// are compared size by size.
BENCHMARK(BM_KeyStringIntern)->Arg(32)->Arg(1024);
BENCHMARK(BM_PeerHashSetFind)->Arg(32)->Arg(1024);
BENCHMARK(BM_PlxAppendNumbers);
BENCHMARK(BM_PeerAppendNumbers);
BENCHMARK(BM_PlxReadNumbers);
BENCHMARK(BM_PeerReadNumbers);
BENCHMARK(BM_PlxAppendStrings);
BENCHMARK(BM_PeerAppendStrings);
BENCHMARK(BM_PlxReadStrings);
BENCHMARK(BM_PeerReadStrings);
BENCHMARK(BM_PlxViewStrings);
BENCHMARK(BM_PeerViewStrings);

BENCHMARK_MAIN();
