#pragma once

#include <string>

#include "KOSHResult.h"

// Failure codes of the file layer: 0x80FF0000 | errno. The facility 0xFF is
// used by no other code of the system, so an errno never reads as one of the
// common codes (EIO gives 0x80FF0005, not E_ACCESSDENIED 0x80070005).
inline constexpr HRESULT KOS_E_ERRNO_BASE = KOSMakeHR(0x80FF0000u);

// The code for errno value iErrno (E_FAIL for 0, a negative value or one
// above 0xFFFF).
constexpr HRESULT KOSHRFromErrno(int iErrno)
{
  return iErrno > 0 && iErrno <= 0xFFFF ? KOSMakeHR(0x80FF0000u | static_cast<unsigned>(iErrno)) : E_FAIL;
}
// The errno that a file-layer code carries; 0 for any other code.
constexpr int KOSErrnoFromHR(HRESULT iCode)
{
  return (static_cast<unsigned>(iCode) & 0xFFFF0000u) == 0x80FF0000u ? static_cast<int>(iCode & 0xFFFF) : 0;
}

// A readable text for a code: the name and meaning of the common and the
// system's own codes, the C library's text for a file-layer code, else
// "Unknown error 0x<code>". Every text ends with " (0x<8 hex digits>)".
// Any thread.
std::string KOSSysHRText(HRESULT iCode);
