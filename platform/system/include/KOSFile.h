#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KOSHResult.h"

// File functions of the system layer. Paths are UTF-8 texts with "/" as
// the separator; path lists separate entries with ":". Failures carry errno
// (KOSSysErrors.h) unless said otherwise. Any thread.

// The temporary directory: "$TMPDIR" when it names a directory, else "/tmp".
// S_OK; a file-layer code when neither exists (oPath empty).
HRESULT KOSGetTempDirectory(std::string& oPath);

// iDirectory and iName joined by one "/" (iName alone when iDirectory is
// empty; no "/" is doubled).
std::string KOSMakePath(const std::string& iDirectory, const std::string& iName);

// Looks iName up in each directory of the ":" list iPathList, in order
// (empty and missing entries are skipped). S_OK with the first match in
// oPath; E_NOT_FOUND; E_INVALIDARG for an empty name.
HRESULT KOSFindPath(const std::string& iName, const std::string& iPathList, std::string& oPath);

// 0 when iPath passes the access test iMode (0 existence, else the R_OK,
// W_OK, X_OK bits), -1 otherwise.
int KOSFileAccess(const std::string& iPath, int iMode);

// Copies the file iSource to iTarget. iFlags 1 replaces an existing target;
// with 0 an existing target is the code for EEXIST. The copy is written
// beside the target and renamed over it, so a reader never sees half.
HRESULT KOSFCopy(const std::string& iSource, const std::string& iTarget, int iFlags = 1);

// Creates iPath and every missing parent (0777 less the umask). S_OK also
// when it exists as a directory; the code for ENOTDIR when something else
// is in the way.
HRESULT KOSMakeDirectoryTree(const std::string& iPath);

// Opens iPath for writing, close-on-exec, and gives a descriptor of this
// layer (never 0, which callers use for "none"; never reused). Modes: "w"
// (create or truncate), "a" (create, append), "a+" (create, append, read).
// E_INVALIDARG for another mode.
HRESULT KOSFOpen(const std::string& iPath, const char* iMode, unsigned int& oDescriptor);
// Writes all iSize bytes; oWritten (when given) gets what was written.
// The code for EBADF for a closed or unknown descriptor.
HRESULT KOSFWrite(unsigned int iDescriptor, const void* iData, std::size_t iSize, std::size_t* oWritten = nullptr);
// Closes the descriptor. The code for EBADF for a closed or unknown one.
HRESULT KOSFClose(unsigned int iDescriptor);

// Creates the directory iPath (its parent must exist) for this user only
// (0700), or accepts one that is already there when it is a real directory
// (not a link) owned by this user with no access for others. S_OK;
// E_ACCESSDENIED when something else is in the way; a file-layer code when
// it cannot be made.
HRESULT KOSMakePrivateDirectory(const std::string& iPath);
