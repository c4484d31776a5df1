// A process holding a cache lock file, driven line by line: "shared <path>",
// "exclusive <path>" (timed, 0 ticks: one attempt), "wait <path>" (untimed
// exclusive), "release"; each answers one line.
#include <iostream>
#include <sstream>
#include <string>

#include "KOSIQvxCcMutex.h"
#include "KOSQvxCcIPCLock.h"

int main()
{
  KOSIQvxCcMutex* held = nullptr;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string command, path;
    in >> command >> path;
    if (command == "ipc") {  // ipc <cache root>: holds the guard until "release"
      static KOSQvxCcIPCLock* guard = nullptr;
      delete guard;
      guard = new KOSQvxCcIPCLock(KOSUnicodeString(path), 0);
      std::cout << "ipc " << guard->IsTaken() << std::endl;
      continue;
    }
    if (command == "release") {
      if (held) held->Release();
      held = nullptr;
      std::cout << "released" << std::endl;
      continue;
    }
    if (held) held->Release();
    held = KOSQvxCcNewFileLockMutex(KOSUnicodeString(path));
    held->AddRef();
    if (command == "shared") held->timed_shared_lock(0);
    else if (command == "exclusive") held->timed_lock(0);
    else if (command == "wait") held->lock();
    std::cout << command << " " << int(held->islocked()) << std::endl;
  }
  if (held) held->Release();
  return 0;
}
