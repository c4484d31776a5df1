#pragma once

#include <cstdint>
#include <string>

#include "KOSHResult.h"
#include "KOSPlxSharable.h"

// A shared, growable block of bytes (reference counted through
// KOSPlxSharable). One thread writes at a time; readers come after the
// writer is done (the hand-over orders them). Not locked.
class KOSSysMultiBuffer : public KOSPlxSharable {
 public:
  // An empty buffer with room for iInitialSize bytes.
  explicit KOSSysMultiBuffer(std::uint64_t iInitialSize);
  KOSSysMultiBuffer(const KOSSysMultiBuffer&) = delete;
  KOSSysMultiBuffer& operator=(const KOSSysMultiBuffer&) = delete;

  // Copies iLength bytes at iOffset, growing the buffer (a gap reads as
  // zeros). S_OK with oWritten = iLength; E_INVALIDARG (nothing written) for
  // null data with a length, or E_OUTOFMEMORY.
  HRESULT WriteAt(std::uint64_t iOffset, const void* iData, std::uint64_t iLength, std::uint64_t& oWritten);
  // The bytes written so far (highest offset reached).
  std::uint64_t GetSize() const { return _bytes.size(); }
  const char* GetData() const { return _bytes.data(); }
  std::string ToString() const { return _bytes; }

 private:
  std::string _bytes;
};
