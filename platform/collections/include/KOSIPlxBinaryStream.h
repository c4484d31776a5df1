#pragma once

#include <cstdint>

#include "KOSHResult.h"

// A byte stream (a file or memory), reference
// counted: the creator's reference is released with Release(). One thread
// uses a stream at a time; only AddRef and Release may race.
class KOSIPlxBinaryStream {
 public:
  // Reference counting; Release deletes the stream at 0 (closing it without
  // committing anything that Close would commit). Both return the new count.
  virtual unsigned long AddRef() = 0;
  virtual unsigned long Release() = 0;

  // Reads up to iCount bytes into oBuffer: the number read, 0 at the end of
  // the stream, or a negative code (closed stream, I/O error, bad argument).
  virtual std::int64_t Read(void* oBuffer, std::int64_t iCount) = 0;
  // Writes all iCount bytes: S_OK or a negative code (read-only or closed
  // stream, I/O error, no space).
  virtual HRESULT Write(const void* iBuffer, std::int64_t iCount) = 0;
  // Forces the bytes written so far to stable storage (fsync): S_OK or a code.
  virtual HRESULT Sync() = 0;
  // Ends the stream: S_OK, or a code when the last step failed (then nothing
  // that the stream promised to commit is committed). A second Close is S_OK.
  virtual HRESULT Close() = 0;

  // Current size in bytes.
  virtual HRESULT GetSize(std::int64_t& oSize) = 0;
  // Position of the next byte read or written, from the start.
  virtual HRESULT GetPosition(std::int64_t& oPosition) = 0;
  // Moves to an absolute position from the start; E_INVALIDARG when negative.
  virtual HRESULT SetPosition(std::int64_t iPosition) = 0;

 protected:
  virtual ~KOSIPlxBinaryStream() = default;
};
