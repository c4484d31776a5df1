// kos_mainjob: the library's main job, end to end, on this machine. It writes
// a set of streams (the same bytes at every run) into a temporary directory,
// serves them with nginx on a free loopback port as the vault "wpt", loads
// them through the machine-wide cache with the streams loader and the
// downloader library, checks each loaded stream against the served file and
// prints what it did. Exit code: 0 every stream loaded, 1 some failed, 2 the
// run could not be set up.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "KOSAsyncStreamLoadingCtx.h"
#include "KOSILockBytes2.h"
#include "KOSPlxSR.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCioUrlUsageCtx.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSQvxResourceReference.h"
#include "KOSStreamsLoader.h"
#include "KOSTestNginx.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {

// The run's settings, with the defaults that Usage prints; a default changed here must be changed
// there too.
struct Options {
  int streams = 300;
  std::size_t size = 100 * 1024;  // the largest stream; sizes vary below it
  int missing = 0;                // URLs asked for that the server does not have
  int batch = 100;                // streams per load (progress is shown between loads)
  std::string cacheRoot;          // empty: the machine-wide default
};

void Usage()
{
  std::fprintf(stderr,
               "usage: kos_mainjob [--streams N] [--size BYTES] [--missing N] [--batch N] [--cache-root DIR]\n"
               "  --streams N       streams served and loaded (default 300)\n"
               "  --size BYTES      the largest stream (default 102400)\n"
               "  --missing N       also ask for N streams the server does not have (default 0)\n"
               "  --batch N         streams per load; progress is shown after each (default 100)\n"
               "  --cache-root DIR  the stream cache to use (default: the machine-wide cache)\n");
}

// Accepts a whole decimal number within iMin and iMax, both included. Text such as "12x", an empty
// string or a value too large for long is refused, and oValue is then left as it was.
bool ParseCount(const char* iText, long iMin, long iMax, long& oValue)
{
  char* end = nullptr;
  // strtol sets errno on overflow but doesn't clear it on success, so an old error would otherwise
  // be mistaken for a new one.
  errno = 0;
  const long v = std::strtol(iText, &end, 10);
  if (errno != 0 || end == iText || *end != '\0' || v < iMin || v > iMax) return false;
  oValue = v;
  return true;
}

// Reads the arguments as name and value pairs. Each branch tests the name together with its value,
// so a known option with a bad value, such as "--batch 0", falls through to the last else and is
// refused like an unknown one. A name without a value is refused too.
bool Parse(int argc, char** argv, Options& oOptions)
{
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    long v = 0;
    if (arg == "--streams" && ParseCount(value, 1, 1000000, v)) oOptions.streams = static_cast<int>(v);
    else if (arg == "--size" && ParseCount(value, 1, 1L << 30, v)) oOptions.size = static_cast<std::size_t>(v);
    else if (arg == "--missing" && ParseCount(value, 0, 1000000, v)) oOptions.missing = static_cast<int>(v);
    else if (arg == "--batch" && ParseCount(value, 1, 1000000, v)) oOptions.batch = static_cast<int>(v);
    else if (arg == "--cache-root" && value[0] == '/') oOptions.cacheRoot = value;
    else return false;
  }
  return true;
}

// Stream i's bytes: its size and content depend on i alone.
std::string StreamBytes(int iIndex, std::size_t iMaxSize)
{
  // Sizes run from half the maximum up to the maximum. With the default 102400, stream 1 gets
  // 51200 + 7919 = 59119 bytes, and stream 7 gets 51200 + 55433 % 51201 = 55432. A maximum of 1
  // gives empty streams.
  const std::size_t size = iMaxSize / 2 + (static_cast<std::size_t>(iIndex) * 7919u) % (iMaxSize / 2 + 1);
  std::string bytes(size, '\0');
  // The generator relies on unsigned 32-bit wraparound. Its state starts from the index, so the
  // check after loading can rebuild the expected bytes instead of keeping them all in memory.
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(iIndex);
  for (std::size_t k = 0; k < size; ++k) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods.
    bytes[k] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Used both when serving a stream and when building its URL, so the two names stay in step: "/s12"
// is served, "/missing0" is only asked for.
std::string StreamName(int iIndex, bool iMissing)
{
  return (iMissing ? "/missing" : "/s") + std::to_string(iIndex);
}

// The bytes a loaded context's connection reads.
bool ReadStream(const KOSQvxCioUrlUsageCtx& iContext, std::string& oBytes)
{
  oBytes.clear();
  KOSILockBytes2* bytes = nullptr;
  if (FAILED(iContext.GetILockBytes2(bytes)) || !bytes) return false;
  bool ok = SUCCEEDED(bytes->Open(0, 0, 0, 0));
  char buffer[65536];
  // Reads until a successful call returns zero bytes, which marks the end. A failed read leaves ok
  // false, so a partly read stream is not reported as complete. The offset advances by what was
  // received, so short reads are handled.
  for (std::uint64_t at = 0; ok;) {
    std::uint32_t got = 0;
    ok = SUCCEEDED(bytes->ReadAt(at, buffer, sizeof buffer, &got));
    if (!ok || got == 0) break;
    oBytes.append(buffer, got);
    at += got;
  }
  bytes->Close(0);
  // Drops the reference obtained from GetILockBytes2; from here on the early returns above no
  // longer matter, as they leave before an object is held.
  bytes->Release();
  return ok;
}

// Uses decimal megabytes: 102400 bytes print as "0.1 MB".
std::string Megabytes(std::uint64_t iBytes)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(iBytes) / 1e6);
  return text;
}

}  // namespace

int main(int argc, char** argv)
{
  Options options;
  if (!Parse(argc, argv, options)) {
    Usage();
    return 2;
  }
  KOSQvxAssertsFlipFlop::SetNoAsserts();  // reports go to the error log

  kostest::Nginx nginx;
  if (!nginx.Start()) {
    std::fprintf(stderr, "kos_mainjob: cannot start nginx: %s\n", nginx.Error().c_str());
    return 2;
  }
  std::printf("vault     %s (nginx on port %d, serving %s)\n", nginx.Url("/").c_str(), nginx.Port(),
              nginx.DocRoot().c_str());
  // Only the served streams are written. The missing ones are left out here, so requests for them
  // have no file to find.
  for (int i = 0; i < options.streams; ++i) {
    if (!nginx.Serve("@Store" + StreamName(i, false), StreamBytes(i, options.size))) {
      std::fprintf(stderr, "kos_mainjob: cannot write the streams under %s\n", nginx.DocRoot().c_str());
      return 2;
    }
  }

  // Set before the first cache lookup and load, so that both use the chosen root.
  if (!options.cacheRoot.empty()) {
    KOSUnicodeString root(options.cacheRoot.c_str());
    if (FAILED(KOSQvxExposedCacheServices::ForceCachePath(root))) {
      std::fprintf(stderr, "kos_mainjob: cannot use the cache root %s\n", options.cacheRoot.c_str());
      return 2;
    }
  }
  auto* site = new KOSVVSVaultSiteDescriptorDefinition(KOSUnicodeString("wpt"));
  site->DeclareComponentImplementingVaultBehavior(KOSUnicodeString("kos_mainjob"));
  // The vault's address comes from the running server, so nginx must have been started before
  // this.
  site->DeclareProperty(KOSUnicodeString("FVS.VaultURL"), KOSUnicodeString(nginx.Url("").c_str()));
  // Filled by the registration and needed again to unregister the site at the end.
  int siteIndex = 0;
  if (FAILED(KOSVVSPLMAndVaultSiteManager::RegisterVaultSiteDescriptorDefinition(site, siteIndex))) {
    std::fprintf(stderr, "kos_mainjob: cannot register the vault site\n");
    return 2;
  }

  // The streams asked for: the served ones, then the missing ones.
  struct Stream {
    KOSVVSUrl url;
    int index;
    bool missing;
  };
  std::vector<Stream> streams;
  for (int i = 0; i < options.streams; ++i)
    streams.push_back({KOSVVSUrl("wpt", "Store", KOSUnicodeString(StreamName(i, false).c_str())), i, false});
  for (int i = 0; i < options.missing; ++i)
    streams.push_back({KOSVVSUrl("wpt", "Store", KOSUnicodeString(StreamName(i, true).c_str())), i, true});

  // Timing starts after the setup, so the reported rate covers cache lookups, loading and the
  // comparison of the bytes, but not the writing of the served files.
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  int loaded = 0, hits = 0, misses = 0, done = 0;
  // Grouping by message lets many streams with one cause be reported together.
  std::map<std::string, std::vector<std::string>> failures;  // text -> URLs
  const bool tty = ::isatty(STDOUT_FILENO) != 0;
  // Takes one batch at a time; the last may be shorter. With 61 streams and a batch of 25 the
  // ranges are 0 to 24, 25 to 49 and 50 to 60.
  for (std::size_t first = 0; first < streams.size(); first += static_cast<std::size_t>(options.batch)) {
    const std::size_t last = std::min(streams.size(), first + static_cast<std::size_t>(options.batch));
    // contexts and cached are filled in step: entry k of each belongs to streams[first + k].
    std::vector<KOSPlxSR<KOSQvxCioUrlUsageCtx>> contexts;
    std::vector<bool> cached;
    KOSPlxList<KOSQvxCioUrlUsageCtx> list;
    for (std::size_t i = first; i < last; ++i) {
      const KOSQvxResourceReference ref(streams[i].url, 1, KOSUnicodeString("LT"));
      // Must be asked before Load, because a stream that has just been loaded into the cache would
      // otherwise count as a hit.
      cached.push_back(KOSQvxExposedCacheServices::HasThisURLBeenStreamed(ref) != 0);
      contexts.emplace_back(new KOSQvxCioUrlUsageLoadingCtx(ref));
      list.Append(contexts.back().get());
    }
    const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(list);
    std::map<const KOSQvxCioUrlUsageCtx*, std::string> errors;
    // This list is indexed from 1, so the last valid index is Size() itself. Errors are keyed by
    // context address, which lets the loop below find them whatever order they were reported in.
    for (int e = 1; e <= result.errors.Size(); ++e)
      errors[result.errors[e].urlCtx.get()] = result.errors[e].error.ConvertToUTF8();
    for (std::size_t k = 0; k < contexts.size(); ++k) {
      const Stream& stream = streams[first + k];
      const std::string url = stream.url.ToUnicodeString().ConvertToUTF8();
      const auto error = errors.find(contexts[k].get());
      std::string text;
      std::string read;
      // An empty text means success further down, so an error without a message needs a
      // substitute. The stream is read only if the loader reported no error for it.
      if (error != errors.end()) text = error->second.empty() ? "failed without a text" : error->second;
      else if (!ReadStream(*contexts[k], read)) text = "loaded, but its connection cannot be read";
      else if (stream.missing || read != StreamBytes(stream.index, options.size)) text = "loaded bytes differ from the served file";
      if (!text.empty()) {
        failures[text].push_back(url);
        continue;
      }
      ++loaded;
      bytes += read.size();
      // Counted only for streams that passed the checks, so hits and misses add up to loaded.
      ++(cached[k] ? hits : misses);
    }
    // The number of streams handled so far; subtracting loaded from it gives the failures up to
    // this batch.
    done = static_cast<int>(last);
    // On a terminal the carriage return redraws one progress line; in redirected output each batch
    // gets a line of its own.
    std::printf("%sloading   %d/%zu streams, %s, %d failed", tty ? "\r" : "", done, streams.size(),
                Megabytes(bytes).c_str(), done - loaded);
    std::printf(tty ? "" : "\n");
    std::fflush(stdout);
  }
  if (tty) std::printf("\n");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  KOSVVSPLMAndVaultSiteManager::UnregisterVaultSiteDescriptor(siteIndex);
  nginx.Stop();  // its access log is complete once it has ended
  const int requests = nginx.RequestCount();

  const int failed = static_cast<int>(streams.size()) - loaded;
  std::printf("streams   %zu asked, %d loaded, %d failed\n", streams.size(), loaded, failed);
  std::printf("bytes     %llu (%s), each equal to its served file\n", static_cast<unsigned long long>(bytes),
              Megabytes(bytes).c_str());
  std::printf("cache     %d hits, %d misses\n", hits, misses);
  std::printf("server    %d requests\n", requests);
  for (const auto& [text, urls] : failures) {
    std::printf("failed    %zu: %s\n", urls.size(), text.c_str());
    // Lists at most five URLs for each message: with 8 failures it prints five and then "... and 3
    // more".
    for (std::size_t i = 0; i < urls.size() && i < 5; ++i) std::printf("            %s\n", urls[i].c_str());
    if (urls.size() > 5) std::printf("            ... and %zu more\n", urls.size() - 5);
  }
  std::printf("time      %.2f s (%.0f streams/s)\n", seconds, seconds > 0 ? static_cast<double>(loaded) / seconds : 0.0);
  std::printf("nginx     stopped\n");
  // Missing streams count as failures, so a run with --missing above 0 ends with 1 even when every
  // served stream loaded.
  return failed == 0 ? 0 : 1;
}
