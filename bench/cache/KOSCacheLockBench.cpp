// A shared take and release of a cache lock: the file kind beside a bare
// open-file-description lock and flock on the same file, the in-process kind
// beside std::shared_mutex; a read of the global information beside open and
// pread of its bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <shared_mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSEnv.h"
#include "KOSIQvxCcMutex.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcIndexGlobalInfo.h"

namespace {

// Times one uncontended shared take and release per iteration, or one read of a small file. Root()
// makes a per-process directory once, under TMPDIR or else /tmp, and the cases that use files
// share it, so a call into the cache code and its hand-written counterpart meet the same file
// system. Lock objects, paths and the information file are prepared before the loop, so only the
// repeated work is timed.
std::string Root()
{
  static const std::string root = [] {
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string r = dir + "/kos_cache_lock_bench." + std::to_string(::getpid());
    ::mkdir(r.c_str(), 0700);
    ::mkdir((r + "/ConcurrentStreamCache").c_str(), 0700);
    return r;
  }();
  return root;
}

void BM_FileKindSharedTakeRelease(benchmark::State& state)
{
  KOSIQvxCcMutex* lock = KOSQvxCcNewFileLockMutex(KOSUnicodeString(Root() + "/ConcurrentStreamCache/GlobalGuard.lck"));
  // This reference is the one Release gives back after the loop. The in-process case gets its lock
  // through an out parameter and releases it without an AddRef.
  lock->AddRef();
  for (auto _ : state) {
    lock->timed_shared_lock(0);
    lock->unlock();
  }
  lock->Release();
}
BENCHMARK(BM_FileKindSharedTakeRelease);

// The same work by hand: open, OFD read lock, close.
void BM_BareOfdSharedTakeRelease(benchmark::State& state)
{
  const std::string path = Root() + "/ConcurrentStreamCache/GlobalGuard.lck";
  for (auto _ : state) {
    // Opened anew each time because the lock belongs to the open file description: closing its
    // only descriptor drops the lock, so no unlock call is needed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Zeroing matters: start and length 0 cover the whole file, and the OFD commands demand that
    // l_pid is 0.
    struct flock l = {};
    l.l_type = F_RDLCK;
    ::fcntl(fd, F_OFD_SETLK, &l);
    ::close(fd);
  }
}
BENCHMARK(BM_BareOfdSharedTakeRelease);

void BM_FlockSharedTakeRelease(benchmark::State& state)
{
  const std::string path = Root() + "/ConcurrentStreamCache/GlobalGuard.lck";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    ::flock(fd, LOCK_SH | LOCK_NB);
    ::close(fd);
  }
}
BENCHMARK(BM_FlockSharedTakeRelease);

void BM_InProcessKindSharedTakeRelease(benchmark::State& state)
{
  KOSQvxCcDirPathsFixed* dirs = nullptr;
  KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(Root()), dirs);
  KOSIQvxCcMutex* lock = nullptr;
  KOSQvxCcCreateMutex(dirs, "GlobalGuard.lck", 2, lock);  // mode 2: in-process whatever the sharing
  for (auto _ : state) {
    lock->timed_shared_lock(0);
    lock->unlock();
  }
  lock->Release();
  dirs->Release();
}
BENCHMARK(BM_InProcessKindSharedTakeRelease);

void BM_StdSharedMutexTakeRelease(benchmark::State& state)
{
  std::shared_mutex mutex;
  for (auto _ : state) {
    mutex.lock_shared();
    mutex.unlock_shared();
  }
}
BENCHMARK(BM_StdSharedMutexTakeRelease);

void BM_GlobalInformationRead(benchmark::State& state)
{
  KOSQvxCcDirPathsFixed* dirs = nullptr;
  KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(Root()), dirs);
  // Written first, so the loop has a file to read from its first iteration.
  KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(dirs->GetGlobalInformationPath(), KOSQvxCcIndexGlobalInfo());
  for (auto _ : state) {
    KOSQvxCcIndexGlobalInfo info;
    if (KOSQvxCcIndexGlobalInfo::GetGlobalInformation(dirs, info) != S_OK) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(info);
  }
  dirs->Release();
}
BENCHMARK(BM_GlobalInformationRead);

// The same 28 bytes by hand: open, one pread, close.
void BM_OpenPreadGlobalInformation(benchmark::State& state)
{
  const std::string path = Root() + "/ConcurrentStreamCache/CacheGlobalInformations.txt";
  KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(KOSUnicodeString(path), KOSQvxCcIndexGlobalInfo());
  for (auto _ : state) {
    char bytes[28];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Also catches a failed open: fd is then -1, pread returns -1, and that isn't 28.
    if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) state.SkipWithError("short read");
    ::close(fd);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_OpenPreadGlobalInformation);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
