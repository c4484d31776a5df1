// Tagdb beside LMDB and SQLite on the same keys: inserts in one transaction
// with its commit, random point lookups, and scans (prefix scans over string
// keys, a full ordered scan over binary keys). Every peer runs in its default
// durable mode. Tagdb also reports the files and bytes one commit writes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include "tagdbEngine.h"
#include "tagdbItr.h"
#include "tagdbLocalFile.h"

namespace fs = std::filesystem;
using namespace Tagdb;

namespace {

constexpr int RecordSize = 100;

// ---- data

struct Data {
  std::vector<std::string> keys;  // in insertion (random) order
  std::string record = std::string(RecordSize, 'r');
  std::vector<std::string> prefixes;  // string keys only
};

// 32 random bytes, or texts with shared prefixes ("site07/dir0123/stream000456").
const Data& Keys(bool iStrings, int iCount)
{
  // Kept for the whole process, so every peer measures the same keys in the same order and the
  // cost of making them is paid once. References to std::map elements survive later insertions, so
  // callers may hold the returned Data while other sizes are added.
  static std::map<std::pair<bool, int>, Data> cache;
  Data& d = cache[{iStrings, iCount}];
  if (!d.keys.empty()) return d;
  // A fixed seed repeats the same keys and the same shuffle from run to run. The generator feeds
  // both the binary keys and the shuffle below.
  std::mt19937_64 rng(42);
  d.keys.reserve(static_cast<size_t>(iCount));
  for (int i = 0; i < iCount; ++i) {
    if (iStrings) {
      char buf[64];
      // i = 20 gives "site04/dir0001/stream000020": 20 % 16 = 4 and 20 / 16 = 1. The stream number
      // is i itself, so keys are unique even after the directory number wraps at 1,000; six digits
      // suffice up to 1,000,000 keys.
      std::snprintf(buf, sizeof buf, "site%02d/dir%04d/stream%06d", i % 16, (i / 16) % 1000, i);
      d.keys.emplace_back(buf);
    } else {
      std::string k(32, '\0');
      for (size_t b = 0; b < 32; b += 8) {
        const std::uint64_t v = rng();
        // Four such words fill the 32 bytes. Any byte may be zero, so binary keys have to be
        // passed on with their length, not as C strings.
        std::memcpy(&k[b], &v, 8);
      }
      d.keys.push_back(k);
    }
  }
  std::shuffle(d.keys.begin(), d.keys.end(), rng);
  if (iStrings)
    for (int s = 0; s < 16; ++s) {
      char buf[32];
      // Three digits against the four in the keys, so a prefix spans ten directories. s = 3 gives
      // "site03/dir021", which covers dir0210 to dir0219; with 10,000 keys that is ten entries,
      // one per directory.
      std::snprintf(buf, sizeof buf, "site%02d/dir%03d", s, s * 7 % 100);
      d.prefixes.emplace_back(buf);
    }
  return d;
}

std::string FreshDir(const char* iName)
{
  // The process id separates concurrent runs and the counter separates calls within one, so no two
  // stores of a run share a directory.
  static int n = 0;
  const fs::path dir = fs::temp_directory_path() / ("kos-tagdb-bench-" + std::to_string(::getpid())) /
                       (std::string(iName) + std::to_string(n++));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// ---- Tagdb, counting what commits write

struct CountingFile : tagdbLocalFile {
  // Static because the engine makes its file objects itself through newInstance, and the benchmark
  // has no hold on them. The totals run over all files of the process until Insert sets them to
  // zero.
  static inline long files = 0, bytes = 0;
  static tagdbFile* newInstance() { return new CountingFile(); }
  Status fileOpen(const std::string& iPath, FileMode iMode) override
  {
    // The comparison adds 1 for an open in WriteMode and 0 for other modes. Exclusive creation is
    // counted separately below.
    files += iMode == WriteMode;
    return tagdbLocalFile::fileOpen(iPath, iMode);
  }
  Status fileCreateExclusive(const std::string& iPath) override
  {
    ++files;
    return tagdbLocalFile::fileCreateExclusive(iPath);
  }
  Status write(const void* iBuf, int n) override
  {
    // Counts the bytes asked for, before the base class writes them and whatever status it
    // returns.
    bytes += n;
    return tagdbLocalFile::write(iBuf, n);
  }
};

// Both key kinds through one interface: blob keys for binary data.
struct TagdbPeer {
  // The constructor fills just one of the two pointers, chosen by iStrings. The other methods test
  // str to tell which, so a peer must be given keys of the kind it was built for.
  std::unique_ptr<tagdbEngineBlbBlb> blob;
  std::unique_ptr<tagdbEngineStrBlb> str;
  TagdbPeer(const std::string& iDir, bool iStrings, int iCache, int iOrder)
  {
    const KOSUnicodeString path = (iDir + "/S").c_str();
    if (iStrings) {
      // The factory passed here is what makes the engine write through CountingFile; with another
      // one, the files and bytes of a commit would stay at zero.
      str = std::make_unique<tagdbEngineStrBlb>(iCache, iOrder, CountingFile::newInstance);
      str->open(path);
    } else {
      blob = std::make_unique<tagdbEngineBlbBlb>(iCache, iOrder, CountingFile::newInstance);
      blob->open(path);
    }
  }
  // The cast gives both branches of the conditional a common type; the two engine classes are
  // otherwise unrelated operands.
  tagdbEngineBase& db() { return str ? static_cast<tagdbEngineBase&>(*str) : *blob; }
  void insertAll(const Data& d)
  {
    // All puts fall between this start and the single commit. Any failure aborts the program, so a
    // partial load can't be reported as a timing.
    db().start(NoLock);
    for (const std::string& k : d.keys) put(k, d.record);
    if (db().commit() != Ok) std::abort();
  }
  void put(const std::string& k, const std::string& v)
  {
    tagdbBlobRecord* rec = tagdbBlobRecord::newInstance(v.data(), static_cast<int>(v.size()), CopyInline);
    Status st;
    if (str) {
      // Built from a C string, so the key would end at a zero byte; the generated texts contain
      // none.
      tagdbStringKey key(k.c_str());
      st = str->set(key, rec);
    } else {
      tagdbBlobKey key(k.data(), static_cast<int>(k.size()));
      st = blob->set(key, rec);
    }
    if (st != Ok) std::abort();
  }
  int get(const std::string& k)
  {
    // Both outputs start empty and the status of get is dropped. Lookup takes a length above 0 as
    // a hit, which works because every record is 100 bytes long.
    const void* data = nullptr;
    int length = 0;
    if (str)
      str->get(k.c_str(), data, length);
    else
      blob->get(k.data(), static_cast<int>(k.size()), data, length);
    return length;
  }
  long scan(const std::string& iPrefix)
  {
    long n = 0;
    int found = 0;
    if (str) {
      tagdbItrStrBlb itr(*str, iPrefix.c_str());
      while (itr.next(found) == Ok && found) ++n;
    } else {
      // Binary keys have no prefixes here: iPrefix is not used, and the iterator starts from an
      // empty key. Scan passes an empty string for this kind. The loop ends at the last entry or
      // at the first status other than Ok.
      tagdbItr<tagdbBlobKey, tagdbBlobRecord> itr(*blob, tagdbBlobKey::newInstance(nullptr, 0, CopyInline));
      while (itr.next(found) == Ok && found) ++n;
    }
    return n;
  }
};

// ---- LMDB

struct LmdbPeer {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  // Opened by begin, shared by get and scan, and ended by the destructor. begin has to follow
  // insertAll, since an LMDB read transaction sees the data as it was when the transaction
  // started.
  MDB_txn* reader = nullptr;
  explicit LmdbPeer(const std::string& iDir)
  {
    mdb_env_create(&env);
    // The map size is the upper limit of the database, 4 GiB here; inserts beyond it fail. The
    // cast to size_t comes first because 4 << 30 does not fit an int.
    mdb_env_set_mapsize(env, size_t(4) << 30);
    if (mdb_env_open(env, iDir.c_str(), 0, 0644) != 0) std::abort();
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    // A null name opens the environment's main database. The handle is kept for later
    // transactions, which is allowed once the transaction that opened it has committed.
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~LmdbPeer()
  {
    // Transactions must end before the environment closes. Insert never calls begin, so there
    // reader is still null.
    if (reader) mdb_txn_abort(reader);
    mdb_env_close(env);
  }
  void insertAll(const Data& d)
  {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    for (const std::string& k : d.keys) {
      // MDB_val has a non-const pointer for input and output alike, hence the casts; mdb_put
      // copies the key and the record and leaves them unchanged.
      MDB_val key{k.size(), const_cast<char*>(k.data())}, val{d.record.size(), const_cast<char*>(d.record.data())};
      if (mdb_put(txn, dbi, &key, &val, 0) != 0) std::abort();
    }
    if (mdb_txn_commit(txn) != 0) std::abort();
  }
  void begin() { mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader); }
  int get(const std::string& k)
  {
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    return mdb_get(reader, dbi, &key, &val) == 0 ? static_cast<int>(val.mv_size) : 0;
  }
  long scan(const std::string& iPrefix)
  {
    MDB_cursor* cur;
    mdb_cursor_open(reader, dbi, &cur);
    MDB_val key{iPrefix.size(), const_cast<char*>(iPrefix.data())}, val;
    long n = 0;
    // MDB_SET_RANGE moves to the first key at or above the prefix. An empty prefix takes MDB_FIRST
    // instead, because LMDB does not accept a key of length zero.
    int rc = iPrefix.empty() ? mdb_cursor_get(cur, &key, &val, MDB_FIRST) : mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE);
    // Keys come in byte order, so the first one without the prefix ends the scan. The length is
    // tested first to keep memcmp inside the key; with an empty prefix every key passes.
    while (rc == 0 && key.mv_size >= iPrefix.size() && std::memcmp(key.mv_data, iPrefix.data(), iPrefix.size()) == 0) {
      ++n;
      rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT);
    }
    mdb_cursor_close(cur);
    return n;
  }
};

// ---- SQLite

struct SqlitePeer {
  sqlite3* db = nullptr;
  // Prepared once and reused, so parsing SQL is not part of any measured operation. All three are
  // finalized before the connection closes.
  sqlite3_stmt *put = nullptr, *get1 = nullptr, *scanFrom = nullptr;
  explicit SqlitePeer(const std::string& iDir)
  {
    if (sqlite3_open((iDir + "/db.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    // WITHOUT ROWID keeps the value in the primary key's own tree, so a lookup is one descent
    // rather than an index search followed by a row search. Blob keys compare byte by byte.
    sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr,
                 nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &put, nullptr);
    sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &get1, nullptr);
    // Has no upper bound: scan itself stops at the first key outside the prefix.
    sqlite3_prepare_v2(db, "SELECT k FROM kv WHERE k >= ? ORDER BY k", -1, &scanFrom, nullptr);
  }
  ~SqlitePeer()
  {
    sqlite3_finalize(put);
    sqlite3_finalize(get1);
    sqlite3_finalize(scanFrom);
    sqlite3_close(db);
  }
  void insertAll(const Data& d)
  {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const std::string& k : d.keys) {
      sqlite3_bind_blob(put, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put, 2, d.record.data(), static_cast<int>(d.record.size()), SQLITE_STATIC);
      if (sqlite3_step(put) != SQLITE_DONE) std::abort();
      sqlite3_reset(put);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // Empty, but needed because Lookup and Scan call begin on every peer. Each query here runs in a
  // read transaction of its own.
  void begin() {}
  int get(const std::string& k)
  {
    sqlite3_bind_blob(get1, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    // The length has to be taken before the reset, which discards the current row. No row gives 0,
    // a miss for Lookup.
    const int n = sqlite3_step(get1) == SQLITE_ROW ? sqlite3_column_bytes(get1, 0) : 0;
    sqlite3_reset(get1);
    return n;
  }
  long scan(const std::string& iPrefix)
  {
    // An empty prefix binds a blob of length zero, and every key is at or above it, so the same
    // query also does the full scan.
    sqlite3_bind_blob(scanFrom, 1, iPrefix.data(), static_cast<int>(iPrefix.size()), SQLITE_STATIC);
    long n = 0;
    while (sqlite3_step(scanFrom) == SQLITE_ROW) {
      const void* k = sqlite3_column_blob(scanFrom, 0);
      const int len = sqlite3_column_bytes(scanFrom, 0);
      if (len < static_cast<int>(iPrefix.size()) || std::memcmp(k, iPrefix.data(), iPrefix.size()) != 0) break;
      ++n;
    }
    // Needed after the break above too: a statement left in mid-scan keeps its read transaction
    // open.
    sqlite3_reset(scanFrom);
    return n;
  }
};

// ---- the three measures, for any peer

enum Kind { Binary = 0, Strings = 1 };

// range(0) is the number of keys and range(1) the key kind; make builds the peer. Creating the
// directory, opening the store and deleting it are done with the clock paused, leaving insertAll
// with its commit as the timed part.
template <class MakePeer>
void Insert(benchmark::State& state, MakePeer make)
{
  const Data& d = Keys(state.range(1) == Strings, static_cast<int>(state.range(0)));
  long files = 0, bytes = 0, commits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir("insert");
    auto peer = make(dir, state.range(1) == Strings);
    // Set to zero after the peer is made, so that files written while opening the store don't
    // count towards the commit.
    CountingFile::files = CountingFile::bytes = 0;
    state.ResumeTiming();
    peer->insertAll(d);
    state.PauseTiming();
    files += CountingFile::files;
    bytes += CountingFile::bytes;
    ++commits;
    // The peer goes first, so its files are closed before the directory is deleted.
    peer.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(d.keys.size()));
  // Stays 0 for LMDB and SQLite, which don't write through CountingFile, so these two counters
  // appear for Tagdb alone.
  if (files) {
    state.counters["files_per_commit"] = static_cast<double>(files) / static_cast<double>(commits);
    state.counters["MB_per_commit"] = static_cast<double>(bytes) / static_cast<double>(commits) / 1e6;
  }
}

template <class MakePeer>
void Lookup(benchmark::State& state, MakePeer make)
{
  const Data& d = Keys(state.range(1) == Strings, static_cast<int>(state.range(0)));
  const std::string dir = FreshDir("lookup");
  auto peer = make(dir, state.range(1) == Strings);
  // Build is defined further down. The call depends on the peer's type, so the compiler finds it
  // through its arguments when the template is instantiated.
  Build(*peer, d);
  peer->begin();
  // A node cache that holds the tree is measured warm, like the peers' page cache.
  if constexpr (requires { peer->cache; })
    if (peer->cache >= 2048)
      for (const std::string& k : d.keys) peer->get(k);
  // The fixed seed gives every peer the same sequence of lookups. Keys are drawn with repetition,
  // and the draw itself is part of the timed loop.
  std::mt19937 rng(7);
  long hits = 0;
  for (auto _ : state) hits += peer->get(d.keys[rng() % d.keys.size()]) > 0;
  if (hits != static_cast<long>(state.iterations())) state.SkipWithError("a key was missing");
  state.SetItemsProcessed(state.iterations());
  peer.reset();
  fs::remove_all(dir);
}

template <class MakePeer>
void Scan(benchmark::State& state, MakePeer make)
{
  const bool strings = state.range(1) == Strings;
  const Data& d = Keys(strings, static_cast<int>(state.range(0)));
  const std::string dir = FreshDir("scan");
  auto peer = make(dir, strings);
  Build(*peer, d);
  peer->begin();
  long entries = 0;
  size_t i = 0;
  // Goes round the 16 prefixes for string keys. For binary keys the empty string asks for a scan
  // of the whole store.
  for (auto _ : state) entries += peer->scan(strings ? d.prefixes[i++ % d.prefixes.size()] : std::string());
  // Counts entries rather than scans, so the rate compares prefixes and full scans of different
  // lengths.
  state.SetItemsProcessed(entries);
  peer.reset();
  fs::remove_all(dir);
}

// Tagdb runs get and scan inside one open transaction, as the cache does.
// The stores that get and scan read are built with a cache that holds the
// whole tree (a small cache reloads a node per insertion), then reopened with
// the setting measured.
struct TagdbRunning : TagdbPeer {
  std::string dir;
  bool strings;
  // Lookup detects the member cache by name, and Build detects the method build the same way.
  // Renaming either still compiles but silently drops the warm-up or the large-cache build.
  int cache, order;
  TagdbRunning(const std::string& iDir, bool iStrings, int iCache, int iOrder)
      : TagdbPeer(iDir, iStrings, iCache, iOrder), dir(iDir), strings(iStrings), cache(iCache), order(iOrder)
  {
  }
  void build(const Data& d)
  {
    // A second engine on the same directory, with the same order but a cache setting of 65,536. It
    // is destroyed when build returns, before begin starts the transaction on the measured engine.
    TagdbPeer builder(dir, strings, 1 << 16, order);
    builder.insertAll(d);
  }
  void begin() { db().start(NoLock); }
};

auto MakeTagdb(int iCache, int iOrder)
{
  // Captures by value, since the lambda is called long after this function's parameters are gone.
  return [=](const std::string& iDir, bool iStrings) {
    return std::make_unique<TagdbRunning>(iDir, iStrings, iCache, iOrder);
  };
}

template <class Peer>
void Build(Peer& iPeer, const Data& d)
{
  if constexpr (requires { iPeer.build(d); })
    iPeer.build(d);
  else
    iPeer.insertAll(d);
}
// The key kind is ignored: both peers take any key as bytes with a length.
auto MakeLmdb() { return [](const std::string& iDir, bool) { return std::make_unique<LmdbPeer>(iDir); }; }
auto MakeSqlite() { return [](const std::string& iDir, bool) { return std::make_unique<SqlitePeer>(iDir); }; }

// 10k and 100k keys for every peer; 1M for the peers and the Tagdb setting
// whose cache holds the whole tree (the others reload a node per operation).
template <bool Large>
void Sizes(benchmark::internal::Benchmark* b)
{
  // Makes 2 kinds times 2 sizes, so 4 runs, or 6 when Large adds 1,000,000 keys. The order {n,
  // kind} is what range(0) and range(1) rely on.
  for (int kind : {Binary, Strings})
    for (int n : {10000, 100000, 1000000})
      if (Large || n < 1000000) b->Args({n, kind});
  b->ArgNames({"keys", "strings"});
}

template <bool Large>
void InsertSizes(benchmark::internal::Benchmark* b)
{
  Sizes<Large>(b);
  // One iteration is already a full load of the store, so the library is kept from repeating it to
  // reach its minimum time.
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

// Registers the three measures for one peer. Real time is used so that waiting for the disk
// counts, which CPU time would leave out. The comma inside MakeTagdb(32, 512) is protected by its
// parentheses and does not split the macro argument.
#define KOS_PEER_BENCH(name, make, large)                                                  \
  BENCHMARK_CAPTURE(Insert, name, make)->Apply(InsertSizes<large>)->UseRealTime();        \
  BENCHMARK_CAPTURE(Lookup, name, make)->Apply(Sizes<large>)->UseRealTime();              \
  BENCHMARK_CAPTURE(Scan, name, make)->Apply(Sizes<large>)->UseRealTime();

// The name puts the order first and the cache second, while MakeTagdb takes the cache first:
// o512_c32 is MakeTagdb(32, 512).
KOS_PEER_BENCH(tagdb_o512_c32, MakeTagdb(32, 512), false)
KOS_PEER_BENCH(tagdb_o512_c2048, MakeTagdb(2048, 512), false)
KOS_PEER_BENCH(tagdb_o2048_c32, MakeTagdb(32, 2048), false)
KOS_PEER_BENCH(tagdb_o2048_c2048, MakeTagdb(2048, 2048), true)
KOS_PEER_BENCH(lmdb, MakeLmdb(), true)
KOS_PEER_BENCH(sqlite, MakeSqlite(), true)

}  // namespace

BENCHMARK_MAIN();
