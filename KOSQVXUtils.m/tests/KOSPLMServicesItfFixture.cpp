// Stands in for the PLM services library: exports GetPLMConnectionTools and
// lets the test program set what it answers and read how often it was asked.
#include <atomic>
#include <mutex>
#include <string>

#include "KOSIQVXConnectionTools.h"

namespace {

std::mutex sMutex;
bool sGiveTools = true;
int sStatus = 1;
std::u16string sRepository = u"PLM1";
std::atomic<int> sCalls{0};

class Tools final : public KOSIQVXConnectionTools {
 public:
  int GetConnectionStatus() override
  {
    ++sCalls;
    std::lock_guard<std::mutex> lock(sMutex);
    return sStatus;
  }
  bool IsConnectedTo(const KOSUnicodeString& iRepository) override
  {
    ++sCalls;
    std::lock_guard<std::mutex> lock(sMutex);
    return iRepository.Units() == sRepository;
  }
};

Tools sTools;

}  // namespace

extern "C" __attribute__((visibility("default"))) void GetPLMConnectionTools(KOSIQVXConnectionTools** oTools)
{
  ++sCalls;
  std::lock_guard<std::mutex> lock(sMutex);
  if (sGiveTools) *oTools = &sTools;
}

// iGive: whether GetPLMConnectionTools fills the pointer; the status and the
// repository name (UTF-16) the tools answer for.
extern "C" __attribute__((visibility("default"))) void KOSTestSetPLMAnswers(int iGive, int iStatus,
                                                                             const char16_t* iRepository)
{
  std::lock_guard<std::mutex> lock(sMutex);
  sGiveTools = iGive != 0;
  sStatus = iStatus;
  sRepository = iRepository;
}

// Calls of GetPLMConnectionTools and of the tools' operations so far.
extern "C" __attribute__((visibility("default"))) int KOSTestPLMCalls() { return sCalls.load(); }
