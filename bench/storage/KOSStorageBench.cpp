// 1,000 streams of 4 KiB in nested storages written with one commit and read
// back, and one 64 MiB stream; beside SQLite storing the same blobs in one
// transaction (synchronous=FULL, so both make their commit durable).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KOSStorage.h"

namespace {

// Deletes a leftover file of the same name, so an iteration starts without one: the container open
// then creates its file, and the CREATE TABLE in OpenSqlite, which has no IF NOT EXISTS, meets an
// empty database. The directory itself stays and is shared by the four benchmarks.
std::string Scratch(const char* iName)
{
  const char* base = std::getenv("TMPDIR");
  const std::string dir = std::string(base ? base : "/tmp") + "/kos_storage_bench";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + iName;
  std::filesystem::remove(path);
  return path;
}

// Byte i is the low 8 bits of i * 131 + iSeed; with seed 7 the blob starts 7, 138, 13 (269 - 256).
// As 131 is odd, each run of 256 bytes holds every byte value once. Both stores get the same blob
// because their benchmarks pass the same size and seed.
std::string Blob(std::size_t iSize, int iSeed)
{
  std::string bytes(iSize, '\0');
  for (std::size_t i = 0; i < iSize; ++i) bytes[i] = static_cast<char>((i * 131 + iSeed) & 0xFF);
  return bytes;
}

// (storage index, stream index) -> 4 KiB; 10 storages of 100 streams.
void ContainerSmall(benchmark::State& state)
{
  const std::string blob = Blob(4096, 7);
  for (auto _ : state) {
    // Runs inside the timed loop, so removing the last iteration's file is part of the measured
    // time, here and in the SQLite benchmarks alike.
    const std::string path = Scratch("small.stg");
    KOSStorage* root = nullptr;
    KOSStorage::OpenRootStg(path, KOSStorage::kReadWrite, root, KOSStorage::kCreateMissing);
    for (int d = 0; d < 10; ++d) {
      KOSStorage* dir = nullptr;
      root->CreateStorage("d" + std::to_string(d), dir);
      for (int s = 0; s < 100; ++s) {
        KOSStream* stream = nullptr;
        dir->CreateStream("s" + std::to_string(s), stream);
        stream->Write(blob.data(), static_cast<std::uint32_t>(blob.size()), nullptr);
        stream->Close();
      }
      dir->Close(0);
    }
    // One commit covers all 10 storages and 1,000 streams, and it comes before the root is closed.
    // SkipWithError marks the run as failed but does not leave the function, so the rest of the
    // iteration still runs.
    if (root->Commit() != S_OK) state.SkipWithError("commit");
    root->Close(0);

    // The root pointer is reused for a second open, read-only and without kCreateMissing, so the
    // read goes through a newly opened storage.
    KOSStorage::OpenRootStg(path, KOSStorage::kRead, root, 0);
    std::string back(4096, '\0');
    std::size_t total = 0;
    for (int d = 0; d < 10; ++d) {
      KOSStorage* dir = nullptr;
      root->OpenStorage("d" + std::to_string(d), KOSStorage::kRead, dir);
      for (int s = 0; s < 100; ++s) {
        KOSStream* stream = nullptr;
        dir->OpenStream("s" + std::to_string(s), KOSStorage::kRead, stream);
        std::uint32_t got = 0;
        stream->Read(back.data(), 4096, &got);
        total += got;
        stream->Close();
      }
      dir->Close(0);
    }
    root->Close(0);
    // Statuses of the single create, write, open and read calls are not looked at; a short read
    // shows up here instead, as a total below 1,000 * 4,096 = 4,096,000 bytes. Lengths are
    // compared, not contents.
    if (total != 1000u * 4096) state.SkipWithError("read back");
  }
  // Times two because each iteration writes the bytes and reads them back: 8,192,000 bytes.
  state.SetBytesProcessed(state.iterations() * 1000 * 4096 * 2);
}

sqlite3* OpenSqlite(const std::string& iPath)
{
  sqlite3* db = nullptr;
  sqlite3_open(iPath.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE blobs(path TEXT PRIMARY KEY, data BLOB);", nullptr,
               nullptr, nullptr);
  return db;
}

void SqliteSmall(benchmark::State& state)
{
  const std::string blob = Blob(4096, 7);
  for (auto _ : state) {
    const std::string path = Scratch("small.db");
    sqlite3* db = OpenSqlite(path);
    // Without an explicit transaction SQLite would commit after each INSERT, giving 1,000 durable
    // commits instead of one.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO blobs VALUES(?, ?)", -1, &insert, nullptr);
    for (int d = 0; d < 10; ++d)
      for (int s = 0; s < 100; ++s) {
        const std::string key = "d" + std::to_string(d) + "/s" + std::to_string(s);
        // SQLITE_TRANSIENT makes SQLite copy the key, which dies at the end of this pass. The blob
        // outlives the statement, so SQLITE_STATIC spares it that copy.
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        // A stepped statement must be reset before it can be bound and run again.
        sqlite3_reset(insert);
      }
    // Must come before sqlite3_close, which refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit");
    sqlite3_close(db);

    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM blobs WHERE path = ?", -1, &select, nullptr);
    std::size_t total = 0;
    for (int d = 0; d < 10; ++d)
      for (int s = 0; s < 100; ++s) {
        const std::string key = "d" + std::to_string(d) + "/s" + std::to_string(s);
        sqlite3_bind_text(select, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        // A missing key returns no row and adds nothing, so the total below falls short and the
        // run is marked as failed.
        if (sqlite3_step(select) == SQLITE_ROW) total += static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
        sqlite3_reset(select);
      }
    sqlite3_finalize(select);
    sqlite3_close(db);
    if (total != 1000u * 4096) state.SkipWithError("read back");
  }
  state.SetBytesProcessed(state.iterations() * 1000 * 4096 * 2);
}

// 67,108,864 bytes, which fits both the uint32_t length of the stream calls and the int length of
// sqlite3_bind_blob. A size of 2 GiB or more would break the int cast.
constexpr std::size_t kBig = 64u << 20;

void ContainerBig(benchmark::State& state)
{
  const std::string blob = Blob(kBig, 3);
  // Allocated once outside the loop, so neither the allocation nor the first fill of 64 MiB is
  // timed.
  std::string back(kBig, '\0');
  for (auto _ : state) {
    const std::string path = Scratch("big.stg");
    KOSStorage* root = nullptr;
    KOSStorage::OpenRootStg(path, KOSStorage::kReadWrite, root, KOSStorage::kCreateMissing);
    KOSStream* stream = nullptr;
    root->CreateStream("big", stream);
    stream->Write(blob.data(), static_cast<std::uint32_t>(blob.size()), nullptr);
    stream->Close();
    if (root->Commit() != S_OK) state.SkipWithError("commit");
    root->Close(0);
    KOSStorage::OpenRootStg(path, KOSStorage::kRead, root, 0);
    root->OpenStream("big", KOSStorage::kRead, stream);
    std::uint32_t got = 0;
    stream->Read(back.data(), static_cast<std::uint32_t>(back.size()), &got);
    stream->Close();
    root->Close(0);
    if (got != kBig) state.SkipWithError("read back");
  }
  state.SetBytesProcessed(state.iterations() * kBig * 2);
}

void SqliteBig(benchmark::State& state)
{
  const std::string blob = Blob(kBig, 3);
  for (auto _ : state) {
    const std::string path = Scratch("big.db");
    sqlite3* db = OpenSqlite(path);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO blobs VALUES('big', ?)", -1, &insert, nullptr);
    sqlite3_bind_blob(insert, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit");
    sqlite3_close(db);
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT data FROM blobs WHERE path = 'big'", -1, &select, nullptr);
    std::size_t got = 0;
    // Stays 0 when the row is missing, which the check after the close reports.
    if (sqlite3_step(select) == SQLITE_ROW) got = static_cast<std::size_t>(sqlite3_column_bytes(select, 0));
    sqlite3_finalize(select);
    sqlite3_close(db);
    if (got != kBig) state.SkipWithError("read back");
  }
  state.SetBytesProcessed(state.iterations() * kBig * 2);
}

}  // namespace

BENCHMARK(ContainerSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(ContainerBig)->Unit(benchmark::kMillisecond);
BENCHMARK(SqliteBig)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
