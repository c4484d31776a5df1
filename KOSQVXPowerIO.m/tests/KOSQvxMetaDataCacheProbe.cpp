// Drives the metadata front in a process of its own, whose environment sets
// the element limit.
//   "table <count>...": for each count, what CleanPartial answers and removes;
//   "hold": prints "dir <directory given to Init>", then waits for the end of
//   its input.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "KOSPlxSR.h"
#include "KOSTestMetaDataManager.h"

int main(int argc, char** argv)
{
  if (argc < 2) return 2;
  const std::string command = argv[1];
  KOSPlxSR<kostest::FakeMetaDataManager> manager(new kostest::FakeMetaDataManager);
  if (FAILED(KOSQvxMetaDataCacheServices::SetMetaDataCacheLifecyleManager(*manager))) return 3;
  if (command == "table") {
    std::printf("limit %u\n", manager->maxElements);
    for (int i = 2; i < argc; ++i) {
      manager->count = static_cast<unsigned int>(std::strtoul(argv[i], nullptr, 10));
      manager->removed.clear();
      const HRESULT result = KOSQvxMetaDataCacheServicesAccess::CleanPartial();
      std::printf("%s: %08X", argv[i], static_cast<unsigned>(result));
      for (int n : manager->removed) std::printf(" removes %d", n);
      std::printf("\n");
    }
    return 0;
  }
  if (command == "hold") {
    std::printf("dir %s\n", manager->directory.c_str());
    std::fflush(stdout);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  return 2;
}
