// A second process for the session-storage tests. Commands:
//   trylock <path>   try to hold the file; prints "lock=<code>"
//   hold <path>      hold the file, print "held=<code>", then wait to be killed
//   wait             print "waiting", then wait to be killed
//   readdir <dir>    read "is.log" of the directory; prints "read=<code>"
//   hardlink <state> with local save "active" or "off", four hard-link
//                    questions to a vault that says yes, yes, no, yes; prints
//                    the answers and how often the vault was asked
#include <cstdio>
#include <string>

#include <unistd.h>

#include "KOSILockBytes2.h"
#include "KOSQvxFileServices.h"
#include "KOSQvxLocalSaveIsLogData.h"
#include "KOSQvxBaseSessionCoordinator.h"
#include "KOSQvxServicesForSIM.h"
#include "KOSVVSUrl.h"

namespace {

void Print(const std::string& iLine)
{
  std::fputs((iLine + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Hex(HRESULT iCode)
{
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(iCode));
  return text;
}

[[noreturn]] void WaitForKill()
{
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv)
{
  const std::string command = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (command == "trylock" || command == "hold") {
    KOSILockBytes2* lock = nullptr;
    const HRESULT hr = KOSQvxFileServices::TryLockFile(KOSUnicodeString(arg), lock, 0);
    Print((command == "hold" ? "held=" : "lock=") + Hex(hr));
    if (command == "hold") WaitForKill();
    if (lock) lock->Release();
    return 0;
  }
  if (command == "readdir") {
    KOSQvxLocalSaveIsLogData data;
    Print("read=" + Hex(data.ReadFromDirectory(KOSUnicodeString(arg))));
    return 0;
  }
  if (command == "hardlink") {
    static int asked = 0;
    KOSQvxServicesForSIM::SetLargeFileQueryForTest([](const KOSVVSUrl&) { return ++asked != 3; });
    if (arg == "active")
      QvxSessionCoordinatorInstance::GetCoordinator()->SetReasonForTest(KOSQvxBaseSessionCoordinator::Active);
    KOSVVSUrl url;
    std::string answers;
    for (int i = 0; i < 4; ++i) answers += KOSQvxServicesForSIM::HardLinkSupportIsActivatedForURL(url) ? "1" : "0";
    Print("answers=" + answers + " asked=" + std::to_string(asked));
    return 0;
  }
  if (command == "wait") {
    Print("waiting");
    WaitForKill();
  }
  return 2;
}
