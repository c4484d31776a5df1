/*
 * Looks up the builder-tools function by name on the first call and keeps its answer, null
 * included, so a failed lookup is not repeated.
 */
#include "KOSQVXComponentServicesTB.h"

#include "KOSFunctionAddress.h"

KOSIQvxComponentServices* KOSQVXComponentServicesTB::GetToolsFactory()
{
  static KOSIQvxComponentServices* const tools = [] {
    KOSIQvxComponentServices* found = nullptr;
    auto get = reinterpret_cast<KOSGetQvxComponentServicesBuilderToolsFunction>(
        KOSGetFunctionAddress("KOSPLMServicesItf", "GetQvxComponentServicesBuilderTools"));
    if (get != nullptr) get(&found);
    return found;
  }();
  return tools;
}
