#include "KOSILockBytes2.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

HRESULT FromErrno(int iErr) { return KOSMakeHR(0x80070000u | (static_cast<unsigned>(iErr) & 0xFFFFu)); }

class FileLockBytes final : public KOSILockBytes2 {
 public:
  explicit FileLockBytes(std::string iPath) : _path(std::move(iPath)) {}
  ~FileLockBytes() override { Close(0); }

  HRESULT Open(int, int, int, int) override
  {
    if (_fd >= 0) return S_OK;
    _fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    return _fd < 0 ? FromErrno(errno) : S_OK;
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
      if (n == 0) break;
      done += static_cast<std::uint32_t>(n);
    }
    if (oRead) *oRead = done;
    return S_OK;
  }

  HRESULT Close(int) override
  {
    if (_fd < 0) return S_OK;
    const int rc = ::close(_fd);
    _fd = -1;
    return rc == 0 ? S_OK : FromErrno(errno);
  }

 private:
  std::string _path;
  int _fd = -1;
};

}  // namespace

KOSILockBytes2* KOSILockBytes2::CreateOnFile(const std::string& iPath) { return new FileLockBytes(iPath); }
