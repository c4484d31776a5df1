// One run: 1,000 streams of 100 KB loaded cold from a local nginx through the
// streams loader (one Load, the downloader library underneath), beside
// "curl --parallel --parallel-max P" fetching the same URLs to files (P the
// downloader's parallelism); then the same 1,000 streams loaded warm, all
// from the cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KOSAsyncStreamFoundation.h"
#include "KOSPlxSR.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxResourceReference.h"
#include "KOSStreamsLoader.h"
#include "KOSTestNginx.h"
#include "KOSTestTempDir.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

extern char** environ;

namespace {

constexpr int kStreams = 1000;
constexpr std::size_t kSize = 100 * 1024;
constexpr int kParallel = KOSAsyncStreamFoundation::kParallelism;

struct Setup {
  kostest::TempDir dir;
  kostest::Nginx nginx;
  Setup()
  {
    // One connection per loaded stream stays open until the load's contexts go.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    KOSQvxAssertsFlipFlop::SetNoAsserts();
    KOSUnicodeString cache(dir.File("cache").c_str());
    if (!nginx.Start() || FAILED(KOSQvxExposedCacheServices::ForceCachePath(cache))) std::abort();
    for (int i = 0; i < kStreams; ++i) {
      std::string bytes(kSize, static_cast<char>('a' + i % 26));
      bytes.replace(0, std::to_string(i).size(), std::to_string(i));
      if (!nginx.Serve("@Store/s" + std::to_string(i), bytes)) std::abort();
    }
    auto* site = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("wpt"));
    site->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("bench"));
    site->DeclareProperty(KOSUnicodeString("FVS.VaultURL"), KOSUnicodeString(nginx.Url("").c_str()));
    int index = 0;
    if (FAILED(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(site, index))) std::abort();
  }
};

Setup& TheSetup()
{
  static Setup* setup = new Setup;
  return *setup;
}

// Loads the 1,000 streams in one Load; false when any failed.
bool LoadAll()
{
  std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> contexts;
  KOSPlxList<KOSQvxCioUrlUsageCtx> list;
  for (int i = 0; i < kStreams; ++i) {
    const KOSVVSUrl url("wpt", "Store", KOSUnicodeString(("/s" + std::to_string(i)).c_str()));
    contexts.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(KOSQvxResourceReference(url, 1, KOSUnicodeString("LT"))));
    list.Append(contexts.back().get());
  }
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(list);
  return result.status == 0 && result.loaded.Size() == kStreams;
}

void BM_LoaderCold(benchmark::State& state)
{
  TheSetup();
  for (auto _ : state)
    if (!LoadAll()) state.SkipWithError("a stream failed");
  state.counters["streams/s"] = benchmark::Counter(kStreams, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CurlParallel(benchmark::State& state)
{
  Setup& setup = TheSetup();
  const std::string config = setup.dir.File("curl.conf");
  std::string text;
  for (int i = 0; i < kStreams; ++i)
    text += "url = \"" + setup.nginx.Url("/%40Store/s" + std::to_string(i)) + "\"\noutput = \"" +
            setup.dir.File("curl/s" + std::to_string(i)) + "\"\n";
  if (!kostest::WriteFile(config, text)) std::abort();
  const std::string parallel = std::to_string(state.range(0));
  std::vector<std::string> args{"/usr/bin/curl", "--silent", "--fail", "--create-dirs", "--parallel",
                                "--parallel-max", parallel, "--config", config};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;  // its parallel progress meter shows despite --silent
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("curl failed");
  }
  posix_spawn_file_actions_destroy(&quiet);
  state.counters["streams/s"] = benchmark::Counter(kStreams, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LoaderWarm(benchmark::State& state)
{
  TheSetup();
  if (!LoadAll()) state.SkipWithError("a stream failed");  // all in the cache from here on
  for (auto _ : state)
    if (!LoadAll()) state.SkipWithError("a stream failed");
  state.counters["streams/s"] = benchmark::Counter(kStreams, benchmark::Counter::kIsIterationInvariantRate);
}

// The cold load runs once: a second one would find the streams cached.
BENCHMARK(BM_LoaderCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// P the downloader's parallelism, and the most connections it may open at once
// (each of its copies fetches 16 streams at a time, the default of
// "KOS_VVS_HTTP_PARALLEL").
BENCHMARK(BM_CurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(kParallel)->Arg(kParallel * 16);
BENCHMARK(BM_LoaderWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
