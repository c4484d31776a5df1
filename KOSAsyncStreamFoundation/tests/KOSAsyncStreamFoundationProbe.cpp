// One process loading streams through the downloader library into a cache
// that several share:
//   load <cache root> <server base URL> <first> <count>
// registers the server vault "wpt", prints "loading", loads streams
// "s<first>".."s<first+count-1>" on its main thread, and prints
// "= <loaded> <failed> <not as served> <end events>".
//   notify <cache root> <server base URL> <first> <count>
// the same through the multi-threaded vault downloader's SetUrls; prints
// "loading", then "= <ready> <failed> <not as served> <reported twice>".
#include <chrono>
#include <cstdio>
#include <string>

#include "KOSAsyncStreamFoundationTestSupport.h"
#include "KOSAsyncVVSDownloader.h"
#include "KOSQvxAsyncRequestNotifier.h"
#include "KOSTestDownloadNotifier.h"

namespace {

struct EndListener : KOSPlxEventListener {
  int ends = 0;
  void Receive(KOSPlxEventContext& iContext) override
  {
    if (iContext.event.value == KOSQvxAsyncRequestNotifier::Event_End) ++ends;
  }
};

int Notify(const asftest::Contexts& iUrls, int iFirst)
{
  const KOSPlxSR<kostest::RecordingNotifier> notifier(new kostest::RecordingNotifier);
  KOSAsyncVVSDownloader* downloader = nullptr;
  if (FAILED(KOSAsyncVVSDownloader::CreateWithNotifier(*notifier, downloader))) return 4;
  KOSPlxVector<KOSQvxCioUrlUsageCtx> vector;
  for (const auto& url : iUrls) vector.Append(url.get());
  std::printf("loading\n");
  std::fflush(stdout);
  if (downloader->SetUrls(vector) != S_OK) return 5;
  downloader->Release();
  if (!notifier->WaitFor(iUrls.size(), std::chrono::seconds(300))) return 6;
  const auto heard = notifier->Snapshot();
  int ready = 0, failed = 0, wrong = 0, twice = 0;
  for (std::size_t i = 0; i < iUrls.size(); ++i) {
    const auto found = heard.find(iUrls[i].get());
    const kostest::Heard entry = found == heard.end() ? kostest::Heard() : found->second;
    ready += entry.ready;
    failed += entry.failed;
    if (entry.ready + entry.failed > 1) ++twice;
    const std::string name = "s" + std::to_string(iFirst + static_cast<int>(i));
    if (entry.ready == 1 && asftest::Md5(entry.bytes) != asftest::Md5(asftest::Bytes(name))) ++wrong;
  }
  std::printf("= %d %d %d %d\n", ready, failed, wrong, twice);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  const std::string command = argc == 6 ? argv[1] : "";
  if (command != "load" && command != "notify") return 2;
  asftest::UseCache(argv[2]);
  if (!asftest::RegisterVault("wpt", "FVS.VaultURL", argv[3])) return 3;
  const int first = std::stoi(argv[4]), count = std::stoi(argv[5]);
  asftest::Contexts urls;
  for (int i = first; i < first + count; ++i)
    urls.emplace_back(
        new KOSQvxCioUrlUsageLoadingCtx(asftest::StreamUrl("wpt", "s" + std::to_string(i)), 1, "LT"));
  if (command == "notify") return Notify(urls, first);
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
