/*
 * Turns typed items into tagged bytes in one vector and reads them back from a borrowed buffer.
 * Writing appends through _Put; reading moves _pos forward item by item, with _Take checking the
 * tag and the header before an item starts. Strings and variable arrays take two calls, and
 * between them a pending field blocks other reads. A failure lasts until EndRead or BeginRead
 * resets it.
 */
#include "KOSBBStreamCodec.h"

#include <cstring>

namespace {
constexpr std::uint8_t kInt = 'I', kUnsigned = 'U', kString = 'S', kFixed = 'F', kVariable = 'V';
}

void KOSBBStreamCodec::BeginWrite() { _out.clear(); }

// Shifts pick the bytes lowest first, whatever the host's byte order: WriteInt(258) appends 'I',
// 2, 1, 0, 0.
void KOSBBStreamCodec::_Put(std::uint8_t iTag, std::uint32_t iValue)
{
  _out.push_back(iTag);
  for (int i = 0; i < 4; ++i) _out.push_back(static_cast<std::uint8_t>(iValue >> (8 * i)));
}

void KOSBBStreamCodec::WriteInt(std::int32_t iValue) { _Put(kInt, static_cast<std::uint32_t>(iValue)); }

void KOSBBStreamCodec::WriteUnsigned(std::uint32_t iValue) { _Put(kUnsigned, iValue); }

// The size counts the closing zero, so "ab" becomes 'S', 3, 0, 0, 0, 'a', 'b', 0, and a null or
// empty text has size 1.
void KOSBBStreamCodec::WriteString(const char* iText)
{
  const std::size_t length = iText ? std::strlen(iText) : 0;
  _Put(kString, static_cast<std::uint32_t>(length + 1));
  if (length) _out.insert(_out.end(), iText, iText + length);
  _out.push_back(0);
}

// iBytes must hold iLength bytes; it may be null only when iLength is 0.
void KOSBBStreamCodec::WriteFixedBytes(const void* iBytes, std::uint32_t iLength)
{
  _Put(kFixed, iLength);
  if (iLength) _out.insert(_out.end(), static_cast<const std::uint8_t*>(iBytes),
                           static_cast<const std::uint8_t*>(iBytes) + iLength);
}

void KOSBBStreamCodec::WriteVariableBytes(const void* iBytes, std::uint32_t iLength)
{
  _Put(kVariable, iLength);
  if (iLength) _out.insert(_out.end(), static_cast<const std::uint8_t*>(iBytes),
                           static_cast<const std::uint8_t*>(iBytes) + iLength);
}

// Swapping with an empty vector gives the memory back, which the clear() in BeginWrite need not
// do.
void KOSBBStreamCodec::FreeWritten() { std::vector<std::uint8_t>().swap(_out); }

void KOSBBStreamCodec::BeginRead(const void* iBuffer, std::uint32_t iLength)
{
  _in = static_cast<const std::uint8_t*>(iBuffer);
  _inLength = _in ? iLength : 0;
  _pos = 0;
  _failed = false;
  _pendingString = 0;
  _pendingVariable = -1;
}

HRESULT KOSBBStreamCodec::_Fail()
{
  _failed = true;
  _pendingString = 0;
  _pendingVariable = -1;
  return E_FAIL;
}

std::uint32_t KOSBBStreamCodec::_U32At(std::size_t iOffset) const
{
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(_in[iOffset + i]) << (8 * i);
  return value;
}

// True when the next item has tag iTag and a 4-byte value followed by at
// least iPayload bytes; nothing is consumed.
bool KOSBBStreamCodec::_Take(std::uint8_t iTag, std::uint32_t iPayload)
{
  // While a string or an array is half read no new item may start, so calls in the wrong order
  // fail instead of taking payload for a tag.
  if (_failed || _pendingString != 0 || _pendingVariable >= 0) return false;
  const std::size_t left = _inLength - _pos;
  // The test for 5 bytes comes first: it keeps the tag access in range and left - 5 from wrapping.
  return left >= 5 && _in[_pos] == iTag && left - 5 >= iPayload;
}

HRESULT KOSBBStreamCodec::ReadInt(std::int32_t& oValue)
{
  if (!_Take(kInt, 0)) return _Fail();
  oValue = static_cast<std::int32_t>(_U32At(_pos + 1));
  _pos += 5;
  return S_OK;
}

HRESULT KOSBBStreamCodec::ReadUnsigned(std::uint32_t& oValue)
{
  if (!_Take(kUnsigned, 0)) return _Fail();
  oValue = _U32At(_pos + 1);
  _pos += 5;
  return S_OK;
}

HRESULT KOSBBStreamCodec::PeekStringSize(std::uint32_t& oSize)
{
  if (_pendingString != 0) {  // asked twice: the same answer
    oSize = _pendingString;
    return S_OK;
  }
  if (!_Take(kString, 0)) return _Fail();
  const std::uint32_t size = _U32At(_pos + 1);
  if (size == 0 || size > _inLength - _pos - 5) return _Fail();
  const std::uint8_t* text = _in + _pos + 5;
  // One zero, at the end: a text the writer could have written.
  if (text[size - 1] != 0 || std::memchr(text, 0, size - 1) != nullptr) return _Fail();
  _pendingString = size;
  oSize = size;
  return S_OK;
}

HRESULT KOSBBStreamCodec::ReadString(char* oBuffer)
{
  if (_failed) return E_FAIL;
  if (_pendingString == 0 || oBuffer == nullptr) {
    _Fail();
    return E_UNEXPECTED;
  }
  std::memcpy(oBuffer, _in + _pos + 5, _pendingString);
  _pos += 5 + _pendingString;
  _pendingString = 0;
  return S_OK;
}

HRESULT KOSBBStreamCodec::ReadVariableLength(std::uint32_t& oLength)
{
  if (!_Take(kVariable, 0)) return _Fail();
  const std::uint32_t length = _U32At(_pos + 1);
  if (length > _inLength - _pos - 5) return _Fail();
  // Only the header is passed, so _pos rests on the array's bytes: for 3 bytes at the start of the
  // buffer it goes to 5 here and to 8 in ReadFixedBytes. A length of 0 is pending too and still
  // needs its ReadFixedBytes.
  _pos += 5;
  _pendingVariable = length;
  oLength = length;
  return S_OK;
}

HRESULT KOSBBStreamCodec::ReadFixedBytes(void* oBuffer, std::uint32_t iLength)
{
  if (_failed) return E_FAIL;
  if (_pendingVariable >= 0) {  // the bytes of a variable array
    if (static_cast<std::uint32_t>(_pendingVariable) != iLength || (iLength && !oBuffer)) return _Fail();
    if (iLength) std::memcpy(oBuffer, _in + _pos, iLength);
    _pos += iLength;
    _pendingVariable = -1;
    return S_OK;
  }
  if (!_Take(kFixed, 0) || _U32At(_pos + 1) != iLength || _inLength - _pos - 5 < iLength || (iLength && !oBuffer))
    return _Fail();
  if (iLength) std::memcpy(oBuffer, _in + _pos + 5, iLength);
  _pos += 5 + iLength;
  return S_OK;
}

HRESULT KOSBBStreamCodec::EndRead()
{
  // Worked out before the reset below. One byte left over, or a peeked string that was not read,
  // is a failure too.
  const bool whole = !_failed && _pendingString == 0 && _pendingVariable < 0 && _pos == _inLength;
  _in = nullptr;
  _inLength = _pos = 0;
  _pendingString = 0;
  _pendingVariable = -1;
  _failed = false;
  return whole ? S_OK : E_FAIL;
}
