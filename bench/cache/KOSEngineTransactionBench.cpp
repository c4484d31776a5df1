// An empty outermost cache transaction of the concurrent engine on an index
// of 100,000 streams (the shared lock, the global information, the index's
// two stores opened and closed) beside an SQLite read transaction in WAL mode
// on the same keys (BEGIN, one SELECT, COMMIT). Both use file locks that
// other processes see.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCcPowerIOCacheImpl.h"
#include "KOSQvxCcTagdbMgr.h"

namespace {

constexpr int kStreams = 100000;

// Set before anything reads the environment: the cache is shared, so its
// locks are file locks as in production.
[[maybe_unused]] const bool sShared = [] {
  ::setenv("QVX_POWER_IO_CONCURRENT", "2", 1);
  // The value does not matter; it makes the setenv part of a static initializer, which runs before
  // the main() that BENCHMARK_MAIN supplies.
  return true;
}();

std::string Root()
{
  // The directory is made together with the path, once per process, and both the engine's root and
  // the SQLite file lie in it.
  static const std::string root = [] {
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string r = dir + "/kos_engine_bench." + std::to_string(::getpid());
    ::mkdir(r.c_str(), 0700);
    return r;
  }();
  return root;
}

// Byte i is byte i % 4 of the index, low byte first, plus i, cut to eight bits. Stream 1 starts 1,
// 1, 2, 3, 5, 5, 6, 7. The first four bytes alone give the index back, so no two streams share a
// key, and neighbouring streams differ in the first byte, which spreads them over the key order.
KOSQvxStreamId Key(int iStream)
{
  KOSQvxStreamId id;
  for (int i = 0; i < KOSQvxStreamId::kSize; ++i) id._bytes[i] = static_cast<std::uint8_t>((iStream >> (8 * (i % 4))) + i);
  return id;
}

// The engine on a root whose generation 0 indexes kStreams streams.
KOSQvxCcPowerIOCacheImpl& Engine()
{
  // Built on the first call and kept for the rest of the process; as a plain pointer it is never
  // destroyed at exit.
  static KOSQvxCcPowerIOCacheImpl* const engine = [] {
    auto* made = new KOSQvxCcPowerIOCacheImpl(KOSUnicodeString(Root()));
    KOSQvxCcTagdbMgr index;
    // The streams go straight into generation 0's index instead of through engine transactions, so
    // filling it takes a single commit.
    if (FAILED(index.Open(KOSUnicodeString(Root() + "/ConcurrentStreamCache/IndexAndJournals0/Index")))) std::abort();
    for (int s = 0; s < kStreams; ++s) {
      KOSPlxArray<KOSUuid> ids;
      ids.Append(KOSUuid());
      const KOSVVSUrl url(KOSPlxKeyString("AW"), KOSPlxKeyString(""),
                          KOSUnicodeString("p1/c2/n" + std::to_string(s)));
      KOSQvxCcStreamOrders orders;
      orders.Append(KOSPlxSR<KOSQvxCcLockUnlockUrlCtxOrder>(
          new KOSQvxCcLockIndexOrder(Key(s), KOSQvxCcUrlInfo(url, ids), 1000 + static_cast<std::uint64_t>(s))));
      KOSQvxCcCacheUrlEntries urls;
      bool cleanable = false;
      // The URL entries and the cleanable flag are results that the fill has no use for; only the
      // status counts.
      if (FAILED(index.ApplyUrlOrders(Key(s), orders, urls, cleanable))) std::abort();
    }
    // The index is committed and closed here, before the benchmark's first transaction opens it
    // through the engine.
    if (FAILED(index.CommitAndClose())) std::abort();
    return made;
  }();
  return *engine;
}

void BM_EngineEmptyTransaction(benchmark::State& state)
{
  // Fetched before the loop so that building the index is not timed.
  KOSQvxCcPowerIOCacheImpl& engine = Engine();
  const std::uint32_t ticks = 300;
  for (auto _ : state) {
    int depth = 0;
    // Start and end are paired through the same depth; a missing end would leave the next start
    // nested rather than outermost. If the start fails, the end is not called.
    if (FAILED(engine.StartCacheTransaction(depth, &ticks)) || FAILED(engine.EndCacheTransaction(0, 0, depth)))
      state.SkipWithError("transaction failed");
  }
}
BENCHMARK(BM_EngineEmptyTransaction)->Unit(benchmark::kMicrosecond);

sqlite3* Sqlite()
{
  static sqlite3* const db = [] {
    sqlite3* made = nullptr;
    if (sqlite3_open((Root() + "/peer.sqlite").c_str(), &made) != SQLITE_OK) std::abort();
    sqlite3_exec(made, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(made, "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(made, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &put, nullptr);
    // One transaction around all the inserts; otherwise each row would be committed on its own.
    sqlite3_exec(made, "BEGIN", nullptr, nullptr, nullptr);
    const std::string value(60, 'v');
    for (int s = 0; s < kStreams; ++s) {
      const KOSQvxStreamId key = Key(s);
      sqlite3_bind_blob(put, 1, key.GetBytes(), KOSQvxStreamId::kSize, SQLITE_TRANSIENT);
      // SQLITE_STATIC is enough for the value, as the string outlives the loop, while the key is a
      // local of each step and is copied.
      sqlite3_bind_blob(put, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      sqlite3_step(put);
      sqlite3_reset(put);
    }
    sqlite3_exec(made, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(put);
    return made;
  }();
  return db;
}

void BM_SqliteWalReadTransaction(benchmark::State& state)
{
  sqlite3* db = Sqlite();
  sqlite3_stmt *begin = nullptr, *get = nullptr, *commit = nullptr;
  // BEGIN and COMMIT are prepared like the SELECT, so the loop measures running them and not
  // parsing SQL.
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &get, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  int s = 0;
  for (auto _ : state) {
    // Keys come in stream order and start over after 100,000.
    const KOSQvxStreamId key = Key(s++ % kStreams);
    // A plain BEGIN is deferred: the read lock is taken only by the SELECT that follows.
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_blob(get, 1, key.GetBytes(), KOSQvxStreamId::kSize, SQLITE_TRANSIENT);
    if (sqlite3_step(get) != SQLITE_ROW) state.SkipWithError("row not found");
    // The SELECT has to be reset before the COMMIT, because a statement still in progress would
    // keep the read transaction open beyond it.
    sqlite3_reset(get);
    sqlite3_step(commit);
    sqlite3_reset(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(get);
  sqlite3_finalize(commit);
}
BENCHMARK(BM_SqliteWalReadTransaction)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
