/*
 * Reads a file through a descriptor, either line by line or all the rest at once. _buffer holds
 * bytes read ahead and _next is the index of the first one not yet handed out; ReadLine refills
 * through _Fill, while ReadAll first takes over what is left in the buffer and then reads
 * directly. Both need a successful Open and otherwise return E_UNEXPECTED.
 */
#include "KOSPlxTextFileReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KOSPlxPosix.h"

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

HRESULT KOSPlxTextFileReader::Open(const KOSUnicodeString& iPath)
{
  Close();
  if (iPath.IsEmpty()) return _openResult = E_INVALIDARG;
  const std::string path = iPath.ConvertToUTF8();
  do {
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (_fd < 0 && errno == EINTR);
  if (_fd < 0) return _openResult = KOSPlxPosix::FromErrno(errno);
  return _openResult = S_OK;
}

void KOSPlxTextFileReader::Close()
{
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  _openResult = E_UNEXPECTED;
  _buffer.clear();
  _next = 0;
}

// Returns the number of bytes added, 0 at the end of the file, or a negative HRESULT. Unread bytes
// move to the front and _next becomes 0, so indexes taken before the call no longer hold.
long KOSPlxTextFileReader::_Fill()
{
  _buffer.erase(0, _next);
  _next = 0;
  const std::size_t had = _buffer.size();
  _buffer.resize(had + kChunk);
  const long n = KOSPlxPosix::ReadSome(_fd, _buffer.data() + had, kChunk);
  _buffer.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
  if (n < 0) return KOSPlxPosix::FromErrno(errno);
  return n;
}

HRESULT KOSPlxTextFileReader::ReadLine(KOSPlxUTF8String& oLine)
{
  oLine = KOSPlxUTF8String();
  if (_fd < 0) return E_UNEXPECTED;
  std::size_t searchFrom = _next;
  for (;;) {
    const std::size_t lf = _buffer.find('\n', searchFrom);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      // For "ab\r\n" at _next 0, lf is 3 and end drops to 2, giving "ab" and _next 4. The test
      // against _next keeps an empty line from looking at the byte before it.
      if (end > _next && _buffer[end - 1] == '\r') --end;
      oLine.str().assign(_buffer, _next, end - _next);
      _next = lf + 1;
      return S_OK;
    }
    // With 10 unread bytes and no line feed, the search resumes at index 10 after the refill
    // instead of rescanning them.
    const std::size_t scanned = _buffer.size() - _next;  // offset from _next already searched
    const long n = _Fill();
    if (n < 0) return static_cast<HRESULT>(n);
    if (n == 0) {
      // A last line without a line feed is still returned with S_OK; S_FALSE comes once nothing is
      // left.
      if (_buffer.size() == _next) return S_FALSE;
      oLine.str().assign(_buffer, _next, std::string::npos);
      _next = _buffer.size();
      return S_OK;
    }
    searchFrom = _next + scanned;
  }
}

HRESULT KOSPlxTextFileReader::ReadAll(KOSPlxUTF8String& oText)
{
  oText = KOSPlxUTF8String();
  if (_fd < 0) return E_UNEXPECTED;
  std::string& out = oText.str();
  out.assign(_buffer, _next, std::string::npos);
  _buffer.clear();
  _next = 0;
  struct stat st;
  // The size only serves to reserve memory; the loop below reads until the end whatever fstat
  // reports.
  if (::fstat(_fd, &st) == 0 && st.st_size > 0) {
    const off_t at = ::lseek(_fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at) out.reserve(out.size() + static_cast<std::size_t>(st.st_size - at));
  }
  for (;;) {
    const std::size_t had = out.size();
    out.resize(had + kChunk);
    const long n = KOSPlxPosix::ReadSome(_fd, out.data() + had, kChunk);
    out.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) {
      const HRESULT hr = KOSPlxPosix::FromErrno(errno);
      oText = KOSPlxUTF8String();
      return hr;
    }
    if (n == 0) return S_OK;
  }
}
