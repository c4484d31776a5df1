/*
 * Implements random-access byte streams over files, with region locks tied to the open file
 * description. A stream is created on a path and opened later, or wrapped around a descriptor that
 * is already open; I/O and locking on a closed stream fail with E_UNEXPECTED. A stream marked in
 * use keeps a shared lock on the whole file, which keeps out anyone who needs the exclusive lock
 * to delete it.
 */
#include "KOSILockBytes2.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The errno goes into the low 16 bits: ENOENT, which is 2 on Linux, becomes 0x80070002.
HRESULT FromErrno(int iErr) { return KOSMakeHR(0x80070000u | (static_cast<unsigned>(iErr) & 0xFFFFu)); }
constexpr HRESULT kLockViolation = KOSMakeHR(0x80030021u);

// An open-file-description lock on [iOffset, iOffset + iLength) (0 = to the end).
int OfdLock(int iFd, short iType, std::uint64_t iOffset, std::uint64_t iLength)
{
  struct flock lock = {};
  lock.l_type = iType;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(iOffset);
  lock.l_len = static_cast<off_t>(iLength);
  int rc;
  // F_OFD_SETLK does not wait; a conflict fails at once. These locks belong to the open
  // description, so two separate opens conflict even within one process.
  do rc = ::fcntl(iFd, F_OFD_SETLK, &lock);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// The shared in-use lock on the whole file; closes iFd on failure. A deleter
// holds the exclusive lock from its check until it has unlinked the file, so
// a file found unlinked once the lock is ours is gone.
HRESULT TakeInUseLock(int iFd)
{
  if (OfdLock(iFd, F_RDLCK, 0, 0) < 0) {
    const int err = errno;
    ::close(iFd);
    // A shared lock is blocked only by an exclusive one, which is read as a deletion in progress,
    // so the file is reported as not found.
    return err == EAGAIN || err == EACCES ? FromErrno(ENOENT) : FromErrno(err);
  }
  struct stat st;
  if (::fstat(iFd, &st) < 0 || st.st_nlink == 0) {
    ::close(iFd);
    return FromErrno(ENOENT);
  }
  return S_OK;
}

class FileLockBytes final : public KOSILockBytes2 {
 public:
  FileLockBytes(std::string iPath, bool iInUse) : _path(std::move(iPath)), _inUse(iInUse) {}
  FileLockBytes(int iFd, std::string iPath, int iMode, bool iInUse)
      : _path(std::move(iPath)), _fd(iFd), _writable((iMode & kAccessMask) != 0), _inUse(iInUse)
  {
  }
  ~FileLockBytes() override { Close(0); }

  HRESULT Open(int iMode, int iShare, int, int) override
  {
    // Opening an open stream changes nothing, even if another mode is asked for.
    if (_fd >= 0) return S_OK;
    const int access = iMode & kAccessMask;
    if (access == 3) return E_INVALIDARG;
    // Write access also opens for reading, because a shared lock needs a readable descriptor.
    int flags = O_CLOEXEC | O_NOFOLLOW | (access != 0 ? O_RDWR : O_RDONLY);
    // The create flag is honoured in either argument, but only together with write access.
    if (access != 0 && ((iMode | iShare) & kCreate)) flags |= O_CREAT;
    int fd;
    do fd = ::open(_path.c_str(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return FromErrno(errno);
    if ((iMode & kHold) && OfdLock(fd, access != 0 ? F_WRLCK : F_RDLCK, 0, 0) < 0) {
      const int err = errno;
      ::close(fd);
      // A lock conflict may come back as EACCES or EAGAIN; callers see just the latter.
      return FromErrno(err == EACCES ? EAGAIN : err);
    }
    // With kHold the file is already locked. Taking the shared lock on the same description would
    // turn an exclusive one into a shared one.
    if (_inUse && !(iMode & kHold)) {
      const HRESULT hr = TakeInUseLock(fd);
      // TakeInUseLock has already closed fd here.
      if (FAILED(hr)) return hr;
    }
    // The members are set only after the locks are held, so a failed open leaves the stream
    // closed.
    _fd = fd;
    _writable = access != 0;
    return S_OK;
  }

  HRESULT ReadAt(std::uint64_t iOffset, void* oBuffer, std::uint32_t iSize, std::uint32_t* oRead) override
  {
    if (oRead) *oRead = 0;
    if (_fd < 0) return E_UNEXPECTED;
    std::uint32_t done = 0;
    while (done < iSize) {
      const ssize_t n = ::pread(_fd, static_cast<char*>(oBuffer) + done, iSize - done,
                                static_cast<off_t>(iOffset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      // Reaching the end of the file is a success with a short count: reading 4 bytes at offset 8
      // of a 10-byte file sets oRead to 2.
      if (n == 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    if (oRead) *oRead = done;
    return S_OK;
  }

  HRESULT WriteAt(std::uint64_t iOffset, const void* iBuffer, std::uint32_t iSize, std::uint32_t* oWritten) override
  {
    if (oWritten) *oWritten = 0;
    if (_fd < 0) return E_UNEXPECTED;
    if (!_writable) return E_ACCESSDENIED;
    std::uint32_t done = 0;
    while (done < iSize) {
      const ssize_t n = ::pwrite(_fd, static_cast<const char*>(iBuffer) + done, iSize - done,
                                 static_cast<off_t>(iOffset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        // A failed write still reports the bytes already stored, whereas a failed read leaves its
        // count at 0.
        if (oWritten) *oWritten = done;
        return FromErrno(errno);
      }
      done += static_cast<std::uint32_t>(n);
    }
    if (oWritten) *oWritten = done;
    return S_OK;
  }

  HRESULT Flush() override
  {
    if (_fd < 0) return E_UNEXPECTED;
    return ::fsync(_fd) == 0 ? S_OK : FromErrno(errno);
  }

  HRESULT SetSize(std::uint64_t iSize) override
  {
    if (_fd < 0) return E_UNEXPECTED;
    if (!_writable) return E_ACCESSDENIED;
    int rc;
    do rc = ::ftruncate(_fd, static_cast<off_t>(iSize));
    while (rc < 0 && errno == EINTR);
    return rc == 0 ? S_OK : FromErrno(errno);
  }

  HRESULT LockRegion(std::uint64_t iOffset, std::uint64_t iLength, int iType) override
  {
    if (_fd < 0) return E_UNEXPECTED;
    // fcntl takes a length of 0 as "to the end of the file", so an empty region is refused before
    // it could lock far more.
    if (iLength == 0) return E_INVALIDARG;
    if (iType == 1 && !_writable) return E_ACCESSDENIED;
    if (OfdLock(_fd, iType == 1 ? F_WRLCK : F_RDLCK, iOffset, iLength) == 0) return S_OK;
    return errno == EAGAIN || errno == EACCES ? kLockViolation : FromErrno(errno);
  }

  HRESULT UnlockRegion(std::uint64_t iOffset, std::uint64_t iLength, int) override
  {
    if (_fd < 0) return E_UNEXPECTED;
    if (iLength == 0) return E_INVALIDARG;
    // The in-use lock covers the whole file; put it back over the range.
    const short back = _inUse ? F_RDLCK : F_UNLCK;
    return OfdLock(_fd, back, iOffset, iLength) == 0 ? S_OK : FromErrno(errno);
  }

  HRESULT Stat(KOSLockBytesStat& oStat) override
  {
    oStat = {};
    if (_fd < 0) return E_UNEXPECTED;
    struct stat st;
    if (::fstat(_fd, &st) < 0) return FromErrno(errno);
    oStat.size = static_cast<std::uint64_t>(st.st_size);
    oStat.modificationTime = st.st_mtime;
    oStat.device = static_cast<std::uint64_t>(st.st_dev);
    oStat.inode = static_cast<std::uint64_t>(st.st_ino);
    return S_OK;
  }

  HRESULT Close(int) override
  {
    if (_fd < 0) return S_OK;
    const int rc = ::close(_fd);  // drops the locks of this description
    // Cleared whether or not close succeeded, so the destructor does not close the same number
    // again.
    _fd = -1;
    return rc == 0 ? S_OK : FromErrno(errno);
  }

  HRESULT Purge() override { return S_OK; }

 private:
  std::string _path;
  int _fd = -1;
  bool _writable = false;
  bool _inUse = false;
};

}  // namespace

HRESULT KOSILockBytes2::QueryInterface(const KOSIID& iIID, void** oInterface)
{
  if (!oInterface) return E_INVALIDARG;
  *oInterface = nullptr;
  if (!(iIID == IID_KOSILockBytes2) && !(iIID == IID_KOSIUnknownRoot)) return E_NOINTERFACE;
  // The returned pointer carries its own reference, which the caller must release.
  AddRef();
  *oInterface = this;
  return S_OK;
}

KOSILockBytes2* KOSILockBytes2::CreateOnFile(const std::string& iPath, bool iInUse)
{
  return new FileLockBytes(iPath, iInUse);
}

HRESULT KOSILockBytes2::OpenOnDescriptor(int iFd, const std::string& iPath, int iMode, bool iInUse,
                                         KOSILockBytes2*& oStream)
{
  oStream = nullptr;
  if (iFd < 0) return E_INVALIDARG;
  if (iInUse) {
    // On failure iFd has been closed, so the caller must not close it again. On success the new
    // stream owns it.
    const HRESULT hr = TakeInUseLock(iFd);
    if (FAILED(hr)) return hr;
  }
  oStream = new FileLockBytes(iFd, iPath, iMode, iInUse);
  return S_OK;
}

// The file is not opened here, so a missing file shows only when the stream's Open is called.
HRESULT KOSCreateFileILockBytes2(const std::string& iPath, KOSILockBytes2** oLockBytes)
{
  if (!oLockBytes) return E_INVALIDARG;
  *oLockBytes = nullptr;
  if (iPath.empty()) return E_INVALIDARG;
  *oLockBytes = KOSILockBytes2::CreateOnFile(iPath);
  return S_OK;
}
