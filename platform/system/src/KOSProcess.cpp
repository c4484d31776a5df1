#include "KOSProcess.h"

#include <cerrno>

#include <sys/utsname.h>
#include <unistd.h>

int KOSGetProcessId() { return static_cast<int>(::getpid()); }

std::string KOSGetAppName() { return program_invocation_short_name ? program_invocation_short_name : ""; }

HRESULT KOSGetZOLTALevelInfo(KOSZOLTALevelInfo& oInfo)
{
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
