// A process on a settings repository: "write <key> <count>" stores
// "<key>-0" ... "<key>-<count-1>" under <key>; "read <key>... <rounds>" reads
// them again and again and prints "bad" for a read that failed; "loop <key>"
// writes until killed. Repository "ProbeRepository".
#include <cstdio>
#include <string>
#include <vector>

#include "KOSSysSettingController.h"

namespace {

class Repository : public KOSSysSettingController {
 public:
  Repository() : KOSSysSettingController("ProbeRepository") {}
  using KOSSysSettingController::ReadAttr;
  using KOSSysSettingController::WriteAttr;
};

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3) return 2;
  Repository repository;
  const std::string command = argv[1];
  if (command == "write" && argc == 4) {
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i)
      if (repository.WriteAttr(argv[2], KOSUnicodeString(std::string(argv[2]) + "-" + std::to_string(i))) != 1) {
        std::printf("write failed %d\n", i);
        return 1;
      }
    return 0;
  }
  if (command == "loop") {
    std::printf("looping\n");
    std::fflush(stdout);
    for (long i = 0;; ++i) repository.WriteAttr(argv[2], KOSUnicodeString(std::string(3000, 'v') + std::to_string(i)));
  }
  if (command == "read" && argc >= 4) {
    const int rounds = std::stoi(argv[argc - 1]);
    int bad = 0;
    std::vector<bool> seen(static_cast<std::size_t>(argc), false);
    for (int r = 0; r < rounds; ++r)
      for (int k = 2; k < argc - 1; ++k) {
        KOSUnicodeString value;
        // Before the first write a key is absent; afterwards it must read.
        const int got = repository.ReadAttr(argv[k], value);
        if (got == 1 && value.ConvertToUTF8().rfind(std::string(argv[k]) + "-", 0) != 0) ++bad;
        if (got != 1 && seen[static_cast<std::size_t>(k)]) ++bad;
        if (got == 1) seen[static_cast<std::size_t>(k)] = true;
      }
    std::printf("bad %d\n", bad);
    return 0;
  }
  return 2;
}
