#include "KOSProcess.h"

#include <mutex>

#include <cerrno>
#include <cstring>

#include <csignal>
#include <cstdio>

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

int KOSGetProcessId() { return static_cast<int>(::getpid()); }

namespace {
// True when /proc says iPid is a zombie (ended, not reaped by its parent).
bool IsZombie(int iPid)
{
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", iPid);
  std::FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char line[512];
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  // "pid (name) S ...": the name may hold blanks and parentheses, the state
  // follows the last ")".
  const char* close = std::strrchr(line, ')');
  return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}
}  // namespace

int KOSSysIsProcessAlive(int iPid, int /*iFlags*/)
{
  if (iPid <= 0) return 0;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(iPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    return info.si_pid == 0 ? 1 : 0;  // our child: running, or ended and waiting for its reaper
  if (errno != ECHILD) return 0;
  if (::kill(static_cast<pid_t>(iPid), 0) != 0 && errno != EPERM) return 0;
  return IsZombie(iPid) ? 0 : 1;
}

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
