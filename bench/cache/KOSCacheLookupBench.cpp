// Lookups of the concurrent cache through its interface, on an index of
// 100,000 streams: a whole cache hit (the reference made, FindUrl in an open
// transaction, the connection opened, its Stat) beside open()+fstat of the
// same file and beside a plain content-addressed lookup (SHA-256 of the name,
// then open()+fstat of the file the digest names), and the hit's lookup part
// alone; then FindUrl alone for a hit in the memory orders, a hit in the index
// and a miss.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSILockBytes2.h"
#include "KOSQvxCcPowerIOCache.h"
#include "KOSQvxCcTagdbMgr.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

constexpr int kStreams = 100000;
constexpr int kFiles = 1000;  // the streams 0..kFiles-1 have a file (the hits)
constexpr std::size_t kBytes = 4096;

// The cache is shared, so its locks are file locks as in production.
[[maybe_unused]] const bool sShared = [] {
  ::setenv("QVX_POWER_IO_CONCURRENT", "2", 1);
  return true;
}();

std::string Root()
{
  static const std::string root = [] {
    const std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string r = dir + "/kos_lookup_bench." + std::to_string(::getpid());
    ::mkdir(r.c_str(), 0700);
    return r;
  }();
  return root;
}

std::string Name(int iStream) { return "/doc/" + std::to_string(iStream); }

KOSQvxResourceReference Ref(int iStream)
{
  return KOSQvxResourceReference(KOSVVSUrl("vault", "site1", KOSUnicodeString(Name(iStream))), 1,
                                 KOSUnicodeString("LT"));
}

bool WriteBytes(const std::string& iPath)
{
  const std::string dir = iPath.substr(0, iPath.rfind('/'));
  ::mkdir(dir.c_str(), 0700);
  FILE* file = std::fopen(iPath.c_str(), "wb");
  if (!file) return false;
  const std::string bytes(kBytes, 'x');
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

std::string Hex(const unsigned char* iBytes, int iCount)
{
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < iCount; ++i) {
    out += kDigits[iBytes[i] >> 4];
    out += kDigits[iBytes[i] & 15];
  }
  return out;
}

// The content-addressed store: <root>/cas/<2 digits>/<digest of the name>.
std::string CasPath(const std::string& iName)
{
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(iName.data()), iName.size(), digest);
  const std::string hex = Hex(digest, SHA256_DIGEST_LENGTH);
  return Root() + "/cas/" + hex.substr(0, 2) + "/" + hex;
}

struct Fixture {
  KOSQvxCcPowerIOCache* cache = nullptr;
  std::vector<std::string> paths;  // of the streams with a file
  std::vector<KOSQvxResourceReference> refs;
};

// The cache site on <root>/cache, the engine on <root>/layout whose index
// holds kStreams streams, the files of the first kFiles, and the same files in
// the content-addressed store.
Fixture* sFixture = nullptr;

Fixture& Get()
{
  static Fixture* const fixture = sFixture = [] {
    auto* made = new Fixture;
    const std::string files = Root() + "/cache";
    ::mkdir(files.c_str(), 0700);
    ::mkdir((Root() + "/cas").c_str(), 0700);
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("TestComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(files));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    int site = 0;
    if (FAILED(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, site))) std::abort();
    made->cache = new KOSQvxCcPowerIOCache(KOSUnicodeString(Root() + "/layout"), site);
    made->cache->InhibitCleaner(1);
    KOSQvxCcTagdbMgr index;
    if (FAILED(index.Open(KOSUnicodeString(Root() + "/layout/ConcurrentStreamCache/IndexAndJournals0/Index"))))
      std::abort();
    for (int s = 0; s < kStreams; ++s) {
      made->refs.push_back(Ref(s));
      KOSVVSUrl url(KOSPlxKeyString("AW"), KOSPlxKeyString(""), KOSUnicodeString("p1/c2/n" + std::to_string(s)));
      if (s < kFiles) {
        if (FAILED(made->cache->CreateUrlIntoCache(made->refs.back(), url, 0))) std::abort();
        KOSUnicodeString dir, name, path;
        KOSFVSArchiveEntryId entry;
        if (FAILED(KOSVvsCacheUtil::FromUrlToAWInfos(url, dir, name, entry)) ||
            FAILED(KOSVvsCacheUtil::GetArchivePath(dir, name, path)))
          std::abort();
        made->paths.push_back(path.ConvertToUTF8());
        if (!WriteBytes(made->paths.back()) || !WriteBytes(CasPath(Name(s)))) std::abort();
      }
      KOSPlxArray<KOSUuid> ids;
      ids.Append(KOSUuid());
      KOSQvxCcStreamOrders orders;
      orders.Append(KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(
          new KOSQvxCcLockIndexOrder(made->refs.back().GetStreamId(), KOSQvxCcUrlInfo(url, ids), kBytes)));
      KOSQvxCcCacheUrlEntries urls;
      bool cleanable = false;
      if (FAILED(index.ApplyUrlOrders(made->refs.back().GetStreamId(), orders, urls, cleanable))) std::abort();
    }
    if (FAILED(index.CommitAndClose())) std::abort();
    return made;
  }();
  return *fixture;
}

// One transaction open for the whole run, as a load keeps one around its lookups.
class Transaction {
 public:
  explicit Transaction(benchmark::State& ioState) : _cache(Get().cache)
  {
    if (FAILED(_cache->StartTransaction(nullptr))) ioState.SkipWithError("start failed");
  }
  ~Transaction() { _cache->EndTransaction(nullptr); }

 private:
  KOSQvxCcPowerIOCache* _cache;
};

void BM_CacheHit(benchmark::State& state)
{
  Fixture& f = Get();
  Transaction transaction(state);
  int i = 0;
  for (auto _ : state) {
    const KOSQvxResourceReference ref = Ref(i++ % kFiles);
    KOSVVSUrl url;
    unsigned char underTransfer = 0;
    if (f.cache->FindUrl(ref, url, underTransfer) != S_OK) {
      state.SkipWithError("not found");
      break;
    }
    KOSVVSURLConnection connection;
    std::uint64_t size = 0;
    HRESULT hr = KOSVvsCacheUtil::OpenConnection(url, connection);
    if (SUCCEEDED(hr)) {
      KOSILockBytes2* bytes = connection.GetILockBytes2();  // one reference for this caller
      hr = bytes->Stat(size);
      bytes->Release();
    }
    if (FAILED(hr) || size != kBytes) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_CacheHit);

// The part of a hit before the file: the reference made (its stream id
// computed) and FindUrl.
void BM_CacheHitLookupOnly(benchmark::State& state)
{
  Fixture& f = Get();
  Transaction transaction(state);
  int i = 0;
  for (auto _ : state) {
    const KOSQvxResourceReference ref = Ref(i++ % kFiles);
    KOSVVSUrl url;
    unsigned char underTransfer = 0;
    if (f.cache->FindUrl(ref, url, underTransfer) != S_OK) state.SkipWithError("not found");
  }
}
BENCHMARK(BM_CacheHitLookupOnly);

void OpenAndStat(benchmark::State& ioState, const std::string& iPath)
{
  const int fd = ::open(iPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != kBytes) ioState.SkipWithError("open");
  if (fd >= 0) ::close(fd);
}

void BM_OpenFstatSameFile(benchmark::State& state)
{
  Fixture& f = Get();
  int i = 0;
  for (auto _ : state) OpenAndStat(state, f.paths[static_cast<std::size_t>(i++ % kFiles)]);
}
BENCHMARK(BM_OpenFstatSameFile);

void BM_ContentAddressedLookup(benchmark::State& state)
{
  Get();
  int i = 0;
  for (auto _ : state) OpenAndStat(state, CasPath(Name(i++ % kFiles)));
}
BENCHMARK(BM_ContentAddressedLookup);

void BM_FindUrlMemoryHit(benchmark::State& state)
{
  Fixture& f = Get();
  Transaction transaction(state);
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  // The index's answers for these streams are kept in memory after one pass.
  for (int s = 0; s < kFiles; ++s) f.cache->FindUrl(f.refs[static_cast<std::size_t>(s)], url, underTransfer);
  int i = 0;
  for (auto _ : state)
    if (f.cache->FindUrl(f.refs[static_cast<std::size_t>(i++ % kFiles)], url, underTransfer) != S_OK)
      state.SkipWithError("not found");
}
BENCHMARK(BM_FindUrlMemoryHit);

// Each iteration a stream never looked up before: an index read each time.
void BM_FindUrlIndexHit(benchmark::State& state)
{
  Fixture& f = Get();
  Transaction transaction(state);
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  // Repetitions go on where the last one stopped.
  static std::size_t sNext = kFiles;
  for (auto _ : state)
    if (sNext >= f.refs.size() || f.cache->FindUrl(f.refs[sNext++], url, underTransfer) != S_OK)
      state.SkipWithError("not found");
}
BENCHMARK(BM_FindUrlIndexHit)->Iterations(kStreams / 4);

void BM_FindUrlMiss(benchmark::State& state)
{
  Fixture& f = Get();
  std::vector<KOSQvxResourceReference> missing;
  for (int s = 0; s < kFiles; ++s) missing.push_back(Ref(kStreams + s));
  Transaction transaction(state);
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  int i = 0;
  for (auto _ : state)
    if (f.cache->FindUrl(missing[static_cast<std::size_t>(i++ % kFiles)], url, underTransfer) != S_FALSE)
      state.SkipWithError("found");
}
BENCHMARK(BM_FindUrlMiss);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (sFixture) delete sFixture->cache;
  std::error_code ignored;
  std::filesystem::remove_all(Root(), ignored);
  return 0;
}
