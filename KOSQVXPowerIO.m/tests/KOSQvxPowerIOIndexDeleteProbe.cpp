// Makes the engine's clean-candidate index on the path given and prints which
// one it is; with the memory index, flushes twice, the second time with two
// candidates.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "KOSQvxPowerIOIndexDelete.h"

int main(int argc, char** argv)
{
  if (argc < 2) return 2;
  std::unique_ptr<KOSQvxPowerIOIndexDelete> index(KOSQvxPowerIOIndexDelete::_NewIndexDelete(argv[1]));
  if (!index) return 3;
  auto* memory = dynamic_cast<KOSQvxPowerIOMemoryCacheImpl*>(index.get());
  std::printf("%s\n", memory ? "memory" : "default");
  if (!memory) return 0;
  index->Flush();
  std::uint8_t first[32], second[32] = {1};
  for (int i = 0; i < 32; ++i) first[i] = static_cast<std::uint8_t>(i + 1);
  first[31] = 0xFF;
  second[31] = 0x80;
  index->Insert(2.25, second);
  index->Insert(0.5, first);
  index->Flush();
  return 0;
}
