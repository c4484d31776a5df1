#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KOSHResult.h"

// The few process services the XML trace needs, gathered in one place so the
// trace code reads the same once the system stand-ins provide them.
namespace KOSQvsTracePlatform {

// The temporary directory; empty when there is none.
std::string GetTempDirectory();
// Searches iName in the ":" list held by the variable iListVariable; the full
// path when found, empty otherwise.
std::string FindPath(const char* iListVariable, const std::string& iName);
HRESULT FCopy(const std::string& iFrom, const std::string& iTo);
// Creates one directory (0700 when iPrivate); success when it already exists.
HRESULT MakeDirectory(const std::string& iPath, bool iPrivate = false);
bool IsDirectory(const std::string& iPath);
// Creates the directory and its missing parents.
HRESULT MakeDirectories(const std::string& iPath);
// File access by descriptor; modes "w", "a" and "a+" (never through a symbolic link).
HRESULT FOpen(const std::string& iPath, const char* iMode, int& oFd);
HRESULT FWrite(int iFd, const void* iData, std::size_t iSize);
HRESULT FClose(int iFd);

// Process CPU and monotonic elapsed time in milliseconds behind a handle.
unsigned ResetTimes();
HRESULT GetTimes(unsigned iHandle, unsigned& oCpu, unsigned& oElapsed);
void ReleaseTimes(unsigned iHandle);

// The calling thread's stack, one frame a line, skipping iSkip frames and at
// most iDepth of them.
std::string StackText(int iSkip, int iDepth);
std::string CodeText(HRESULT iCode);

struct LevelInfo {
  int v[4];
  std::string text;
};
HRESULT GetLevelInfo(LevelInfo& oInfo);
std::string GetOS();
std::string GetAppName();
// iTime formatted with strftime, in local time or UTC.
std::string FormatTime(const char* iFormat, std::int64_t iTime, bool iUTC);
std::int64_t Now();

}  // namespace KOSQvsTracePlatform
