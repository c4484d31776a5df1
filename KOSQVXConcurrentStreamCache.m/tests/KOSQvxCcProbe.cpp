// The cache probe: a long-lived process that a test drives line by line over
// its standard input; each command answers one line on its standard output.
//
//   shared|exclusive|wait <lock file>   a file lock made directly: one attempt
//                                       (shared, exclusive) or an untimed wait
//   release                             drops the lock held, if any
//   ipc <cache root>                    holds the root's machine-wide guard
//   root <cache root>                   makes the layout (and its directories)
//   hold <lock name> shared|exclusive <ticks>
//                                       takes the named lock of the layout
//   unhold                              releases the named lock
//   killat <point>                      SIGKILLs itself when it reaches <point>
//   writeinfo <n>                       writes the global information n
//   moves <count> <write-through 0|1>   <count> times: writes the "Tempo" global
//                                       information i (point "tempo-written")
//                                       and moves it over the real one
//   readuntil <n>                       reads the global information until it
//                                       reads n; answers the reads and the
//                                       reads that were not one whole record
// Global information i: NumSwitch i, NumLog i, CacheSize 1000 i.
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>

#include "KOSIQvxCcMutex.h"
#include "KOSQvxCcDirPathsFixed.h"
#include "KOSQvxCcFileHelpers.h"
#include "KOSQvxCcIPCLock.h"
#include "KOSQvxCcIndexGlobalInfo.h"

namespace {

std::string sKillPoint;

void Reached(const std::string& iPoint)
{
  if (iPoint == sKillPoint) ::raise(SIGKILL);
}

KOSQvxCcIndexGlobalInfo Info(int iValue)
{
  KOSQvxCcIndexGlobalInfo info;
  info.NumSwitch = info.NumLog = iValue;
  info.CacheSize = 1000ull * static_cast<unsigned>(iValue);
  return info;
}

bool IsWhole(const KOSQvxCcIndexGlobalInfo& iInfo)
{
  return iInfo.VersionCache == 1 && iInfo.NumLog == iInfo.NumSwitch &&
         iInfo.CacheSize == 1000ull * static_cast<unsigned>(iInfo.NumSwitch) && iInfo.DeltaCurrentLog == 0;
}

}  // namespace

int main()
{
  KOSIQvxCcMutex* held = nullptr;   // shared|exclusive|wait
  KOSIQvxCcMutex* named = nullptr;  // hold
  KOSQvxCcIPCLock* guard = nullptr;
  KOSQvxCcDirPathsFixed* layout = nullptr;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command, arg;
    in >> command >> arg;
    if (command == "ipc") {
      delete guard;
      guard = new KOSQvxCcIPCLock(KOSUnicodeString(arg), 0);
      std::cout << "ipc " << guard->IsTaken() << std::endl;
    } else if (command == "release") {
      if (held) held->Release();
      held = nullptr;
      std::cout << "released" << std::endl;
    } else if (command == "shared" || command == "exclusive" || command == "wait") {
      if (held) held->Release();
      held = KOSQvxCcNewFileLockMutex(KOSUnicodeString(arg));
      held->AddRef();
      if (command == "shared") held->timed_shared_lock(0);
      else if (command == "exclusive") held->timed_lock(0);
      else held->lock();
      std::cout << command << " " << int(held->islocked()) << std::endl;
    } else if (command == "root") {
      if (layout) layout->Release();
      layout = nullptr;
      const HRESULT hr = KOSQvxCcDirPathsFixed::CreateDirPathFix(KOSUnicodeString(arg), layout);
      if (layout) layout->CreateDirIfNecessary();
      std::cout << "root " << (hr == S_OK) << std::endl;
    } else if (command == "hold") {
      std::string how;
      std::uint32_t ticks = 0;
      in >> how >> ticks;
      if (named) named->Release();
      named = nullptr;
      const KOSPlxKeyString name(arg);
      const HRESULT hr = layout ? KOSQvxCcCreateMutex(layout, name, name == "GlobalGuard.lck" ? 3 : 1, named) : E_FAIL;
      unsigned char got = 0;
      if (hr == S_OK) got = how == "shared" ? named->timed_shared_lock(ticks) : named->timed_lock(ticks);
      std::cout << "hold " << int(got) << std::endl;
    } else if (command == "unhold") {
      if (named) named->unlock();
      std::cout << "unheld" << std::endl;
    } else if (command == "killat") {
      sKillPoint = arg;
      std::cout << "armed" << std::endl;
    } else if (command == "writeinfo") {
      const HRESULT hr = layout ? KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(layout->GetGlobalInformationPath(),
                                                                                  Info(std::stoi(arg)))
                                : E_FAIL;
      std::cout << "writeinfo " << hr << std::endl;
    } else if (command == "moves") {
      int writeThrough = 0;
      in >> writeThrough;
      const int count = std::stoi(arg);
      HRESULT hr = layout ? S_OK : E_FAIL;
      if (layout) {
        const KOSUnicodeString real = layout->GetGlobalInformationPath();
        const KOSUnicodeString tempo(real.ConvertToUTF8() + "Tempo");
        for (int i = 1; i <= count && SUCCEEDED(hr); ++i) {
          hr = KOSQvxCcIndexGlobalInfo::WriteGlobalInformation(tempo, Info(i));
          Reached("tempo-written");
          if (SUCCEEDED(hr)) hr = KOSQvxCcMoveFile(tempo, real, writeThrough != 0, true);
        }
      }
      std::cout << "moves " << hr << std::endl;
    } else if (command == "readuntil") {
      const int last = std::stoi(arg);
      long reads = 0, broken = 0;
      for (KOSQvxCcIndexGlobalInfo info; layout && info.NumSwitch != last && broken < 100; ++reads) {
        info = KOSQvxCcIndexGlobalInfo();
        if (KOSQvxCcIndexGlobalInfo::GetGlobalInformation(layout, info) != S_OK || !IsWhole(info)) ++broken;
      }
      std::cout << "read " << reads << " " << broken << std::endl;
    } else {
      std::cout << "unknown " << command << std::endl;
    }
  }
  delete guard;
  if (held) held->Release();
  if (named) named->Release();
  if (layout) layout->Release();
  return 0;
}
