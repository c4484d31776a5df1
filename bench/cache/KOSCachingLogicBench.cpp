// The cache through the caching business logic, in one run:
// - commits per second from 1, 4 and 8 processes on one root, each commit its
//   own outermost transaction (an auto transaction around FindOrCreateUrl and
//   CommitUrlEntry), beside the same commits on the bare concurrent engine and
//   beside SQLite in WAL mode, synchronous=NORMAL, one INSERT per transaction;
// - a cache hit: FindInCache, CreateUrlConnection and a 4 KiB read through the
//   connection's lock-bytes, beside the same hit on the bare engine (FindUrl,
//   the connection opened, the read) and beside open()+fstat()+pread() of the
//   same file.
//
// The commit cases fork their processes before this process makes the logic
// (the hit cases make it), so they run first; run in another order they fail.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSCacheCommitProcesses.h"
#include "KOSExitCallback.h"
#include "KOSILockBytes2.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCioTransferCtx.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSVVSUrlAndStreamManager.h"
#include "KOSVvsCacheUtil.h"

namespace {

using namespace kosbench;

constexpr int kFiles = 1000;  // streams of the hit cases
constexpr std::size_t kBytes = 4096;

const char* const kProgram = "kos_caching_logic_bench";

std::string Here(const std::string& iName) { return Dir(kProgram, iName); }

// Set before anything reads the environment: the cache is shared, so its
// locks are file locks as in production; the logs stay in the run's directory.
[[maybe_unused]] const bool sEnvironment = [] {
  ::setenv("QVX_POWER_IO_CONCURRENT", "2", 1);
  ::setenv("KOS_LOG_DIR", Here("log").c_str(), 1);
  return true;
}();

bool sLogicHere = false;  // this process made the logic: no more forks

KOSQvxCioUrlUsageCtx* NewCtx(const KOSQvxResourceReference& iRef) { return new KOSQvxCioUrlUsageLoadingCtx(iRef); }

// A new cache URL for iRef through the logic (the caller holds a transaction).
bool CreateUrl(KOSQvxPowerIOCachingBusinessLogic& ioLogic, const KOSQvxResourceReference& iRef, KOSVVSUrl& oUrl)
{
  KOSPlxSR<KOSQvxCioUrlUsageCtx> ctx(NewCtx(iRef));
  KOSQvxCioTransferCtx* transfer = nullptr;
  unsigned char underTransfer = 0;
  const long created = ioLogic.FindOrCreateUrl(*ctx, transfer, 0, underTransfer);
  KOSPlxSR<KOSQvxCioTransferCtx> owned(transfer);
  return created == 1 && SUCCEEDED(transfer->GetDestinationUrl(oUrl));
}

class LogicCommits final : public Work {
 public:
  explicit LogicCommits(const std::string& iRoot) : _root(iRoot) {}
  bool Prepare() override
  {
    KOSUnicodeString root(_root);
    KOSQvxCacheServices::ForceCachePath(root);
    _logic = &KOSQvxPowerIOCachingBusinessLogic::Get();
    _prefix = "/p" + std::to_string(::getpid()) + "_" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_";
    KOSQvxPowerIOAutoTransaction first(1);  // the start-up's first transaction, untimed
    return first.Held() != nullptr;
  }
  bool Commit(int iIndex) override
  {
    const KOSQvxResourceReference ref(KOSVVSUrl("VAULT", "Store", KOSUnicodeString(_prefix + std::to_string(iIndex))),
                                      1, KOSUnicodeString("LT"));
    KOSQvxPowerIOAutoTransaction transaction(1);
    KOSVVSUrl url;
    return transaction.Held() && CreateUrl(*_logic, ref, url) && SUCCEEDED(_logic->CommitUrlEntry(ref, url, eLockNone));
  }
  void Finish() override {}
  // The logic shuts down in the exit pass.
  bool ExitNormally() const override { return true; }

 private:
  std::string _root;
  std::string _prefix;
  KOSQvxPowerIOCachingBusinessLogic* _logic = nullptr;
};

template <class W>
void Commits(benchmark::State& ioState, const std::string& iTarget)
{
  if (sLogicHere) {
    ioState.SkipWithError("the commit cases run before the hit cases");
    return;
  }
  Report<W>(ioState, iTarget);
}

void BM_LogicCommits(benchmark::State& state)
{
  static const std::string root = Here("logic");
  Commits<LogicCommits>(state, root);
}

void BM_EngineCommits(benchmark::State& state)
{
  static const std::string root = [] {
    const std::string r = Here("engine") + "/root";
    ::mkdir(r.c_str(), 0700);
    return r;
  }();
  Commits<CacheCommits>(state, root);
}

void BM_SqliteWalCommits(benchmark::State& state)
{
  static const std::string path = MakeDatabase(Here("sqlite") + "/normal.db");
  Commits<SqliteCommits<false>>(state, path);
}

BENCHMARK(BM_LogicCommits)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineCommits)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteWalCommits)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

KOSQvxResourceReference HitRef(int iStream)
{
  return KOSQvxResourceReference(KOSVVSUrl("VAULT", "Store", KOSUnicodeString("/hit/" + std::to_string(iStream))), 1,
                                 KOSUnicodeString("LT"));
}

struct HitFixture {
  KOSQvxPowerIOCachingBusinessLogic* logic = nullptr;
  KOSIQvxPowerIOCache* engine = nullptr;  // the logic's
  std::vector<std::string> paths;         // the streams' files
};

// The logic on its own root, kFiles streams of kBytes committed through it,
// then switched into the index.
HitFixture& Hits()
{
  static HitFixture* const fixture = [] {
    sLogicHere = true;
    auto* made = new HitFixture;
    KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(
        [made](const KOSQvxPowerIOCachingBusinessLogic::EngineChoice& iChoice) -> KOSIQvxPowerIOCache* {
          if (!iChoice.concurrent) std::abort();
          return made->engine = new KOSQvxCcPowerIOCache(iChoice.cachePath, iChoice.siteId);
        });
    KOSUnicodeString root(Here("hit"));
    KOSQvxCacheServices::ForceCachePath(root);
    made->logic = &KOSQvxPowerIOCachingBusinessLogic::Get();
    {
      KOSQvxPowerIOAutoTransaction transaction(1);
      if (!transaction.Held()) std::abort();
      const std::string bytes(kBytes, 'x');
      for (int s = 0; s < kFiles; ++s) {
        const KOSQvxResourceReference ref = HitRef(s);
        KOSVVSUrl url;
        if (!CreateUrl(*made->logic, ref, url)) std::abort();
        KOSVVSURLConnection connection;
        if (FAILED(KOSVVSUrlAndStreamManager::OpenConnection(url, connection, 1))) std::abort();
        KOSILockBytes2* stream = connection.GetILockBytes2();
        std::uint32_t written = 0;
        const HRESULT hr = stream ? stream->WriteAt(0, bytes.data(), kBytes, &written) : E_FAIL;
        if (stream) stream->Release();
        if (FAILED(hr) || written != kBytes || FAILED(made->logic->CommitUrlEntry(ref, url, eLockNone)))
          std::abort();
        KOSUnicodeString dir, name, path;
        KOSFVSArchiveEntryId entry;
        if (FAILED(KOSVvsCacheUtil::FromUrlToAWInfos(url, dir, name, entry)) ||
            FAILED(KOSVvsCacheUtil::GetArchivePath(dir, name, path)))
          std::abort();
        made->paths.push_back(path.ConvertToUTF8());
        struct stat st;
        if (::stat(made->paths.back().c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != kBytes)
          std::abort();
      }
    }
    if (FAILED(made->logic->FlushCache(1))) std::abort();
    return made;
  }();
  return *fixture;
}

// 4 KiB read at 0 through iBytes, opened and closed around it.
bool ReadThrough(KOSILockBytes2* iBytes)
{
  char buffer[kBytes];
  std::uint32_t got = 0;
  bool ok = SUCCEEDED(iBytes->Open(0, 0, 0, 0)) && SUCCEEDED(iBytes->ReadAt(0, buffer, kBytes, &got));
  ok = SUCCEEDED(iBytes->Close(0)) && ok && got == kBytes;
  benchmark::DoNotOptimize(buffer);
  return ok;
}

// One transaction open for the whole run, as a load keeps one around its
// lookups.
void BM_LogicHit(benchmark::State& state)
{
  HitFixture& f = Hits();
  KOSQvxPowerIOAutoTransaction transaction(1);
  int i = 0;
  for (auto _ : state) {
    const KOSQvxResourceReference ref = HitRef(i++ % kFiles);
    KOSVVSUrl url;
    unsigned char underTransfer = 0;
    KOSPlxSR<KOSQvxCioUrlUsageCtx> ctx(NewCtx(ref));
    KOSILockBytes2* bytes = nullptr;
    if (f.logic->FindInCache(ref, url, underTransfer) != 0 || FAILED(f.logic->CreateUrlConnection(*ctx, url)) ||
        FAILED(ctx->GetILockBytes2(bytes)) || !bytes) {
      state.SkipWithError("no hit");
      break;
    }
    const bool read = ReadThrough(bytes);
    bytes->Release();
    if (!read) {
      state.SkipWithError("read failed");
      break;
    }
  }
}
BENCHMARK(BM_LogicHit);

void BM_EngineHit(benchmark::State& state)
{
  HitFixture& f = Hits();
  KOSQvxPowerIOAutoTransaction transaction(1);  // the engine's transaction, opened through the logic
  int i = 0;
  for (auto _ : state) {
    const KOSQvxResourceReference ref = HitRef(i++ % kFiles);
    KOSVVSUrl url;
    unsigned char underTransfer = 0;
    KOSVVSURLConnection connection;
    if (f.engine->FindUrl(ref, url, underTransfer) != S_OK || FAILED(KOSVvsCacheUtil::OpenConnection(url, connection))) {
      state.SkipWithError("no hit");
      break;
    }
    KOSILockBytes2* bytes = connection.GetILockBytes2();
    const bool read = ReadThrough(bytes);
    bytes->Release();
    if (!read) {
      state.SkipWithError("read failed");
      break;
    }
  }
}
BENCHMARK(BM_EngineHit);

void BM_OpenFstatPreadSameFile(benchmark::State& state)
{
  HitFixture& f = Hits();
  int i = 0;
  char buffer[kBytes];
  for (auto _ : state) {
    const int fd = ::open(f.paths[static_cast<std::size_t>(i++ % kFiles)].c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == kBytes &&
                    ::pread(fd, buffer, kBytes, 0) == static_cast<ssize_t>(kBytes);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_OpenFstatPreadSameFile);

// After the logic's own shutdown in the exit pass (which runs lower numbers
// first).
int RemoveRunDirectory(int)
{
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(Here("log")).parent_path(), ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  hlm::internal::v1::exit_callback(&RemoveRunDirectory, 9);
  return 0;
}
