#include "KOSILockBytes2.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Codes keep the Windows form 0x8007xxxx with the errno in the low bits.
HRESULT FromErrno(int iErr) { return KOSMakeHR(0x80070000u | (static_cast<unsigned>(iErr) & 0xFFFFu)); }
HRESULT LastError() { return FromErrno(errno); }

class FileLockBytes final : public KOSILockBytes2 {
 public:
  explicit FileLockBytes(std::string iPath) : _path(std::move(iPath)) {}
  ~FileLockBytes() override { Close(0); }

  HRESULT Open(int iMode, int iShare, int, int) override
  {
    if (_fd >= 0) return S_OK;
    int flags = O_CLOEXEC | O_NOFOLLOW;
    const int access = iMode & kAccessMask;
    flags |= access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    if ((iMode | iShare) & kCreate) flags |= O_CREAT;
    int fd;
    do fd = ::open(_path.c_str(), flags, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    if (iMode & kHold) {
      struct flock hold{};
      hold.l_type = access == 0 ? F_RDLCK : F_WRLCK;
      hold.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows
      if (::fcntl(fd, F_OFD_SETLK, &hold) != 0) {
        const HRESULT hr = errno == EACCES ? FromErrno(EAGAIN) : LastError();
        ::close(fd);
        return hr;
      }
    }
    _fd = fd;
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
        return LastError();
      }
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
    std::uint32_t done = 0;
    while (done < iSize) {
      const ssize_t n = ::pwrite(_fd, static_cast<const char*>(iBuffer) + done, iSize - done,
                                 static_cast<off_t>(iOffset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      if (n == 0) return FromErrno(EIO);
      done += static_cast<std::uint32_t>(n);
      if (oWritten) *oWritten = done;
    }
    return S_OK;
  }

  HRESULT Stat(std::uint64_t& oSize) override
  {
    oSize = 0;
    if (_fd < 0) return E_UNEXPECTED;
    struct stat st;
    if (::fstat(_fd, &st) != 0) return LastError();
    oSize = static_cast<std::uint64_t>(st.st_size);
    return S_OK;
  }

  HRESULT SetSize(std::uint64_t iSize) override
  {
    if (_fd < 0) return E_UNEXPECTED;
    int rc;
    do rc = ::ftruncate(_fd, static_cast<off_t>(iSize));
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? S_OK : LastError();
  }

  HRESULT Flush() override
  {
    if (_fd < 0) return E_UNEXPECTED;
    int rc;
    do rc = ::fdatasync(_fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? S_OK : LastError();
  }

  HRESULT Close(int) override
  {
    if (_fd < 0) return S_OK;
    const int rc = ::close(_fd);  // ends the hold with the descriptor
    _fd = -1;
    return rc == 0 ? S_OK : LastError();
  }

 private:
  std::string _path;
  int _fd = -1;
};

}  // namespace

KOSILockBytes2* KOSILockBytes2::CreateOnFile(const std::string& iPath) { return new FileLockBytes(iPath); }

HRESULT KOSCreateFileILockBytes2(const std::string& iPath, KOSILockBytes2** oLockBytes)
{
  if (oLockBytes == nullptr) return E_INVALIDARG;
  *oLockBytes = nullptr;
  if (iPath.empty()) return E_INVALIDARG;
  *oLockBytes = new FileLockBytes(iPath);
  return S_OK;
}
