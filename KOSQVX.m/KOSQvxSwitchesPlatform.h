#pragma once

#include "KOSHResult.h"
#include "KOSUnicodeString.h"

// Calls of the switches on services that are not in place yet; each one
// moves to the real service when it arrives.
namespace KOSQvxSwitchesPlatform {

// Whether the process is the asynchronous master (true unless a test said otherwise).
bool IsAsyncMaster();
void SetAsyncMasterForTest(bool iMaster);

// The address of iFunction in the library iLibrary beside this one, or null.
void* GetFunctionAddress(const char* iLibrary, const char* iFunction);

// The second integer of the host level record; S_OK when it was filled.
HRESULT GetHostLevelSecond(int& oValue);

// While the XML trace session is open, one "CheckMacro" node (owner "VYT")
// holding iLine: a Warning node when iWarning, else an Error node.
void WriteCheckMacroNode(const KOSUnicodeString& iLine, bool iWarning);

}  // namespace KOSQvxSwitchesPlatform
