// Runs logger-factory steps in a process of its own and prints one line per
// step. Steps: "answers=<give>,<status>,<repository>" (what the fixture
// library answers), "create=<repository>" (the class made, or "null"),
// "calls" (how often the fixture was asked; -1 without it), "copy=<file>"
// (puts <file> beside this program as the fixture library).
#include <cstdio>
#include <filesystem>
#include <string>

#include "KOSFunctionAddress.h"
#include "KOSIPLMNRCLoggerFactory.h"
#ifndef KOS_WITHOUT_LOGGER_FAKES
#include "KOSQvxLoggerFakes.h"
#endif

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::string arg = step.substr(step.find('=') + 1);
    if (step.rfind("answers=", 0) == 0) {
      const std::size_t c1 = arg.find(','), c2 = arg.find(',', c1 + 1);
      auto set = reinterpret_cast<void (*)(int, int, const char16_t*)>(
          KOSGetFunctionAddress("KOSPLMServicesItf", "KOSTestSetPLMAnswers"));
      if (set == nullptr) {
        std::printf("no fixture\n");
        continue;
      }
      const KOSUnicodeString repository(arg.substr(c2 + 1));
      set(std::stoi(arg.substr(0, c1)), std::stoi(arg.substr(c1 + 1, c2 - c1 - 1)), repository.ConvertToWChar());
      std::printf("set\n");
    } else if (step.rfind("create=", 0) == 0) {
      KOSIPLMNRCLogger* logger = KOSIPLMNRCLoggerFactory::Create(KOSUnicodeString(arg));
      std::printf("%s\n", logger ? logger->IsA() : "null");
      if (logger) logger->Release();
    } else if (step == "calls") {
      auto calls = reinterpret_cast<int (*)()>(KOSGetFunctionAddress("KOSPLMServicesItf", "KOSTestPLMCalls"));
      std::printf("%d\n", calls ? calls() : -1);
    } else if (step.rfind("copy=", 0) == 0) {
      std::error_code ec;
      std::filesystem::copy_file(arg, KOSOwnDirectory() + "/libKOSPLMServicesItf.so",
                                 std::filesystem::copy_options::overwrite_existing, ec);
      std::printf("%s\n", ec ? "copy failed" : "copied");
    } else {
      std::printf("unknown step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
