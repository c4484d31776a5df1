#pragma once

#include "KOSHResult.h"

// Calls of the switches on services that are not in place yet; each one
// moves to the real service when it arrives.
namespace KOSQvxSwitchesPlatform {

// The address of iFunction in the library iLibrary beside this one, or null.
void* GetFunctionAddress(const char* iLibrary, const char* iFunction);

// The second integer of the host level record; S_OK when it was filled.
HRESULT GetHostLevelSecond(int& oValue);

}  // namespace KOSQvxSwitchesPlatform
