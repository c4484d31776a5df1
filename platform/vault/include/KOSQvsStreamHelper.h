#pragma once

#include "KOSWPlxBinaryStream.h"

class KOSStream;

// The vault library's binary stream helper: the collections library's typed
// items, an endian mark and unsigned 32-bit integers. Streams it writes are
// little-endian on every machine; the mark lets a reader check that. One
// thread at a time, as its base.
class KOSQvsStreamHelper : public KOSWPlxBinaryStream {
 public:
  using KOSWPlxBinaryStream::KOSWPlxBinaryStream;
  // Reads and writes the structured-storage stream iStream at its position.
  // iStream stays the caller's: it must outlive the helper, and is closed by
  // the caller after it.
  explicit KOSQvsStreamHelper(KOSStream& iStream);

  // Bytes between the position and the end of the held stream; 0 without
  // one or when they cannot be told.
  std::uint64_t BytesLeft() const;

  // Switches to the explicit (little-endian) order and writes the mark, the
  // bytes FF FE.
  HRESULT WriteEndian();
  // Reads the mark and switches to the order it names; a mark that is not FF
  // FE (a big-endian writer, or no mark) fails the helper with E_FAIL.
  HRESULT ReadEndian();
  HRESULT WriteUInt(std::uint32_t iValue) { return FAILED(GetStatus()) ? GetStatus() : WriteSize(iValue); }
  HRESULT ReadUInt(std::uint32_t& oValue);

  // S_OK, or the first failure of an item, the mark's included. Once failed,
  // the helper's own items fail without touching the stream.
  HRESULT GetStatus() const { return FAILED(_markState) ? _markState : GetState(); }

 private:
  HRESULT _markState = S_OK;
};
