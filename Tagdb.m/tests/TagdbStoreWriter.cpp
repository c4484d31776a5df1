// Helper process of the store tests: writes generations of a test store (and
// can be made to die by SIGKILL at its n-th file change), or checks which
// generation a store holds.
//   write <path> <generation> <kill-at-op or -1> <cache> <order>
//   loop  <path> <first generation> <cache> <order>   (until killed)
//   check <path>                                     (prints the generation)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TagdbFaultFile.h"
#include "TagdbGenerations.h"

using namespace Tagdb;
using namespace tagdbtest;

int main(int argc, char** argv)
{
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string path = argv[2];
  if (mode == "check") {
    tagdbEngineStrBlb engine(32, 3);
    engine.open(path.c_str());
    if (engine.start(NoLock) != Ok) {
      std::printf("start failed\n");
      return 1;
    }
    std::string why;
    const int g = ReadGeneration(engine, &why);
    std::printf("%d %s\n", g, why.c_str());
    return g < 0 ? 1 : 0;
  }
  if (argc < 6) return 2;
  int generation = std::atoi(argv[3]);
  const long killAt = mode == "write" ? std::atol(argv[4]) : -1;
  const int cache = std::atoi(argv[mode == "write" ? 5 : 4]);
  const int order = std::atoi(argv[mode == "write" ? 6 : 5]);
  long changes = 0;
  Faults().record = false;
  Faults().fail = [&](const OpRecord& iOp) {
    if (FaultControl::Mutating(iOp.op) && ++changes == killAt) std::raise(SIGKILL);
    return false;
  };
  tagdbEngineStrBlb engine(cache, order, FaultFile::newInstance);
  engine.open(path.c_str());
  do {
    if (engine.start(NoLock) != Ok) return 3;
    if (WriteGeneration(engine, generation) != Ok) return 4;
    if (engine.commit() != Ok) return 5;
    ++generation;
  } while (mode == "loop");
  std::printf("%ld\n", changes);
  return 0;
}
