// Prints the hash key of its argument (UTF-8), so that tests compare the hash
// of one text across processes.
#include <cstdio>

#include "KOSUnicodeString.h"

int main(int argc, char** argv)
{
  if (argc != 2) return 2;
  std::printf("%u\n", static_cast<unsigned>(KOSUnicodeString(argv[1]).ComputeHashKey()));
  return 0;
}
