/*
 * Supplies the storage code's file operations through a replaceable KOSStorageFiles object, by
 * default one built on POSIX calls. Both ways of opening go through OpenFlags and yield a plain
 * descriptor, which the other methods take as their handle. Failures come back as negated errno
 * values. Callers fetch the current object through an atomic pointer, which tests can redirect.
 */
#include "KOSStorageFiles.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSSysFile.h"

namespace {

// Must run straight after the failed call, before anything else can change errno. The -EIO
// fallback keeps a failure from coming back as 0, which means success.
int Err() { return errno ? -errno : -EIO; }

class PosixStorageFiles final : public KOSStorageFiles {
 public:
  int Open(const std::string& iPath, bool iWrite, int& oHandle) override
  {
    return OpenFlags(iPath, (iWrite ? O_RDWR : O_RDONLY), oHandle);
  }

  int CreateExclusive(const std::string& iPath, int& oHandle) override
  {
    return OpenFlags(iPath, O_RDWR | O_CREAT | O_EXCL, oHandle);
  }

  int Lock(int iHandle) override
  {
    // The zeroed fields count: l_len 0 extends the lock to the end of the file however far it
    // grows, and OFD locks require l_pid 0. Such a lock belongs to the open file description, so a
    // second open in the same process conflicts too.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int rc;
    do rc = ::fcntl(iHandle, F_OFD_SETLK, &lock);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return 0;
    return errno == EACCES ? -EAGAIN : Err();
  }

  // Compares device and inode, so a file that was replaced under the same name since the open
  // shows as different. A missing path is an answer (false), not an error.
  int IsAt(int iHandle, const std::string& iPath, bool& oSame) override
  {
    struct stat open {}, named {};
    if (::fstat(iHandle, &open) < 0) return Err();
    if (::lstat(iPath.c_str(), &named) < 0) {
      if (errno != ENOENT) return Err();
      oSame = false;
      return 0;
    }
    oSame = open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    return 0;
  }

  std::int64_t ReadAt(int iHandle, std::uint64_t iAt, void* oBuffer, std::size_t iSize) override
  {
    ssize_t n;
    do n = ::pread(iHandle, oBuffer, iSize, static_cast<off_t>(iAt));
    while (n < 0 && errno == EINTR);
    return n < 0 ? Err() : n;
  }

  int WriteAt(int iHandle, std::uint64_t iAt, const void* iBuffer, std::size_t iSize) override
  {
    const char* p = static_cast<const char*>(iBuffer);
    // pwrite may take fewer bytes than asked, so pointer, offset and remaining size advance
    // together until nothing is left.
    while (iSize > 0) {
      const ssize_t n = ::pwrite(iHandle, p, iSize, static_cast<off_t>(iAt));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err();
      }
      p += n;
      iAt += static_cast<std::uint64_t>(n);
      iSize -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  int Size(int iHandle, std::uint64_t& oSize) override
  {
    std::int64_t size = 0;
    const int rc = KOSSysFileSize(iHandle, size);
    oSize = static_cast<std::uint64_t>(size);
    return rc;
  }

  int Sync(int iHandle) override { return KOSSysFileSync(iHandle); }
  int Close(int iHandle) override { return KOSSysFileClose(iHandle); }

  int Rename(const std::string& iFrom, const std::string& iTo, bool iReplace) override
  {
    int rc = KOSSysFileRename(iFrom.c_str(), iTo.c_str(), iReplace);
    if (rc == -EINVAL && !iReplace) {
      // File systems without a no-replace rename: a link cannot replace either.
      rc = KOSSysFileLink(iFrom.c_str(), iTo.c_str());
      if (rc == 0) KOSSysFileRemove(iFrom.c_str());
    }
    return rc;
  }

  int Remove(const std::string& iPath) override { return KOSSysFileRemove(iPath.c_str()); }
  int SyncDirOf(const std::string& iPath) override { return KOSSysFileSyncDirOf(iPath.c_str()); }

 private:
  static int OpenFlags(const std::string& iPath, int iFlags, int& oHandle)
  {
    int fd;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
    // 0600 matters only when O_CREAT makes the file.
    do fd = ::open(iPath.c_str(), iFlags | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    oHandle = fd;
    return fd < 0 ? Err() : 0;
  }
};

PosixStorageFiles sPosix;
std::atomic<KOSStorageFiles*> sFiles{&sPosix};

}  // namespace

KOSStorageFiles& KOSStorageGetFiles() { return *sFiles.load(); }

// Null restores the POSIX object. Only the pointer is stored, so iFiles must outlive its use.
void KOSStorageSetFilesForTest(KOSStorageFiles* iFiles) { sFiles.store(iFiles ? iFiles : &sPosix); }
