// A second process on the loader tests' cache and vault:
//   legacy, legacy-notifier      opens one stream (the legacy switch is the
//                                caller's environment);
//   trace                        loads three streams that all fail;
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
  return 2;
}
