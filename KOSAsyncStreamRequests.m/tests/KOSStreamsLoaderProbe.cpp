// A second process on the loader tests' cache and vault:
//   legacy, legacy-notifier      opens one stream (the legacy switch is the
//                                caller's environment);
//   trace                        loads three streams that all fail;
//   packet-threads               loads 12 streams in 3 packets completed on
//                                threads of the test downloader, and tells
//                                how many threads settled them and whether
//                                that was Load's;
//   hook-cancel                  a packet of 3 whose test hook cancels 10:
//                                prints the copies made, the streams loaded
//                                and their statuses (the status hook gives
//                                3, then 7, then nothing);
//   commit <set> <first> <last>  loads those vault streams into the cache in
//                                the legacy downloader's order.
// Prints "= <code in hex>" (or "= <status>") and exits 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KOSQvxCioAccess.h"
#include "KOSIQvxCioNotifier.h"
#include "KOSStreamsLoaderTestSupport.h"
#include "KOSStreamsPacketTestSupport.h"
#include "KOSQvxTestHooksStruct.h"

int main(int argc, char** argv)
{
  if (argc < 2) return 2;
  loadertest::SetUpCacheAndVault();
  const std::string command = argv[1];
  if (command == "legacy" || command == "legacy-notifier") {
    if (!kostest::WriteVaultStreams(loadertest::VaultRoot(), 70, 0, 0)) return 3;
    kostest::Contexts urls = kostest::NewContexts({kostest::VaultRef(70, 0)});
    KOSIQvxCioNotifier_var notifier(new KOSQvxCioNotifierAdapter);
    const HRESULT hr = KOSQvxCioAccess().OpenConnections(command == "legacy" ? nullptr : notifier.get(),
                                                         loadertest::List(urls));
    std::printf("= %08x\n", static_cast<unsigned>(hr));
    return 0;
  }
  if (command == "commit" && argc > 4) {
    std::vector<KOSQvxResourceReference> refs;
    const int set = std::atoi(argv[2]);
    for (int i = std::atoi(argv[3]); i <= std::atoi(argv[4]); ++i) refs.push_back(kostest::VaultRef(set, i));
    std::printf("= %08x\n", static_cast<unsigned>(kostest::LoadInOrder(kostest::NewContexts(refs))));
    return 0;
  }
  if (command == "trace") {
    loadertest::Stages::Get().Install();
    kostest::Contexts urls = kostest::NewContexts({kostest::VaultRef(71, 0), kostest::VaultRef(71, 1),
                                                   kostest::VaultRef(71, 2)});
    for (const auto& url : urls) loadertest::Stages::Get().SetPlan(url->GetUrlOfSDToOpen(), {loadertest::Outcome::Fail, "x"});
    const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
    loadertest::Stages::Get().Uninstall();
    std::printf("= %d\n", result.status);
    return 0;
  }
  if (command == "packet-threads") {
    if (!kostest::WriteVaultStreams(loadertest::VaultRoot(), 72, 0, 11)) return 3;
    std::vector<KOSQvxResourceReference> refs;
    for (int i = 0; i < 12; ++i) refs.push_back(kostest::VaultRef(72, i));
    kostest::Contexts urls = kostest::NewContexts(refs);
    packettest::ScriptedDownloader::Script script;
    script.onThread = true;
    KOSPlxSR<packettest::ScriptedDownloader> downloader(new packettest::ScriptedDownloader(script));
    packettest::Gathering gathering(1);
    packettest::InstallCutter(downloader.get(), 4, [&gathering] { gathering.Arrive(); });
    const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
    downloader->Join();
    const std::set<std::thread::id> threads = gathering.Threads();
    std::printf("= %d loaded %d threads %zu %s\n", result.status, result.loaded.Size(), threads.size(),
                threads.count(std::this_thread::get_id()) ? "load's" : "other");
    return 0;
  }
  if (command == "hook-cancel") {
    if (!kostest::WriteVaultStreams(loadertest::VaultRoot(), 73, 0, 2)) return 3;
    kostest::Contexts urls =
        kostest::NewContexts({kostest::VaultRef(73, 0), kostest::VaultRef(73, 1), kostest::VaultRef(73, 2)});
    KOSQvxTestHooksStruct& hooks = KOSQvxTestHooksStruct::Get();
    hooks.ForceMissingFilesForCheckout2 = [](int) { return 10; };
    hooks.CanceledStatus = [](KOSQvxCioUrlUsageCtx*, int* oStatus) {
      static int calls = 0;
      if (calls == 0) *oStatus = 3;
      if (calls == 1) *oStatus = 7;
      ++calls;
    };
    KOSPlxSR<packettest::ScriptedDownloader> downloader(new packettest::ScriptedDownloader({}));
    packettest::InstallCutter(downloader.get(), 3);
    const KOSStreamsLoader::LoadingResult result = KOSStreamsLoader::Load(loadertest::List(urls));
    std::printf("= %d %d", downloader->Calls(), result.loaded.Size());
    for (const auto& url : urls) std::printf(" %d", static_cast<int>(url->GetTransactionStatus()));
    std::printf("\n");
    return 0;
  }
  return 2;
}
