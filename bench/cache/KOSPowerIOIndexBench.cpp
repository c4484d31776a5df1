// The single-process engine at 100,000 committed streams beside LMDB on the
// same 32-byte keys and the same records (41 bytes plus the URL): finds that
// hit and rescore their entry, commits with a lock id, and one flush after
// 10,000 finds (LMDB: a get per key; a get and a put per key in one open write
// transaction; the commit of 10,000 such puts). LMDB runs in its default
// durable mode, the engine's index as it runs (transaction open between
// flushes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <lmdb.h>
#include <unistd.h>

#include "KOSQvxCioUtils.h"
#include "KOSQvxPowerIOCache.h"
#include "KOSQvxPowerIOUtilsPrivate.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStreams = 100000;
// Shared by both flush benchmarks. Five iterations use 50,000 of the 100,000 shuffled positions,
// so no stream comes up twice within one of them.
constexpr int kFindsPerFlush = 10000;

// The long URL form follows the strategy, read once per process.
const bool kForcePW = [] { return ::setenv("QVX_FORCE_PW", "1", 1) == 0; }();

// Whatever an earlier process with the same id left behind is deleted first. main() spells the
// same names again for its cleanup, so a change of the pattern has to be made in both places.
std::string FreshDir(const std::string& iName)
{
  const std::string dir = (fs::temp_directory_path() / ("kos-pio-bench-" + std::to_string(::getpid()) + "-" + iName));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Gives 64 KiB for any path without touching the disk, since no files exist behind the streams.
HRESULT FixedSize(KOSUnicodeString&, std::int64_t& oBytes)
{
  oBytes = 64 * 1024;
  return S_OK;
}

// Parallel vectors: position i in each of them belongs to stream i.
struct Streams {
  std::vector<KOSQvxResourceReference> refs;
  std::vector<KOSVVSUrl> urls;
  std::vector<std::string> records;  // what the index stores for each
};

// The engine on a directory of 100,000 committed streams (no files behind
// them: the size comes from a fixed computer).
struct Engine {
  Engine()
  {
    dir = FreshDir("engine");
    fs::create_directories(dir + "/cache");
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(dir + "/cache"));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("PW"));
    KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, site);
    // Set before the first commit, because the committed streams have no file whose size could be
    // read.
    KOSQvxPowerIOUtilsPrivate::SetSizeComputer(&FixedSize);
    cache = std::make_unique<KOSQvxPowerIOCache>(KOSUnicodeString("PowerIOCache"), site, site, 8,
                                                 KOSUnicodeString(dir));
    for (int i = 0; i < kStreams; ++i) {
      const KOSQvxResourceReference ref(KOSVVSUrl("vault", "k", KOSUnicodeString("/d/stream" + std::to_string(i))), 0,
                                        KOSUnicodeString("LT"));
      KOSVVSUrl url;
      // Each stream is first created, which yields its cache URL, and then committed under that
      // URL with an empty list of lock ids.
      if (cache->CreateUrlIntoCache(ref, url, 0) != S_OK) std::abort();
      if (cache->CommitUrlEntryAndLock(ref, url, KOSPlxArray<KOSUuid>()) != S_OK) std::abort();
      data.refs.push_back(ref);
      data.urls.push_back(url);
      KOSQvxPowerIOEntry entry;
      // The entry is read back and serialized so that LMDB later stores the same bytes as the
      // engine's index.
      if (cache->GetIndex()->GetMainEntryRecord(ref.GetStreamId(), entry) != S_OK) std::abort();
      int length = 0;
      char* bytes = entry.Write(length);
      data.records.emplace_back(bytes, static_cast<std::size_t>(length));
      // Write returns a buffer that the caller has to free; the record above holds a copy of it.
      std::free(bytes);
    }
    // Flushed here so that the first timed flush does not have to write out the whole fill.
    if (cache->FlushCache(1) != S_OK) std::abort();
    // The fixed seed repeats the same order in every run. Engine and LMDB both walk this one
    // permutation, so their access patterns match.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
  }
  std::string dir;
  int site = 0;
  std::unique_ptr<KOSQvxPowerIOCache> cache;
  Streams data;
  // Filled with 0 to 99,999 by the member initializer, which runs before the constructor's body
  // shuffles it.
  std::vector<int> order = [] {
    std::vector<int> o(kStreams);
    for (int i = 0; i < kStreams; ++i) o[static_cast<std::size_t>(i)] = i;
    return o;
  }();
};

Engine& TheEngine()
{
  static Engine engine;
  return engine;
}

void BM_Engine_FindUrl_Hit(benchmark::State& state)
{
  Engine& e = TheEngine();
  std::size_t i = 0;
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  for (auto _ : state) {
    const int n = e.order[i];
    if (e.cache->FindUrl(e.data.refs[static_cast<std::size_t>(n)], url, underTransfer) != S_OK) std::abort();
    // Wraps after the last stream, so each one is found once per 100,000 iterations.
    if (++i == e.order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Engine_CommitUrlEntryAndLock(benchmark::State& state)
{
  Engine& e = TheEngine();
  KOSPlxArray<KOSUuid> ids;
  KOSUuid id;
  // The number 3 matches LockBit(3) in the LMDB counterpart.
  KOSQvxCioUtils::Uint2Uuid(3, id);
  ids.Append(id);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t n = static_cast<std::size_t>(e.order[i]);
    benchmark::DoNotOptimize(e.cache->CommitUrlEntryAndLock(e.data.refs[n], e.data.urls[n], ids));
    if (++i == e.order.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Engine_FlushAfter10000Finds(benchmark::State& state)
{
  Engine& e = TheEngine();
  std::size_t i = 0;
  KOSVVSUrl url;
  unsigned char underTransfer = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The finds are the untimed preparation: they rescore their entries, and the flush after them
    // is the part measured.
    for (int k = 0; k < kFindsPerFlush; ++k) {
      e.cache->FindUrl(e.data.refs[static_cast<std::size_t>(e.order[i])], url, underTransfer);
      if (++i == e.order.size()) i = 0;
    }
    state.ResumeTiming();
    if (e.cache->FlushCache(1) != S_OK) std::abort();
  }
}

struct Lmdb {
  explicit Lmdb(const std::string& iDir)
  {
    if (mdb_env_create(&env) != 0) std::abort();
    // The upper limit of the database's size, here 1 GiB; puts beyond it would fail with
    // MDB_MAP_FULL.
    mdb_env_set_mapsize(env, std::size_t(1) << 30);
    if (mdb_env_open(env, iDir.c_str(), 0, 0600) != 0) std::abort();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    // The handle opened in this transaction becomes usable by later ones only once it has been
    // committed.
    mdb_txn_commit(txn);
  }
  // The destructor closes the environment, so a copy would close it a second time.
  Lmdb(const Lmdb&) = delete;
  Lmdb& operator=(const Lmdb&) = delete;
  ~Lmdb() { mdb_env_close(env); }
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

Lmdb& TheLmdb()
{
  static Lmdb* db = [] {
    // The engine is built first because its ids and serialized records are what gets stored here.
    Engine& e = TheEngine();
    auto* built = new Lmdb(FreshDir("lmdb"));
    MDB_txn* txn = nullptr;
    mdb_txn_begin(built->env, nullptr, 0, &txn);
    for (int i = 0; i < kStreams; ++i) {
      const KOSQvxStreamId& id = e.data.refs[static_cast<std::size_t>(i)].GetStreamId();
      // MDB_val holds a non-const pointer, hence the cast; mdb_put does not write through the key.
      MDB_val key{KOSQvxStreamId::kSize, const_cast<std::uint8_t*>(id.GetBytes())};
      MDB_val val{e.data.records[static_cast<std::size_t>(i)].size(),
                  e.data.records[static_cast<std::size_t>(i)].data()};
      if (mdb_put(txn, built->dbi, &key, &val, 0) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
    return built;
  }();
  return *db;
}

// Maps a position in the shuffled order to a stream's id. The position has to be below kStreams,
// and the reference points into the engine's data, which stays alive between benchmarks.
const KOSQvxStreamId& IdAt(std::size_t iPosition)
{
  Engine& e = TheEngine();
  return e.data.refs[static_cast<std::size_t>(e.order[iPosition])].GetStreamId();
}

void BM_Lmdb_Get_Hit(benchmark::State& state)
{
  Lmdb& db = TheLmdb();
  MDB_txn* reader = nullptr;
  // A single read transaction spans the loop, so the cost of beginning one is not part of a get.
  mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &reader);
  std::size_t i = 0;
  for (auto _ : state) {
    MDB_val key{KOSQvxStreamId::kSize, const_cast<std::uint8_t*>(IdAt(i).GetBytes())}, val;
    if (mdb_get(reader, db.dbi, &key, &val) != 0) std::abort();
    KOSQvxPowerIOEntry entry;
    // The value points into LMDB's map and is decoded in place; the decoding is timed along with
    // the get.
    benchmark::DoNotOptimize(entry.Read(val.mv_data, static_cast<int>(val.mv_size)));
    if (++i == static_cast<std::size_t>(kStreams)) i = 0;
  }
  mdb_txn_abort(reader);
  state.SetItemsProcessed(state.iterations());
}

void BM_Lmdb_GetAndPut(benchmark::State& state)
{
  Lmdb& db = TheLmdb();
  MDB_txn* txn = nullptr;
  mdb_txn_begin(db.env, nullptr, 0, &txn);
  std::size_t i = 0;
  for (auto _ : state) {
    MDB_val key{KOSQvxStreamId::kSize, const_cast<std::uint8_t*>(IdAt(i).GetBytes())}, old;
    if (mdb_get(txn, db.dbi, &key, &old) != 0) std::abort();
    KOSQvxPowerIOEntry entry;
    entry.Read(old.mv_data, static_cast<int>(old.mv_size));
    // Setting the bit with OR makes repeated passes harmless: an entry that already has it is
    // written back with the same lock bits.
    entry.met.lock |= KOSQvxPowerIOEntryMetadata::LockBit(3);
    int length = 0;
    char* bytes = entry.Write(length);
    MDB_val val{static_cast<std::size_t>(length), bytes};
    if (mdb_put(txn, db.dbi, &key, &val, 0) != 0) std::abort();
    // Freed only after the put, which has copied the bytes into the database by then.
    std::free(bytes);
    if (++i == static_cast<std::size_t>(kStreams)) i = 0;
  }
  // Comes after the loop and is not timed. It also has to happen, since LMDB allows one write
  // transaction at a time and the next benchmark begins its own.
  mdb_txn_commit(txn);
  state.SetItemsProcessed(state.iterations());
}

void BM_Lmdb_CommitAfter10000Puts(benchmark::State& state)
{
  Lmdb& db = TheLmdb();
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(db.env, nullptr, 0, &txn);
    for (int k = 0; k < kFindsPerFlush; ++k) {
      MDB_val key{KOSQvxStreamId::kSize, const_cast<std::uint8_t*>(IdAt(i).GetBytes())}, old;
      mdb_get(txn, db.dbi, &key, &old);
      // The value is copied because a pointer into the map is valid only until the next update in
      // the transaction, and the put is one.
      const std::string copy(static_cast<const char*>(old.mv_data), old.mv_size);
      MDB_val val{copy.size(), const_cast<char*>(copy.data())};
      mdb_put(txn, db.dbi, &key, &val, 0);
      if (++i == static_cast<std::size_t>(kStreams)) i = 0;
    }
    state.ResumeTiming();
    // Only the commit is timed: it writes the pages changed by the 10,000 puts and syncs them.
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
}

}  // namespace

BENCHMARK(BM_Engine_FindUrl_Hit);
BENCHMARK(BM_Lmdb_Get_Hit);
BENCHMARK(BM_Engine_CommitUrlEntryAndLock);
BENCHMARK(BM_Lmdb_GetAndPut);
BENCHMARK(BM_Engine_FlushAfter10000Finds)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Lmdb_CommitAfter10000Puts)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Builds the 100,000 streams before the benchmarks start, so that none of them pays for it; the
  // LMDB copy is made by the first benchmark that asks for it, ahead of its loop.
  TheEngine();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(fs::temp_directory_path() / ("kos-pio-bench-" + std::to_string(::getpid()) + "-engine"));
  fs::remove_all(fs::temp_directory_path() / ("kos-pio-bench-" + std::to_string(::getpid()) + "-lmdb"));
  return 0;
}
