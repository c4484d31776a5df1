#pragma once

#include <string>

#include "KOSHResult.h"

// Identity of the running process. Any thread.

// The process identifier.
int KOSGetProcessId();

// Non-zero while process iPid runs on this machine. A child of this process
// that ended but was not reaped yet reads as dead (it is asked with waitid
// and WNOWAIT, so it is left for its reaper); another process reads as alive
// when signal 0 reaches it or is refused with EPERM and it is no zombie.
// iFlags is not read. Any thread.
int KOSSysIsProcessAlive(int iPid, int iFlags);

// The name of the running program, without directory ("" when unknown).
std::string KOSGetAppName();

// The level record of the platform: four numbers (version, release, service
// pack, hot fix) and a text. Its release number (field 2) names the level in
// cache and trace names.
struct KOSZOLTALevelInfo {
  int version = 0;
  int release = 0;
  int servicePack = 0;
  int hotFix = 0;
  std::string text;
};
// Fills oInfo and returns S_OK; never fails on this platform unless a test
// planted a level or its absence.
HRESULT KOSGetZOLTALevelInfo(KOSZOLTALevelInfo& oInfo);
// Makes KOSGetZOLTALevelInfo answer iInfo (or E_FAIL for null) until called
// with iPlanted false. For tests.
void KOSPlantZOLTALevelInfoForTests(bool iPlanted, const KOSZOLTALevelInfo* iInfo);

// The operating system's name as KOSAdmMainEnv::GetOS gives it.
std::string KOSGetOperatingSystem();

class KOSAdmMainEnv {
 public:
  // "<system> <release> <machine>" as uname gives them, e.g.
  // "Linux 6.1.0-18-amd64 x86_64"; "Linux" when uname fails.
  static std::string GetOS();
};
