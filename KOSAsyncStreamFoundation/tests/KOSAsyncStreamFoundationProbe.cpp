// One process loading streams through the downloader library into a cache
// that several share:
//   load <cache root> <server base URL> <first> <count>
// registers the server vault "wpt", prints "loading", loads streams
// "s<first>".."s<first+count-1>" on its main thread, and prints
// "= <loaded> <failed> <not as served> <end events>".
#include <cstdio>
#include <string>

#include "KOSAsyncStreamFoundationTestSupport.h"
#include "KOSQvxAsyncRequestNotifier.h"

namespace {

struct EndListener : KOSPlxEventListener {
  int ends = 0;
  void Receive(KOSPlxEventContext& iContext) override
  {
    if (iContext.event.value == KOSQvxAsyncRequestNotifier::Event_End) ++ends;
  }
};

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 6 || std::string(argv[1]) != "load") return 2;
  asftest::UseCache(argv[2]);
  if (!asftest::RegisterVault("wpt", "FVS.VaultURL", argv[3])) return 3;
  const int first = std::stoi(argv[4]), count = std::stoi(argv[5]);
  asftest::Contexts urls;
  for (int i = first; i < first + count; ++i)
    urls.emplace_back(
        new KOSQvxCioUrlUsageLoadingCtx(asftest::StreamUrl("wpt", "s" + std::to_string(i)), 1, "LT"));
  EndListener listener;
  KOSQvxAsyncRequestNotifier::get().AddListener(listener);
  std::printf("loading\n");
  std::fflush(stdout);
  const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(asftest::List(urls));
  KOSQvxAsyncRequestNotifier::get().RemoveListener(listener);
  int wrong = 0;
  for (int i = 0; i < count; ++i)
    if (!asftest::SameAsServed(*urls[static_cast<std::size_t>(i)], "s" + std::to_string(first + i))) ++wrong;
  std::printf("= %d %d %d %d\n", result.loaded.Size(), result.errors.Size(), wrong, listener.ends);
  return 0;
}
