// A child of the vault downloader's tests, with its own cache and vaults
// under "KOS_LEGACY_SITES":
//   onmain    the factory's downloader (the environment chooses it): SetUrls
//             over cached streams and DownloadUrlsAndWait over missing ones,
//             what was heard when each returned and after the main-thread
//             queue was read
//   cancel    DownloadUrlsAndWait of the legacy downloader over five missing
//             streams, the test hook cancelling the last two: what each got
//             and how many speeds the ready ones had
//   destroy   the legacy downloader's last reference goes while its task
//             runs (from the test hook): whether it is gone and what each
//             stream got
// Prints its answers and exits 0 (2 for a bad command).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "KOSAsyncVVSDownloader.h"
#include "KOSLegacyDownloadTestSupport.h"
#include "KOSLegacyStreamDownloader.h"
#include "KOSQvxAsserts.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxCommandAsyncBase.h"
#include "KOSQvxTestHooksStruct.h"

namespace {

std::string Sites() { return std::getenv("KOS_LEGACY_SITES"); }

// Main thread only, like the legacy downloader.
class Notifier : public KOSIVVSDownloadNotifier {
 public:
  using KOSIVVSDownloadNotifier::OnUrlReady;
  HRESULT OnUrlReady(KOSQvxCioUrlUsageCtx& iContext, KOSILockBytes2&, unsigned int iSpeed) override
  {
    heard[&iContext] += "r";
    speeds.insert(iSpeed);
    return S_OK;
  }
  HRESULT OnUrlFailed(KOSQvxCioUrlUsageCtx& iContext) override
  {
    heard[&iContext] += "f";
    return S_OK;
  }
  std::string Line(const kostest::Contexts& iContexts)
  {
    std::string line;
    for (const auto& context : iContexts) line += " " + (heard.count(context.get()) ? heard[context.get()] : "-");
    return line;
  }
  std::map<const KOSQvxCioUrlUsageCtx*, std::string> heard;
  std::set<unsigned int> speeds;
};

KOSPlxVector<KOSQvxCioUrlUsageCtx> Vector(const kostest::Contexts& iContexts)
{
  KOSPlxVector<KOSQvxCioUrlUsageCtx> vector;
  for (const auto& context : iContexts) vector.Append(context.get());
  return vector;
}

void ReadQueueUntil(const std::function<bool()>& iDone)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!iDone() && std::chrono::steady_clock::now() < deadline) KOSQvxCommandAsyncBase::ForceReadingMessages(true);
}

int OnMain()
{
  kostest::Contexts cached = legacytest::Streams(Sites(), "wpt", "A", 1, 0, 2);
  if (FAILED(KOSLegacyStreamDownloader().OpenConnectionsZOLTASide(nullptr, legacytest::List(cached)))) return 3;
  cached = legacytest::Contexts("wpt", "A", 1, 0, 2);
  const kostest::Contexts missing = legacytest::Streams(Sites(), "wpt", "A", 2, 0, 2);
  const KOSPlxSR<Notifier> notifier(new Notifier);
  KOSAsyncVVSDownloader* made = nullptr;
  KOSAsyncVVSDownloader::CreateWithNotifier(*notifier, made);
  const auto downloader = KOSPlxSR<KOSAsyncVVSDownloader>::Adopt(made);
  const bool legacy = dynamic_cast<KOSAsyncVVSDownloaderLegacy*>(made) != nullptr;
  std::printf("legacy %d\n", legacy ? 1 : 0);
  if (!legacy) return 0;  // the other variant needs the downloader library
  HRESULT hr = downloader->SetUrls(Vector(cached));
  std::printf("set %x heard %zu\n", static_cast<unsigned>(hr), notifier->heard.size());
  ReadQueueUntil([&] { return notifier->heard.size() >= 3; });
  std::printf("then%s\n", notifier->Line(cached).c_str());
  hr = downloader->DownloadUrlsAndWait(Vector(missing));
  std::printf("wait %x heard %zu\n", static_cast<unsigned>(hr), notifier->heard.size());
  ReadQueueUntil([&] { return notifier->heard.size() >= 6; });
  std::printf("then%s\n", notifier->Line(missing).c_str());
  return 0;
}

int sMissing = 0;
int Missing(int) { return sMissing; }

int Cancel()
{
  sMissing = 2;
  KOSQvxTestHooksStruct::Get().ForceMissingFilesForCheckout2 = Missing;
  const kostest::Contexts urls = legacytest::Streams(Sites(), "wpt", "A", 3, 0, 4);
  const KOSPlxSR<Notifier> notifier(new Notifier);
  const KOSPlxSR<KOSAsyncVVSDownloaderLegacy> downloader(new KOSAsyncVVSDownloaderLegacy(*notifier));
  const HRESULT hr = downloader->DownloadUrlsAndWait(Vector(urls));
  std::printf("= %x\nheard%s\nspeeds %zu\n", static_cast<unsigned>(hr), notifier->Line(urls).c_str(),
              notifier->speeds.size());
  return 0;
}

KOSAsyncVVSDownloaderLegacy* sVictim = nullptr;
int ReleaseVictim(int)
{
  if (sVictim) std::exchange(sVictim, nullptr)->Release();
  return 0;
}

int Destroy()
{
  KOSQvxTestHooksStruct::Get().ForceMissingFilesForCheckout2 = ReleaseVictim;
  const kostest::Contexts urls = legacytest::Streams(Sites(), "wpt", "A", 4, 0, 3);
  const KOSPlxSR<Notifier> notifier(new Notifier);
  KOSAsyncVVSDownloader* made = new KOSAsyncVVSDownloaderLegacy(*notifier);
  made->AddRef();
  sVictim = static_cast<KOSAsyncVVSDownloaderLegacy*>(made);
  const HRESULT hr = sVictim->SetUrls(Vector(urls));
  ReadQueueUntil([&] { return notifier->heard.size() >= urls.size(); });
  std::printf("= %x\ngone %d\nheard%s\n", static_cast<unsigned>(hr), sVictim ? 0 : 1, notifier->Line(urls).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) return 2;
  KOSQvxAssertsFlipFlop::SetNoAsserts();
  if (!legacytest::RegisterSites(Sites())) return 3;
  KOSUnicodeString cache(Sites() + "/cache");
  KOSQvxCacheServices::ForceCachePath(cache);
  const std::string command = argv[1];
  if (command == "onmain") return OnMain();
  if (command == "cancel") return Cancel();
  if (command == "destroy") return Destroy();
  return 2;
}
