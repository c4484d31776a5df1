// A process that reads the cache environment once: arguments "KEY=VALUE"
// first store settings of "PLMCache" (raw texts), "setenv NAME=VALUE" sets a
// variable after the first read, and the last line printed is the values.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KOSEnv.h"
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
      unsigned char flag = 0;
      if (arg == "setdelete") KOSQvxPowerIOSettingCtrl::Get().SetDeleteCache(1);
      KOSQvxPowerIOSettingCtrl::Get().GetDeleteCache(flag);
      std::printf("delete=%d\n", flag);
      return 0;
    }
    const std::size_t equals = arg.find('=');
    if (equals == std::string::npos) return 2;
    repository.WriteAttr(arg.substr(0, equals).c_str(), KOSUnicodeString(arg.substr(equals + 1)));
  }
  Print();
  return 0;
}
