// A process on the cache services: each argument is a step, each step prints
// one line. Built twice, once under the main application's name.
#include <cstdio>
#include <string>

#include "KOSProcess.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxExposedCacheServices.h"
#include "KOSVVSPLMAndVaultSiteManager.h"

// Hands on both the HRESULT and the path, so that the temproot step can print a refusal as well as
// a result.
struct KOSQvxExposedCacheServicesAccess {
  static HRESULT Root(KOSUnicodeString& oPath) { return KOSQvxExposedCacheServices::GetRootCacheTempDirectory(oPath); }
};

// Steps run in argument order within one process, so each sees the state left by those before it:
// "force /a init force /b" succeeds once and then fails. A step that needs a value takes the next
// argument; without one it falls through to the unknown branch.
int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "force" && i + 1 < argc) {
      KOSUnicodeString path(argv[++i]);
      std::printf("force %08X\n", static_cast<unsigned>(KOSQvxCacheServices::ForceCachePath(path)));
    } else if (step == "forcetransient") {
      std::printf("forcetransient %08X\n", static_cast<unsigned>(KOSQvxCacheServices::ForceCacheToBeTransient(1)));
    } else if (step == "init") {
      KOSQvxCacheServices::SetCacheIsInitialized();
      std::printf("init\n");
    } else if (step == "getforce") {
      std::printf("getforce %s\n", KOSQvxCacheServices::GetForceCachePath().ConvertToUTF8().c_str());
    } else if (step == "transient") {
      std::printf("transient %d\n", KOSQvxCacheServices::MustCacheBeTransient());
    } else if (step == "level" && i + 1 < argc) {
      KOSZOLTALevelInfo info;
      info.release = std::stoi(argv[++i]);
      // A negative release plants no level information at all, which is how "level -1" gets a
      // suffix without a release. This step prints nothing.
      KOSPlantZOLTALevelInfoForTests(true, info.release < 0 ? nullptr : &info);
    } else if (step == "suffix") {
      std::printf("suffix %s\n", KOSQvxCacheServices::CacheSuffix().ConvertToUTF8().c_str());
    } else if (step == "pc" && i + 1 < argc) {
      KOSUnicodeString path;
      // 9 is neither answer, so a printed 9 would show that the call left the flag alone.
      unsigned char local = 9;
      KOSQvxCacheServices::GetInitSettingsForPC(path, local, static_cast<unsigned char>(std::stoi(argv[++i])));
      std::printf("pc %d %s\n", local, path.ConvertToUTF8().c_str());
    } else if (step == "temproot") {
      KOSUnicodeString path;
      const HRESULT hr = KOSQvxExposedCacheServicesAccess::Root(path);
      std::printf("temproot %08X %s\n", static_cast<unsigned>(hr), path.ConvertToUTF8().c_str());
    } else {
      std::printf("unknown %s\n", step.c_str());
      // Stops at once with a code other than 0, which the caller of the probe reports as a
      // failure.
      return 2;
    }
  }
  return 0;
}
