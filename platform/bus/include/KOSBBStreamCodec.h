#pragma once

#include <cstdint>
#include <vector>

#include "KOSHResult.h"

// The byte encoding of streamed message items, shared by every process on
// the bus. Each item is a tag byte and a little-endian payload:
//   'I' int32 | 'U' uint32 | 'S' uint32 size (zero included), bytes, 0 |
//   'F' uint32 length, bytes | 'V' uint32 length, bytes.
// Reads are checked against the bytes left before anything is copied, and a
// failed read makes every later read fail. One thread at a time.
class KOSBBStreamCodec {
 public:
  void BeginWrite();
  void WriteInt(std::int32_t iValue);
  void WriteUnsigned(std::uint32_t iValue);
  void WriteString(const char* iText);
  void WriteFixedBytes(const void* iBytes, std::uint32_t iLength);
  void WriteVariableBytes(const void* iBytes, std::uint32_t iLength);
  const std::vector<std::uint8_t>& Written() const { return _out; }
  void FreeWritten();

  // Reads from iBuffer, which must outlive the reads.
  void BeginRead(const void* iBuffer, std::uint32_t iLength);
  HRESULT ReadInt(std::int32_t& oValue);
  HRESULT ReadUnsigned(std::uint32_t& oValue);
  HRESULT PeekStringSize(std::uint32_t& oSize);
  // Copies the string whose size PeekStringSize gave last.
  HRESULT ReadString(char* oBuffer);
  HRESULT ReadVariableLength(std::uint32_t& oLength);
  HRESULT ReadFixedBytes(void* oBuffer, std::uint32_t iLength);
  // Bytes not read yet (0 after a failed read).
  std::uint32_t Left() const { return _failed ? 0 : static_cast<std::uint32_t>(_inLength - _pos); }
  // S_OK when every read succeeded and nothing is left; E_FAIL otherwise.
  HRESULT EndRead();

 private:
  HRESULT _Fail();
  bool _Take(std::uint8_t iTag, std::uint32_t iPayload);
  std::uint32_t _U32At(std::size_t iOffset) const;
  void _Put(std::uint8_t iTag, std::uint32_t iValue);

  std::vector<std::uint8_t> _out;
  const std::uint8_t* _in = nullptr;
  std::size_t _inLength = 0;
  std::size_t _pos = 0;
  bool _failed = false;
  std::uint32_t _pendingString = 0;    // size of the string peeked at _pos, 0: none
  std::int64_t _pendingVariable = -1;  // length of the array whose bytes are at _pos, -1: none
};
