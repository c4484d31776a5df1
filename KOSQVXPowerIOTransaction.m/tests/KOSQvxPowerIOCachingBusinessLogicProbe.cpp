// One start of the caching business logic on recording engines, in a process
// of its own; prints what came of it as "key=value" lines.
//
//   start                  the start as the environment makes it
//   refused                the stream cache's site refused by the site manager
//   emptypath <file>       the cache root forced onto a regular file
//   helper                 a guard and a lock-bytes made in a helper process
//   reenter                an engine factory that asks for the logic again
#include <cstdio>
#include <map>
#include <string>

#include "KOSFunctionAddress.h"
#include "KOSPlxLogError.h"
#include "KOSQvxAsyncMPConstants.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxPowerIOAutoTransaction.h"
#include "KOSQvxPowerIOCachingBusinessLogic.h"
#include "KOSQvxPowerIOLockBytes.h"
#include "KOSTestPowerIOCache.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

namespace {

std::map<std::string, int> gRecords;
void Record(int, const char*, int, const char* iKey, const std::string&) { ++gRecords[iKey]; }

int gEngines = 0;
kostest::RecordingPowerIOCache* gEngine = nullptr;

void UseRecorders()
{
  KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(
      [](const KOSQvxPowerIOCachingBusinessLogic::EngineChoice& iChoice) -> KOSIQvxPowerIOCache* {
        ++gEngines;
        gEngine = new kostest::RecordingPowerIOCache();
        gEngine->AddRef();
        std::printf("choice=%s\n", iChoice.concurrent ? "concurrent" : "single");
        return gEngine;
      });
}

int NetworkCalls()
{
  auto calls =
      reinterpret_cast<int (*)()>(KOSGetFunctionAddress("KOSAsyncStreamFoundation", "KOSTestNetworkParametersCalls"));
  return calls ? calls() : -1;
}

void Report(KOSQvxPowerIOCachingBusinessLogic* iLogic)
{
  std::printf("engines=%d\n", gEngines);
  std::printf("network=%d\n", NetworkCalls());
  if (gEngine)
    for (const std::string& call : gEngine->calls) std::printf("call=%s\n", call.c_str());
  int site = -1;
  if (iLogic && SUCCEEDED(iLogic->GetVaultSiteIdentifier("PowerIOCache", site))) {
    KOSUnicodeString value;
    for (const char* key : {"FVS.LockRequired", "FVS.DeleteCache", "FVS.Schema", "FVS.IndexVersion"}) {
      KOSVVSPLMAndVaultSiteManager::GetVaultSiteProperty(site, key, value);
      std::printf("%s=%s\n", key, value.ConvertToUTF8().c_str());
    }
  }
  gRecords.clear();
  if (iLogic) std::printf("start=%x\n", static_cast<unsigned>(iLogic->StartTransaction()));
  for (const auto& [key, count] : gRecords) std::printf("record=%s %d\n", key.c_str(), count);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 2) return 2;
  const std::string command = argv[1];
  KOSPlxLogErrorInXmlTraces.store(Record);
  UseRecorders();
  if (command == "refused") KOSVVSPLMAndVaultSiteManager::RefuseSiteForTests("PowerIOCache");
  if (command == "emptypath" && argc > 2) {
    KOSUnicodeString root(argv[2]);
    KOSQvxCacheServices::ForceCachePath(root);
  }
  if (command == "helper") {
    KOSQvxAsyncMPConstants::GetAsyncMPConstants()->SetCurrentAppli(KOSQvxAsyncProcessConstants::Appli_VVS);
    {
      KOSQvxPowerIOAutoTransaction guard;
      std::printf("held=%d\n", guard.Held() ? 1 : 0);
    }
    std::printf("engines=%d\n", gEngines);
    return 0;
  }
  if (command == "reenter")
    KOSQvxPowerIOCachingBusinessLogic::SetEngineFactory(
        [](const KOSQvxPowerIOCachingBusinessLogic::EngineChoice&) -> KOSIQvxPowerIOCache* {
          KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine();
          return nullptr;
        });
  const std::map<std::string, int> startRecords = [] {
    gRecords.clear();
    KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine();
    return gRecords;
  }();
  for (const auto& [key, count] : startRecords) std::printf("init=%s %d\n", key.c_str(), count);
  Report(KOSQvxPowerIOCachingBusinessLogic::GetPowerIOEngine());
  std::fflush(stdout);
  return 0;
}
