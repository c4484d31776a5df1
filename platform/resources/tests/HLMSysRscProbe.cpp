// A second process for the resource-bundle tests. Commands on standard input,
// each answered by one line starting with "= ":
//   write <bundle> <mode> <generation> <items>
//                          writes <items> items of that generation
//                          (Fill below) and finalizes: "= <code>"
//   loop <bundle> <items>  writes generation 1, 2, ... in mode 1 for ever,
//                          printing "gen <n>" after each finalize
//   read <bundle>          "= <Check's answer>"
//   hold <bundle> <entry> <content>
//                          mode 0, one item, then "= held <code>"; the
//                          bundle is finalized at the next command "finish":
//                          "= <code>"
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "HLMSysRsc.h"
#include "HLMSysRscTestItems.h"

namespace {

void Answer(const std::string& iLine)
{
  std::printf("%s\n", iLine.c_str());
  std::fflush(stdout);
}

}  // namespace

int main()
{
  HLMSysRscBundle* held = nullptr;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, bundle;
    words >> command >> bundle;
    if (command == "write") {
      int mode = 0, generation = 0, items = 0;
      words >> mode >> generation >> items;
      Answer("= " + rsctest::Hex(rsctest::WriteGeneration(bundle, mode, generation, items)));
    } else if (command == "loop") {
      int items = 0;
      words >> items;
      for (int generation = 1;; ++generation) {
        const HRESULT hr = rsctest::WriteGeneration(bundle, 1, generation, items);
        Answer((SUCCEEDED(hr) ? "gen " : "failed ") + std::to_string(generation));
      }
    } else if (command == "read") {
      Answer("= " + rsctest::Check(bundle));
    } else if (command == "hold") {
      std::string entry, content;
      words >> entry >> content;
      HRESULT hr = HLMSysRscBundleInitialize(KOSUnicodeString(bundle), 0, held);
      HLMSysRscBundleEntry* item = nullptr;
      if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryOpen(held, KOSUnicodeString(entry), -1, 0, true, false, item);
      if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryWrite(item, content.data(), content.size());
      if (SUCCEEDED(hr)) hr = HLMSysRscBundleEntryClose(item);
      Answer("= held " + rsctest::Hex(hr));
    } else if (command == "finish") {
      Answer("= " + rsctest::Hex(HLMSysRscBundleFinalize(held)));
      held = nullptr;
    } else {
      Answer("= unknown command " + command);
    }
  }
  return 0;
}
