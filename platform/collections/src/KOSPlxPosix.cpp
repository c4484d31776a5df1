/*
 * Wraps write, read and close so that callers need not handle signal interruptions; WriteAll and
 * CloseFd report errors through FromErrno, while ReadSome leaves errno to its caller.
 */
#include "KOSPlxPosix.h"

#include <cerrno>
#include <unistd.h>

namespace KOSPlxPosix {

HRESULT FromErrno(int iErrno)
{
  switch (iErrno) {
    case ENOENT:
    case ENOTDIR:
      return E_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EROFS:
      return E_ACCESSDENIED;
    case ENOMEM:
      return E_OUTOFMEMORY;
    case EINVAL:
    case ENAMETOOLONG:
      return E_INVALIDARG;
    default:
      return E_FAIL;
  }
}

HRESULT WriteAll(int iFd, const void* iData, std::size_t iCount)
{
  const char* p = static_cast<const char*>(iData);
  while (iCount > 0) {
    const ssize_t n = ::write(iFd, p, iCount);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    // If 4 of 10 bytes were taken, the next pass sends the remaining 6 from here.
    p += n;
    iCount -= static_cast<std::size_t>(n);
  }
  return S_OK;
}

long ReadSome(int iFd, void* oData, std::size_t iCount)
{
  for (;;) {
    const ssize_t n = ::read(iFd, oData, iCount);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

HRESULT CloseFd(int iFd)
{
  // Not retried on EINTR: where the descriptor is already released, a second close could hit one
  // just opened by another thread.
  if (::close(iFd) != 0 && errno != EINTR) return FromErrno(errno);
  return S_OK;
}

}  // namespace KOSPlxPosix
