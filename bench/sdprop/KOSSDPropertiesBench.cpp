// Descriptor texts and blocks beside the same fields as a small JSON object.

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "KOSPLMSDProperties.h"

namespace {

// Times building, marshalling and unmarshalling of a descriptor, and beside them RapidJSON writing
// and parsing seven fields with the same values. This helper supplies the filled descriptor: the
// marshal benchmark writes it repeatedly, and the unmarshal benchmark marshals it once to get its
// input text. Block building is timed separately for two formats.
KOSPLMSDProperties Typical()
{
  KOSPLMSDProperties p;
  KOSPlxKeyValueBlock block;
  KOSPLMSDProperties::BuildSDBlock(KOSPLMSDProperties::BuildFormat(1), KOSUnicodeString("Main"),
                                   KOSUnicodeString("Part,12"), KOSUnicodeString("KOSPart"), KOSUnicodeString("DOC"),
                                   KOSPlxAny(KOSUnicodeString("12345")), KOSPlxAny(KOSUnicodeString("678")), -1, block);
  p.SetBlock(block);
  return p;
}

void BM_MarshalSD(benchmark::State& state)
{
  const KOSPLMSDProperties p = Typical();
  for (auto _ : state) {
    KOSUnicodeString sd;
    p.MarshalSD(sd, false);
    benchmark::DoNotOptimize(sd);
  }
}
BENCHMARK(BM_MarshalSD);

void BM_UnmarshalSD(benchmark::State& state)
{
  KOSUnicodeString sd;
  // The input text is made once, outside the timed loop.
  Typical().MarshalSD(sd, false);
  // One object takes every iteration's result, so from the second one on it is read into an object
  // that was already used.
  KOSPLMSDProperties p;
  for (auto _ : state) benchmark::DoNotOptimize(p.UnmarshalSD(sd));
}
BENCHMARK(BM_UnmarshalSD);

void BM_BuildSDBlock(benchmark::State& state)
{
  // The benchmark argument picks the format: Arg(1) gives BuildFormat(1), Arg(0) gives
  // BuildFormat(7). It is built before the loop and not timed.
  const KOSPlxKeyString format = state.range(0) ? KOSPLMSDProperties::BuildFormat(1) : KOSPLMSDProperties::BuildFormat(7);
  for (auto _ : state) {
    KOSPlxKeyValueBlock block;
    KOSPLMSDProperties::BuildSDBlock(format, KOSUnicodeString("Main"), KOSUnicodeString("N"),
                                     KOSUnicodeString("KOSPart"), KOSUnicodeString("DOC"),
                                     KOSPlxAny(KOSUnicodeString("12345")), KOSPlxAny(), -1, block);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_BuildSDBlock)->Arg(1)->Arg(0);

// Same keys, values and order as the arrays in BM_JsonWrite; keep them in step so that both JSON
// benchmarks handle the same object.
const char* kJson =
    "{\"Format\":\"1\",\"Role\":\"Main\",\"LateType\":\"KOSPart\",\"MarkStamp\":\"12345\",\"SynchroStamp\":\"678\","
    "\"PersistencyType\":\"DOC\",\"PersistencyName\":\"Part,12\"}";

void BM_JsonWrite(benchmark::State& state)
{
  const char* keys[] = {"Format", "Role", "LateType", "MarkStamp", "SynchroStamp", "PersistencyType", "PersistencyName"};
  const char* values[] = {"1", "Main", "KOSPart", "12345", "678", "DOC", "Part,12"};
  for (auto _ : state) {
    // A new buffer in each iteration, so its memory allocation is part of the cost.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    // The bound 7 must match the length of both arrays, which are paired by index.
    for (int i = 0; i < 7; ++i) {
      writer.Key(keys[i]);
      writer.String(values[i]);
    }
    writer.EndObject();
    benchmark::DoNotOptimize(buffer.GetString());
  }
}
BENCHMARK(BM_JsonWrite);

void BM_JsonParse(benchmark::State& state)
{
  for (auto _ : state) {
    rapidjson::Document doc;
    // This form of Parse leaves its input unchanged, so the same literal serves every iteration.
    doc.Parse(kJson);
    benchmark::DoNotOptimize(doc.HasParseError());
  }
}
BENCHMARK(BM_JsonParse);

}  // namespace
BENCHMARK_MAIN();
