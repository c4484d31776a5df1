// Helper process of the store tests: writes generations of test stores (and
// can be made to die by SIGKILL at its n-th file change), checks which
// generation each store holds, or dumps a store. Store i > 0 of <path> is
// "<path>.<i>".
//   write <path> <generation> <kill-at-op or -1> <cache> <order> [stores]
//   loop  <path> <first generation> <cache> <order> [stores]   (until killed)
//   check <path> [stores]          (prints the generation of every store)
//   dump  <path>                   (prints every "key=value" in order)
//   create <path>                  (starts the store where renames cannot
//                                   refuse to replace: exit 0 when it started)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TagdbFaultFile.h"
#include "TagdbGenerations.h"
#include "tagdbItr.h"

using namespace Tagdb;
using namespace tagdbtest;

namespace {

std::string StorePath(const std::string& iPath, int i) { return i ? iPath + "." + std::to_string(i) : iPath; }

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string path = argv[2];
  if (mode == "create") {
    Faults().record = false;
    Faults().noReplaceRenameUnsupported = true;
    tagdbEngineStrBlb engine(32, 3, FaultFile::newInstance);
    engine.open(path.c_str());
    return engine.start(NoLock) == Ok && ReadGeneration(engine) == 0 ? 0 : 1;
  }
  if (mode == "check" || mode == "dump") {
    const int stores = mode == "check" && argc > 3 ? std::atoi(argv[3]) : 1;
    tagdbEngineStrBlb engine(32, 3);
    for (int i = 0; i < stores; ++i) engine.open(StorePath(path, i).c_str());
    if (engine.start(NoLock) != Ok) {
      std::printf("start failed\n");
      return 1;
    }
    if (mode == "dump") {
      tagdbItrStrBlb itr(engine, "");
      int found = 0;
      Status st;
      while ((st = itr.next(found)) == Ok && found) {
        const char* text = nullptr;
        itr.get(text);
        std::printf("%s=%s\n", itr.getKey()->getString(), text ? text : "");
      }
      return st == Ok ? 0 : 1;
    }
    int bad = 0;
    for (int i = 0; i < stores; ++i) {
      engine.activate(StorePath(path, i).c_str(), 0);
      std::string why;
      const int g = ReadGeneration(engine, &why);
      std::printf("%d %s\n", g, why.c_str());
      bad |= g < 0;
    }
    return bad;
  }
  const bool write = mode == "write";
  if (argc < (write ? 7 : 6)) return 2;
  int generation = std::atoi(argv[3]);
  const long killAt = write ? std::atol(argv[4]) : -1;
  const int cache = std::atoi(argv[write ? 5 : 4]);
  const int order = std::atoi(argv[write ? 6 : 5]);
  const int stores = argc > (write ? 7 : 6) ? std::atoi(argv[write ? 7 : 6]) : 1;
  long changes = 0;
  Faults().record = false;
  Faults().fail = [&](const OpRecord& iOp) {
    if (FaultControl::Mutating(iOp.op) && ++changes == killAt) std::raise(SIGKILL);
    return false;
  };
  tagdbEngineStrBlb engine(cache, order, FaultFile::newInstance);
  for (int i = 0; i < stores; ++i) engine.open(StorePath(path, i).c_str());
  do {
    if (engine.start(NoLock) != Ok) return 3;
    for (int i = 0; i < stores; ++i) {
      engine.activate(StorePath(path, i).c_str(), 0);
      if (WriteGeneration(engine, generation) != Ok) return 4;
    }
    if (engine.commit() != Ok) return 5;
    ++generation;
  } while (mode == "loop");
  std::printf("%ld\n", changes);
  return 0;
}
