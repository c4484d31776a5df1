// What the commit benches share: a worker that commits kCommits times in
// each of several forked processes at once (the time is that of the slowest
// process), the report of one case, and the peers: the concurrent engine
// itself and SQLite in WAL mode with one INSERT per transaction.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSQvxCcPowerIOCache.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace kosbench {

inline constexpr int kCommits = 400;  // per process and run

// <TMPDIR>/<iProgram>.<pid>/<iName>, made.
inline std::string Dir(const std::string& iProgram, const std::string& iName)
{
  const std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  const std::string dir = tmp + "/" + iProgram + "." + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + iName;
  ::mkdir(path.c_str(), 0700);
  return path;
}

// What one process does: Prepare, then Commit kCommits times, then Finish.
// A process whose clean-up runs at exit (ExitNormally) ends through exit()
// instead of _exit().
struct Work {
  virtual ~Work() = default;
  virtual bool Prepare() = 0;
  virtual bool Commit(int iIndex) = 0;
  virtual void Finish() = 0;
  virtual bool ExitNormally() const { return false; }
};

// Runs W(iTarget) in iProcesses forked processes at once: the seconds of the
// slowest, or a negative value when a process failed.
template <class W>
double RunProcesses(int iProcesses, const std::string& iTarget)
{
  int ready[2], go[2], results[2];
  if (::pipe(ready) || ::pipe(go) || ::pipe(results)) return -1;
  std::vector<pid_t> children;
  std::fflush(nullptr);  // nothing buffered is written twice by a child that exits normally
  for (int p = 0; p < iProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      double seconds = -1;
      W work(iTarget);
      char byte = work.Prepare() ? 1 : 0;
      if (::write(ready[1], &byte, 1) == 1 && byte && ::read(go[0], &byte, 1) == 1) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = true;
        for (int i = 0; i < kCommits && ok; ++i) ok = work.Commit(i);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (ok) seconds = took.count();
      }
      work.Finish();
      const ssize_t written = ::write(results[1], &seconds, sizeof seconds);
      const int code = written == sizeof seconds ? 0 : 1;
      if (work.ExitNormally()) std::exit(code);
      ::_exit(code);
    }
    children.push_back(pid);
  }
  bool ok = static_cast<int>(children.size()) == iProcesses;
  for (std::size_t p = 0; p < children.size(); ++p) {
    char byte = 0;
    ok = ::read(ready[0], &byte, 1) == 1 && byte && ok;
  }
  const std::string bytes(children.size(), 1);
  ok = ::write(go[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ok;
  double slowest = 0;
  for (std::size_t p = 0; p < children.size(); ++p) {
    double seconds = -1;
    if (::read(results[0], &seconds, sizeof seconds) != sizeof seconds || seconds < 0) ok = false;
    if (seconds > slowest) slowest = seconds;
  }
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1], results[0], results[1]}) ::close(fd);
  return ok ? slowest : -1;
}

// Registers the stream cache's site, with its files in iFiles; once a process.
inline void RegisterCacheSite(const std::string& iFiles)
{
  ::mkdir(iFiles.c_str(), 0700);
  static const bool sDone = [&] {
    auto* def = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("PowerIOCache"));
    def->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("BenchComponent"));
    def->DeclareProperty(KOSUnicodeString("FVS.SessionCacheHead"), KOSUnicodeString(iFiles));
    def->DeclareProperty(KOSUnicodeString("FVS.Schema"), KOSUnicodeString("AW"));
    int site = 0;
    return KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(def, site) == S_OK;
  }();
  if (!sDone) std::abort();
}

// Each commit: start a cache transaction, create a cache URL, commit it, end
// (one journal block appended). The target is the root; the site's files go
// beside it, in "files".
class CacheCommits final : public Work {
 public:
  explicit CacheCommits(const std::string& iRoot) : _root(iRoot) {}
  bool Prepare() override
  {
    RegisterCacheSite(_root.substr(0, _root.rfind('/')) + "/files");
    _cache = new KOSQvxCcPowerIOCache(KOSUnicodeString(_root), 0);
    _prefix = "/p" + std::to_string(::getpid()) + "_";
    return true;
  }
  bool Commit(int iIndex) override
  {
    const KOSQvxResourceReference ref(KOSVVSUrl("vault", "k", KOSUnicodeString(_prefix + std::to_string(iIndex))), 0,
                                      KOSUnicodeString());
    int depth = 0;
    KOSVVSUrl url;
    bool ok = SUCCEEDED(_cache->StartTransaction(&depth));
    ok = ok && SUCCEEDED(_cache->CreateUrlIntoCache(ref, url, 0));
    ok = ok && SUCCEEDED(_cache->CommitUrlEntryAndLock(ref, url, KOSPlxArray<KOSUuid>()));
    return SUCCEEDED(_cache->EndTransaction(&depth)) && ok;
  }
  void Finish() override { delete _cache; }

 private:
  std::string _root;
  std::string _prefix;
  KOSQvxCcPowerIOCache* _cache = nullptr;
};

// One INSERT per transaction. synchronous=NORMAL syncs nothing at a WAL
// commit, as the engine's journal append is not synced; FULL is the other.
template <bool kFull>
class SqliteCommits final : public Work {
 public:
  explicit SqliteCommits(const std::string& iPath) : _path(iPath) {}
  bool Prepare() override
  {
    if (sqlite3_open(_path.c_str(), &_db) != SQLITE_OK) return false;
    sqlite3_busy_timeout(_db, 60000);
    sqlite3_exec(_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(_db, kFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    _prefix = "/p" + std::to_string(::getpid()) + "_";
    return sqlite3_prepare_v2(_db, "INSERT INTO streams (k, url) VALUES (?, ?)", -1, &_insert, nullptr) == SQLITE_OK;
  }
  bool Commit(int iIndex) override
  {
    const std::string key = _prefix + std::to_string(iIndex);
    const std::string url = "AW:///" + key + "/n";
    bool ok = sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_bind_text(_insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(_insert, 2, url.c_str(), -1, SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(_insert) == SQLITE_DONE;
    sqlite3_reset(_insert);
    return sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  }
  void Finish() override
  {
    sqlite3_finalize(_insert);
    sqlite3_close(_db);
  }

 private:
  std::string _path;
  std::string _prefix;
  sqlite3* _db = nullptr;
  sqlite3_stmt* _insert = nullptr;
};

// A database at iPath in WAL mode with the streams table.
inline std::string MakeDatabase(const std::string& iPath)
{
  sqlite3* db = nullptr;
  if (sqlite3_open(iPath.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS streams (k TEXT PRIMARY KEY, url TEXT) WITHOUT ROWID", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  return iPath;
}

// One case: range(0) processes run W on iTarget each iteration.
template <class W>
void Report(benchmark::State& ioState, const std::string& iTarget)
{
  const int processes = static_cast<int>(ioState.range(0));
  double total = 0;
  for (auto _ : ioState) {
    const double seconds = RunProcesses<W>(processes, iTarget);
    if (seconds <= 0) {
      ioState.SkipWithError("a process failed");
      return;
    }
    ioState.SetIterationTime(seconds);
    total += seconds;
  }
  const double commits = static_cast<double>(processes) * kCommits * static_cast<double>(ioState.iterations());
  ioState.counters["commits_per_s"] = commits / total;
  ioState.SetItemsProcessed(static_cast<std::int64_t>(commits));
}

}  // namespace kosbench
