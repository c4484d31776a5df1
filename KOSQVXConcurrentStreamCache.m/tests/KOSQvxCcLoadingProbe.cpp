// The cache probe's loads through the transactions manager (see
// KOSQvxCcProbe.cpp and testing/include/KOSTestLoading.h), in the legacy
// downloader's order, under a forced cache transaction and a download id
// reserved for the load (released after it).
//
//   tlvault <root>                          registers the directory vault "VAULT":
//                                           "tlvault <index>"
//   tlload <set> <seed> <count> <range> <kill>
//                                           loads <count> distinct streams of <set>
//                                           drawn from 1..<range>; <kill> "none",
//                                           "prepare" (SIGKILL after the preparation),
//                                           "execute" (during the download) or "end"
//                                           (after the commit, before the end);
//                                           "tlload <hr> <streams whose bytes differ
//                                           from the vault's>"
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSTestLoading.h"
#include "KOSVVSFaultInjection.h"

namespace kostest {

namespace {

[[noreturn]] void KillSelf()
{
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace

bool CcTransactionCommand(const std::string& iCommand, const std::string& iArg, std::istringstream& ioRest)
{
  if (iCommand == "tlvault") {
    std::cout << "tlvault " << RegisterDirectoryVault(iArg) << std::endl;
    return true;
  }
  if (iCommand != "tlload") return false;
  const int set = std::stoi(iArg);
  unsigned seed = 0;
  int count = 0, range = 0;
  std::string kill;
  ioRest >> seed >> count >> range >> kill;
  const std::vector<int> indexes = DrawIndexes(seed, count, range);
  std::vector<KOSQvxResourceReference> refs;
  for (int i : indexes) refs.push_back(VaultRef(set, i));
  const Contexts contexts = NewContexts(refs);

  KOSQvxPowerIOCachingBusinessLogic& logic = KOSQvxPowerIOCachingBusinessLogic::Get();
  HRESULT hr = S_OK;
  {
    KOSQvxPowerIOAutoTransaction guard(1);
    KOSUuid id;
    const bool reserved = SUCCEEDED(logic.GetDLId(id));
    if (reserved) logic.AddDLId(id);
    // During the download: once 1 + seed % 100 of its streams were tried
    // (before the end when fewer were to be downloaded).
    std::atomic<bool> loaded{false};
    std::thread watcher;
    if (kill == "execute") {
      const std::uint64_t start = KOSVVSFaultInjection::GetTransferCount();
      const std::uint64_t after = 1 + seed % 100;
      watcher = std::thread([&, start, after] {
        while (!loaded.load()) {
          if (KOSVVSFaultInjection::GetTransferCount() - start >= after) KillSelf();
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // pacing only
        }
      });
    }
    hr = LoadInOrder(contexts, [&](const KOSUuid&, int iStep) {
      if ((iStep == 1 && kill == "prepare") || (iStep == 2 && (kill == "end" || kill == "execute"))) KillSelf();
    });
    loaded = true;
    if (watcher.joinable()) watcher.join();
    if (reserved) {
      logic.DetachDLId(id);
      logic.ReleaseDLId(id);
    }
  }
  int wrong = 0;
  for (std::size_t i = 0; i < contexts.size(); ++i)
    if (ReadThroughConnection(*contexts[i]) != VaultBytes(set, indexes[i])) ++wrong;
  std::cout << "tlload " << hr << " " << wrong << std::endl;
  return true;
}

}  // namespace kostest
