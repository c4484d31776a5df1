/*
 * Buffers the bytes of one open file and encodes integers, identifiers, byte strings and texts on
 * top of that buffer. Readers pull through bufferedRead, which refills from the virtual read;
 * writers push through bufferedWrite, which spills to the virtual write. Both share _buffer, _pos
 * and _limit, so init must set these for the mode before the first transfer. Byte strings and
 * texts carry an integer length in front, and -1 stands for null.
 */
#include "tagdbFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "KOSEnv.h"

namespace Tagdb {

bool tagdbForceSwap()
{
  // Integers are stored in host byte order unless this is set, so a file must be read with the
  // setting it was written with: on a little-endian host 1 is stored as 01 00 00 00, swapped as 00
  // 00 00 01.
  static const bool swap = KOSGetEnv("tagdbForceSwap") != nullptr;
  return swap;
}

Status tagdbFile::init(FileMode iMode)
{
  _mode = iMode;
  _swap = tagdbForceSwap() ? True : False;
  _pos = 0;
  // Reading starts with an empty buffer, so the first bufferedRead calls read; writing starts with
  // the whole buffer free.
  _limit = iMode == WriteMode ? BufferSize : 0;
  return Ok;
}

void tagdbFile::announce(const std::string& iPath, int iValue)
{
  if (_callback) (*_callback)(KOSUnicodeString(iPath), iValue);
}

Status tagdbFile::open(const std::string& iPath, FileMode iMode)
{
  announce(iPath, iMode);
  return fileOpen(iPath, iMode);
}

Status tagdbFile::remove(const std::string& iPath)
{
  announce(iPath, RemoveMode);
  return fileRemove(iPath);
}

Status tagdbFile::sync()
{
  // Bytes still in _buffer would otherwise miss the sync.
  if (flush() != Ok) return Failure;
  return fileSync();
}

std::int64_t tagdbFile::bytesLeft() const
{
  if (_fileSize < 0) return -1;
  // Bytes delivered but still buffered count as left: size 100, all 100 delivered and _pos 4 give
  // 100 - (100 - 96) = 96.
  return _fileSize - (_delivered - (_limit - _pos));
}

Status tagdbFile::flush()
{
  if (_mode == WriteMode && _pos > 0) {
    const int n = _pos;
    // Reset before the write, so a failed write is not repeated by a later flush; its bytes are
    // dropped.
    _pos = 0;
    return write(_buffer, n);
  }
  return Ok;
}

Status tagdbFile::bufferedWrite(const void* buf, int n, Boolean swap)
{
  unsigned char local[8];
  const unsigned char* src = static_cast<const unsigned char*>(buf);
  if (swap && n <= 8) {
    for (int i = 0; i < n; ++i) local[i] = src[n - 1 - i];
    src = local;
  }
  while (n > 0) {
    // A full buffer is written only when more bytes arrive; the last part waits for flush.
    if (_pos >= _limit && _mode == WriteMode && _pos > 0) {
      _pos = 0;
      if (write(_buffer, _limit) != Ok) return Failure;
    }
    const int room = std::min(_limit - _pos, n);
    std::memcpy(_buffer + _pos, src, static_cast<size_t>(room));
    _pos += room;
    src += room;
    n -= room;
  }
  return Ok;
}

Status tagdbFile::bufferedRead(void* buf, int n, Boolean swap)
{
  unsigned char* dst = static_cast<unsigned char*>(buf);
  const int total = n;
  while (n > 0) {
    if (_pos >= _limit) {
      int got = 0;
      if (read(_buffer, BufferSize, got) != Ok || got <= 0) return Failure;
      _delivered += got;
      _limit = got;
      _pos = 0;
    }
    const int avail = std::min(_limit - _pos, n);
    std::memcpy(dst, _buffer + _pos, static_cast<size_t>(avail));
    _pos += avail;
    dst += avail;
    n -= avail;
  }
  // Reversed only once complete, since a value may straddle two refills.
  if (swap && total >= 2) std::reverse(static_cast<unsigned char*>(buf), static_cast<unsigned char*>(buf) + total);
  return Ok;
}

Status tagdbFile::readInteger(int& oValue)
{
  std::int32_t v;
  if (bufferedRead(&v, 4, _swap) != Ok) return Failure;
  oValue = v;
  return Ok;
}

Status tagdbFile::readtagdbId(std::int64_t& oValue)
{
  return bufferedRead(&oValue, 8, _swap);
}

Status tagdbFile::writeInteger(int iValue)
{
  const std::int32_t v = iValue;
  return bufferedWrite(&v, 4, _swap);
}

Status tagdbFile::writetagdbId(std::int64_t iValue) { return bufferedWrite(&iValue, 8, _swap); }

Status tagdbFile::readBytes(const void*& oData, int& oLength)
{
  oData = nullptr;
  oLength = 0;
  int length;
  if (readInteger(length) != Ok) return Failure;
  if (length < 0) return Ok;
  const std::int64_t left = bytesLeft();
  if (left >= 0 && length > left) return Failure;  // a corrupt length allocates nothing
  // One byte for length 0 keeps an empty byte string non-null, distinct from the null of length
  // -1.
  void* data = std::malloc(length > 0 ? static_cast<size_t>(length) : 1);
  if (!data) return Failure;
  if (bufferedRead(data, length, False) != Ok) {
    std::free(data);
    return Failure;
  }
  oData = data;
  oLength = length;
  return Ok;
}

Status tagdbFile::readString(const char*& oText)
{
  oText = nullptr;
  int length;
  if (readInteger(length) != Ok) return Failure;
  if (length < 0) return Ok;
  const std::int64_t left = bytesLeft();
  // The length counts the zero byte, so a text needs at least one byte.
  if (length == 0 || (left >= 0 && length > left)) return Failure;
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
  if (!text) return Failure;
  // Its only zero byte ends it, so the text reads back exactly as written.
  if (bufferedRead(text, length, False) != Ok || std::memchr(text, 0, static_cast<size_t>(length)) != text + length - 1) {
    std::free(text);
    return Failure;
  }
  oText = text;
  return Ok;
}

Status tagdbFile::writeBytes(const void* iData, int iLength)
{
  if (!iData) return writeInteger(-1);
  if (writeInteger(iLength) != Ok) return Failure;
  return bufferedWrite(iData, iLength, False);
}

Status tagdbFile::writeString(const char* iText)
{
  if (!iText) return writeInteger(-1);
  // The zero byte is counted, so "abc" is stored as length 4 and four bytes.
  const int length = static_cast<int>(std::strlen(iText)) + 1;
  if (writeInteger(length) != Ok) return Failure;
  return bufferedWrite(iText, length, False);
}

}  // namespace Tagdb
