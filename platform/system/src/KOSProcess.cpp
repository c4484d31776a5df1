#include "KOSProcess.h"

#include <mutex>

#include <cerrno>

#include <sys/utsname.h>
#include <unistd.h>

int KOSGetProcessId() { return static_cast<int>(::getpid()); }

std::string KOSGetAppName() { return program_invocation_short_name ? program_invocation_short_name : ""; }

namespace {
struct PlantedLevel {
  std::mutex mutex;
  bool planted = false;
  bool available = false;
  KOSZOLTALevelInfo info;
};
PlantedLevel& ThePlantedLevel()
{
  static PlantedLevel sLevel;
  return sLevel;
}
}  // namespace

void KOSPlantZOLTALevelInfoForTests(bool iPlanted, const KOSZOLTALevelInfo* iInfo)
{
  std::lock_guard<std::mutex> guard(ThePlantedLevel().mutex);
  ThePlantedLevel().planted = iPlanted;
  ThePlantedLevel().available = iInfo != nullptr;
  if (iInfo) ThePlantedLevel().info = *iInfo;
}

HRESULT KOSGetZOLTALevelInfo(KOSZOLTALevelInfo& oInfo)
{
  {
    std::lock_guard<std::mutex> guard(ThePlantedLevel().mutex);
    if (ThePlantedLevel().planted) {
      if (!ThePlantedLevel().available) return E_FAIL;
      oInfo = ThePlantedLevel().info;
      return S_OK;
    }
  }
  // The library's own level, in step with the project version.
  oInfo.version = 0;
  oInfo.release = 1;
  oInfo.servicePack = 0;
  oInfo.hotFix = 0;
  oInfo.text = "KOSQVX";
  return S_OK;
}

std::string KOSAdmMainEnv::GetOS()
{
  struct utsname name {};
  if (::uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

std::string KOSGetOperatingSystem() { return KOSAdmMainEnv::GetOS(); }
