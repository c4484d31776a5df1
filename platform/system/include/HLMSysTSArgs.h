#pragma once

#include <string>
#include <vector>

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// Named process arguments: values that one library of the process sets for
// the others to read (the offline mode, for instance). They live in this
// process only and start empty. Any thread.

// The argument's value: S_OK; S_FALSE with oValue emptied when it is not
// set; E_INVALIDARG for a null or empty name.
HRESULT HLMSysTSGetArg(const char* iName, KOSUnicodeString& oValue);
// Sets (or replaces) the argument: S_OK; E_INVALIDARG for a null or empty name.
HRESULT HLMSysTSAddArg(const char* iName, const KOSUnicodeString& iValue);
// Removes the argument: S_OK, also when it was not set; E_INVALIDARG for a
// null or empty name.
HRESULT HLMSysTSResetArg(const char* iName);

// The arguments the process was started with (read from /proc/self/cmdline
// once), the program first; empty when the process had none.
const std::vector<std::string>& GetMainArguments();
