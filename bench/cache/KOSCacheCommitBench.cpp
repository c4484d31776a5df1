// Commits per second into the concurrent cache from 1, 4 and 8 processes on
// one root (each commit: start a cache transaction, create a cache URL,
// commit it, end: one journal block appended), beside SQLite in WAL mode
// with one INSERT per transaction from as many processes on one database.
// The journal append is not synced, so SQLite runs with synchronous=NORMAL
// (no sync at a WAL commit); synchronous=FULL is given too.
//
// Each process makes its engine (or connection), waits until all are ready,
// then commits kCommits times; the time is that of the slowest process.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "KOSCacheCommitProcesses.h"

namespace {

using namespace kosbench;

// Set before anything reads the environment: the cache is shared, so its
// locks are file locks as in production.
[[maybe_unused]] const bool sShared = [] {
  ::setenv("QVX_POWER_IO_CONCURRENT", "2", 1);
  return true;
}();

std::string Here(const std::string& iName) { return Dir("kos_commit_bench", iName); }

void BM_CacheCommits(benchmark::State& state)
{
  static const std::string root = Here("root");
  Report<CacheCommits>(state, root);
}

void BM_SqliteWalCommits(benchmark::State& state)
{
  static const std::string path = MakeDatabase(Here("sqlite") + "/normal.db");
  Report<SqliteCommits<false>>(state, path);
}

void BM_SqliteWalFullSyncCommits(benchmark::State& state)
{
  static const std::string path = MakeDatabase(Here("sqlite") + "/full.db");
  Report<SqliteCommits<true>>(state, path);
}

BENCHMARK(BM_CacheCommits)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteWalCommits)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteWalFullSyncCommits)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The commits ran in children; nothing of this process holds the run's files.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(Here("root")).parent_path(), ignored);
  return 0;
}
