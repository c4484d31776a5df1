// A save of 1,000 new streams through the saving transaction (kind 2: cache
// files made, the bytes written through their connections, uploaded to a
// directory vault and committed into the concurrent cache), beside writing
// the same bytes to 1,000 files and copying each to a file of its own (the
// copy made durable, as the vault's uploads are). Each iteration saves a new
// set.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSQvxCacheServices.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSILockBytes2.h"
#include "KOSTestSaving.h"

namespace {

using Manager = KOSQvxCuteIOTransactionsManager;

std::string Dir(const std::string& iName)
{
  const std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  const std::string dir = tmp + "/kos_saving_bench." + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + iName;
  ::mkdir(path.c_str(), 0700);
  return path;
}

const std::string& VaultRoot()
{
  static const std::string sRoot = [] {
    KOSUnicodeString cache(Dir("cache").c_str());
    KOSQvxCacheServices::ForceCachePath(cache);
    const std::string root = Dir("vault");
    if (kostest::RegisterDirectoryVault(root) < 0) std::abort();
    ::mkdir((root + "/@Store").c_str(), 0700);
    KOSQvxPowerIOCachingBusinessLogic::Get();
    return root;
  }();
  return sRoot;
}

int NextSet()
{
  static int sSet = 0;
  return ++sSet;
}

// The bytes written through a context's connection, as a caller writes a
// stream (no sync: the upload makes the vault's copy durable).
bool Write(const KOSQvxCioUrlUsageCtx& iContext, const std::string& iBytes)
{
  KOSILockBytes2* lockBytes = nullptr;
  if (FAILED(iContext.GetILockBytes2(lockBytes)) || !lockBytes) return false;
  std::uint32_t written = 0;
  const bool ok = SUCCEEDED(lockBytes->Open(2 | KOSILockBytes2::kCreate, 0, 0, 0)) &&
                  SUCCEEDED(lockBytes->WriteAt(0, iBytes.data(), static_cast<std::uint32_t>(iBytes.size()), &written)) &&
                  written == iBytes.size();
  lockBytes->Close(0);
  lockBytes->Release();
  return ok;
}

// A save in the generator's order: declared, prepared, written, uploaded,
// committed, ended.
HRESULT Save(const kostest::SavingContexts& iContexts, const std::vector<std::string>& iBytes)
{
  Manager& manager = Manager::GetInstance();
  KOSUuid uuid;
  HRESULT hr = manager.NewStreamMgtContext(Manager::eSaving, uuid, nullptr);
  if (FAILED(hr)) return hr;
  for (const auto& context : iContexts)
    if (SUCCEEDED(hr)) hr = manager.DeclareStream(uuid, context.get());
  if (SUCCEEDED(hr)) hr = manager.PrepareInCache(uuid);
  for (std::size_t i = 0; i < iContexts.size() && SUCCEEDED(hr); ++i)
    if (!Write(*iContexts[i], iBytes[i])) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = manager.CommunicateWithVault(uuid);
  if (SUCCEEDED(hr)) hr = manager.FlushToPersistentCache(uuid);
  else manager.AbortStreamMgtContext(uuid);
  manager.EndStreamMgtContext(uuid);
  return hr;
}

void BM_SaveNewStreams(benchmark::State& ioState)
{
  const int count = static_cast<int>(ioState.range(0));
  VaultRoot();
  for (auto _ : ioState) {
    ioState.PauseTiming();
    const int set = NextSet();
    const kostest::SavingContexts contexts = kostest::NewSavingContexts(set, 1, count);
    std::vector<std::string> bytes;
    for (int i = 1; i <= count; ++i) bytes.push_back(kostest::SavedBytes(set, i, 0));
    ioState.ResumeTiming();
    KOSQvxPowerIOAutoTransaction guard(1);
    if (FAILED(Save(contexts, bytes))) std::abort();
  }
  ioState.SetItemsProcessed(ioState.iterations() * count);
}
BENCHMARK(BM_SaveNewStreams)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

bool WriteFile(const std::string& iPath, const std::string& iBytes, bool iSync)
{
  const int fd = ::open(iPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, iBytes.data(), iBytes.size()) == static_cast<ssize_t>(iBytes.size());
  if (iSync) ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// The peers: the same bytes written to files, each copied to a temporary
// name beside its target and renamed over it; synced before the rename
// (range 1) or not (0).
void BM_WriteAndCopyFiles(benchmark::State& ioState)
{
  const int count = static_cast<int>(ioState.range(0));
  const bool synced = ioState.range(1) != 0;
  for (auto _ : ioState) {
    ioState.PauseTiming();
    const int set = NextSet();
    const std::string from = Dir("from" + std::to_string(set)), to = Dir("to" + std::to_string(set));
    std::vector<std::string> bytes;
    for (int i = 1; i <= count; ++i) bytes.push_back(kostest::SavedBytes(set, i, 0));
    ioState.ResumeTiming();
    for (int i = 1; i <= count; ++i) {
      const std::string source = from + "/s" + std::to_string(i), target = to + "/s" + std::to_string(i);
      if (!WriteFile(source, bytes[static_cast<std::size_t>(i - 1)], false)) std::abort();
      std::error_code ec;
      std::filesystem::copy_file(source, target + ".tmp", ec);
      if (ec) std::abort();
      if (synced) {
        const int fd = ::open((target + ".tmp").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) std::abort();
        ::close(fd);
      }
      if (::rename((target + ".tmp").c_str(), target.c_str()) != 0) std::abort();
    }
  }
  ioState.SetItemsProcessed(ioState.iterations() * count);
}
BENCHMARK(BM_WriteAndCopyFiles)->Args({1000, 0})->Args({1000, 1})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The vault's and the peer's files go; the cache stays with the caching
  // logic, which ends at exit.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(VaultRoot()).parent_path() / "vault", ignored);
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(VaultRoot()).parent_path(), ignored))
    if (entry.path().filename().string().rfind("from", 0) == 0 || entry.path().filename().string().rfind("to", 0) == 0)
      std::filesystem::remove_all(entry.path(), ignored);
  return 0;
}
