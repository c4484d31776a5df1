// Prints what the engine utilities read from the environment, once per
// process: "version <n> <size> <closed> <version of ""> <mask>".
#include <cstdio>

#include "KOSQvxPowerIOUtilsPrivate.h"

int main()
{
  std::uint32_t version = 0, empty = 0, mask = 7;
  std::uint64_t size = 7;
  bool closed = false;
  KOSQvxPowerIOUtilsPrivate::GetCacheVersion(version);
  KOSQvxPowerIOUtilsPrivate::InitValues(KOSUnicodeString(), size, closed, empty, mask);
  std::printf("version %u %llu %d %u %u\n", version, static_cast<unsigned long long>(size), closed ? 1 : 0, empty,
              mask);
  return 0;
}
