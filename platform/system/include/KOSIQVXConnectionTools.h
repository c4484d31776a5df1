#pragma once

#include "KOSUnicodeString.h"

// The PLM connection tools of the suite's PLM services library. The library
// "KOSPLMServicesItf" exports "GetPLMConnectionTools", which stores a pointer
// to its process-wide tools object (owned by that library, never released)
// into *oTools, or leaves it null when it has none.
class KOSIQVXConnectionTools {
 public:
  // 1 while a connection is established; any other value otherwise.
  virtual int GetConnectionStatus() = 0;
  // Whether the connection is to a repository of the given name.
  virtual bool IsConnectedTo(const KOSUnicodeString& iRepository) = 0;

 protected:
  ~KOSIQVXConnectionTools() = default;
};

extern "C" {
using KOSGetPLMConnectionToolsFunction = void (*)(KOSIQVXConnectionTools** oTools);
}
