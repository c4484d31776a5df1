// Stream identifiers beside a bare SHA-256 plus Base64 of the same text, and
// the typed integer read beside the variant's own element read.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "KOSQVXPlxHelpers.h"
#include "KOSQvxCioUtils.h"

namespace {

// 64 distinct 80-character paths.
std::vector<std::string> Paths()
{
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    std::string p = "/vault/projects/engine-" + std::to_string(i) + "/assemblies/part";
    while (p.size() < 80) p += 'x';
    paths.push_back(p);
  }
  return paths;
}

void BM_CreateStreamId(benchmark::State& state)
{
  std::vector<KOSVVSUrl> urls;
  for (const std::string& p : Paths()) urls.emplace_back("vault", "site", KOSUnicodeString(p));
  const KOSUnicodeString lateType("CATPart");
  KOSQvxStreamId id;
  std::size_t i = 0;
  for (auto _ : state) {
    KOSQvxCioUtils::CreateStreamId(urls[i++ % urls.size()], lateType, 12, &id);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CreateStreamId);

// The identifier with the cache pattern, whose name is the identifier's Base64 text.
void BM_CreateURLPatternAndStreamId(benchmark::State& state)
{
  std::vector<KOSQvxResourceReference> references;
  for (const std::string& p : Paths())
    references.emplace_back(KOSVVSUrl("vault", "site", KOSUnicodeString(p)), 12, KOSUnicodeString("CATPart"));
  KOSVVSUrl pattern;
  KOSQvxStreamId id;
  std::size_t i = 0;
  for (auto _ : state) {
    KOSQvxCioUtils::CreateURLPatternAndStreamId(references[i++ % references.size()], pattern, &id);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CreateURLPatternAndStreamId);

// The peer: the same text (already narrow) hashed by OpenSSL and encoded by its Base64.
void BM_Sha256PlusBase64(benchmark::State& state)
{
  std::vector<std::string> texts;
  for (const std::string& p : Paths()) texts.push_back(p + "12" + "CATPart");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned char text[48];
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % texts.size()];
    SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), digest);
    EVP_EncodeBlock(text, digest, sizeof digest);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sha256PlusBase64);

KOSPlxAny IntList()
{
  KOSPlxAny list;
  list.BuildDefaultValue(KOSPlxKind::List, true, KOSPlxKind::Int);
  for (int i = 0; i < 256; ++i) list.Append(KOSPlxAny(i));
  return list;
}

void BM_GetInteger256(benchmark::State& state)
{
  const KOSPlxAny list = IntList();
  for (auto _ : state) {
    int sum = 0;
    for (int i = 1; i <= 256; ++i) {
      int v = 0;
      KOSQVXPlxHelpers::GetInteger(list, v, i);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_GetInteger256);

// The peer: the variant's own element copy, then its typed read.
void BM_AnyGet256(benchmark::State& state)
{
  const KOSPlxAny list = IntList();
  for (auto _ : state) {
    int sum = 0;
    for (int i = 1; i <= 256; ++i) {
      KOSPlxAny element;
      int v = 0;
      list.Get(i, element);
      element.TryGetInt(v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_AnyGet256);

}  // namespace

BENCHMARK_MAIN();
