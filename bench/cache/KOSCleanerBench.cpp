// One cleaner run replaying a journal of about 1 MB over an index of 100,000
// streams, beside the same orders applied to an SQLite table of the streams in
// one transaction. The run's counter "hold_ms" is how long it held
// "GlobalGuard.lck" exclusively.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "KOSFile.h"
#include "KOSQvxCcCleaner.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIndexGlobalInfo.h"
#include "KOSQvxCcIndexOrder.h"
#include "KOSQvxCcJournalWriter.h"
#include "KOSQvxCcOrderStream.h"
#include "KOSVVSPLMAndVaultSiteManager.h"
#include "KOSVvsCacheUtil.h"
#include "KOSWPlxBinaryStream.h"

namespace {

constexpr int kStreams = 100000;
// The size of each timed round's journal, 1,048,576 bytes; the setup pass asks Journal for 100,000
// * 200 = 20,000,000 bytes instead.
constexpr std::int64_t kJournalBytes = 1 << 20;
constexpr int kOrdersPerBlock = 100;

// The index goes into the first four bytes and byte 31 is a non-zero constant, so stream 0 does
// not get an all-zero id. Both benchmarks build their keys here, which keeps the index and the
// SQLite table on the same ids.
KOSQvxStreamId StreamId(int iStream)
{
  KOSQvxStreamId id;
  std::memcpy(id._bytes, &iStream, sizeof iStream);
  id._bytes[31] = 0x5A;
  return id;
}

// Equal values give equal ids. An unlock order can therefore name an earlier round's lock by its
// number alone, without keeping the KOSUuid.
KOSUuid LockId(int iValue)
{
  KOSUuid::Bytes bytes{};
  std::memcpy(bytes.data(), &iValue, sizeof iValue);
  bytes[15] = 0xC5;
  return KOSUuid(bytes);
}

std::string Root()
{
  // The path is computed once per process, but the mkdir calls below run at every call: ~Cache
  // deletes the tree, and the next benchmark's Cache needs the directories again. A directory that
  // already exists just makes mkdir fail, which is ignored.
  static const std::string root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string r = std::string(tmp && *tmp ? tmp : "/tmp") + "/kos_cleaner_bench." + std::to_string(::getpid());
    return r;
  }();
  ::mkdir(root.c_str(), 0700);
  ::mkdir((root + "/cache").c_str(), 0700);
  return root;
}

// The cache with its site, generation 0 and the streams' URLs.
struct Cache {
  Cache()
  {
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("BenchComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(Root() + "/cache"));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    // The registration comes before the URLs are made further down; the number kept in site is
    // what the destructor unregisters.
    KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, site);
    KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(Root() + "/layout"), fixed);
    fixed->CreateDirIfNecessary();
    KOSQvxCcDirPathsVariable first;
    first.Init(fixed, 0);
    first.CreateDirIfNecessary();
    // Default information is written first because NumLog() reads this file back, and Journal
    // picks the log file to append to from it.
    KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(fixed->GetGlobalInformationPath(), KOSQvxCcIndexGlobalInfo());
    KOSQvxCcJournalWriter(fixed, 0).CreateJournalFile();
    // One URL per stream, appended in stream order, so that urls[s] belongs to StreamId(s).
    for (int s = 0; s < kStreams; ++s) {
      KOSVVSUrl url;
      KOSVvsCacheUtil::CreateUrlFromUrlPattern(KOSVVSUrl("v", "", KOSUnicodeString("s")), url);
      urls.push_back(url);
    }
  }
  ~Cache()
  {
    KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(site);
    fixed->Release();
    // Removes everything below Root(), including the SQLite peer's database, which lies in the
    // same directory.
    std::string command = "rm -rf '" + Root() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
  }

  // Appends blocks of orders until the journal holds about iBytes; each
  // order goes to iApply too. Lock orders of stream s carry id iRound.
  template <class Apply>
  std::int64_t Journal(std::int64_t iBytes, int iRound, bool iOnlyLocks, Apply&& iApply)
  {
    const KOSUnicodeString path = fixed->GetCumulLogFilePath(KOSQvxCcDirPathsFixed::GetCumulLogFileName(NumLog()));
    KOSFileStatus status;
    // The journal may already hold blocks, so its present length is taken as the base and only the
    // bytes this call adds count towards iBytes. A journal that cannot be statted counts as empty.
    const std::int64_t start =
        SUCCEEDED(KOSFileStat(path.ConvertToUTF8(), status)) ? static_cast<std::int64_t>(status.size) : 0;
    std::int64_t size = start;
    KOSQvxCcJournalWriter writer(fixed, NumLog());
    // The cursor is a member and counts blocks across calls, so a round goes on with the streams
    // after those of the round before. Only whole blocks are written, so the journal may end up to
    // one block past iBytes.
    for (int n = 0; size - start < iBytes; ++cursor) {
      KOSQvxCcOrderStream block;
      block.StartOrders();
      for (int i = 0; i < kOrdersPerBlock; ++i, ++n) {
        // With cursor 1234 and i 56 this is (123400 + 56) % 100000 = stream 23456. The product is
        // computed in long long, since cursor keeps growing over the rounds.
        const int s = static_cast<int>((cursor * kOrdersPerBlock + i) % kStreams);
        KOSPlxSR<KOSQvxCcIndexOrder> order;
        // Mixed rounds alternate, starting with a lock order at n = 0; the setup pass writes locks
        // alone.
        if (iOnlyLocks || n % 2 == 0) {
          KOSPlxArray<KOSUuid> ids;
          ids.Append(LockId(iRound));
          order = new KOSQvxCcLockIndexOrder(StreamId(s), KOSQvxCcUrlInfo(urls[s], ids), 1000);
        } else {
          // Round 2 is the first mixed round and names LockId(1), the id the setup pass gave to
          // its locks.
          order = new KOSQvxCcUnlockIndexOrder(StreamId(s), LockId(iRound - 1));
        }
        block.WriteOrder(order.get());
        // The callback gets a plain pointer, and the smart pointer behind it ends with this loop
        // step. A callback that keeps the order has to hold it through a smart pointer of its own.
        iApply(s, order.get());
      }
      KOSWPlxBinaryStream out;
      block.EndOrders(out);
      if (FAILED(writer.WriteJournalsInLogFile(out, size))) std::abort();
    }
    return size - start;
  }
  int NumLog() const
  {
    // Read from disk at every call rather than remembered, because a cleaner run that switches
    // generations changes the information between two rounds.
    KOSQvxCcIndexGlobalInfo info;
    KOSQvxCcIndexGlobalInfo::GetGlobalInformation(fixed, info);
    return info.NumLog;
  }

  int site = 0;
  KOSQvxCcDirPathsFixed* fixed = nullptr;
  std::vector<KOSVVSUrl> urls;
  long long cursor = 0;
};

using Clock = std::chrono::steady_clock;
Clock::time_point sLocked, sStep;
// Sums over all iterations; the kAvgIterations counters divide them at the end.
Clock::duration sHeld{}, sPrepare{}, sReplay{}, sAfter{};

// The run's phases: preparing the generation, replaying and evicting up to
// the switch, holding the lock, and what follows (the copy back, the purge).
void Hook(const char* iStep)
{
  const Clock::time_point now = Clock::now();
  // The same clock reading closes one phase and opens the next. If a run starts at 0 ms and
  // reports its steps at 2, 10, 11, 14 and 20 ms, it adds 2 to prepare, 8 to replay, 3 to held and
  // 6 to after. The millisecond between "before-switch" and "switch-locked" goes into no counter.
  if (std::strcmp(iStep, "prepared") == 0) sPrepare += now - sStep, sStep = now;
  else if (std::strcmp(iStep, "before-switch") == 0) sReplay += now - sStep;
  else if (std::strcmp(iStep, "switch-locked") == 0) sLocked = now;
  else if (std::strcmp(iStep, "switch-unlocked") == 0) sHeld += now - sLocked, sStep = now;
  else if (std::strcmp(iStep, "emptying-trash") == 0) sAfter += now - sStep;
}

double Ms(Clock::duration iTime) { return std::chrono::duration<double, std::milli>(iTime).count(); }

void Run(Cache& ioCache)
{
  // Set before the cleaner is constructed, so the construction counts as part of the prepare
  // phase.
  sStep = Clock::now();
  KOSQvxCcCleaner cleaner(ioCache.fixed, 1ull << 50, 1);
  cleaner.Clean(1);
  // A run that did not switch generations has not done the work to be measured, so it stops the
  // benchmark instead of giving a misleadingly short time.
  if (!cleaner.IsSwitched()) std::abort();
}

void BM_CleanerReplaysAJournal(benchmark::State& state)
{
  Cache cache;
  // Generation 1 indexes every stream.
  cache.Journal(static_cast<std::int64_t>(kStreams) * 200, 1, true, [](int, KOSQvxCcIndexOrder*) {});
  Run(cache);
  // Installed only after the setup run, whose journal is about twenty times larger and would
  // distort the phase averages.
  KOSQvxCcCleaner::SetStepHookForTest(&Hook);
  // Round 1 was the setup pass, so the first mixed round can unlock its ids.
  int round = 2;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Writing the journal is preparation; only the cleaner run is timed.
    state.PauseTiming();
    bytes = cache.Journal(kJournalBytes, round++, false, [](int, KOSQvxCcIndexOrder*) {});
    state.ResumeTiming();
    Run(cache);
  }
  KOSQvxCcCleaner::SetStepHookForTest(nullptr);
  state.counters["journal_bytes"] = static_cast<double>(bytes);
  state.counters["hold_ms"] = benchmark::Counter(Ms(sHeld), benchmark::Counter::kAvgIterations);
  state.counters["prepare_ms"] = benchmark::Counter(Ms(sPrepare), benchmark::Counter::kAvgIterations);
  state.counters["replay_ms"] = benchmark::Counter(Ms(sReplay), benchmark::Counter::kAvgIterations);
  state.counters["after_ms"] = benchmark::Counter(Ms(sAfter), benchmark::Counter::kAvgIterations);
}
// A fixed iteration count keeps the library from calling the function again with growing counts,
// each of which would repeat the whole setup.
BENCHMARK(BM_CleanerReplaysAJournal)->Unit(benchmark::kMillisecond)->Iterations(5);

// The peer: the orders on a table stream id -> entry (size and lock ids), in
// one transaction.
void BM_SqliteAppliesTheSameOrders(benchmark::State& state)
{
  Cache cache;
  sqlite3* db = nullptr;
  sqlite3_open((Root() + "/peer.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE streams(id BLOB PRIMARY KEY, url TEXT, size INTEGER,"
                   " locks BLOB) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *get = nullptr, *put = nullptr;
  sqlite3_prepare_v2(db, "SELECT locks FROM streams WHERE id = ?", -1, &get, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO streams(id, url, size, locks) VALUES (?, ?, ?, ?)", -1, &put,
                     nullptr);
  std::vector<std::vector<std::pair<int, KOSPlxSR<KOSQvxCcIndexOrder>>>> rounds;
  // Each order is a read, a change in memory and a write back of the whole row. The locks column
  // is a plain concatenation of 16-byte lock ids.
  auto apply = [&](const std::vector<std::pair<int, KOSPlxSR<KOSQvxCcIndexOrder>>>& iOrders) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& [s, order] : iOrders) {
      const KOSQvxStreamId id = StreamId(s);
      std::string locks;
      sqlite3_bind_blob(get, 1, id._bytes, KOSQvxStreamId::kSize, SQLITE_STATIC);
      // A stream without a row leaves locks empty, and the put below then creates the row.
      if (sqlite3_step(get) == SQLITE_ROW)
        locks.assign(static_cast<const char*>(sqlite3_column_blob(get, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(get, 0)));
      // The column's pointer is valid only until this reset, so the bytes had to be copied into
      // locks before it.
      sqlite3_reset(get);
      // An id already in the list is not appended again, so locking twice with the same id leaves
      // one copy.
      if (KOSQvxCcLockIndexOrder* lock = order->AsLock()) {
        for (const KOSUuid& lockId : lock->GetLockIds())
          if (locks.find(std::string(reinterpret_cast<const char*>(lockId.GetBytes().data()), 16)) ==
              std::string::npos)
            locks.append(reinterpret_cast<const char*>(lockId.GetBytes().data()), 16);
      } else if (KOSQvxCcUnlockIndexOrder* unlock = order->AsUnlock()) {
        const std::size_t at =
            locks.find(std::string(reinterpret_cast<const char*>(unlock->GetLockId().GetBytes().data()), 16));
        // An id that is not in the list changes nothing. With two ids stored and the second one
        // unlocked, erase(16, 16) leaves the first 16 bytes.
        if (at != std::string::npos) locks.erase(at, 16);
      }
      const std::string url = "u" + std::to_string(s);
      sqlite3_bind_blob(put, 1, id._bytes, KOSQvxStreamId::kSize, SQLITE_STATIC);
      sqlite3_bind_text(put, 2, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(put, 3, 1000);
      sqlite3_bind_blob(put, 4, locks.data(), static_cast<int>(locks.size()), SQLITE_TRANSIENT);
      sqlite3_step(put);
      sqlite3_reset(put);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  };
  std::vector<std::pair<int, KOSPlxSR<KOSQvxCcIndexOrder>>> orders;
  // Journal lets go of each order at the end of its loop step, so the vector keeps it in a
  // KOSPlxSR until apply has run.
  auto collect = [&](int s, KOSQvxCcIndexOrder* o) { orders.emplace_back(s, KOSPlxSR<KOSQvxCcIndexOrder>(o)); };
  cache.Journal(static_cast<std::int64_t>(kStreams) * 200, 1, true, collect);
  apply(orders);
  int round = 2;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, a round would apply the orders of the earlier rounds again.
    orders.clear();
    cache.Journal(kJournalBytes, round++, false, collect);
    state.ResumeTiming();
    apply(orders);
  }
  state.counters["orders"] = static_cast<double>(orders.size());
  // Both statements are finalized before the close, because sqlite3_close refuses with SQLITE_BUSY
  // while a statement is left. The close itself comes before the Cache goes out of scope and
  // deletes the database file.
  sqlite3_finalize(get);
  sqlite3_finalize(put);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteAppliesTheSameOrders)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
