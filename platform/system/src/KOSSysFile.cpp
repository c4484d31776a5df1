/*
 * Wraps the POSIX file calls so that a failure comes back as a negative errno value and success as
 * 0, or as a byte count from a read. Open, read, write and fsync calls cut short by a signal are
 * repeated here, so callers need no EINTR handling for them. A descriptor handed out by the open
 * function belongs to the caller until it is closed.
 */
#include "KOSSysFile.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A failure that left errno at 0 becomes -EIO, because 0 would read as success.
int Err() { return errno ? -errno : -EIO; }

}  // namespace

int KOSSysFileOpen(const char* iPath, KOSSysFileMode iMode, int& oFd)
{
  // O_NOFOLLOW refuses a symbolic link only as the last path component; links in the directories
  // above it are still followed.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  switch (iMode) {
    case KOSSysFileMode::Read: flags |= O_RDONLY; break;
    case KOSSysFileMode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case KOSSysFileMode::CreateExclusive: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    case KOSSysFileMode::PrivateWriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
  }
  const mode_t perms = iMode == KOSSysFileMode::PrivateWriteTruncate ? 0600 : 0666;
  int fd;
  do fd = ::open(iPath, flags, perms);
  while (fd < 0 && errno == EINTR);
  oFd = fd;
  return fd < 0 ? Err() : 0;
}

std::int64_t KOSSysFileRead(int iFd, void* oBuf, std::size_t iSize)
{
  ssize_t n;
  do n = ::read(iFd, oBuf, iSize);
  while (n < 0 && errno == EINTR);
  return n < 0 ? Err() : n;
}

int KOSSysFileWrite(int iFd, const void* iBuf, std::size_t iSize)
{
  const char* p = static_cast<const char*>(iBuf);
  // One write may take only part of the data: with 10 bytes given and 4 taken, the next turn
  // starts 4 further on with 6 left.
  while (iSize > 0) {
    const ssize_t n = ::write(iFd, p, iSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err();
    }
    p += n;
    iSize -= static_cast<std::size_t>(n);
  }
  return 0;
}

int KOSSysFileSync(int iFd)
{
  int rc;
  do rc = ::fsync(iFd);
  while (rc < 0 && errno == EINTR);
  return rc < 0 ? Err() : 0;
}

int KOSSysFileSize(int iFd, std::int64_t& oSize)
{
  struct stat st;
  if (::fstat(iFd, &st) < 0) return Err();
  oSize = st.st_size;
  return 0;
}

// Linux frees the descriptor even when close reports EINTR, so a retry could close a number that
// another thread has just received.
int KOSSysFileClose(int iFd) { return ::close(iFd) < 0 && errno != EINTR ? Err() : 0; }

int KOSSysFileRename(const char* iFrom, const char* iTo, bool iReplace)
{
  const int rc = ::renameat2(AT_FDCWD, iFrom, AT_FDCWD, iTo, iReplace ? 0u : RENAME_NOREPLACE);
  return rc < 0 ? Err() : 0;
}

int KOSSysFileLink(const char* iFrom, const char* iTo) { return ::link(iFrom, iTo) < 0 ? Err() : 0; }

int KOSSysFileRemove(const char* iPath) { return ::unlink(iPath) < 0 ? Err() : 0; }

int KOSSysFileSyncPath(const char* iPath)
{
  int fd;
  const int rc = KOSSysFileOpen(iPath, KOSSysFileMode::Read, fd);
  if (rc < 0) return rc;
  const int sync = KOSSysFileSync(fd);
  ::close(fd);
  return sync;
}

int KOSSysFileSyncDirOf(const char* iPath)
{
  std::string dir(iPath);
  const std::size_t slash = dir.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err();
  const int rc = KOSSysFileSync(fd);
  ::close(fd);
  return rc;
}
