#pragma once

// System-call helpers shared by the file streams and readers of this library.

#include <cstddef>
#include <string>

#include "KOSHResult.h"

namespace KOSPlxPosix {

// The code for an errno value: E_NOT_FOUND for a missing file or directory,
// E_ACCESSDENIED for a refused access or a symbolic link met with O_NOFOLLOW,
// E_OUTOFMEMORY, E_INVALIDARG, otherwise E_FAIL.
HRESULT FromErrno(int iErrno);

// write() of every byte, retrying on EINTR and short writes: S_OK or a code.
HRESULT WriteAll(int iFd, const void* iData, std::size_t iCount);

// read() retrying on EINTR: bytes read, 0 at the end, or -1 with errno set.
long ReadSome(int iFd, void* oData, std::size_t iCount);

// close() that reports the error of a failed close (EINTR counts as closed).
HRESULT CloseFd(int iFd);

}  // namespace KOSPlxPosix
