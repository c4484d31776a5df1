// The cache index at 100,000 streams beside LMDB on the same 32-byte keys and
// the same entry records: entry lookups that hit and that miss (each hit read
// back into an entry on both sides), and one LOCK order per stream applied in
// one transaction with its commit (LMDB: a get and a put per key, then the
// commit). Both run in their default durable modes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <lmdb.h>
#include <unistd.h>

#include "KOSQvxCcTagdbMgr.h"
#include "KOSWPlxBinaryStream.h"

namespace fs = std::filesystem;

namespace {

// Builds one fixed data set in memory and runs it through both stores: Streams() makes the keys,
// orders and record bytes once, and the index and LMDB cases go through them in the same order.
// The write cases start from an empty directory in each iteration and time the open, the writes
// and the commit, but not the making and removal of the directory. The lookup cases reopen a store
// that is built once and shared by hits and misses. The directories sit under one per-process
// temporary directory, which main removes at the end.
constexpr int kStreams = 100000;

struct Data {
  std::vector<KOSQvxStreamId> ids;     // in insertion (random) order
  std::vector<KOSQvxStreamId> absent;  // never stored
  std::vector<KOSQvxCcStreamOrders> orders;
  std::vector<std::string> records;  // the entry each order leaves
};

// Four 8-byte draws fill the 32 bytes. kSize has to stay a multiple of 8, or the last copy would
// run past the array.
KOSQvxStreamId RandomId(std::mt19937_64& ioRng)
{
  KOSQvxStreamId id;
  for (int b = 0; b < KOSQvxStreamId::kSize; b += 8) {
    const std::uint64_t v = ioRng();
    std::memcpy(id._bytes + b, &v, 8);
  }
  return id;
}

std::string EntryBytes(const KOSQvxCcStreamEntry& iEntry)
{
  KOSIPlxBinaryStream* raw = nullptr;
  KOSWPlxBinaryStream::CreateMemoryStream(nullptr, -1, raw);
  KOSWPlxBinaryStream stream;
  stream.Reset(raw);
  // Writer and reader must agree on this mode, so ReadEntry sets the same one before it
  // unmarshals.
  stream.SetEndianness(KOSPlxEndiannessExplicit);
  if (FAILED(iEntry.Marshal(stream))) std::abort();
  const void* bytes = nullptr;
  std::int64_t length = 0;
  KOSWPlxBinaryStream::GetMemoryStreamBuffer(stream.Get(), bytes, length);
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

HRESULT ReadEntry(const void* iBytes, std::size_t iLength, KOSQvxCcStreamEntry& oEntry)
{
  KOSIPlxBinaryStream* raw = nullptr;
  KOSWPlxBinaryStream::CreateMemoryStream(iBytes, static_cast<std::int64_t>(iLength), raw);
  KOSWPlxBinaryStream stream;
  stream.Reset(raw);
  stream.SetEndianness(KOSPlxEndiannessExplicit);
  return oEntry.Unmarshal(stream);
}

// Built on the first call and kept for the process. The cases fetch it before their timed loop, so
// the cost of building stays out of the results.
const Data& Streams()
{
  static const Data data = [] {
    Data d;
    // The fixed seed gives the same keys in each run. ids and absent draw in turn from this one
    // generator, so another draw in the loop would change both.
    std::mt19937_64 rng(42);
    KOSUuid::Bytes lock{};
    lock[15] = 1;
    for (int i = 0; i < kStreams; ++i) {
      d.ids.push_back(RandomId(rng));
      d.absent.push_back(RandomId(rng));
      const KOSVVSUrl url(KOSPlxKeyString("AW"), KOSPlxKeyString(""),
                          KOSUnicodeString("p1/c2/stream" + std::to_string(i)));
      KOSPlxSR<KOSQvxCcLockIndexOrder> order(
          new KOSQvxCcLockIndexOrder(d.ids.back(), KOSQvxCcUrlInfo(url, {KOSUuid(lock)}), 4096 + i));
      KOSQvxCcStreamOrders orders;
      orders.Append(KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(order.get()));
      d.orders.push_back(orders);
      KOSQvxCcStreamEntry entry;
      bool changed = false;
      // Applied to an empty entry, since each store in the write cases starts empty and gets one
      // order per stream.
      if (FAILED(entry.ApplyLockOrder(order.get(), changed, nullptr, nullptr, nullptr))) std::abort();
      d.records.push_back(EntryBytes(entry));
    }
    return d;
  }();
  return data;
}

std::string FreshDir(const char* iName)
{
  static int n = 0;
  // The counter is shared by all names, so no two calls return the same path: built0 may be
  // followed by apply1 and apply2.
  const fs::path dir = fs::temp_directory_path() / ("kos-cache-index-bench-" + std::to_string(::getpid())) /
                       (std::string(iName) + std::to_string(n++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void Cleanup() { fs::remove_all(fs::temp_directory_path() / ("kos-cache-index-bench-" + std::to_string(::getpid()))); }

// ---- the index

void ApplyAll(KOSQvxCcTagdbMgr& ioMgr, const Data& iData)
{
  for (std::size_t i = 0; i < iData.ids.size(); ++i) {
    KOSQvxCcCacheUrlEntries urls;
    bool cleanable = false;
    // S_OK is asked for exactly, so another success code, such as S_FALSE, aborts too.
    if (ioMgr.ApplyUrlOrders(iData.ids[i], iData.orders[i], urls, cleanable) != S_OK) std::abort();
  }
}

const std::string& BuiltIndex()
{
  static const std::string dir = [] {
    const std::string d = FreshDir("built");
    KOSQvxCcTagdbMgr mgr;
    if (mgr.Open(KOSUnicodeString(d)) != S_OK) std::abort();
    ApplyAll(mgr, Streams());
    if (mgr.CommitAndClose() != S_OK) std::abort();
    return d;
  }();
  return dir;
}

void BM_Index_ApplyUrlOrders(benchmark::State& state)
{
  const Data& d = Streams();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir("apply");
    state.ResumeTiming();
    KOSQvxCcTagdbMgr mgr;
    if (mgr.Open(KOSUnicodeString(dir)) != S_OK) std::abort();
    ApplyAll(mgr, d);
    if (mgr.CommitAndClose() != S_OK) std::abort();
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
}

// One manager kept open, warmed by one pass over the keys it looks up.
void IndexLookups(benchmark::State& state, bool iHits)
{
  const Data& d = Streams();
  const std::vector<KOSQvxStreamId>& keys = iHits ? d.ids : d.absent;
  KOSQvxCcTagdbMgr mgr;
  if (mgr.Open(KOSUnicodeString(BuiltIndex())) != S_OK) std::abort();
  const HRESULT expected = iHits ? S_OK : S_FALSE;
  for (const KOSQvxStreamId& id : keys) {
    KOSQvxCcStreamEntry entry;
    // Checks each key once here, so the timed loop can leave its result unchecked.
    if (mgr.GetUrlInfos(id, entry) != expected) std::abort();
  }
  std::size_t i = 0;
  for (auto _ : state) {
    KOSQvxCcStreamEntry entry;
    benchmark::DoNotOptimize(mgr.GetUrlInfos(keys[i], entry));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  mgr.CommitAndClose();
}
void BM_Index_GetUrlInfos_Hit(benchmark::State& state) { IndexLookups(state, true); }
void BM_Index_GetUrlInfos_Miss(benchmark::State& state) { IndexLookups(state, false); }

// ---- LMDB

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const std::string& iDir)
  {
    mdb_env_create(&env);
    // The map size caps the store at 1 GiB; a put beyond it would fail and abort the run.
    mdb_env_set_mapsize(env, std::size_t(1) << 30);
    if (mdb_env_open(env, iDir.c_str(), 0, 0644) != 0) std::abort();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // A null name selects the main database, and the handle stays usable in later transactions
    // because this one commits.
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  // All transactions must have ended by now, which is why LmdbLookups aborts its reader first.
  ~Lmdb() { mdb_env_close(env); }
  // A get and a put of each stream's record in one transaction, committed.
  void ApplyAll(const Data& iData)
  {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) std::abort();
    for (std::size_t i = 0; i < iData.ids.size(); ++i) {
      MDB_val key{KOSQvxStreamId::kSize, const_cast<std::uint8_t*>(iData.ids[i].GetBytes())}, old;
      // The store is empty at the start, so with distinct keys this finds nothing; it adds the
      // cost of a read before the write.
      benchmark::DoNotOptimize(mdb_get(txn, dbi, &key, &old));
      MDB_val val{iData.records[i].size(), const_cast<char*>(iData.records[i].data())};
      if (mdb_put(txn, dbi, &key, &val, 0) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
};

void BM_Lmdb_GetAndPut(benchmark::State& state)
{
  const Data& d = Streams();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir("lmdb-apply");
    state.ResumeTiming();
    {
      // The inner scope closes the environment within the timed part and before its directory is
      // removed.
      Lmdb db(dir);
      db.ApplyAll(d);
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
}

void LmdbLookups(benchmark::State& state, bool iHits)
{
  static const std::string dir = [] {
    const std::string dir = FreshDir("lmdb-built");
    // The temporary is destroyed at the end of this statement, which closes the environment. LMDB
    // must not have the same one open twice in a process, and each case opens it again below.
    Lmdb(dir).ApplyAll(Streams());
    return dir;
  }();
  const Data& d = Streams();
  const std::vector<KOSQvxStreamId>& keys = iHits ? d.ids : d.absent;
  Lmdb db(dir);
  MDB_txn* reader = nullptr;
  // One read transaction serves the whole loop, so its start isn't timed per lookup, and val stays
  // valid while the entry is read from the map.
  mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &reader);
  std::size_t i = 0;
  for (auto _ : state) {
    MDB_val key{KOSQvxStreamId::kSize, const_cast<std::uint8_t*>(keys[i].GetBytes())}, val;
    if (mdb_get(reader, db.dbi, &key, &val) == 0) {
      KOSQvxCcStreamEntry entry;
      benchmark::DoNotOptimize(ReadEntry(val.mv_data, val.mv_size, entry));
    }
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  mdb_txn_abort(reader);
}
void BM_Lmdb_Get_Hit(benchmark::State& state) { LmdbLookups(state, true); }
void BM_Lmdb_Get_Miss(benchmark::State& state) { LmdbLookups(state, false); }

}  // namespace

// Fixed at three passes over 100,000 streams, so the rate is taken over 300,000 items.
BENCHMARK(BM_Index_ApplyUrlOrders)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lmdb_GetAndPut)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Index_GetUrlInfos_Hit);
BENCHMARK(BM_Lmdb_Get_Hit);
BENCHMARK(BM_Index_GetUrlInfos_Miss);
BENCHMARK(BM_Lmdb_Get_Miss);

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Cleanup();
  return 0;
}
