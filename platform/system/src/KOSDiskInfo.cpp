/*
 * Answers questions about the file system under a path: free space, whether it is remote, and
 * access by the effective user. The first two return a value planted by a test, if there is one,
 * before they ask the system.
 */
#include "KOSDiskInfo.h"

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct Planted {
  std::mutex mutex;
  std::optional<std::uint64_t> freeBytes;
  std::optional<bool> remote;
};

Planted& ThePlanted()
{
  static Planted sPlanted;
  return sPlanted;
}

// Keeps the low 16 bits of the error number: ENOENT, 2, becomes 0x80070002.
HRESULT FromErrno(int iErr) { return KOSMakeHR(0x80070000u | (static_cast<unsigned>(iErr) & 0xFFFFu)); }

}  // namespace

void KOSPlantDiskInfoForTests(std::optional<std::uint64_t> iFreeBytes, std::optional<bool> iRemote)
{
  std::lock_guard<std::mutex> guard(ThePlanted().mutex);
  ThePlanted().freeBytes = iFreeBytes;
  ThePlanted().remote = iRemote;
}

HRESULT KOSGetFreeDiskSpace(const std::string& iPath, std::uint64_t& oBytes)
{
  oBytes = 0;
  {
    std::lock_guard<std::mutex> guard(ThePlanted().mutex);
    if (ThePlanted().freeBytes) {
      // A planted UINT64_MAX simulates a failing call.
      if (*ThePlanted().freeBytes == UINT64_MAX) return FromErrno(EIO);
      oBytes = *ThePlanted().freeBytes;
      return S_OK;
    }
  }
  struct statvfs st;
  int rc;
  do rc = ::statvfs(iPath.c_str(), &st);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return FromErrno(errno);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. The cast makes the product 64 bits wide.
  oBytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return S_OK;
}

HRESULT KOSIsRemoteFileSystem(const std::string& iPath, bool& oRemote)
{
  oRemote = false;
  {
    std::lock_guard<std::mutex> guard(ThePlanted().mutex);
    if (ThePlanted().remote) {
      oRemote = *ThePlanted().remote;
      return S_OK;
    }
  }
  struct statfs st;
  int rc;
  do rc = ::statfs(iPath.c_str(), &st);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return FromErrno(errno);
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
      oRemote = true;
      break;
    default:
      break;
  }
  return S_OK;
}

int KOSEffectiveAccess(const std::string& iPath, int iMode)
{
  // AT_EACCESS checks the effective user and group ids; without it faccessat would use the real
  // ones.
  return ::faccessat(AT_FDCWD, iPath.c_str(), iMode, AT_EACCESS) == 0 ? 0 : -1;
}
