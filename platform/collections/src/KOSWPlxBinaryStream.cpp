#include "KOSWPlxBinaryStream.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSPlxPosix.h"

namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;

// A stream over one file descriptor. For an atomic replace it writes a
// temporary sibling and renames it over the target at a good Close. A readable
// stream reads ahead into a buffer; the descriptor's offset is then ahead of
// the stream's position by the unread bytes of the buffer.
class KOSPlxFileBinaryStream final : public KOSIPlxBinaryStream {
 public:
  KOSPlxFileBinaryStream(int iFd, bool iReadable, bool iWritable, std::string iTempPath, std::string iTargetPath)
      : _fd(iFd), _readable(iReadable), _writable(iWritable), _tempPath(std::move(iTempPath)),
        _targetPath(std::move(iTargetPath))
  {
  }

  unsigned long AddRef() override { return _refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  unsigned long Release() override
  {
    const unsigned long left = _refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  std::int64_t Read(void* oBuffer, std::int64_t iCount) override
  {
    if (_fd < 0) return E_UNEXPECTED;
    if (iCount < 0 || (iCount > 0 && !oBuffer)) return E_INVALIDARG;
    if (!_readable) return E_ACCESSDENIED;
    auto* out = static_cast<char*>(oBuffer);
    std::size_t want = static_cast<std::size_t>(iCount);
    std::size_t done = TakeBuffered(out, want);
    if (want == 0 || done > 0) return static_cast<std::int64_t>(done);
    if (want >= kBufferSize) {  // large reads bypass the buffer
      const long n = KOSPlxPosix::ReadSome(_fd, out, want);
      return n < 0 ? KOSPlxPosix::FromErrno(errno) : n;
    }
    if (!_buffer) _buffer = std::make_unique<char[]>(kBufferSize);
    const long n = KOSPlxPosix::ReadSome(_fd, _buffer.get(), kBufferSize);
    if (n < 0) return KOSPlxPosix::FromErrno(errno);
    _bufferBegin = 0;
    _bufferEnd = static_cast<std::size_t>(n);
    return static_cast<std::int64_t>(TakeBuffered(out, want));
  }

  HRESULT Write(const void* iBuffer, std::int64_t iCount) override
  {
    if (_fd < 0) return E_UNEXPECTED;
    if (iCount < 0 || (iCount > 0 && !iBuffer)) return E_INVALIDARG;
    if (!_writable) return E_ACCESSDENIED;
    HRESULT hr = DropBuffer();
    if (SUCCEEDED(hr)) hr = KOSPlxPosix::WriteAll(_fd, iBuffer, static_cast<std::size_t>(iCount));
    if (FAILED(hr)) _failed = true;
    return hr;
  }

  HRESULT Sync() override
  {
    if (_fd < 0) return E_UNEXPECTED;
    if (::fsync(_fd) != 0) {
      _failed = true;
      return KOSPlxPosix::FromErrno(errno);
    }
    return S_OK;
  }

  HRESULT Close() override
  {
    if (_fd < 0) return S_OK;
    const int fd = _fd;
    _fd = -1;
    if (_tempPath.empty()) return KOSPlxPosix::CloseFd(fd);

    // Atomic replace: the new content must be on disk before the rename makes
    // it visible, and the rename itself is durable only once the directory is.
    HRESULT hr = _failed ? E_FAIL : S_OK;
    if (SUCCEEDED(hr) && ::fsync(fd) != 0) hr = KOSPlxPosix::FromErrno(errno);
    const HRESULT closed = KOSPlxPosix::CloseFd(fd);
    if (SUCCEEDED(hr)) hr = closed;
    if (SUCCEEDED(hr) && ::rename(_tempPath.c_str(), _targetPath.c_str()) != 0) hr = KOSPlxPosix::FromErrno(errno);
    if (FAILED(hr)) {
      ::unlink(_tempPath.c_str());
      return hr;
    }
    return SyncDirectory();
  }

  HRESULT GetSize(std::int64_t& oSize) override
  {
    oSize = 0;
    if (_fd < 0) return E_UNEXPECTED;
    struct stat st;
    if (::fstat(_fd, &st) != 0) return KOSPlxPosix::FromErrno(errno);
    oSize = st.st_size;
    return S_OK;
  }

  HRESULT Truncate(std::int64_t iSize)
  {
    if (_fd < 0) return E_UNEXPECTED;
    if (iSize < 0) return E_INVALIDARG;
    if (!_writable) return E_ACCESSDENIED;
    HRESULT hr = DropBuffer();
    if (SUCCEEDED(hr) && ::ftruncate(_fd, iSize) != 0) hr = KOSPlxPosix::FromErrno(errno);
    if (FAILED(hr)) _failed = true;
    return hr;
  }

  HRESULT GetPosition(std::int64_t& oPosition) override
  {
    oPosition = 0;
    if (_fd < 0) return E_UNEXPECTED;
    const off_t at = ::lseek(_fd, 0, SEEK_CUR);
    if (at < 0) return KOSPlxPosix::FromErrno(errno);
    oPosition = at - static_cast<off_t>(_bufferEnd - _bufferBegin);
    return S_OK;
  }

  HRESULT SetPosition(std::int64_t iPosition) override
  {
    if (_fd < 0) return E_UNEXPECTED;
    if (iPosition < 0) return E_INVALIDARG;
    _bufferBegin = _bufferEnd = 0;
    if (::lseek(_fd, iPosition, SEEK_SET) < 0) return KOSPlxPosix::FromErrno(errno);
    return S_OK;
  }

 private:
  ~KOSPlxFileBinaryStream() override
  {
    if (_fd < 0) return;
    ::close(_fd);
    if (!_tempPath.empty()) ::unlink(_tempPath.c_str());  // released without Close: keep the old content
  }

  HRESULT SyncDirectory() const
  {
    const std::size_t slash = _targetPath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : _targetPath.substr(0, slash);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return KOSPlxPosix::FromErrno(errno);
    HRESULT hr = S_OK;
    if (::fsync(dfd) != 0) hr = KOSPlxPosix::FromErrno(errno);
    ::close(dfd);
    return hr;
  }

  static constexpr std::size_t kBufferSize = 8192;

  std::size_t TakeBuffered(char* oOut, std::size_t iWant)
  {
    const std::size_t n = std::min(iWant, _bufferEnd - _bufferBegin);
    if (n) std::memcpy(oOut, _buffer.get() + _bufferBegin, n);
    _bufferBegin += n;
    return n;
  }

  // Moves the descriptor back to the stream's position before a write.
  HRESULT DropBuffer()
  {
    const std::size_t unread = _bufferEnd - _bufferBegin;
    _bufferBegin = _bufferEnd = 0;
    if (unread && ::lseek(_fd, -static_cast<off_t>(unread), SEEK_CUR) < 0) return KOSPlxPosix::FromErrno(errno);
    return S_OK;
  }

  std::atomic<unsigned long> _refs{1};
  int _fd;                  // -1 once closed
  const bool _readable;
  const bool _writable;
  std::unique_ptr<char[]> _buffer;  // read-ahead, made at the first small read
  std::size_t _bufferBegin = 0;     // next unread byte of _buffer
  std::size_t _bufferEnd = 0;       // end of the bytes read into _buffer
  bool _failed = false;     // a write or sync failed: an atomic replace must not commit
  std::string _tempPath;    // temporary sibling of an atomic replace, else empty
  std::string _targetPath;  // the file that an atomic replace renames onto
};

std::string RandomSuffix()
{
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto seed = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    std::memcpy(bytes, &seed, sizeof bytes);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

HRESULT KOSWPlxBinaryStream::CreateFileStream(const KOSUnicodeString& iPath, const char* iMode,
                                              KOSIPlxBinaryStream*& oStream)
{
  oStream = nullptr;
  if (!iMode || iPath.IsEmpty()) return E_INVALIDARG;
  static const struct {
    const char* text;
    int flags;
    bool readable, writable;
  } kModes[] = {
      {"rb", O_RDONLY, true, false},
      {"wb", O_WRONLY | O_CREAT | O_TRUNC, false, true},
      {"ab", O_WRONLY | O_CREAT | O_APPEND, false, true},
      {"a+b", O_RDWR | O_CREAT | O_APPEND, true, true},
      {"r+b", O_RDWR, true, true},
  };
  const auto* mode = std::find_if(std::begin(kModes), std::end(kModes),
                                  [&](const auto& m) { return std::strcmp(iMode, m.text) == 0; });
  if (mode == std::end(kModes)) return E_INVALIDARG;
  const std::string path = iPath.ConvertToUTF8();
  int fd;
  do {
    fd = ::open(path.c_str(), mode->flags | kOpenFlags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return KOSPlxPosix::FromErrno(errno);
  oStream = new KOSPlxFileBinaryStream(fd, mode->readable, mode->writable, std::string(), std::string());
  return S_OK;
}

HRESULT KOSWPlxBinaryStream::SetFileStreamSize(KOSIPlxBinaryStream* iStream, std::int64_t iSize)
{
  auto* file = dynamic_cast<KOSPlxFileBinaryStream*>(iStream);
  return file ? file->Truncate(iSize) : E_INVALIDARG;
}

HRESULT KOSWPlxBinaryStream::CreateAtomicFileStream(const KOSUnicodeString& iPath, KOSIPlxBinaryStream*& oStream)
{
  oStream = nullptr;
  if (iPath.IsEmpty()) return E_INVALIDARG;
  const std::string target = iPath.ConvertToUTF8();
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return E_INVALIDARG;

  // A directory or a symbolic link at the target would be replaced by the
  // rename without ever being opened; refuse them as an open would.
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return S_ISLNK(st.st_mode) ? E_ACCESSDENIED : E_INVALIDARG;

  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = dir + "." + name + ".tmp" + RandomSuffix();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0666);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) continue;
      return KOSPlxPosix::FromErrno(errno);
    }
    oStream = new KOSPlxFileBinaryStream(fd, false, true, std::move(temp), target);
    return S_OK;
  }
  return E_FAIL;
}

