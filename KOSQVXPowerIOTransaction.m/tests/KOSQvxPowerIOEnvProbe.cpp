// A process that reads the cache environment once: arguments "KEY=VALUE"
// first store settings of "PLMCache" (raw texts), "setenv NAME=VALUE" sets a
// variable after the first read, and the last line printed is the values.
// Other commands print one line and end the process: "getdelete" and
// "setdelete" the delete flag, "remotepath DIR" the answer of setting DIR as
// the cache path on a file system planted as remote, "controller" what the
// controller's and the cache services' entries answer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KOSDiskInfo.h"
#include "KOSEnv.h"
#include "KOSQvxCacheServices.h"
#include "KOSQvxPowerIOEnv.h"
#include "KOSQvxPowerIOSettingCtrl.h"

namespace {

class Repository : public KOSSysSettingController {
 public:
  Repository() : KOSSysSettingController("PLMCache") {}
  using KOSSysSettingController::WriteAttr;
};

void Print()
{
  unsigned long long size = 0;
  unsigned int strategy = 0;
  unsigned char check = 0;
  KOSQvxPowerIOEnv::GetValues(size, strategy, check);
  std::printf("protocol=%s new=%d shared=%d uqt=%d size=%llu strategy=%u check=%u nocheck=%d persistent=%d\n",
              KOSQvxPowerIOEnv::GetProtocolName().ConvertToUTF8().c_str(), KOSQvxPowerIOEnv::IsNewPowerIOActive(),
              KOSQvxPowerIOEnv::IsPowerIOCacheShared(), KOSQvxPowerIOEnv::IsCacheDirSharedBetweenUQT(), size, strategy,
              check, KOSQvxPowerIOEnv::GetNoCacheCheckOnStartup(), KOSQvxPowerIOEnv::GetMetaDataCacheIsPersistent());
}

}  // namespace

int main(int argc, char** argv)
{
  Repository repository;
  bool printed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "setenv" && i + 1 < argc) {
      if (!printed) Print(), printed = true;
      KOSPutEnv(argv[++i]);
      continue;
    }
    if (arg == "getdelete" || arg == "setdelete") {
      KOSIQvxPowerIOSettingAtt_var att;
      if (FAILED(KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSIQvxPowerIOSettingAtt, att.ReceiveVoid()))) return 3;
      unsigned char flag = 0;
      if (arg == "setdelete") att->SetDeleteCache(1);
      att->GetDeleteCache(flag);
      std::printf("delete=%d\n", flag);
      return 0;
    }
    if (arg == "remotepath" && i + 1 < argc) {
      KOSIQvxPowerIOSettingAtt_var att;
      if (FAILED(KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSIQvxPowerIOSettingAtt, att.ReceiveVoid()))) return 3;
      KOSPlantDiskInfoForTests(std::nullopt, true);
      const HRESULT hr = att->SetCacheLocalPath(KOSUnicodeString(argv[i + 1]));
      KOSUnicodeString stored;
      att->GetCacheLocalPathUnexpanded(stored);
      std::printf("hr=%08X stored=%s\n", static_cast<unsigned>(hr), stored.ConvertToUTF8().c_str());
      return 0;
    }
    if (arg == "controller") {
      void* itf = reinterpret_cast<void*>(0x1);
      const HRESULT hr = KOSQvxPowerIOSettingCtrl::GetInterface(IID_KOSIQvxPowerIOSettingAtt, &itf);
      KOSIQvxPowerIOSettingAtt_var att(static_cast<KOSIQvxPowerIOSettingAtt*>(itf));
      unsigned char changed = 0, isLocal = 7;
      KOSUnicodeString path;
      const HRESULT store = KOSQvxCacheServices::StoreInitialCacheSetting();
      const HRESULT check = KOSQvxCacheServices::CheckCacheSettingChange(changed);
      const HRESULT pc = KOSQvxCacheServices::GetInitSettingsForPC(path, isLocal, 0);
      std::printf("interface=%08X store=%08X check=%08X pc=%08X local=%d path=%s\n", static_cast<unsigned>(hr),
                  static_cast<unsigned>(store), static_cast<unsigned>(check), static_cast<unsigned>(pc), isLocal,
                  path.ConvertToUTF8().c_str());
      return 0;
    }
    const std::size_t equals = arg.find('=');
    if (equals == std::string::npos) return 2;
    repository.WriteAttr(arg.substr(0, equals).c_str(), KOSUnicodeString(arg.substr(equals + 1)));
  }
  Print();
  return 0;
}
