// UTF-8 to KOSUnicodeString against a std::u16string filled by a plain
// decoder loop, on ASCII paths, accented Latin text, CJK text and emoji.
#include <benchmark/benchmark.h>

#include <string>

#include "KOSUnicodeString.h"

namespace {

// The straightforward decoder: one code point at a time, push_back per unit.
std::u16string HandDecode(const std::string& iText)
{
  std::u16string out;
  // One reservation is enough, as the output never has more units than the input has bytes:
  // sequences of 1, 2 or 3 bytes give one unit and 4 bytes give two.
  out.reserve(iText.size());
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the
  // ASCII test.
  const auto* p = reinterpret_cast<const unsigned char*>(iText.data());
  const std::size_t n = iText.size();
  for (std::size_t i = 0; i < n;) {
    char32_t cp;
    const unsigned char b = p[i];
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < n) {
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. A sequence cut off by the end of the text fails its
      // length test and ends in the last branch.
      cp = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < n) {
      cp = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      i += 3;
    } else if ((b & 0xF8) == 0xF0 && i + 3 < n) {
      cp = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
      i += 4;
    } else {
      // Emits the replacement character and steps a single byte, so decoding can pick up again at
      // the next lead byte.
      cp = 0xFFFD;
      i += 1;
    }
    if (cp >= 0x10000) {
      // Splits code points above the 16-bit range into a surrogate pair. 0x1F600 less 0x10000 is
      // 0xF600; its upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Appends whole units, so no multi-byte character is cut, and the result may be longer than asked:
// a 15-byte unit and 64 bytes give 75. The unit must not be empty, or the loop would not end.
std::string Repeat(const std::string& iUnit, std::size_t iBytes)
{
  std::string out;
  while (out.size() < iBytes) out += iUnit;
  return out;
}

const std::string& Sample(int iKind, std::size_t iBytes)
{
  static const char* units[] = {
      "/ConcurrentStreamCache/Streams/KOSPart_0042.bin;",
      "R\xC3\xA9sum\xC3\xA9 der \xC3\x9C" "bersetzung f\xC3\xBCr Stra\xC3\x9F" "e, ",
      "\xE6\x96\x87\xE6\xA1\xA3\xE6\xB5\x81\xE7\xBC\x93\xE5\xAD\x98",
      "ok \xF0\x9F\x98\x80\xF0\x9F\x9A\x80 ",
  };
  // One text per kind and size class, filled on first use. A second size in the same class would
  // get the first one's text; the sizes 64, 1024 and 65536 fall into separate slots.
  static std::string cache[4][3];
  const int slot = iBytes <= 64 ? 0 : iBytes <= 1024 ? 1 : 2;
  std::string& s = cache[iKind][slot];
  if (s.empty()) s = Repeat(units[iKind], iBytes);
  return s;
}

void Args(benchmark::internal::Benchmark* b)
{
  for (int kind = 0; kind < 4; ++kind)
    for (int bytes : {64, 1024, 65536}) b->Args({kind, bytes});
  b->ArgNames({"kind", "bytes"});
}

void BM_KOSUnicodeStringFromUTF8(benchmark::State& state)
{
  const std::string& text = Sample(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    KOSUnicodeString s(text);
    benchmark::DoNotOptimize(s);
  }
  // Uses the real length of the text, which can exceed range(1) because Repeat rounds up to whole
  // units.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KOSUnicodeStringFromUTF8)->Apply(Args);

void BM_HandBuiltU16String(benchmark::State& state)
{
  const std::string& text = Sample(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::u16string s = HandDecode(text);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HandBuiltU16String)->Apply(Args);

void BM_KOSUnicodeStringToUTF8(benchmark::State& state)
{
  const std::string& text = Sample(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  // Converted once before the loop, so the reverse direction is timed alone. The throughput is
  // still counted in UTF-8 bytes, which keeps it comparable with the decoding runs.
  const KOSUnicodeString s(text);
  for (auto _ : state) {
    std::string out = s.ConvertToUTF8();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KOSUnicodeStringToUTF8)->Apply(Args);

void BM_BuildFromNum(benchmark::State& state)
{
  // The same string object is refilled each time, and the number changes with every pass, so no
  // two iterations format the same value.
  KOSUnicodeString s;
  std::int64_t v = 1234567;
  for (auto _ : state) {
    s.BuildFromNum(v++, "%I64d");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BuildFromNum);

}  // namespace

BENCHMARK_MAIN();
