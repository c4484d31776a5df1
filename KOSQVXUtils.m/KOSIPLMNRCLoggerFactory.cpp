/*
 * Chooses which logger component class suits a repository and creates an instance of it, or gives
 * null. The repository name decides first; a name that is neither of the two known ones makes the
 * code ask the connection tools which of them is connected. Those tools are one shared pointer,
 * fetched lazily by function name under a mutex.
 */
#include "KOSIPLMNRCLoggerFactory.h"

#include <mutex>

#include "KOSComponentRegistry.h"
#include "KOSFunctionAddress.h"
#include "KOSIQVXConnectionTools.h"
#include "KOSQvxAsserts.h"

namespace {

constexpr char kLoggerClass[] = "KOSPLMxNRCLogger";
constexpr char kDebugLoggerClass[] = "KOSPLMDebugNRCLogger";

std::mutex sToolsMutex;
KOSIQVXConnectionTools* sTools = nullptr;  // under sToolsMutex; set once, owned by its library

// The tools, looked up until a lookup gives them.
KOSIQVXConnectionTools* GetTools()
{
  std::lock_guard<std::mutex> lock(sToolsMutex);
  if (sTools == nullptr) {
    auto get = reinterpret_cast<KOSGetPLMConnectionToolsFunction>(
        KOSGetFunctionAddress("KOSPLMServicesItf", "GetPLMConnectionTools"));
    // If the function is not found, sTools stays null and the next call looks again.
    if (get) get(&sTools);
  }
  return sTools;
}

KOSIPLMNRCLogger* CreateLogger(const char* iClassName)
{
  void* logger = nullptr;
  // A success code with a null pointer counts as failure too.
  if (FAILED(KOSInstantiateComponent(iClassName, IID_KOSIPLMNRCLogger, &logger)) || logger == nullptr) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return nullptr;
  }
  return static_cast<KOSIPLMNRCLogger*>(logger);
}

}  // namespace

KOSIPLMNRCLogger* KOSIPLMNRCLoggerFactory::Create(const KOSUnicodeString& iRepository)
{
  static const KOSUnicodeString kPLM1(u"PLM1");
  static const KOSUnicodeString kTST(u"TST");
  if (iRepository == kPLM1) return CreateLogger(kLoggerClass);
  if (iRepository == kTST) return CreateLogger(kDebugLoggerClass);

  KOSIQVXConnectionTools* tools = GetTools();
  if (tools == nullptr) {
    __QvxAssertionFailed(__FILE__, __LINE__);
    return nullptr;
  }
  if (tools->GetConnectionStatus() != 1) return nullptr;
  // When both are connected, PLM1 wins.
  if (tools->IsConnectedTo(kPLM1)) return CreateLogger(kLoggerClass);
  if (tools->IsConnectedTo(kTST)) return CreateLogger(kDebugLoggerClass);
  return nullptr;
}
