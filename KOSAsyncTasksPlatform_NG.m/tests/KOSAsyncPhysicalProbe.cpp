// Runs physical-task and service steps in a process of its own and prints one
// line per step. Steps: "root" (the vault library's trace root and its
// answer), "tools" (whether the component-services tools are found, then one
// recorder round trip and the fixture's journal).
#include <cstdio>
#include <string>

#include "KOSFunctionAddress.h"
#include "KOSQVXComponentServicesTB.h"
#include "KOSVVSUtils.h"

namespace {

const char* Journal()
{
  auto journal = reinterpret_cast<const char* (*)()>(KOSGetFunctionAddress("KOSPLMServicesItf", "KOSTestRecorderJournal"));
  return journal != nullptr ? journal() : "-";
}

}  // namespace

int main(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "root") {
      KOSUnicodeString path;
      const HRESULT rc = KOSVVSUtils::GetNewDirectoryPath(path);
      std::printf("%s [%s]\n", rc == S_OK ? "S_OK" : rc == E_FAIL ? "E_FAIL" : "other", path.ConvertToUTF8().c_str());
    } else if (step == "tools") {
      KOSIQvxComponentServices* tools = KOSQVXComponentServicesTB::GetToolsFactory();
      if (tools == nullptr) {
        std::printf("none\n");
        continue;
      }
      KOSIQvxOperationRecorder* recorder = nullptr;
      if (SUCCEEDED(tools->CreateOperationRecorder(recorder)) && recorder != nullptr) {
        recorder->SetOperationFlags(1);
        recorder->SetOperationResult(E_FAIL);
        recorder->Release();
      }
      std::printf("tools %s %s\n", tools == KOSQVXComponentServicesTB::GetToolsFactory() ? "same" : "changed", Journal());
    } else {
      std::printf("unknown step %s\n", step.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
