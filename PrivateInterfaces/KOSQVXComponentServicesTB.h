#pragma once

#include "KOSIQvxComponentServices.h"

// The component-services tools of the PLM services library, found at run
// time. Main thread (the lookup is made once, on the first call).
class KOSQVXComponentServicesTB {
 public:
  KOSQVXComponentServicesTB() = delete;

  // The tools, or null when the library "KOSPLMServicesItf" beside this
  // one, its function "GetQvxComponentServicesBuilderTools" or the tools are
  // missing. Looked up on the first call only; later calls answer the same.
  static KOSIQvxComponentServices* GetToolsFactory();
};
